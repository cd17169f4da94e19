#pragma once
// The text and arrangement kit under every screen: `PlainText`, a one-line
// text that keeps its whole text and shows it cut with "…" to the width it is
// given; `naturalWidth`; the page header `pageTopBar`; `RecordLayout`, which
// applies a layout record of layouts.h to real widgets; and
// `compactIconButtons`, which narrows the inner padding of a group of
// buttons. UI thread only.

#include <functional>
#include <string>
#include <vector>

#include <QColor>
#include <QFont>
#include <QLayout>
#include <QString>
#include <QWidget>

#include "ui/kit/layouts.h"

namespace ui {

// The longest start of s (whole characters as the reader sees them: an emoji
// sequence or a letter with its accents is never split) followed by "…"
// that fits into width px in the font; s itself when it fits or width <= 0;
// "…" alone when nothing else fits.
QString clipToWidth(const QString& s, const QFont& font, int width);

class PlainText : public QWidget {
 public:
  // A text in a fixed colour, bold or regular, at `size` px.
  PlainText(const QString& text, const QColor& color, bool bold, int size, QWidget* parent = nullptr);
  // A text whose colour follows the palette's foreground (themed).
  static PlainText* Themed(const QString& text, bool bold, int size, QWidget* parent = nullptr);

  void SetText(const QString& s);
  void SetColor(const QColor& c);
  void SetBold(bool on);
  // Takes the palette's foreground again when themed, then repaints.
  void Refresh();

  const QString& Full() const { return full_; }
  const QString& Shown() const { return shown_; }
  bool Themed() const { return themed_; }
  bool Bold() const { return bold_; }
  const QColor& Color() const { return color_; }
  // The rendered width of the whole text.
  int FullWidth() const;

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void changeEvent(QEvent*) override;

 private:
  QFont textFont() const;
  void setShown(const QString& s);

  QString full_;
  QString shown_;
  QColor color_;
  bool bold_ = false;
  int size_ = 13;
  bool themed_ = false;
};

// The unclipped width of a text widget; for anything else its minimum width.
// Widgets may answer for themselves through the "naturalWidth" property.
int naturalWidth(const QWidget* w);

// A QLayout over one layout record: its minimum size and placement come
// from layouts.h, with each child's minimum size, visibility and
// naturalWidth.
class RecordLayout : public QLayout {
 public:
  explicit RecordLayout(LayoutRecord rec, QWidget* parent = nullptr);
  ~RecordLayout() override;

  void addItem(QLayoutItem* item) override;
  QLayoutItem* itemAt(int index) const override;
  QLayoutItem* takeAt(int index) override;
  int count() const override;
  QSize minimumSize() const override;
  QSize sizeHint() const override;
  void setGeometry(const QRect& r) override;

 private:
  Items items() const;
  LayoutRecord rec_;
  std::vector<QLayoutItem*> list_;
};

// The header of a page: a back button and a bold title on the left, `right`
// (may be null) on the right.
// A window without frame or title bar that stays on top, titled `title`.
QWidget* newBorderlessWindow(const std::string& title);

QWidget* pageTopBar(const QString& title, std::function<void()> onBack, QWidget* right, QWidget* parent = nullptr);

// Narrows the inner padding of the buttons inside `group` to pad px.
void compactIconButtons(QWidget* group, int pad);

}  // namespace ui
