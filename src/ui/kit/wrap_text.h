#pragma once
// A label that wraps its text at any character, so a host name or an
// address without spaces still fits a narrow window; its height follows
// the width it is given. The colour follows the palette's foreground.
// UI thread only.

#include <QString>
#include <QWidget>

namespace ui {

class WrapText : public QWidget {
 public:
  explicit WrapText(bool bold, QWidget* parent = nullptr);

  void setText(const QString& s);
  const QString& text() const { return text_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;
  // One character wide; as high as the text wraps to at the current width
  // (one line before the widget has a width).
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString text_;
};

}  // namespace ui
