#pragma once
// The GUI's pictures: the icon set (SVG glyphs and PNG images, each an
// immutable named resource made once at start-up), the image operations
// that prepare the PNG icons, `tintIcon` with its cache, the tinted phone
// icons, the registration colours and the status dot.
//
// The artwork is this program's own: every glyph is an outline in a 24 x 24
// view box (icons_art.cpp); the PNG assets are rasterised from our own
// SVG drawings when they are first read. Every operation falls back to the
// bytes as stored; none reports an error.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QByteArray>
#include <QColor>
#include <QIcon>
#include <QImage>
#include <QWidget>

namespace ui {

struct IconResource {
  std::string name;
  QByteArray content;
};
using Icon = std::shared_ptr<const IconResource>;

Icon makeIcon(std::string name, QByteArray content);

// ---- SVG glyphs ----
// One three-line document: root with a 24 x 24 view box, one path filled
// with `fill` ("#rrggbb"), the closing tag.
Icon svgGlyph(std::string name, std::string_view outline, const QColor& fill);
// The glyph with a white bar from upper left to lower right, "slash-" + name.
Icon withSlash(const Icon& icon);

// ---- PNG icons (name without ".png") ----
// The asset's bytes as stored (PNG), empty for an unknown name.
QByteArray readAsset(std::string_view name);
Icon newIconPNG(std::string_view name);
Icon paddedPNG(std::string_view name, std::optional<QColor> tint, double scale);
Icon disabledPNG(std::string_view name, double scale);
Icon newIconPNGFit(std::string_view name, double margin);
Icon newIconPNGSqueezeY(std::string_view name, int size, int px);
Icon newCircleMinusIcon();
Icon newIconPNGTinted(std::string_view name, const QColor& colour);

// A recoloured copy of an SVG or PNG icon, cached per name and colour
// (alpha ignored); null for null.
Icon tintIcon(const Icon& icon, const QColor& colour);

struct Box {
  int minX, minY, maxX, maxY;
};
// The smallest box holding every pixel with 8-bit alpha 16 or more; minX >
// maxX when there is none.
Box contentBox(const QImage& img);

// ---- tinted phone icons ----
std::array<std::uint8_t, 3> hexRGB(std::string_view text);
QByteArray tintedPNG(const QByteArray& png, std::string_view hex);
QByteArray PhoneYellowPNG();
QByteArray PhoneBluePNG();

// ---- the icon set, made once ----
struct IconSet {
  Icon videoOn, videoOff, videoGreen, rotate, mirror, pin, lock, unlock, micOn, micOff, speakerOn, speakerOff;
  Icon playBlack, stopWhite, pauseWhite, replayWhite, star, ctiMic, ctiMicOff, ctiSpeaker, ctiSpeakerOff, ctiVideo,
      ctiVideoOff;
  Icon phoneRed, phoneGreen, phoneYellow, phoneBlue;
  Icon videoOut, videoIn, phoneIn, phoneOut, contacts, history, contactsOff, historyOff;
  Icon histPhoneIn, histPhoneOut, histVideoIn, histVideoOut, histPhoneInRed, histPhoneOutRed, histVideoInRed,
      histVideoOutRed;
  Icon consult, consultTransfer, threeway, transfer, conference, conferenceVideo, monitor, takeover, whisper,
      intercept, intervene, addMember, host, exitConference, endConference, agentSeat, agentRoster, autoAnswer,
      circleMinus;
};
// Built on first use (start-up, on the main thread); read-only afterwards.
const IconSet& icons();
// A toolkit icon of a resource.
QIcon toQIcon(const Icon& icon);
QImage toImage(const Icon& icon, QSize size);

// ---- registration colours and the status dot ----
// "registered" #2ECC40, "registering" and "failed" #E53935, anything else
// #9E9E9E.
QColor registrationColor(std::string_view state);

class StatusDot : public QWidget {
 public:
  explicit StatusDot(QWidget* parent = nullptr);
  void setState(const std::string& state);
  void setAgentStatus(const std::string& status);
  QColor color() const;
  const std::string& state() const { return state_; }
  int refreshes() const { return refreshes_; }
  QSize minimumSizeHint() const override { return QSize(16, 16); }
  QSize sizeHint() const override { return QSize(16, 16); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();
  std::string state_ = "unregistered";
  bool busy_ = false, isWork_ = false, leave_ = false;
  int refreshes_ = 0;
};

}  // namespace ui
