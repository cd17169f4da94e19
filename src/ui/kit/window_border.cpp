/*
 * Paints a coloured frame over a window from a child widget that covers it. Set creates the child
 * on first use and finds it again through Of by its object name, so it is hidden and reused rather
 * than made anew. An event filter on the window keeps the child's size and stacking in step.
 */
#include "ui/kit/window_border.h"

#include <QEvent>
#include <QPainter>

namespace ui {

WindowBorder::WindowBorder(QWidget* window) : QWidget(window) {
  setObjectName("windowBorder");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setFocusPolicy(Qt::NoFocus);
  setGeometry(window->rect());
  window->installEventFilter(this);
}

WindowBorder* WindowBorder::Of(QWidget* window) {
  if (!window) return nullptr;
  return dynamic_cast<WindowBorder*>(window->findChild<QWidget*>("windowBorder", Qt::FindDirectChildrenOnly));
}

void WindowBorder::Set(QWidget* window, std::optional<std::uint32_t> rgb) {
  if (!window) return;
  WindowBorder* b = Of(window);
  if (!rgb) {
    if (b) b->hide();
    return;
  }
  if (!b) b = new WindowBorder(window);
  b->color_ = QColor::fromRgb(QRgb(*rgb));
  b->setGeometry(window->rect());
  b->raise();
  b->show();
  b->update();
}

void WindowBorder::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QRect r = rect();
  p.fillRect(QRect(r.left(), r.top(), r.width(), kWidth), color_);
  // QRect::bottom() is the last row inside the rectangle: in a window 100 px high it is 99, so the
  // strip starts at 98 and covers rows 98 and 99.
  p.fillRect(QRect(r.left(), r.bottom() - kWidth + 1, r.width(), kWidth), color_);
  p.fillRect(QRect(r.left(), r.top(), kWidth, r.height()), color_);
  p.fillRect(QRect(r.right() - kWidth + 1, r.top(), kWidth, r.height()), color_);
}

// Follows the window's size, and stays above children added later.
bool WindowBorder::eventFilter(QObject* o, QEvent* e) {
  if (o == parent()) {
    if (e->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    if (e->type() == QEvent::ChildAdded && isVisible()) raise();
  }
  return QWidget::eventFilter(o, e);
}

}  // namespace ui
