#pragma once
// The GUI's own button, `CompactButton`, in five kinds: filled icon buttons,
// panel (outline) buttons whose icon takes the base colour, icon-and-text
// and text-only buttons, and level buttons with a thin level bar and a
// mouse-wheel relay. Each may show a hover tip through a tooltip layer 300 ms
// after the pointer enters it. UI thread only.

#include <functional>
#include <memory>
#include <optional>

#include <QColor>
#include <QPoint>
#include <QString>
#include <QTimer>
#include <QWidget>

#include "ui/kit/icons.h"

namespace ui {

class TooltipLayer;

// Rounds a half away from zero (13.5 -> 14).
int roundHalf(double v);
// #555555 on a light theme, #B0B0B0 otherwise.
QColor disabledIconColor();

// The level bar: level and boost (the part above full scale), each 0..1,
// growing upwards; the boost covers the level.
class LevelBar {
 public:
  LevelBar(int w, int h, QColor track) : w_(w), h_(h), track_(track) {}
  // Clamps both values; true when either changed (the bar is redrawn).
  bool set(double level, double boost);
  bool setTrack(const QColor& c);
  double level() const { return level_; }
  double boost() const { return boost_; }
  const QColor& track() const { return track_; }
  QSize minSize() const { return QSize(w_, h_); }
  // The track, level and boost rectangles for a W x H bar (W <= 0 counts as 3).
  struct Rects {
    QRectF track, level, boost;
  };
  Rects layout(double W, double H) const;

 private:
  int w_, h_;
  QColor track_;
  double level_ = 0, boost_ = 0;
};

// Turns wheel travel into steps of 25 units, at most 4 per event.
class ScrollRelay {
 public:
  using OnScroll = std::function<void(int steps, QPoint globalPos)>;
  explicit ScrollRelay(OnScroll fn) : fn_(std::move(fn)) {}
  // The steps sent for a vertical delta in the relay's units.
  int scrolled(double dy, QPoint pos);
  double acc() const { return acc_; }
  // Qt's wheel: 120 per notch; one notch is one step of the relay.
  static double fromAngleDelta(int angleDeltaY) { return angleDeltaY * 25.0 / 120.0; }

 private:
  OnScroll fn_;
  double acc_ = 0;
};

class CompactButton : public QWidget {
 public:
  using Tap = std::function<void()>;
  // A filled icon button: a rounded square of size px in bg, the icon untinted.
  static CompactButton* Filled(Icon icon, QColor bg, Tap onTap, int size, QWidget* parent = nullptr);
  // A panel button: transparent, the icon tinted with colour, a hover frame.
  static CompactButton* Panel(Icon icon, QColor colour, Tap onTap, int size, QWidget* parent = nullptr);
  // Icon and caption on a 32 px filled square.
  static CompactButton* IconText(const QString& text, Icon icon, QColor bg, Tap onTap, QColor caption,
                                 QWidget* parent = nullptr);
  static CompactButton* TextOnly(const QString& text, QColor bg, Tap onTap, QColor caption, QWidget* parent = nullptr);
  // A panel button in #2196F3 with a level bar and a wheel relay.
  static CompactButton* Level(Icon icon, ScrollRelay::OnScroll onScroll, Tap onTap, int size,
                              QWidget* parent = nullptr);

  void SetOnTap(Tap fn) { onTap_ = std::move(fn); }
  void SetOutline(bool on);
  void SetAccent(const QColor& c);
  void SetBg(const QColor& c);
  void SetIcon(Icon r);
  void SetText(const QString& s);
  void SetLabelColor(const QColor& c);
  void SetIconSize(int v);
  void SetCornerRadius(double r);
  void SetMinSize(int w, int h);
  // The caption's text size in px (14 unless set).
  void SetCaptionSize(int px);
  // A frame of its own, drawn always (a transparent colour: none).
  void SetStroke(const QColor& c);
  void SetIconOffset(int dx, int dy);
  void SetIconOffsetY(int dy) { SetIconOffset(iconDX_, dy); }
  void SetTrack(const QColor& c);
  void SetLevel(double v) { SetLevels(v, 0); }
  void SetLevels(double level, double boost);
  void Disable() { setDisabledState(true); }
  void Enable() { setDisabledState(false); }
  bool Disabled() const { return disabled_; }
  void setTip(TooltipLayer* layer, const QString& text);

  // What is drawn now (tests, screenshots).
  QColor bgFill() const;
  int frameWidth() const;
  const Icon& shownIcon() const { return shown_; }
  // The icon as set, before tinting.
  const Icon& iconSource() const { return iconSrc_; }
  QColor captionColor() const { return captionColour_; }
  QString label() const { return label_.value_or(QString()); }
  QRect iconRect() const;
  QRect barRect() const;
  LevelBar* bar() const { return bar_.get(); }
  int barRefreshes() const { return barRefreshes_; }
  bool tipPending() const { return tipTimer_.isActive(); }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override { return minimumSizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void showEvent(QShowEvent* e) override;
  // With the keyboard focus (a button made a Tab stop), Space taps it.
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  CompactButton(QWidget* parent);
  void applyIconColor();
  void setDisabledState(bool d);
  void startTipTimer(QPoint pos);
  void stopTip();
  QSize captionSize() const;
  QFont captionFont() const;

  // background
  QColor fill_;
  double radius_ = 6;
  QSize bgMin_;
  bool hasBg_ = true;
  // content
  bool hasIcon_ = false;
  int iconSize_ = 0;
  Icon iconSrc_, shown_;
  std::optional<QString> label_;
  QColor labelColor_, captionColour_;
  Tap onTap_;
  QColor baseBg_;
  bool disabled_ = false, outline_ = false, hovered_ = false;
  int iconDX_ = 0, iconDY_ = 0;
  int captionPx_ = 14;
  QColor stroke_{0, 0, 0, 0};
  std::unique_ptr<LevelBar> bar_;
  std::unique_ptr<ScrollRelay> scroll_;
  int barRefreshes_ = 0;
  TooltipLayer* tip_ = nullptr;
  QString tipText_;
  QTimer tipTimer_;
  QPoint tipPos_;
  // The presses on compact buttons counted when this one was last shown,
  // and whether the release of the press now held taps nothing.
  unsigned long long shownAtPress_ = 0;
  bool swallowRelease_ = false;
};

}  // namespace ui
