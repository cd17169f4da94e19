/*
 * Provides the small widgets of a call panel and the arithmetic for its volume levels, ring pulse
 * and timer text. New content enters a tag or name box through `Set`, which updates the child
 * widgets, then invalidates the layout so that the next size query measures the new text.
 * Rectangles hold a plain colour, so their owners push a fresh one when the palette changes. The
 * grip turns mouse events into two callbacks, while the level code only changes its own numbers
 * and leaves applying them to the caller.
 */
#include "ui/panel/call_widgets.h"

#include <QApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>

#include <algorithm>

#include "ui/kit/icons.h"
#include "ui/kit/layouts.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace ui {

// ---- canvas rectangle ----

CanvasRect::CanvasRect(const QColor& fill, double radius, QWidget* parent)
    : QWidget(parent), fill_(fill), radius_(radius) {
  // Clicks and hovers pass through to the widget beneath, so a rectangle used as a background or
  // grip line never swallows them.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void CanvasRect::SetFill(const QColor& c) {
  if (c == fill_) return;
  fill_ = c;
  update();
}

void CanvasRect::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing, radius_ > 0);
  p.setPen(Qt::NoPen);
  p.setBrush(fill_);
  if (radius_ > 0)
    p.drawRoundedRect(rect(), radius_, radius_);
  else
    p.fillRect(rect(), fill_);
}

// ---- skill-group tag ----

callSkillTag::callSkillTag(QWidget* parent)
    : QWidget(parent),
      bg_(new CanvasRect(themeColor("button"), 3, this)),
      txt_(PlainText::Themed("", false, themeSize("text") - 3, this)) {
  auto* lay = new RecordLayout(tagLayout{5, 1}, this);
  lay->addWidget(bg_);
  lay->addWidget(txt_);
}

callSkillTag* newCallSkillTag(QWidget* parent) {
  auto* t = new callSkillTag(parent);
  // Hidden explicitly, so showing the parent does not reveal an empty tag; only `Set` with a text
  // shows it.
  t->hide();
  return t;
}

void callSkillTag::Set(const QString& text) {
  if (text.isEmpty()) {
    hide();
    return;
  }
  if (txt_->Full() != text) txt_->SetText(text);
  show();
  if (layout()) layout()->invalidate();
  updateGeometry();
  update();
}

QSize callSkillTag::minimumSizeHint() const { return layout() ? layout()->minimumSize() : QSize(0, 0); }

void callSkillTag::changeEvent(QEvent* e) {
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange)
    bg_->SetFill(themeColor("button"));
  QWidget::changeEvent(e);
}

// ---- name box ----

namespace {

// The amber star, scaled to fit its box.
class StarImage : public QWidget {
 public:
  explicit StarImage(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }
  QSize minimumSizeHint() const override { return QSize(14, 14); }
  QSize sizeHint() const override { return minimumSizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    int side = std::min(width(), height());
    if (side <= 0) return;
    double s = devicePixelRatioF();
    // Rendered in device pixels and then marked with the ratio, so it stays sharp: a 14 px side at
    // scale 1.5 gives a 21-pixel image still drawn 14 wide.
    QImage img = toImage(icons().star, QSize(int(side * s), int(side * s)));
    img.setDevicePixelRatio(s);
    QPainter p(this);
    p.drawImage(QPoint((width() - side) / 2, (height() - side) / 2), img);
  }
};

}  // namespace

callNameBox::callNameBox(TooltipLayer* tip, QWidget* parent)
    : QWidget(parent),
      note_(new HoverNote("", "", tip, themeSize("text"), this)),
      star_(new StarImage(this)),
      tag_(newCallSkillTag(this)) {
  star_->setAccessibleName("常用联系人");  // what a screen reader says of the star
  star_->hide();
  note_->setProperty("naturalWidth", 0);
  auto* lay = new RecordLayout(markAfterLayout{4}, this);
  lay->setSizeConstraint(QLayout::SetNoConstraint);  // the box answers its own minimum (at most 190 px)
  lay->addWidget(note_);
  lay->addWidget(star_);
  lay->addWidget(tag_);
}

callNameBox* newCallNameBox(TooltipLayer* tip, QWidget* parent) { return new callNameBox(tip, parent); }

void callNameBox::Set(const QString& text, bool starred, const QString& note, const QString& skillGroup) {
  note_->SetText(text);
  // Must follow `SetText`, since the width is measured from the text now held.
  note_->setProperty("naturalWidth", note_->text()->FullWidth());
  noteText_ = note;
  note_->SetNote(note);
  star_->setVisible(starred);
  tag_->Set(skillGroup);
  if (layout()) layout()->invalidate();
  note_->updateGeometry();
  updateGeometry();
  update();
}

QSize callNameBox::minimumSizeHint() const {
  int w = note_->text()->FullWidth();
  int h = note_->minimumSizeHint().height();
  // `isHidden` reads the widget's own flag, so the size is right even before the panel is on
  // screen, when `isVisible` would be false. A 120 px name with the star asks for 120 + 4 + 14 =
  // 138 px, and a long name stops at `kMaxWidth`.
  if (!star_->isHidden()) {
    w += 4 + star_->minimumSizeHint().width();
    h = std::max(h, star_->minimumSizeHint().height());
  }
  if (!tag_->isHidden()) {
    w += 4 + tag_->minimumSizeHint().width();
    h = std::max(h, tag_->minimumSizeHint().height());
  }
  return QSize(std::min(w, kMaxWidth), h);
}

// ---- grip and cursor ----

QColor callGripColor() {
  // The theme is consulted only once an application object exists; without one the darker grey is
  // returned.
  if (QApplication::instance() && themeVariant() == Variant::Light) return QColor(0xC6, 0xCA, 0xCE);
  return QColor(0x55, 0x5A, 0x61);
}

QImage moveCursorImage() {
  constexpr int N = 21;
  bool shape[N][N] = {};
  auto set = [&](int col, int row) { shape[row][col] = true; };
  for (int r = 5; r <= 15; ++r)
    for (int c = 9; c <= 11; ++c) set(c, r);
  for (int r = 9; r <= 11; ++r)
    for (int c = 5; c <= 15; ++c) set(c, r);
  // Four mirrored triangles, 7 cells wide at the outer end and 1 at the inner. The shape stays
  // within cells 1 to 19, which leaves a one-cell margin for the white outline.
  for (int i = 0; i <= 3; ++i) {
    for (int c = 7 + i; c <= 13 - i; ++c) {
      set(c, 1 + i);   // top
      set(c, 19 - i);  // bottom
    }
    for (int r = 7 + i; r <= 13 - i; ++r) {
      set(1 + i, r);   // left
      set(19 - i, r);  // right
    }
  }
  QImage img(N, N, QImage::Format_RGBA8888);
  img.fill(Qt::transparent);
  for (int r = 0; r < N; ++r) {
    for (int c = 0; c < N; ++c) {
      if (shape[r][c]) {
        img.setPixelColor(c, r, QColor(0, 0, 0, 255));
        continue;
      }
      bool edge = false;
      // A cell outside the shape turns white if any of its eight neighbours belongs to it, which
      // keeps the black cursor visible on dark backgrounds.
      for (int dr = -1; dr <= 1 && !edge; ++dr)
        for (int dc = -1; dc <= 1 && !edge; ++dc) {
          int rr = r + dr, cc = c + dc;
          if ((dr || dc) && rr >= 0 && rr < N && cc >= 0 && cc < N && shape[rr][cc]) edge = true;
        }
      if (edge) img.setPixelColor(c, r, QColor(255, 255, 255, 255));
    }
  }
  return img;
}

const QCursor& moveCursor() {
  // Built on the first call, because a `QPixmap` needs the application object. The hot spot 10, 10
  // is the centre of the 21 by 21 image.
  static const QCursor cursor(QPixmap::fromImage(moveCursorImage()), 10, 10);
  return cursor;
}

callGrip::callGrip(Callback onDragStart, Callback onDragEnd, QWidget* parent)
    : QWidget(parent),
      line_(new CanvasRect(callGripColor(), 1, this)),
      onDragStart_(std::move(onDragStart)),
      onDragEnd_(std::move(onDragEnd)) {
  auto* lay = new RecordLayout(callGripLineLayout{}, this);
  lay->addWidget(line_);
  setCursor(moveCursor());
}

callGrip* newCallGrip(callGrip::Callback onDragStart, callGrip::Callback onDragEnd, QWidget* parent) {
  return new callGrip(std::move(onDragStart), std::move(onDragEnd), parent);
}

void callGrip::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  pressed_ = true;
  e->accept();
}

void callGrip::mouseMoveEvent(QMouseEvent* e) {
  if (!pressed_ || !(e->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(e);
  // Runs on every move while the left button is held, so the callback has to tolerate repeated
  // calls during one drag.
  if (onDragStart_) onDragStart_();
  e->accept();
}

void callGrip::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !pressed_) return QWidget::mouseReleaseEvent(e);
  // Cleared before the callback, so a release arriving while it runs does not end the drag twice.
  // The end is also reported for a press without any move.
  pressed_ = false;
  if (onDragEnd_) onDragEnd_();
  e->accept();
}

void callGrip::changeEvent(QEvent* e) {
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange)
    line_->SetFill(callGripColor());
  QWidget::changeEvent(e);
}

// ---- levels ----

int clampPct(int v, int bound) {
  if (v < 0) return 0;
  if (v > bound) return bound;
  return v;
}

bool levelState::byWheel(int steps, bool newTurn) {
  if (steps == 0) return false;
  // Remembers the level at the start of a wheel turn. Turning down from 10 passes 5 and reaches 0;
  // `savedPct` then goes back to 10, so unmuting restores 10 and not the passing 5.
  if (newTurn || turnFrom < 0) turnFrom = pct;
  int before = pct;
  pct = clampPct(pct + 5 * steps, maxPct);
  if (pct > 0) {
    savedPct = pct;
  } else if (turnFrom > 0) {
    savedPct = turnFrom;
  }
  // False when the level was already at its bound, so the caller can tell that nothing changed.
  return pct != before;
}

void levelState::unmute() {
  if (pct <= 0) toggle();
}

void levelState::toggle() {
  if (pct <= 0) {
    pct = savedPct > 0 ? savedPct : 100;
  } else {
    savedPct = pct;
    pct = 0;
  }
}

void levelState::syncFrom(int value, bool muted) {
  int v = clampPct(value, maxPct);
  if (muted || v == 0) {
    // Saves the level held here, not the reported one: at 60, a muted report of 80 keeps 60 for
    // unmuting. A repeated mute finds `pct` at 0 and leaves the saved level alone.
    if (pct > 0) savedPct = pct;
    pct = 0;
  } else {
    pct = v;
    savedPct = v;
  }
}

// ---- ring pulse ----

std::array<QColor, 16> ringFlashGraysFrom(const QColor& background) {
  int r = background.red(), g = background.green(), b = background.blue();
  // Light backgrounds darken and dark ones lighten, so the pulse has room to show. Entry 0 is the
  // background itself and entry 15 lies 60 away: 240 goes down to 180.
  bool light = r + g + b > 382;
  std::array<QColor, 16> out;
  for (int i = 0; i < 16; ++i) {
    int d = light ? -4 * i : 4 * i;
    out[std::size_t(i)] = QColor(std::clamp(r + d, 0, 255), std::clamp(g + d, 0, 255), std::clamp(b + d, 0, 255), 255);
  }
  return out;
}

QString callTimerText(long long secs) {
  if (secs < 0) secs = 0;
  // Minutes are not carried into hours: 3725 seconds reads 62:05.
  return QString::asprintf("%02lld:%02lld", secs / 60, secs % 60);
}

int ringFrameColor(int tick) {
  // A triangle wave over 30 ticks, always a valid index into the 16 colours: 15 gives 15, 16 gives
  // 14, 29 gives 1 and 30 starts again at 0. The added 30 handles negative ticks, as C++ keeps the
  // sign in a remainder.
  int k = tick % 30;
  if (k < 0) k += 30;
  return k < 16 ? k : 30 - k;
}

QWidget* panelRow(std::initializer_list<QWidget*> items) {
  // The row has no parent, so the caller must place it in a widget or delete it. Null items are
  // skipped, which lets callers pass an absent button.
  auto* row = new QWidget();
  auto* lay = new RecordLayout(panelRowLayout{}, row);
  for (QWidget* w : items) {
    if (!w) continue;
    lay->addWidget(w);
    // Needed because a widget may have been hidden earlier, and moving it to a new parent hides it
    // too.
    w->show();
  }
  return row;
}

void addToRow(QWidget* row, QWidget* w) {
  if (!row || !w) return;
  // The row must already have a layout, as those from `panelRow` do; only null pointers are
  // checked.
  row->layout()->addWidget(w);
  w->show();
}

}  // namespace ui
