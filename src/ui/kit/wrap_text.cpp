/*
 * Measures and draws a text that may break at any character, using the same flags and font for
 * both so that the height reported to the layout matches what is painted.
 */
#include "ui/kit/wrap_text.h"

#include <QFontMetrics>
#include <QPainter>

#include <algorithm>

namespace ui {

namespace {

constexpr int kFlags = Qt::TextWrapAnywhere | Qt::AlignLeft | Qt::AlignVCenter;

}  // namespace

WrapText::WrapText(bool bold, QWidget* parent) : QWidget(parent) {
  if (bold) {
    QFont f = font();
    f.setBold(true);
    setFont(f);
  }
  QSizePolicy p(QSizePolicy::Preferred, QSizePolicy::Minimum);
  p.setHeightForWidth(true);
  setSizePolicy(p);
}

void WrapText::setText(const QString& s) {
  if (s == text_) return;
  text_ = s;
  updateGeometry();
  update();
}

int WrapText::heightForWidth(int w) const {
  if (text_.isEmpty()) return 0;
  QFontMetrics fm(font());
  // The rectangle is far higher than a label needs, so only its width limits the text. A width
  // below 1 is raised to 1.
  return fm.boundingRect(QRect(0, 0, std::max(w, 1), 1 << 20), kFlags, text_).height();
}

QSize WrapText::minimumSizeHint() const {
  QFontMetrics fm(font());
  int h = width() > 0 ? heightForWidth(width()) : (text_.isEmpty() ? 0 : fm.height());
  return QSize(fm.averageCharWidth(), h);
}

QSize WrapText::sizeHint() const {
  QFontMetrics fm(font());
  return QSize(fm.horizontalAdvance(text_), text_.isEmpty() ? 0 : fm.height());
}

void WrapText::paintEvent(QPaintEvent*) {
  if (text_.isEmpty()) return;
  QPainter p(this);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(rect(), kFlags, text_);
}

}  // namespace ui
