/*
 * Builds and runs the compact buttons: named constructors set the starting state, setters change
 * it and ask for a repaint, and paintEvent draws from the stored state alone. Base colours are
 * kept apart from the colours shown now, so disabling or outlining a button can be undone. Size
 * hints, icon and bar rectangles and painting share the same spacing figures and have to change
 * together. Pointer events drive the hover look, the delayed tip and taps, which fire on release,
 * while one press record shared by all these buttons lets a newly shown button disown the second
 * half of a double click.
 */
#include "ui/kit/buttons.h"

#include <QApplication>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QShowEvent>
#include <QStyleHints>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <utility>

#include "ui/kit/layouts.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"

namespace ui {

namespace {

// White at a low alpha, so hovering lightens whatever lies behind a transparent outline button
// instead of covering it.
const QColor kHoverFill(255, 255, 255, 0x12);
const QColor kHoverFrame(255, 255, 255, 0x3C);
const QColor kLevelBlue(0x21, 0x96, 0xF3);
const QColor kBoost(0xF5, 0x7C, 0x00);
const QColor kTrack(0x3A, 0x3F, 0x46);
constexpr int kTipDelayMs = 300;

// The last press on a compact button: how many there have been, its time
// on the event's clock and where on the screen it was.
struct LastPress {
  unsigned long long count = 0;
  unsigned long stamp = 0;
  QPoint global;
};
// One record for all compact buttons, because a press on one has to be known to the button that
// replaces it.
LastPress gLastPress;

}  // namespace

int roundHalf(double v) { return int(std::lround(v)); }

QColor disabledIconColor() {
  // Without an application object the theme is not asked for, and the lighter grey is returned.
  if (QApplication::instance() && themeVariant() == Variant::Light) return QColor(0x55, 0x55, 0x55);
  return QColor(0xB0, 0xB0, 0xB0);
}

// ---- level bar and wheel relay ----

bool LevelBar::set(double level, double boost) {
  level = std::clamp(level, 0.0, 1.0);
  boost = std::clamp(boost, 0.0, 1.0);
  // Compared after clamping, so going from 1.2 to 1.5 counts as no change: both are stored as 1.
  if (level == level_ && boost == boost_) return false;
  level_ = level;
  boost_ = boost;
  return true;
}

bool LevelBar::setTrack(const QColor& c) {
  if (c == track_) return false;
  track_ = c;
  return true;
}

LevelBar::Rects LevelBar::layout(double W, double H) const {
  if (W <= 0) W = 3;
  // Y grows downwards, so a part growing from the bottom starts at H minus its height: with H 16
  // and level 0.25 it starts at 12 and is 4 high.
  return {QRectF(0, 0, W, H), QRectF(0, H - level_ * H, W, level_ * H), QRectF(0, H - boost_ * H, W, boost_ * H)};
}

int ScrollRelay::scrolled(double dy, QPoint pos) {
  if (!fn_) return 0;
  // Travel too small for a step stays in acc_ for later events: two calls of 15 give no step, then
  // one, with 5 left over.
  acc_ += dy;
  int steps = int(acc_ / 25);  // toward zero
  if (steps < -4 || steps > 4) {
    // Beyond the limit the surplus is dropped, not saved up: 130 units would be 5 steps, so 4 are
    // sent and nothing carries over. Exactly 4 steps, say from 110, keep the remaining 10.
    acc_ = 0;
    steps = steps > 0 ? 4 : -4;
  } else if (steps != 0) {
    acc_ -= steps * 25;
  }
  if (steps != 0) fn_(steps, pos);
  return steps;
}

// ---- constructors ----

CompactButton::CompactButton(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);  // in every state, disabled included
  setFocusPolicy(Qt::NoFocus);
  // Without tracking, Qt sends moves only while a mouse button is held, and mouseMoveEvent could
  // not start the tip on plain hovering.
  setMouseTracking(true);
  tipTimer_.setSingleShot(true);
  tipTimer_.setInterval(kTipDelayMs);
  QObject::connect(&tipTimer_, &QTimer::timeout, this, [this] {
    // Checked again here because setTip may have changed the layer or the text while the timer
    // ran.
    if (tip_ && !tipText_.isEmpty()) tip_->showAt(tipText_, tipPos_.x(), tipPos_.y());
  });
}

CompactButton* CompactButton::Filled(Icon icon, QColor bg, Tap onTap, int size, QWidget* parent) {
  auto* b = new CompactButton(parent);
  b->baseBg_ = bg;
  b->iconSrc_ = std::move(icon);
  b->fill_ = bg;
  b->radius_ = 6;
  b->bgMin_ = QSize(size, size);
  b->hasIcon_ = true;
  // Dividing by 2.0 keeps the half for the rounding: a size of 27 gives an icon of 14, where
  // integer division would give 13.
  b->iconSize_ = roundHalf(size / 2.0);
  b->onTap_ = std::move(onTap);
  // Comes after the icon, hasIcon_ and the base colour are set; applyIconColor returns early
  // without an icon, and shown_ would stay empty.
  b->applyIconColor();
  return b;
}

CompactButton* CompactButton::Panel(Icon icon, QColor colour, Tap onTap, int size, QWidget* parent) {
  auto* b = Filled(std::move(icon), colour, std::move(onTap), size, parent);
  // Filled has already stored the colour as the base colour; outlining then clears the fill and
  // uses that colour as the icon's tint.
  b->SetOutline(true);
  return b;
}

CompactButton* CompactButton::IconText(const QString& text, Icon icon, QColor bg, Tap onTap, QColor caption,
                                       QWidget* parent) {
  auto* b = Filled(std::move(icon), bg, std::move(onTap), 32, parent);
  b->label_ = text;
  // labelColor_ keeps the colour to restore on Enable, while captionColour_ is the one painted and
  // turns grey when disabled.
  b->labelColor_ = b->captionColour_ = caption;
  return b;
}

CompactButton* CompactButton::TextOnly(const QString& text, QColor bg, Tap onTap, QColor caption, QWidget* parent) {
  auto* b = new CompactButton(parent);
  b->baseBg_ = b->fill_ = bg;
  b->radius_ = 3;
  b->bgMin_ = QSize(0, 0);
  b->label_ = text;
  b->labelColor_ = b->captionColour_ = caption;
  b->onTap_ = std::move(onTap);
  return b;
}

CompactButton* CompactButton::Level(Icon icon, ScrollRelay::OnScroll onScroll, Tap onTap, int size,
                                    QWidget* parent) {
  auto* b = Filled(std::move(icon), kLevelBlue, std::move(onTap), size, parent);
  // The bar is half the button's height, the same length as the icon's side: a size of 40 gives a
  // 3 x 20 bar.
  b->bar_ = std::make_unique<LevelBar>(3, roundHalf(size / 2.0), kTrack);
  b->scroll_ = std::make_unique<ScrollRelay>(std::move(onScroll));
  b->SetOutline(true);
  return b;
}

// ---- setters ----

QColor CompactButton::bgFill() const { return fill_; }

// The hover frame needs all three conditions, so a filled or disabled button reports 0 and
// paintEvent draws no frame.
int CompactButton::frameWidth() const { return outline_ && hovered_ && !disabled_ ? 1 : 0; }

void CompactButton::SetOutline(bool on) {
  outline_ = on;
  fill_ = on ? QColor(0, 0, 0, 0) : baseBg_;
  applyIconColor();
  update();
}

void CompactButton::SetAccent(const QColor& c) {
  baseBg_ = c;
  if (outline_) {
    // An outline button shows its base colour only through the icon's tint, so the icon is tinted
    // anew and the fill stays transparent.
    applyIconColor();
  } else {
    fill_ = c;
  }
  update();
}

void CompactButton::SetBg(const QColor& c) {
  baseBg_ = c;
  if (disabled_) return;  // painted on Enable
  if (outline_) {
    applyIconColor();
  } else {
    fill_ = c;
  }
  update();
}

void CompactButton::SetIcon(Icon r) {
  if (!hasIcon_) return;
  iconSrc_ = std::move(r);
  applyIconColor();
}

void CompactButton::SetText(const QString& s) {
  // Whether label_ holds a value marks the kinds with a caption; an icon-only button ignores the
  // text and does not turn into another kind. An empty string still counts as a caption.
  if (!label_) return;
  label_ = s;
  updateGeometry();
  update();
}

void CompactButton::SetCaptionSize(int px) {
  captionPx_ = px;
  updateGeometry();
  update();
}

void CompactButton::SetStroke(const QColor& c) {
  stroke_ = c;
  update();
}

void CompactButton::SetLabelColor(const QColor& c) {
  if (!label_) return;
  captionColour_ = c;
  update();
}

void CompactButton::SetIconSize(int v) {
  if (!hasIcon_) return;
  iconSize_ = v;
  updateGeometry();
  update();
}

void CompactButton::SetCornerRadius(double r) {
  radius_ = r;
  update();
}

void CompactButton::SetMinSize(int w, int h) {
  bgMin_ = QSize(w, h);
  updateGeometry();
  update();
}

void CompactButton::SetIconOffset(int dx, int dy) {
  iconDX_ = dx;
  iconDY_ = dy;
  update();
}

void CompactButton::SetTrack(const QColor& c) {
  // setTrack reports whether the colour changed, so setting the same one again neither repaints
  // nor raises the refresh count.
  if (bar_ && bar_->setTrack(c)) {
    ++barRefreshes_;
    update();
  }
}

void CompactButton::SetLevels(double level, double boost) {
  if (bar_ && bar_->set(level, boost)) {
    ++barRefreshes_;
    update();
  }
}

// Chooses the drawn icon from the untouched source, so tints never pile up. Disabled wins over
// outline: a disabled panel button gets the grey, not its base colour.
void CompactButton::applyIconColor() {
  if (!hasIcon_ || !iconSrc_) return;
  if (disabled_) {
    shown_ = tintIcon(iconSrc_, disabledIconColor());
  } else if (outline_) {
    shown_ = tintIcon(iconSrc_, baseBg_);
  } else {
    shown_ = iconSrc_;
  }
  update();
}

void CompactButton::setDisabledState(bool d) {
  // Set first, because applyIconColor reads it to choose the tint.
  disabled_ = d;
  applyIconColor();
  if (label_) captionColour_ = d ? disabledIconColor() : labelColor_;
  // An outline button's fill is already transparent in both states, so only the others lose it and
  // get baseBg_ back, including a colour given to SetBg meanwhile.
  if (!outline_) fill_ = d ? QColor(0, 0, 0, 0) : baseBg_;
  update();
}

void CompactButton::setTip(TooltipLayer* layer, const QString& text) {
  // Copied before it is overwritten: the layer is refreshed only if it is showing this button's
  // former text, so a tip with other text is left alone.
  QString before = tipText_;
  tip_ = layer;
  tipText_ = text;
  // A screen reader reads the tip as the button's description.
  setAccessibleDescription(text);
  if (text.isEmpty()) return stopTip();
  if (tip_ && tip_->shown() && tip_->shownText() == before) tip_->showAt(text, tip_->lastPos().x(), tip_->lastPos().y());
}

void CompactButton::startTipTimer(QPoint pos) {
  if (!tip_ || tipText_.isEmpty()) return;
  tipPos_ = pos;
  tipTimer_.start();
}

void CompactButton::stopTip() {
  // Stops the pending tip as well as the visible one; otherwise a tip could still appear after the
  // pointer has left.
  tipTimer_.stop();
  if (tip_) tip_->hideTip();
}

// ---- arrangement ----

QFont CompactButton::captionFont() const {
  QFont f = font();
  f.setPixelSize(captionPx_);
  return f;
}

QSize CompactButton::captionSize() const {
  if (!label_) return QSize(0, 0);
  QFontMetrics fm(captionFont());
  return QSize(fm.horizontalAdvance(*label_), fm.height());
}

// The smallest size that holds the content, widened to bgMin_ in each direction separately: a 16
// px icon in a button of size 32 gives 32 x 32.
QSize CompactButton::minimumSizeHint() const {
  QSize content(0, 0);
  QSize icon = hasIcon_ ? QSize(iconSize_, iconSize_) : QSize(0, 0);
  if (bar_) {
    content = minSize(barRightLayout{3, 4}, {{icon}, {bar_->minSize()}});
  } else if (!label_) {
    content = icon;
  } else if (hasIcon_) {
    QSize c = captionSize();
    content = QSize(icon.width() + 7 + c.width(), std::max(icon.height(), c.height()));
  } else {
    // The 16 and 6 are the margins of 8 at each side and 3 above and below that paintEvent leaves
    // around a lone caption.
    content = captionSize() + QSize(16, 6);
  }
  return content.expandedTo(bgMin_);
}

QRect CompactButton::iconRect() const {
  if (!hasIcon_) return QRect();
  QSize icon(iconSize_, iconSize_);
  if (bar_) return place(barRightLayout{3, 4}, width(), height(), {{icon}, {bar_->minSize()}})[0];
  if (!label_) return place(centerShiftLayout{iconDX_, iconDY_}, width(), height(), {{icon}})[0];
  QSize c = captionSize();
  // Icon, a gap of 7 and caption are centred as one group. With a 16 px icon and a 40 x 17 caption
  // in a 100 x 32 button, the group is 63 wide and the icon starts at x 18.
  int gw = icon.width() + 7 + c.width(), gh = std::max(icon.height(), c.height());
  int gx = (width() - gw) / 2, gy = (height() - gh) / 2;
  return QRect(gx, gy + (gh - icon.height()) / 2, icon.width(), icon.height());
}

QRect CompactButton::barRect() const {
  if (!bar_) return QRect();
  // The same arrangement and item order as in iconRect, so icon and bar cannot overlap by
  // disagreeing; index 1 is the bar, 0 the icon.
  return place(barRightLayout{3, 4}, width(), height(), {{QSize(iconSize_, iconSize_)}, {bar_->minSize()}})[1];
}

void CompactButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect());
  // background, with the hover style of outline buttons
  QColor fill = fill_;
  if (outline_ && hovered_ && !disabled_) fill = kHoverFill;
  p.setPen(Qt::NoPen);
  p.setBrush(fill);
  p.drawRoundedRect(r, radius_, radius_);
  if (stroke_.alpha() > 0) {
    p.setPen(QPen(stroke_, 1));
    p.setBrush(Qt::NoBrush);
    // Half a pixel inwards puts the centre of the 1 px line in the middle of a pixel, so the line
    // is not spread over two or cut at the edge.
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
  }
  if (frameWidth() > 0) {
    p.setPen(QPen(kHoverFrame, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius_, radius_);
  }
  if (hasFocus()) {
    // The keyboard is here: a ring inside the edge in the caption's colour.
    p.setPen(QPen(captionColour_, 1, Qt::DotLine));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(r.adjusted(2.5, 2.5, -2.5, -2.5), std::max(0.0, radius_ - 2), std::max(0.0, radius_ - 2));
  }
  // The image is made in device pixels and drawn into a logical rectangle, which keeps it sharp:
  // at a ratio of 2, a 16 px icon is rendered at 32 x 32.
  if (hasIcon_ && shown_) p.drawImage(iconRect(), toImage(shown_, QSize(iconSize_, iconSize_) * devicePixelRatioF()));
  if (bar_) {
    QRect br = barRect();
    auto rects = bar_->layout(br.width(), br.height());
    p.setPen(Qt::NoPen);
    // The order matters: each part is painted over the one before it, so the boost hides the level
    // beneath it.
    for (auto [rect, colour] : {std::pair{rects.track, bar_->track()}, std::pair{rects.level, kLevelBlue},
                                std::pair{rects.boost, kBoost}}) {
      if (rect.height() <= 0) continue;
      p.setBrush(colour);
      p.drawRoundedRect(rect.translated(br.topLeft()), 1.5, 1.5);
    }
  }
  if (label_) {
    p.setFont(captionFont());
    p.setPen(captionColour_);
    QRect area = rect();
    if (hasIcon_) {
      QRect ir = iconRect();
      // QRect::right() is the last column inside the rectangle, hence the 1 before the gap of 7:
      // an icon at x 18 and 16 wide puts the caption at 41.
      area = QRect(ir.right() + 1 + 7, 0, width() - (ir.right() + 1 + 7), height());
      p.drawText(area, Qt::AlignLeft | Qt::AlignVCenter, *label_);
    } else {
      p.drawText(area.adjusted(8, 3, -8, -3), Qt::AlignCenter, *label_);
    }
  }
}

// ---- pointer ----

void CompactButton::enterEvent(QEnterEvent* e) {
  hovered_ = true;
  update();
  startTipTimer(windowPos(this, e->position().toPoint()));
}

void CompactButton::mouseMoveEvent(QMouseEvent* e) {
  if (!hovered_) {
    hovered_ = true;
    update();
  }
  // A running timer is left alone, so steady movement does not keep putting the tip off. Once a
  // tip has been hidden, the next move starts a new wait.
  if (tip_ && !tip_->shown() && !tipTimer_.isActive()) startTipTimer(windowPos(this, e->position().toPoint()));
}

void CompactButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
  stopTip();
}

void CompactButton::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Remembers how many presses came before this showing; mousePressEvent compares it with the
  // running count to learn whether any press has come since.
  shownAtPress_ = gLastPress.count;
}

// A button that took the place of another under the pointer (the answer
// button's hold button) does not take the second press of a double click
// whose first press went to the other: a press within the system's
// double-click interval and distance of the last one, with none since this
// button was shown, belongs to the button that was there, and its release
// taps nothing. A quick press elsewhere (the microphone just after the
// answer button) is a press of its own.
void CompactButton::mousePressEvent(QMouseEvent* e) {
  const unsigned long t = e->timestamp();
  const QPoint at = e->globalPosition().toPoint();
  const auto* hints = QGuiApplication::styleHints();
  const auto interval = static_cast<unsigned long>(std::max(0, hints->mouseDoubleClickInterval()));
  const int distance = std::max(0, hints->mouseDoubleClickDistance());
  // If the fifth press brought this button up, both counts are 5 and the next press may be
  // swallowed. That press makes the count 6, so later ones are taken normally until the button is
  // shown again.
  const bool noneSinceShown = gLastPress.count > 0 && shownAtPress_ == gLastPress.count;
  const bool samePlace = (at - gLastPress.global).manhattanLength() <= distance;
  swallowRelease_ =
      noneSinceShown && samePlace && t != 0 && t >= gLastPress.stamp && t - gLastPress.stamp < interval;
  ++gLastPress.count;
  gLastPress.stamp = t;
  gLastPress.global = at;
  e->accept();
}

// The second press of a double click, when it did not come as a press too.
void CompactButton::mouseDoubleClickEvent(QMouseEvent* e) {
  // An equal stamp means mousePressEvent has already handled this press. Running it again would
  // find the count moved on and clear swallowRelease_, letting the release tap after all.
  if (gLastPress.count > 0 && e->timestamp() != 0 && e->timestamp() == gLastPress.stamp) {
    e->accept();
    return;
  }
  mousePressEvent(e);
}

void CompactButton::mouseReleaseEvent(QMouseEvent* e) {
  // Read and cleared before the early returns, so a release outside the button or of another mouse
  // button cannot leave the flag set for a later press.
  const bool swallowed = std::exchange(swallowRelease_, false);
  if (e->button() != Qt::LeftButton || !rect().contains(e->position().toPoint())) return;
  if (swallowed) return;
  if (!disabled_ && onTap_) onTap_();
}

void CompactButton::keyPressEvent(QKeyEvent* e) {
  // Auto-repeat is left out so that holding Space taps once; repeats and other keys go to QWidget,
  // which lets the parent have them.
  if (e->key() == Qt::Key_Space && !e->isAutoRepeat()) {
    if (!disabled_ && onTap_) onTap_();
    e->accept();
    return;
  }
  QWidget::keyPressEvent(e);
}

void CompactButton::focusInEvent(QFocusEvent* e) {
  QWidget::focusInEvent(e);
  update();
}

void CompactButton::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  update();
}

void CompactButton::wheelEvent(QWheelEvent* e) {
  if (!scroll_) return QWidget::wheelEvent(e);
  // One notch of 120 becomes 25 units and one step; a fine wheel's 60 becomes 12.5 and waits in
  // the relay. The event is accepted even when no step is sent, so the parent does not scroll too.
  scroll_->scrolled(ScrollRelay::fromAngleDelta(e->angleDelta().y()), e->globalPosition().toPoint());
  e->accept();
}

}  // namespace ui
