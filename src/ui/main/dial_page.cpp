/*
 * Places the widgets of the dial page's call row and stacks the main window's pages beneath its
 * overlays. For the row, DialCallRowLayout::setGeometry checks which buttons are hidden, lets the
 * pure placeDialCallRow compute the rectangles and shifts them to the row's origin. In
 * MainContent, page changes, new overlays and resizes all go through arrange, which restores sizes
 * and stacking order; setPage then moves the keyboard focus if nothing visible holds it.
 */
#include "ui/main/dial_page.h"

#include <QWidgetItem>

namespace ui {

CallRowPlacement placeDialCallRow(int w, int h, bool secondVisible, bool videoVisible, QSize videoMin) {
  CallRowPlacement out;
  if (secondVisible) {
    // Two halves 4 px apart; call-centre dial mode hides the video button.
    int half = (w - 4) / 2;
    out.call = QRect(0, 0, half, h);
    // The second half takes the rounding rest, so the row is filled to its right edge: w = 161
    // gives 78 for the call button and 79 from x = 82.
    out.second = QRect(half + 4, 0, w - half - 4, h);
    return out;
  }
  int r = videoVisible ? 4 + videoMin.width() : 0;
  out.call = QRect(0, 0, w - r, h);
  // Right-aligned and centred vertically at its minimum size. In a 200 x 40 row, a 32 x 32 button
  // lands at (168, 4) and the call button gets 164.
  if (videoVisible) out.video = QRect(w - videoMin.width(), (h - videoMin.height()) / 2, videoMin.width(), videoMin.height());
  return out;
}

DialCallRowLayout::DialCallRowLayout(QWidget* call, QWidget* second, QWidget* video, QWidget* parent)
    : QLayout(parent) {
  setContentsMargins(0, 0, 0, 0);
  QWidget* ws[3] = {call, second, video};
  for (int i = 0; i < 3; ++i) {
    addChildWidget(ws[i]);
    items_[i] = new QWidgetItem(ws[i]);
  }
}

DialCallRowLayout::~DialCallRowLayout() {
  for (auto* it : items_) delete it;
}

void DialCallRowLayout::addItem(QLayoutItem* item) { delete item; }  // the three are fixed

QLayoutItem* DialCallRowLayout::itemAt(int index) const {
  return index >= 0 && index < 3 ? items_[index] : nullptr;
}

QLayoutItem* DialCallRowLayout::takeAt(int index) {
  if (index < 0 || index >= 3 || !items_[index]) return nullptr;
  QLayoutItem* it = items_[index];
  // The slot is emptied rather than closed up, because setGeometry finds each widget by its fixed
  // index. The caller now owns the item.
  items_[index] = nullptr;
  return it;
}

int DialCallRowLayout::count() const {
  int n = 0;
  for (auto* it : items_) n += it ? 1 : 0;
  return n;
}

void DialCallRowLayout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  auto widget = [&](int i) { return items_[i] ? items_[i]->widget() : nullptr; };
  QWidget* second = widget(1);
  QWidget* video = widget(2);
  // isHidden tells whether the button itself was hidden; isVisible would also be false while the
  // window is not yet shown.
  bool secondOn = second && !second->isHidden();
  bool videoOn = video && !video->isHidden();
  auto p = placeDialCallRow(r.width(), r.height(), secondOn, videoOn,
                            video ? video->minimumSizeHint() : QSize());
  if (QWidget* c = widget(0)) c->setGeometry(p.call.translated(r.topLeft()));
  if (secondOn) second->setGeometry(p.second.translated(r.topLeft()));
  if (videoOn) video->setGeometry(p.video.translated(r.topLeft()));
}

MainContent::MainContent(QWidget* parent) : QWidget(parent) {}

QWidget* firstTabStop(QWidget* page) {
  if (!page) return nullptr;
  // The focus chain is a ring that runs beyond the page, so the walk ends on returning to the page
  // and skips widgets outside it.
  for (QWidget* w = page->nextInFocusChain(); w && w != page; w = w->nextInFocusChain())
    if (page->isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) return w;
  return nullptr;
}

void MainContent::setPage(QWidget* page) {
  if (page == page_) return;
  if (page_) page_->hide();
  page_ = page;
  if (page_) {
    if (page_->parentWidget() != this) page_->setParent(this);
    page_->show();
    page_->lower();
  }
  arrange();
  updateGeometry();
  // Keys typed next reach what the agent sees: a focus left on a control of
  // the page now hidden (or on none) moves to the new page.
  QWidget* focus = window()->focusWidget();
  if (page_ && (!focus || !focus->isVisibleTo(window()))) {
    if (QWidget* first = firstTabStop(page_)) first->setFocus(Qt::OtherFocusReason);
  }
}

void MainContent::addOverlay(QWidget* w) {
  overlays_.push_back(w);
  if (w->parentWidget() != this) w->setParent(this);
  arrange();
}

QSize MainContent::minimumSizeHint() const { return page_ ? page_->minimumSizeHint() : QSize(0, 0); }
QSize MainContent::sizeHint() const { return page_ ? page_->sizeHint() : QSize(0, 0); }

void MainContent::resizeEvent(QResizeEvent*) { arrange(); }

void MainContent::arrange() {
  if (page_) {
    page_->setGeometry(rect());
    page_->lower();
  }
  // Raised in the order they were added, so the latest overlay ends up on top.
  for (auto* o : overlays_) {
    o->setGeometry(rect());
    o->raise();
  }
}

}  // namespace ui
