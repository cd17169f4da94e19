#pragma once
// The GUI's own hover tips and toast bars: one `TooltipLayer` per window, a
// transparent overlay stacked over the whole content that handles no
// pointer events. It shows one thing at a time: a plain tip near the
// pointer, the registrar rows, or a toast bar near the bottom edge that
// hides itself after its time. `HoverNote` (a text with a note, or with its
// own full text while cut) and `HoverIcon` (an icon with a note) show their
// tip 300 ms after the pointer enters them. UI thread only.

#include <functional>
#include <string>
#include <vector>

#include <QColor>
#include <QPoint>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include "ui/kit/icons.h"

namespace ui {

class PlainText;

struct serverTipRow {
  std::string server;
  bool ok = false;
};

// Where the box of a tip goes: the background and the content inside it.
struct TipGeometry {
  QRect bg;
  QRect content;
};
// A plain tip or the registrar rows: `pos` is the preferred corner (the
// pointer + (12, 18)), content at most 240 px wide; kept 2 px inside the
// layer, flipped above the pointer near the bottom.
TipGeometry placeTip(QSize layer, QPoint pos, QSize content);
// A toast bar: centred, 6 px above the bottom edge, at most layer - 28 wide.
TipGeometry placeBar(QSize layer, QSize text);

class TooltipLayer : public QWidget {
 public:
  // Covers `window` (and follows its size) as its topmost child.
  explicit TooltipLayer(QWidget* window);

  // (x, y): the pointer in window coordinates. Empty text or rows hide.
  void showAt(const QString& text, int x, int y);
  void showServerRows(const std::vector<serverTipRow>& rows, int x, int y);
  void showBar(const QString& text, const QColor& colour, int ms);
  void hideTip();
  void relayout();

  bool shown() const { return shown_; }
  bool isBar() const { return bar_; }
  const QString& shownText() const { return shownText_; }
  QPoint lastPos() const { return absPos_; }
  QRect bgRect() const { return geo_.bg; }
  // The text as drawn now (cut with "…" when wider than its box).
  QString drawnText() const;
  const std::vector<serverTipRow>& rows() const { return rows_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool eventFilter(QObject* obj, QEvent* e) override;

 private:
  QFont tipFont() const;
  QSize rowsSize() const;

  bool shown_ = false;
  bool bar_ = false;
  int barSeq_ = 0;
  QPoint absPos_;
  QString shownText_;
  QColor barColour_;
  std::vector<serverTipRow> rows_;
  bool showRows_ = false;
  TipGeometry geo_;
};

// A text that shows a note (or the registrar rows, or in clip-only mode its
// own full text while it is cut) 300 ms after the pointer enters it.
class HoverNote : public QWidget {
 public:
  HoverNote(const QString& text, const QString& note, TooltipLayer* layer, int size, QWidget* parent = nullptr);
  void SetText(const QString& s);
  void SetNote(const QString& s) { note_ = s; }
  void SetRows(std::vector<serverTipRow> rows) { rows_ = std::move(rows); }
  void SetColor(const QColor& c);
  void SetBold(bool on);
  void SetClipOnly(bool on) { clipOnly_ = on; }
  PlainText* text() const { return text_; }
  bool timerPending() const { return timer_.isActive(); }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override { return minimumSizeHint(); }

 protected:
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  PlainText* text_;
  TooltipLayer* tip_;
  QString note_;
  std::vector<serverTipRow> rows_;
  bool clipOnly_ = false;
  QTimer timer_;
  QPoint at_;
};

// An icon with a hover note; tappable when given a callback.
class HoverIcon : public QWidget {
 public:
  HoverIcon(Icon icon, TooltipLayer* layer, int size, QWidget* parent = nullptr);
  void SetNote(const QString& s);
  void SetOnTap(std::function<void()> fn);
  void SetResource(Icon r);
  void SetDisabledResource(Icon r);
  void Disable();
  void Enable();
  bool hoverStyle() const { return hoverStyle_; }
  const Icon& shownIcon() const { return shown_; }
  QSize minimumSizeHint() const override { return QSize(hit_, hit_); }
  QSize sizeHint() const override { return minimumSizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void setHover(bool h);
  void applyIcon();
  void startTipTimer(QPoint pos);
  void updateCursor();

  TooltipLayer* tip_;
  QString note_;
  QString pendingNote_;
  QPoint pendingPos_;
  int size_;
  int hit_;
  QTimer timer_;
  std::function<void()> onTap_;
  Icon res_, offRes_, shown_;
  bool disabled_ = false, hovered_ = false, hoverStyle_ = false;
};

// The position of a pointer event in the coordinates of the top-level window.
QPoint windowPos(const QWidget* w, QPoint local);

}  // namespace ui
