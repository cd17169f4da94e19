#include "ui/kit/dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPointer>

#include "ui/kit/theme.h"

namespace ui {

namespace {

// One cell of a fixed size holding the label.
class FixedCell : public QWidget {
 public:
  FixedCell(QSize size, QWidget* parent) : QWidget(parent), size_(size) { setFixedSize(size); }
  QSize sizeHint() const override { return size_; }
  QSize minimumSizeHint() const override { return size_; }

 private:
  QSize size_;
};

}  // namespace

QWidget* newDialogText(const QString& text, int width, QWidget* parent) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // With the width fixed, the height for it is the wrapped text's height.
  label->resize(width, 1);
  int h = std::max(label->heightForWidth(width), label->minimumSizeHint().height());
  auto* cell = new FixedCell(QSize(width, h), parent);
  label->setParent(cell);
  label->setGeometry(0, 0, width, h);
  return cell;
}

void withDialogTheme(QDialog* dlg) {
  if (!dlg) return;
  enterDefaultTheme();
  // Restored once, however the dialog ends (a button, Escape, its window's
  // close, or its deletion).
  auto restored = std::make_shared<bool>(false);
  auto restore = [restored] {
    if (*restored) return;
    *restored = true;
    leaveDefaultTheme();
  };
  QObject::connect(dlg, &QDialog::finished, dlg, restore);
  QObject::connect(dlg, &QObject::destroyed, restore);
}

}  // namespace ui
