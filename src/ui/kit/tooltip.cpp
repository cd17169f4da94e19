/*
 * Draws tips and message bars inside the window, on a layer above its other widgets, and provides
 * the text and icon widgets that trigger the tips. On hover such a widget starts a short timer;
 * when it fires, the widget passes its text and the pointer position in window coordinates to the
 * layer. The layer stores what to show, relayout() turns that into geo_, and paintEvent draws from
 * geo_. A layer shows one thing at a time, so a new tip or bar replaces the one before.
 */
#include "ui/kit/tooltip.h"

#include <QApplication>
#include <QEnterEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>

#include <fmt/format.h>

#include "logx/log.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

namespace ui {

namespace {

constexpr int kTipMax = 240;
constexpr int kDelayMs = 300;

QColor tooltipBgColor() { return QApplication::instance() ? themeColor("overlayBackground") : QColor("#2E3238"); }

}  // namespace

QPoint windowPos(const QWidget* w, QPoint local) { return w->mapTo(w->window(), local); }

TipGeometry placeTip(QSize layer, QPoint pos, QSize content) {
  // The box is the content plus 12 x 8 px of padding. In a layer 300 wide, content 100 wide at x =
  // 250 would end at 362, so the box moves to 300 - 112 - 2 = 186.
  int w = std::min(content.width(), kTipMax), h = content.height();
  int W = layer.width(), H = layer.height();
  int x = pos.x();
  if (x + 12 + w > W - 2) x = W - (12 + w) - 2;
  // Checked last, so a box too wide for the layer keeps its left edge in view.
  if (x < 2) x = 2;
  int y = pos.y();
  // Flips the box above the pointer. relayout() put y 18 px below it, so 36 px less leaves 18 px
  // on the other side: with H = 200, y = 190 and h = 16 the box spans 130 to 154, the pointer
  // being at 172.
  if (y + 8 + h > H - 2) y = y - (8 + h) - 36;
  if (y < 2) y = 2;
  return {QRect(x, y, w + 12, h + 8), QRect(x + 6, y + 4, w, h)};
}

TipGeometry placeBar(QSize layer, QSize text) {
  // 28 is the 12 px of padding plus 8 px on each side: a 500 px text in a layer 400 wide is cut to
  // 372, in a box of 384 at x = 8.
  int w = std::max(std::min(text.width(), layer.width() - 28), 0), h = text.height();
  int x = std::max((layer.width() - (w + 12)) / 2, 2);
  int y = std::max(layer.height() - (h + 8) - 6, 2);
  return {QRect(x, y, w + 12, h + 8), QRect(x + 6, y + 4, w, h)};
}

// ---- layer ----

TooltipLayer::TooltipLayer(QWidget* window) : QWidget(window) {
  // The layer covers the whole window; without this it would take the clicks and hover events
  // meant for the widgets below.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setGeometry(window->rect());
  // No layout manages the layer, so it follows the window's size through this filter.
  window->installEventFilter(this);
  raise();
  hide();
}

bool TooltipLayer::eventFilter(QObject* obj, QEvent* e) {
  // A child added later is stacked on top, so the layer has to be raised again.
  if (obj == parent() && (e->type() == QEvent::Resize || e->type() == QEvent::ChildAdded)) {
    setGeometry(parentWidget()->rect());
    raise();
    if (shown_) relayout();
  }
  return false;
}

QFont TooltipLayer::tipFont() const {
  QFont f = font();
  f.setPixelSize(12);
  f.setBold(false);
  return f;
}

QSize TooltipLayer::rowsSize() const {
  QFontMetrics fm(tipFont());
  QFont bold = tipFont();
  bold.setBold(true);
  QFontMetrics bm(bold);
  int w = 0;
  // Measured like the rows in paintEvent: the name in the normal font, 6 px, then the mark in
  // bold. The widest row sets the width.
  for (const auto& r : rows_)
    w = std::max(w, fm.horizontalAdvance(QString::fromStdString(r.server)) + 6 +
                        bm.horizontalAdvance(r.ok ? " √" : " ×"));
  return QSize(w, fm.height() * int(rows_.size()));
}

void TooltipLayer::showAt(const QString& text, int x, int y) {
  if (text.isEmpty()) return hideTip();
  logx::Debug("显示提示", {{"text", text.toStdString()}, {"x", x}, {"y", y}});
  bar_ = false;
  absPos_ = QPoint(x, y);
  showRows_ = false;
  shownText_ = text;
  // Must be set before relayout(), which does nothing while the layer counts as hidden.
  shown_ = true;
  show();
  raise();
  relayout();
}

void TooltipLayer::showServerRows(const std::vector<serverTipRow>& rows, int x, int y) {
  if (rows.empty()) return hideTip();
  bar_ = false;
  absPos_ = QPoint(x, y);
  rows_ = rows;
  showRows_ = true;
  shownText_.clear();
  shown_ = true;
  show();
  raise();
  relayout();
}

void TooltipLayer::showBar(const QString& text, const QColor& colour, int ms) {
  if (text.isEmpty()) return hideTip();
  bar_ = true;
  barColour_ = colour;
  showRows_ = false;
  shownText_ = text;
  shown_ = true;
  show();
  raise();
  relayout();
  // Each bar takes a new number, and a timer hides only its own bar. If a 3000 ms bar is followed
  // by another 2000 ms later, the first timer finds a newer number and leaves the second bar
  // alone.
  int seq = ++barSeq_;
  QTimer::singleShot(ms, this, [this, seq] {
    if (seq == barSeq_) hideTip();
  });
}

void TooltipLayer::hideTip() {
  // Widgets call this on every leave, so a layer already hidden returns at once.
  if (!shown_) return;
  shown_ = false;
  shownText_.clear();
  bar_ = false;
  showRows_ = false;
  hide();
  update();
}

void TooltipLayer::relayout() {
  if (!shown_) return;
  QFontMetrics fm(tipFont());
  if (bar_) {
    geo_ = placeBar(size(), QSize(fm.horizontalAdvance(shownText_), fm.height()));
  } else {
    QPoint origin = mapTo(window(), QPoint(0, 0));
    // Turns window coordinates into the layer's own and keeps the box clear of the pointer.
    QPoint pos = absPos_ - origin + QPoint(12, 18);
    // This is the unclipped width; placeTip limits it, and drawnText() cuts the text to what is
    // left.
    QSize content = showRows_ ? rowsSize() : QSize(fm.horizontalAdvance(shownText_), fm.height());
    geo_ = placeTip(size(), pos, content);
  }
  logx::Debug("提示布局", {{"layer", fmt::format("{}x{}", width(), height())},
                           {"bgPos", fmt::format("{},{}", geo_.bg.x(), geo_.bg.y())},
                           {"bgSize", fmt::format("{}x{}", geo_.bg.width(), geo_.bg.height())},
                           {"boxVisible", shown_}});
  update();
}

QString TooltipLayer::drawnText() const {
  return shown_ && !showRows_ ? clipToWidth(shownText_, tipFont(), geo_.content.width()) : QString();
}

void TooltipLayer::paintEvent(QPaintEvent*) {
  if (!shown_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(bar_ ? barColour_ : tooltipBgColor());
  p.drawRoundedRect(geo_.bg, bar_ ? 8 : 4, bar_ ? 8 : 4);
  if (!bar_ && themeVariant() == Variant::Light) {
    p.setPen(QColor(0, 0, 0, 40));  // a light box on a light window needs an edge
    p.setBrush(Qt::NoBrush);
    // Half a pixel inwards keeps the 1 px line inside the box and on whole pixels.
    p.drawRoundedRect(QRectF(geo_.bg).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  }
  p.setFont(tipFont());
  QColor fg = themeColor("foreground");  // bars too: only their box takes the caller's colour
  if (!showRows_) {
    p.setPen(fg);
    p.drawText(geo_.content, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, drawnText());
    return;
  }
  QFontMetrics fm(tipFont());
  QFont bold = tipFont();
  bold.setBold(true);
  int y = geo_.content.y();
  QFontMetrics bm(bold);
  for (const auto& r : rows_) {
    QString server = QString::fromStdString(r.server);
    QString mark = r.ok ? " √" : " ×";
    // The mark's width is set aside first, so a long name is cut and the mark stays: 240 px of
    // content and a 14 px mark leave 220 for the name.
    int room = std::max(geo_.content.width() - 6 - bm.horizontalAdvance(mark), 0);
    QString shown = clipToWidth(server, tipFont(), room);
    p.setFont(tipFont());
    p.setPen(fg);
    p.drawText(QRect(geo_.content.x(), y, room, fm.height()), Qt::AlignLeft | Qt::AlignVCenter, shown);
    p.setFont(bold);
    p.setPen(registrationColor(r.ok ? "registered" : "failed"));
    // Follows the name as drawn, not the end of its room, so the mark stands right behind a short
    // name.
    int x = geo_.content.x() + fm.horizontalAdvance(shown) + 6;
    p.drawText(QRect(x, y, bm.horizontalAdvance(mark) + 2, fm.height()), Qt::AlignLeft | Qt::AlignVCenter, mark);
    y += fm.height();
  }
}

// ---- hover note ----

HoverNote::HoverNote(const QString& text, const QString& note, TooltipLayer* layer, int size, QWidget* parent)
    : QWidget(parent), text_(PlainText::Themed(text, false, size, this)), tip_(layer), note_(note) {
  timer_.setSingleShot(true);
  timer_.setInterval(kDelayMs);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    if (!tip_) return;
    // Server rows take precedence over the plain note.
    if (!rows_.empty()) {
      tip_->showServerRows(rows_, at_.x(), at_.y());
    } else {
      tip_->showAt(note_, at_.x(), at_.y());
    }
  });
  setAttribute(Qt::WA_Hover);
  setProperty("naturalWidth", text_->FullWidth());  // the row layouts measure the whole text
}

void HoverNote::SetText(const QString& s) {
  text_->SetText(s);
  // In this mode the tip repeats the label's own text, so it has to follow every change.
  if (clipOnly_) note_ = s;
  setProperty("naturalWidth", text_->FullWidth());
  updateGeometry();
}

void HoverNote::SetColor(const QColor& c) { text_->SetColor(c); }
void HoverNote::SetBold(bool on) {
  text_->SetBold(on);
  // Bold text is wider, so the width the layouts read has to be renewed.
  setProperty("naturalWidth", text_->FullWidth());
}

QSize HoverNote::minimumSizeHint() const { return text_->minimumSizeHint(); }

void HoverNote::resizeEvent(QResizeEvent* e) {
  // The text is a plain child without a layout and is sized by hand.
  text_->setGeometry(QRect(QPoint(0, 0), e->size()));
  QWidget::resizeEvent(e);
}

void HoverNote::enterEvent(QEnterEvent* e) {
  if (!tip_ || (note_.isEmpty() && rows_.empty())) return;
  // A text that fits already shows everything the tip would say.
  if (clipOnly_ && text_->Shown() == text_->Full()) return;
  at_ = windowPos(this, e->position().toPoint());
  timer_.start();
}

void HoverNote::leaveEvent(QEvent*) {
  // Without this a tip could still appear after the pointer has left.
  timer_.stop();
  if (tip_) tip_->hideTip();
}

// ---- hover icon ----

HoverIcon::HoverIcon(Icon icon, TooltipLayer* layer, int size, QWidget* parent)
    : QWidget(parent), tip_(layer), size_(size), hit_(size + 12), res_(std::move(icon)) {
  timer_.setSingleShot(true);
  timer_.setInterval(kDelayMs);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    // A note cleared during the delay suppresses the tip.
    if (tip_ && !note_.isEmpty()) tip_->showAt(pendingNote_, pendingPos_.x(), pendingPos_.y());
  });
  // Delivers move events with no button pressed, which mouseMoveEvent depends on.
  setMouseTracking(true);
  applyIcon();
  updateCursor();
}

void HoverIcon::SetNote(const QString& s) {
  QString before = note_;
  note_ = s;
  if (!tip_) return;
  if (s.isEmpty()) {
    tip_->hideTip();
  } else if (tip_->shown() && tip_->shownText() == before) {
    tip_->showAt(s, tip_->lastPos().x(), tip_->lastPos().y());
  }
}

void HoverIcon::SetOnTap(std::function<void()> fn) {
  onTap_ = std::move(fn);
  updateCursor();
}

void HoverIcon::SetResource(Icon r) {
  if (!r || r == res_) return;
  res_ = std::move(r);
  applyIcon();
}

void HoverIcon::SetDisabledResource(Icon r) {
  offRes_ = std::move(r);
  applyIcon();
}

void HoverIcon::Disable() {
  disabled_ = true;
  setHover(false);
  applyIcon();
  updateCursor();
}

void HoverIcon::Enable() {
  disabled_ = false;
  applyIcon();
  updateCursor();
}

void HoverIcon::updateCursor() { setCursor(onTap_ && !disabled_ ? Qt::PointingHandCursor : Qt::ArrowCursor); }

void HoverIcon::applyIcon() {
  // Without a disabled image the normal one stays in use.
  const Icon& next = disabled_ && offRes_ ? offRes_ : res_;
  if (!next) return;
  shown_ = next;
  update();
}

void HoverIcon::setHover(bool h) {
  if (h == hovered_) return;
  hovered_ = h;
  // Only an enabled icon with a tap action gets the highlight; hovered_ records the pointer in any
  // case.
  hoverStyle_ = h && !disabled_ && onTap_;
  update();
}

void HoverIcon::startTipTimer(QPoint pos) {
  if (!tip_ || note_.isEmpty()) return;
  // Text and position are fixed when the delay starts; moves during it do not shift the tip.
  pendingNote_ = note_;
  pendingPos_ = pos;
  timer_.start();
}

void HoverIcon::enterEvent(QEnterEvent* e) {
  logx::Debug("悬停图标", {{"note", note_.toStdString()}});
  setHover(true);
  startTipTimer(windowPos(this, e->position().toPoint()));
}

void HoverIcon::mouseMoveEvent(QMouseEvent* e) {
  setHover(true);
  // A running delay is not restarted, or steady movement would keep putting the tip off.
  if (!(tip_ && tip_->shown()) && !timer_.isActive()) startTipTimer(windowPos(this, e->position().toPoint()));
}

void HoverIcon::leaveEvent(QEvent*) {
  logx::Debug("离开悬停图标");
  setHover(false);
  timer_.stop();
  if (tip_) tip_->hideTip();
}

void HoverIcon::mouseReleaseEvent(QMouseEvent* e) {
  // The release must land on the icon, so dragging off it before letting go cancels the tap.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && !disabled_ && onTap_) onTap_();
}

void HoverIcon::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hoverStyle_) {
    p.setPen(QColor(255, 255, 255, 0x3C));
    p.setBrush(QColor(255, 255, 255, 0x12));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  }
  if (shown_) {
    // Rasterised for the device's pixels (a high-DPI screen draws it sharp).
    // (The engine's device: a redirected paint, as render() makes, reports
    // the widget as the painter's device.)
    QPaintDevice* dev = p.paintEngine() && p.paintEngine()->paintDevice() ? p.paintEngine()->paintDevice() : this;
    const qreal dpr = dev->devicePixelRatioF();
    // The widget is larger than the image, which is centred in it.
    QRect at((width() - size_) / 2, (height() - size_) / 2, size_, size_);
    // The image has device pixels, the target logical ones: size 20 at a ratio of 1.5 is
    // rasterised at 30 x 30 and drawn into 20 x 20.
    p.drawImage(at, toImage(shown_, QSize(size_, size_) * dpr));
  }
}

}  // namespace ui
