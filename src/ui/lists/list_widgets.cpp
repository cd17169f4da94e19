// The widgets the list pages share: rectangles, icons, the star mark, tab
// buttons, the list widget with its pointer handling and the row frame.

#include "ui/lists/list_widgets.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>

#include "ui/kit/buttons.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace ui {

ColorRect::ColorRect(QColor c, int w, int h, QWidget* parent) : QWidget(parent), c_(c), min_(w, h) {}

void ColorRect::SetColor(const QColor& c) {
  // An unchanged colour asks for no repaint.
  if (c == c_) return;
  c_ = c;
  update();
}

void ColorRect::paintEvent(QPaintEvent*) {
  // A fully transparent rectangle paints nothing, so whatever lies behind an unselected row shows
  // through.
  if (c_.alpha() == 0) return;
  QPainter p(this);
  p.fillRect(rect(), c_);
}

ImageBox::ImageBox(Icon icon, int min, QWidget* parent) : QWidget(parent), icon_(std::move(icon)), min_(min) {}

void ImageBox::paintEvent(QPaintEvent*) {
  if (!icon_) return;
  int side = std::min(width(), height());
  if (side <= 0) return;
  qreal dpr = devicePixelRatioF();
  // The icon is rendered in device pixels and drawn back at its logical size, which keeps it sharp
  // on scaled screens. A side of 14 at ratio 1.25 gives 17.5, cut to 17 pixels, and the target
  // rectangle below still fits them into 14.
  QImage img = toImage(icon_, QSize(int(side * dpr), int(side * dpr)));
  img.setDevicePixelRatio(dpr);
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.drawImage(QRect((width() - side) / 2, (height() - side) / 2, side, side), img);
}

QWidget* starMark(bool starred, QWidget* parent) {
  auto* w = new ImageBox(icons().star, 14, parent);
  w->setObjectName("starMark");
  w->setVisible(starred);
  if (!starred) w->hide();
  return w;
}

// ---- tab buttons ----

SegmentedButton::SegmentedButton(const QString& text, std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), text_(text), onTap_(std::move(onTap)) {
  setCursor(Qt::PointingHandCursor);
  SetSelected(false);
}

QColor SegmentedButton::bgColor() const {
  // The unselected colour is read from the palette at each call, so a changed palette shows at the
  // next paint.
  return selected_ ? QColor(0x21, 0x96, 0xF3) : QApplication::palette().color(QPalette::Base);
}

void SegmentedButton::SetSelected(bool on) {
  selected_ = on;
  update();
}

QSize SegmentedButton::minimumSizeHint() const {
  // Measured with the same bold font and pixel size that paintEvent sets; change both together or
  // the text may be clipped. The 24 leaves 12 px on either side of the centred text.
  QFont f = font();
  f.setBold(true);
  f.setPixelSize(themeSize("text"));
  return QSize(QFontMetrics(f).horizontalAdvance(text_) + 24, 30);
}

void SegmentedButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), bgColor());
  QFont f = font();
  f.setBold(true);
  f.setPixelSize(themeSize("text"));
  p.setFont(f);
  p.setPen(selected_ ? QColor(Qt::white) : themeColor("foreground"));
  p.drawText(rect(), Qt::AlignCenter, text_);
}

void SegmentedButton::mouseReleaseEvent(QMouseEvent* e) {
  // Acts on release, and only inside the button, so a press can still be cancelled by moving off
  // before letting go.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onTap_) onTap_();
}

// ---- the list widget ----

// The rows are placed directly, one under the other (the fixed-rows
// arrangement): an append places only the new rows, so a long list costs
// nothing more per step than its 50 new rows.
ListView::ListView(QWidget* parent) : QWidget(parent) {}

QSize ListView::minimumSizeHint() const { return QSize(0, count() * kListRowHeight); }

void ListView::placeRows(std::size_t from) {
  // The top edge follows from the index alone: row 3 lies at 3 * 46 = 138. Rows before `from` are
  // left untouched.
  for (std::size_t i = from; i < rows_.size(); ++i)
    rows_[i]->setGeometry(0, static_cast<int>(i) * kListRowHeight, width(), kListRowHeight);
}

// A new width concerns every row, not just the last ones, hence the start at 0.
void ListView::resizeEvent(QResizeEvent*) { placeRows(0); }

void ListView::appendRows(const std::vector<QWidget*>& rows) {
  // Index of the first new row, taken before the loop grows rows_. With 50 rows present, the next
  // one is placed at y = 2300.
  std::size_t from = rows_.size();
  for (QWidget* r : rows) {
    r->setParent(this);
    rows_.push_back(r);
  }
  placeRows(from);
  for (std::size_t i = from; i < rows_.size(); ++i) {
    // setParent hides a widget that changes its parent, and children added to a visible parent
    // stay hidden until shown, so each new row needs this call.
    rows_[i]->show();
    // A row's buttons take their clicks; the list still hears them.
    for (auto* b : rows_[i]->findChildren<CompactButton*>()) b->installEventFilter(this);
  }
  // The minimum height grew with the rows; this makes the surrounding layout ask for it again.
  updateGeometry();
}

void ListView::clearRows() {
  // Rows are destroyed at once, not through deleteLater: pointers got from rowAt end here, and no
  // event handler of a row or its buttons may still be running.
  for (QWidget* r : rows_) delete r;
  rows_.clear();
  updateGeometry();
  update();
}

int ListView::count() const { return static_cast<int>(rows_.size()); }

QWidget* ListView::rowAt(int i) const { return i >= 0 && i < count() ? rows_[std::size_t(i)] : nullptr; }

void ListView::pressed(QPoint at, bool shift) {
  // The start point is what mouseMoveEvent measures the drag distance from. Presses on the list
  // and those seen by eventFilter both come through here.
  pressAt_ = at;
  pressed_ = true;
  moved_ = false;
  if (onPress) onPress(at, shift);
}

void ListView::released(QPoint at, Qt::MouseButton b) {
  // One press, one release: the same release reaches the list once more
  // when a row's child passes it on after the filter saw it.
  if (!pressed_) return;
  // The flags are copied and reset before a handler runs, so a handler that causes further events
  // finds the list at rest. A gesture ends in either onDragEnd or onRelease, not both.
  bool wasDrag = moved_;
  pressed_ = moved_ = false;
  if (wasDrag) {
    if (onDragEnd) onDragEnd();
    return;
  }
  if (onRelease) onRelease(at, b, windowPos(this, at));
}

void ListView::mousePressEvent(QMouseEvent* e) {
  pressed(e->position().toPoint(), e->modifiers() & Qt::ShiftModifier);
}

void ListView::mouseMoveEvent(QMouseEvent* e) {
  if (!pressed_ || !(e->buttons() & Qt::LeftButton)) return;
  QPoint at = e->position().toPoint();
  // Small movements still count as a click. With a start distance of 10, a move by (6, 3) adds up
  // to 9 and is ignored, while (6, 4) starts the drag. Once moved_ is set the test is skipped, so
  // coming back near the start is still reported.
  if (!moved_ && (at - pressAt_).manhattanLength() < QApplication::startDragDistance()) return;
  moved_ = true;
  if (onDrag) onDrag(at);
}

void ListView::mouseReleaseEvent(QMouseEvent* e) { released(e->position().toPoint(), e->button()); }

bool ListView::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() != QEvent::MouseButtonPress && e->type() != QEvent::MouseButtonRelease) return false;
  auto* w = qobject_cast<QWidget*>(watched);
  if (!w) return false;
  auto* me = static_cast<QMouseEvent*>(e);
  // The event carries button coordinates, but the handlers expect list coordinates. A press at (5,
  // 5) on a button whose corner lies at (300, 100) in the list becomes (305, 105).
  QPoint at = w->mapTo(this, me->position().toPoint());
  if (e->type() == QEvent::MouseButtonPress) pressed(at, me->modifiers() & Qt::ShiftModifier);
  else released(at, me->button());
  return false;  // the button acts as well
}

// ---- selection ----

bool clickSelection(std::set<std::string>& sel, const std::string* key, bool toggle) {
  if (!key) {
    if (sel.empty()) return false;
    sel.clear();
    return true;
  }
  if (toggle) {
    // erase returns 0 when the key was not selected, and only then is it inserted. From {a, b},
    // toggling b leaves {a} and toggling c gives {a, b, c}. Without toggle, a click on a turns {a,
    // b} into {a}, and {a} into the empty set.
    if (!sel.erase(*key)) sel.insert(*key);
  } else if (sel.size() == 1 && sel.count(*key)) {
    sel.clear();
  } else {
    sel = {*key};
  }
  return true;
}

// ---- a row ----

ListRow::ListRow(QWidget* content, QWidget* parent) : QWidget(parent) {
  auto* l = new RecordLayout(fixedRowLayout{2, 1}, this);
  l->setContentsMargins(0, 0, 0, 0);
  bg_ = new ColorRect(Qt::transparent, 0, 0, this);
  l->addWidget(bg_);
  // The row becomes the parent of the content and deletes it along with itself.
  content->setParent(this);
  l->addWidget(content);
  auto* sep = new ColorRect(historySeparatorColor(), 1, 1, this);
  sep->setObjectName("rowSeparator");
  l->addWidget(sep);
  // Keeps the background at the bottom of the stack; otherwise the opaque highlight could cover
  // the content.
  bg_->lower();
}

void ListRow::setSelected(bool on) {
  if (on == selected_) return;
  selected_ = on;
  bg_->SetColor(on ? QApplication::palette().color(QPalette::Highlight) : QColor(Qt::transparent));
}

}  // namespace ui
