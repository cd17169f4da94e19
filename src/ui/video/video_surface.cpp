/*
 * Turns decoded RGBA frames into what the video window shows. The free functions check, rotate and
 * measure images without touching a widget; `OnVideoFrame` calls them on the delivering task. The
 * surface stacks two scaling pictures, a border and the buttons, and the controller drives them
 * through public members. Changing a picture or a layout field paints nothing by itself, so the
 * caller follows it with `update` or `refresh`.
 */
#include "ui/video/video_surface.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "ui/kit/buttons.h"
#include "ui/kit/icons.h"

namespace ui {

bool imageUsable(const core::RGBAImage* img) {
  if (!img || img->Width <= 0 || img->Height <= 0) return false;
  if (img->Stride < img->Width * 4) return false;
  // The last row needs no stride padding: a 2x2 image with stride 12 needs 12 + 8 = 20 bytes, not
  // 24.
  return img->Pix.size() >= std::size_t(img->Stride) * std::size_t(img->Height - 1) + std::size_t(img->Width) * 4;
}

core::RGBAImagePtr transformFrame(const core::RGBAImagePtr& img, int rotation, bool mirror) {
  if (!img) return nullptr;
  // The second modulo brings negative angles into 0..359: -90 becomes 270.
  int r = ((rotation % 360) + 360) % 360;
  // This shortcut comes before the usability check, so a broken frame can come back unchanged;
  // `OnVideoFrame` therefore checks the result again.
  if (r == 0 && !mirror) return img;
  if (!imageUsable(img.get())) return nullptr;
  const int w = img->Width, h = img->Height;
  auto out = std::make_shared<core::RGBAImage>();
  const bool turned = r == 90 || r == 270;
  out->Width = turned ? h : w;
  out->Height = turned ? w : h;
  out->Stride = out->Width * 4;
  out->Pix.resize(std::size_t(out->Stride) * std::size_t(out->Height));
  const std::uint8_t* src = img->Pix.data();
  std::uint8_t* dst = out->Pix.data();
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* row = src + std::size_t(y) * std::size_t(img->Stride);
    for (int x = 0; x < w; ++x) {
      // Mirroring picks the source column, so it takes effect before the rotation below.
      const std::uint8_t* p = row + std::size_t(mirror ? w - 1 - x : x) * 4;
      int dx = x, dy = y;
      // For a 4x2 source turned by 90 the output is 2x4: (0,0) lands at (1,0) and (3,1) at (0,3).
      if (r == 90) {
        dx = h - 1 - y;
        dy = x;
      } else if (r == 180) {
        dx = w - 1 - x;
        dy = h - 1 - y;
      } else if (r == 270) {
        dx = y;
        dy = w - 1 - x;
      }
      std::memcpy(dst + std::size_t(dy) * std::size_t(out->Stride) + std::size_t(dx) * 4, p, 4);
    }
  }
  return out;
}

QSize videoFitSize(int w, int h) {
  if (w <= 0 || h <= 0) return QSize(0, 0);
  // The smaller factor keeps both sides within 640, and small pictures grow: 1280x720 gives
  // 640x360, 320x240 gives 640x480.
  float s = std::min(640.0f / float(w), 640.0f / float(h));
  return QSize(int(float(w) * s), int(float(h) * s));
}

std::string imgSize(const FrameRefPtr& f) {
  if (!f || !f->img) return "";
  return fmt::format("{}x{}", f->img->Width, f->img->Height);
}

// ---- pictures ----

VideoPicture::VideoPicture(bool smooth, QWidget* parent) : QWidget(parent), smooth_(smooth) {
  setMinimumSize(1, 1);
  // Clicks fall through to the surface, so a double click on a picture still reaches its handler.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  hide();
}

void VideoPicture::setImage(core::RGBAImagePtr img) {
  // A stored image has passed the size check, which `paintEvent` relies on when it wraps the raw
  // buffer. An unusable one clears the picture.
  img_ = imageUsable(img.get()) ? std::move(img) : nullptr;
}

QRect VideoPicture::pictureRect() const {
  if (!img_) return {};
  // A 640x480 picture in a 300x300 widget becomes 300x225, placed 37 pixels down.
  QSize fit = QSize(img_->Width, img_->Height).scaled(size(), Qt::KeepAspectRatio);
  return QRect(QPoint((width() - fit.width()) / 2, (height() - fit.height()) / 2), fit);
}

void VideoPicture::paintEvent(QPaintEvent*) {
  if (!img_) {
    if (emptyText_.isEmpty()) return;
    // No camera picture has come (no camera, or it is off): said so, on a
    // ground that hides the far end's picture behind.
    QPainter p(this);
    p.fillRect(rect(), QColor(0x30, 0x32, 0x36));
    p.setPen(QColor(0xE0, 0xE0, 0xE0));
    p.drawText(rect().adjusted(4, 4, -4, -4), Qt::AlignCenter | Qt::TextWordWrap, emptyText_);
    return;
  }
  // A view on the frame's pixels: the frame stays alive while it is drawn.
  QImage view(img_->Pix.data(), img_->Width, img_->Height, img_->Stride, QImage::Format_RGBA8888);
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform, smooth_);
  p.drawImage(pictureRect(), view);
}

PreviewBorder::PreviewBorder(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  hide();
}

void PreviewBorder::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QPen pen(QColor(0x43, 0xA0, 0x47));
  pen.setWidth(2);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The 2 pixel stroke is centred on its path, so the inset of 1 keeps it from being clipped.
  p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

// ---- the surface ----

videoSurface::videoSurface(Action dbl, QWidget* parent) : QWidget(parent), onDoubleTap(std::move(dbl)) {
  // Qt no longer clears the background, so `paintEvent` must fill the whole rectangle.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::ArrowCursor);
  // Children stack in creation order: the remote picture lowest, then the
  // overlay in the layout's order.
  remote = new VideoPicture(true, this);
  local = new VideoPicture(false, this);
  local->setEmptyText("无摄像头画面");
  border = new PreviewBorder(this);
  const auto& ic = icons();
  auto btn = [this](const Icon& icon, const QColor& bg) { return CompactButton::Filled(icon, bg, {}, 28, this); };
  toggleBtn = btn(ic.videoOff, kVideoBtnOn);
  rotateRemoteBtn = btn(ic.rotate, kVideoBtnBg);
  mirrorRemoteBtn = btn(ic.mirror, kVideoBtnBg);
  rotateLocalBtn = btn(ic.rotate, kVideoBtnBg);
  mirrorLocalBtn = btn(ic.mirror, kVideoBtnBg);
  pinBtn = btn(ic.pin, kVideoBtnBg);
  lockBtn = btn(ic.lock, kVideoBtnOn);
  previewLayout();
}

QRect videoSurface::previewRect(int W, int H) const {
  if (ringFull) return QRect(0, 0, W, H);
  int pw = W / 3;
  // Multiplying first keeps the integer ratio: W 640 with a 640x480 preview gives 213x159. Before
  // any local frame the height is a third of the surface.
  int ph = (localW > 0 && localH > 0) ? localH * pw / localW : H / 3;
  return QRect(W - pw - 2, 2, pw, ph);
}

void videoSurface::previewLayout() {
  const int W = width(), H = height();
  remote->setGeometry(0, 0, W, H);
  if (ringFull) border->hide();
  QRect pr = previewRect(W, H);
  // Hidden widgets are skipped and keep their old geometry until a layout runs after they are
  // shown.
  if (!local->isHidden()) local->setGeometry(pr);
  if (!border->isHidden()) border->setGeometry(pr);
  // Buttons are placed even while hidden, so they appear in the right spot.
  auto place = [](CompactButton* b, int x) { b->setGeometry(QRect(QPoint(x, 4), b->minimumSizeHint())); };
  place(toggleBtn, W - 32);
  place(mirrorLocalBtn, W - 64);
  place(rotateLocalBtn, W - 96);
  place(rotateRemoteBtn, 4);
  place(mirrorRemoteBtn, 36);
  place(pinBtn, 68);
  place(lockBtn, 100);
}

void videoSurface::refresh() {
  previewLayout();
  update();
}

void videoSurface::resizeEvent(QResizeEvent*) { previewLayout(); }

void videoSurface::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && onDoubleTap) onDoubleTap();
}

void videoSurface::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // This black shows as bars wherever the fitted remote picture leaves space.
  p.fillRect(rect(), Qt::black);
}

// The surface has no parent yet; the caller's layout gives it one, which then deletes it.
videoSurface* newVideoSurface(videoSurface::Action onDoubleTap) { return new videoSurface(std::move(onDoubleTap)); }

}  // namespace ui
