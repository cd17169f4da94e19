#pragma once
// The video window's content: the remote picture filling the surface, and
// above it the local preview (a small framed picture in the top-right corner,
// or the whole surface while the call rings) with seven small buttons. The
// pixel work of the frames (rotation, mirror) happens on the media tasks that
// deliver them (`transformFrame`); the surface only scales what it is given.
// UI thread only, except the free functions.

#include <functional>
#include <memory>
#include <string>

#include <QColor>
#include <QRect>
#include <QSize>
#include <QWidget>

#include "core/interfaces.h"

namespace ui {

class CompactButton;

// One frame handed from a media task to the UI thread; never changed once made.
struct frameRef {
  std::string callID;
  core::RGBAImagePtr img;
};
using FrameRefPtr = std::shared_ptr<const frameRef>;

// Whether the image's pixel buffer holds what its size and stride claim.
bool imageUsable(const core::RGBAImage* img);
// The image rotated clockwise by rotation degrees (any multiple of 90, also
// negative) after a horizontal mirror. Without a change the same image comes
// back (no copy); an unusable image gives none.
core::RGBAImagePtr transformFrame(const core::RGBAImagePtr& img, int rotation, bool mirror);
// The window size for a w x h picture: the longer side becomes 640.
QSize videoFitSize(int w, int h);
// "WxH" of the frame's image, "" without one.
std::string imgSize(const FrameRefPtr& f);

// A picture scaled to fit (contain) and centred; smooth or fastest scaling.
class VideoPicture : public QWidget {
 public:
  VideoPicture(bool smooth, QWidget* parent);
  void setImage(core::RGBAImagePtr img);
  const core::RGBAImagePtr& image() const { return img_; }
  // Shown on a dark ground while there is no picture (empty: the picture
  // stays see-through then).
  void setEmptyText(const QString& text) { emptyText_ = text; }
  // Where the picture is drawn inside the widget (empty without one).
  QRect pictureRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool smooth_;
  core::RGBAImagePtr img_;
  QString emptyText_;
};

// The frame around the local preview: stroke #43A047, width 2, no fill.
class PreviewBorder : public QWidget {
 public:
  explicit PreviewBorder(QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;
};

inline const QColor kVideoBtnBg(0x44, 0x48, 0x4F, 0xF2);
inline const QColor kVideoBtnOn(0x21, 0x96, 0xF3);

class videoSurface : public QWidget {
 public:
  using Action = std::function<void()>;
  explicit videoSurface(Action onDoubleTap, QWidget* parent = nullptr);

  VideoPicture* remote = nullptr;
  VideoPicture* local = nullptr;
  PreviewBorder* border = nullptr;
  CompactButton* toggleBtn = nullptr;
  CompactButton* rotateRemoteBtn = nullptr;
  CompactButton* mirrorRemoteBtn = nullptr;
  CompactButton* rotateLocalBtn = nullptr;
  CompactButton* mirrorLocalBtn = nullptr;
  CompactButton* pinBtn = nullptr;
  CompactButton* lockBtn = nullptr;
  Action onDoubleTap;
  int localW = 0, localH = 0;
  bool ringFull = false;

  // Lays the overlay out again and repaints.
  void refresh();
  // The preview's place for a W x H surface (the local picture and border).
  QRect previewRect(int W, int H) const;

 protected:
  void resizeEvent(QResizeEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void previewLayout();
};

videoSurface* newVideoSurface(videoSurface::Action onDoubleTap);

}  // namespace ui
