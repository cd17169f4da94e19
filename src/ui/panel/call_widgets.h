#pragma once
// The call panel's own widgets: a filled canvas rectangle (the ring flash,
// the grip's line, the tag's background), the name box that shows the other
// party (text with the contact's note on hover, star, skill-group tag), the
// grip that drags the borderless panel, the move cursor over it, and the
// panel's level state. UI thread only.

#include <initializer_list>
#include <array>
#include <functional>

#include <QColor>
#include <QCursor>
#include <QImage>
#include <QString>
#include <QWidget>

namespace ui {

class HoverNote;
class PlainText;
class TooltipLayer;

// A rectangle filled with one colour, with rounded corners.
class CanvasRect : public QWidget {
 public:
  explicit CanvasRect(const QColor& fill, double radius = 0, QWidget* parent = nullptr);
  void SetFill(const QColor& c);
  const QColor& Fill() const { return fill_; }
  QSize minimumSizeHint() const override { return QSize(0, 0); }
  QSize sizeHint() const override { return QSize(0, 0); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor fill_;
  double radius_;
};

// The call-centre skill group as a small tag; hidden while empty.
class callSkillTag : public QWidget {
 public:
  explicit callSkillTag(QWidget* parent = nullptr);
  void Set(const QString& text);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override { return minimumSizeHint(); }

 protected:
  void changeEvent(QEvent* e) override;

 private:
  CanvasRect* bg_;
  PlainText* txt_;
};
callSkillTag* newCallSkillTag(QWidget* parent = nullptr);

// The other party's line: the display text (the contact's note as its hover
// text), a star for starred contacts, the skill-group tag. At most 190 px
// wide; a longer text is cut with "…".
class callNameBox : public QWidget {
 public:
  static constexpr int kMaxWidth = 190;
  explicit callNameBox(TooltipLayer* tip, QWidget* parent = nullptr);
  void Set(const QString& text, bool starred, const QString& note, const QString& skillGroup);
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override { return minimumSizeHint(); }

 private:
  HoverNote* note_;
  QWidget* star_;
  callSkillTag* tag_;
  QString noteText_;
};
callNameBox* newCallNameBox(TooltipLayer* tip, QWidget* parent = nullptr);

// #C6CACE on a light theme, #555A61 on a dark one or before the toolkit
// application exists.
QColor callGripColor();

// The 21 x 21 move cursor (hot spot 10, 10): a black cross with four
// wedges, outlined in white.
QImage moveCursorImage();
const QCursor& moveCursor();

// The grip at the panel's top edge: a thin line; pressing and moving calls
// the start callback on every move, releasing calls the end callback.
class callGrip : public QWidget {
 public:
  using Callback = std::function<void()>;
  callGrip(Callback onDragStart, Callback onDragEnd, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override { return QSize(130, 12); }
  QSize sizeHint() const override { return minimumSizeHint(); }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  CanvasRect* line_;
  Callback onDragStart_, onDragEnd_;
  bool pressed_ = false;
};
callGrip* newCallGrip(callGrip::Callback onDragStart, callGrip::Callback onDragEnd, QWidget* parent = nullptr);

// One level of the panel's speaker or microphone in percent; 0 is off.
struct levelState {
  int pct = 100;
  int maxPct = 100;
  int savedPct = 100;
  int turnFrom = -1;  // the level the current turn of the wheel started from

  bool on() const { return pct > 0; }
  float value() const { return float(pct) / 100.0f; }
  double blueLevel() const { return pct >= 100 ? 1.0 : pct / 100.0; }
  double boostLevel() const { return pct > 100 ? (pct - 100) / 100.0 : 0.0; }
  // Moves the level by 5 points a step; true when it changed. A turn of
  // the wheel that ends at 0 keeps the level it started from, which a tap
  // brings back; `newTurn` starts a turn at the present level.
  bool byWheel(int steps, bool newTurn = true);
  // Turns a device that is off back on at its saved level: a mute ends
  // with its call, the levels stay for the next.
  void unmute();
  void toggle();
  void syncFrom(int value, bool muted);
};
int clampPct(int v, int bound);

// The ring pulse: 16 shades from the background, darker on a light one,
// lighter on a dark one, 4 per channel and step.
std::array<QColor, 16> ringFlashGraysFrom(const QColor& background);
// The call timer's text: two digits of minutes (more after 99), a colon,
// two digits of seconds.
QString callTimerText(long long secs);

// The pulse's frame order: 0 .. 15 and back down to 1 (30 frames).
int ringFrameColor(int tick);

// A row of the call panel: the first widget on the left, the others flush
// right (nulls left out), each shown.
QWidget* panelRow(std::initializer_list<QWidget*> items);
// Adds `w` at the right end of such a row, shown; nothing for null.
void addToRow(QWidget* row, QWidget* w);

}  // namespace ui
