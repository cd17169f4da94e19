/*
 * Makes the named, immutable icon resources and draws them for the toolkit. Work on a PNG asset
 * runs in one direction: decode, measure or resize, recolour or compose on a clear canvas, encode.
 * SVG glyphs stay text, so adding a slash or a tint is an edit of that text. icons() calls these
 * operations once and keeps the results, while tintIcon fills a cache of its own behind a mutex.
 * StatusDot stands apart: its setters record the state, ask for a repaint only on a change, and
 * color() picks the fill when the widget paints.
 */
#include "ui/kit/icons.h"

#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QRegularExpression>
#include <QSvgRenderer>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "logx/log.h"
#include "ui/kit/icons_art.h"

namespace ui {

namespace {

// An empty array means that the image could not be written; the asset operations test for it
// before they use the result.
QByteArray encodePNG(const QImage& img) {
  QByteArray out;
  QBuffer buf(&out);
  buf.open(QIODevice::WriteOnly);
  if (!img.save(&buf, "PNG")) return {};
  return out;
}

// Empty input and undecodable bytes both give nullopt. The result has plain alpha, so colour and
// alpha can be written independently of each other.
std::optional<QImage> decodePNG(const QByteArray& bytes) {
  QImage img;
  if (bytes.isEmpty() || !img.loadFromData(bytes, "PNG")) return std::nullopt;
  return img.convertToFormat(QImage::Format_ARGB32);  // non-premultiplied 8-bit
}

std::string pngName(std::string_view name) { return std::string(name) + ".png"; }

// Catmull-Rom cubic convolution (a = -0.5), separable, over the whole source.
double catmullRom(double x) {
  // The kernel is symmetric. It weighs 1 at 0, 0.5625 at 0.5, 0 at 1, -0.0625 at 1.5 and 0 from 2
  // on; the negative part keeps edges sharp and is why the resize has to clamp.
  x = std::abs(x);
  if (x < 1) return 1.5 * x * x * x - 2.5 * x * x + 1;
  if (x < 2) return -0.5 * x * x * x + 2.5 * x * x - 4 * x + 2;
  return 0;
}

QImage resizeCatmullRom(const QImage& src, int w, int h) {
  // Averaging premultiplied pixels keeps the invisible colour of clear pixels from bleeding into
  // the edges.
  QImage in = src.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  auto pass = [](const QImage& s, int outW, int outH, bool horizontal) {
    QImage out(outW, outH, QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    int srcLen = horizontal ? s.width() : s.height();
    int dstLen = horizontal ? outW : outH;
    // Shrinking stretches the kernel so that no source pixel is skipped: 256 to 204 gives a scale
    // of 1.2549 and a support of about 2.51 source pixels. Enlarging keeps the support at 2.
    double scale = double(srcLen) / dstLen;
    double support = scale > 1 ? 2 * scale : 2;
    for (int d = 0; d < dstLen; ++d) {
      // Positions are measured between pixel edges, so source pixel i has its centre at i + 0.5.
      // At scale 2 the first output pixel is centred at 1.0, midway between source pixels 0 and 1.
      double center = (d + 0.5) * scale;
      // Taps beyond the border are dropped, not repeated; the division by the sum of the remaining
      // weights makes up for them. The range may be a little too wide, and the zero weights it
      // brings in are left out below.
      int lo = std::max(0, int(std::floor(center - support)));
      int hi = std::min(srcLen - 1, int(std::ceil(center + support)));
      std::vector<std::pair<int, double>> taps;
      double sum = 0;
      for (int i = lo; i <= hi; ++i) {
        double wgt = catmullRom((i + 0.5 - center) / (scale > 1 ? scale : 1));
        if (wgt != 0) {
          taps.emplace_back(i, wgt);
          sum += wgt;
        }
      }
      // Guards the division below; the output line then stays transparent.
      if (sum == 0) continue;
      int other = horizontal ? outH : outW;
      for (int o = 0; o < other; ++o) {
        double acc[4] = {0, 0, 0, 0};
        for (auto [i, wgt] : taps) {
          // The horizontal pass walks along row o, the vertical one down column o, with the same
          // taps for the whole line.
          QRgb p = horizontal ? reinterpret_cast<const QRgb*>(s.constScanLine(o))[i]
                              : reinterpret_cast<const QRgb*>(s.constScanLine(i))[o];
          acc[0] += qRed(p) * wgt;
          acc[1] += qGreen(p) * wgt;
          acc[2] += qBlue(p) * wgt;
          acc[3] += qAlpha(p) * wgt;
        }
        // Negative weights can push a sum below 0 or above 255, hence the clamp after rounding.
        auto c = [&](double v) { return std::clamp(int(std::lround(v / sum)), 0, 255); };
        int a = c(acc[3]);
        // A premultiplied colour channel must not exceed its alpha. Each channel is rounded and
        // clamped separately, so the limit is enforced here.
        QRgb px = qRgba(std::min(c(acc[0]), a), std::min(c(acc[1]), a), std::min(c(acc[2]), a), a);
        if (horizontal) {
          reinterpret_cast<QRgb*>(out.scanLine(o))[d] = px;
        } else {
          reinterpret_cast<QRgb*>(out.scanLine(d))[o] = px;
        }
      }
    }
    return out;
  };
  // The first pass changes only the width, the second only the height; the image between them is w
  // wide and still has the source height.
  QImage mid = pass(in, w, in.height(), true);
  return pass(mid, w, h, false).convertToFormat(QImage::Format_ARGB32);
}

// Every pixel with alpha takes the colour and keeps its alpha.
QImage recolour(const QImage& img, const QColor& c, bool keepClear) {
  QImage out(img.size(), QImage::Format_ARGB32);
  out.fill(Qt::transparent);
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      int a = qAlpha(img.pixel(x, y));
      // With keepClear a fully clear pixel stays transparent black; otherwise it takes the colour
      // too, at alpha 0.
      if (a == 0 && keepClear) continue;
      out.setPixel(x, y, qRgba(c.red(), c.green(), c.blue(), a));
    }
  return out;
}

// Both corners belong to the box, hence the + 1: columns 10 to 20 are 11 pixels.
QImage copyBox(const QImage& img, const Box& b) {
  return img.copy(b.minX, b.minY, b.maxX - b.minX + 1, b.maxY - b.minY + 1);
}

// Halves move away from zero: 2.5 gives 3 and -2.5 gives -3.
int roundHalfAway(double v) { return int(std::lround(v)); }

// Guards tintCache. Entries are never removed, so the cache grows with each new pair of name and
// colour.
std::mutex tintMu;
std::unordered_map<std::string, Icon> tintCache;

}  // namespace

Icon makeIcon(std::string name, QByteArray content) {
  return std::make_shared<const IconResource>(IconResource{std::move(name), std::move(content)});
}

// The fill is written as "#" and six digits, the form tintIcon searches for, and its alpha is
// dropped. The outline goes in unescaped, so it must not contain a double quote.
Icon svgGlyph(std::string name, std::string_view outline, const QColor& fill) {
  std::string doc = fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"24\" height=\"24\">\n"
      "<path fill=\"{}\" d=\"{}\"/>\n</svg>",
      fill.name(QColor::HexRgb).toLower().toStdString(), outline);
  return makeIcon(std::move(name), QByteArray::fromStdString(doc));
}

Icon withSlash(const Icon& icon) {
  if (!icon) return nullptr;
  QByteArray text = icon->content;
  // Inserting before the last closing tag draws the bar over the glyph. Content without that tag,
  // such as a PNG, comes back unchanged. The edit works on a copy, so the original icon keeps its
  // text.
  int at = text.lastIndexOf("</svg>");
  if (at < 0) return icon;
  text.insert(at, "<path fill=\"#ffffff\" d=\"M4.2 1.8L6 0L22.2 16.2L20.4 18Z\"/>\n");
  return makeIcon("slash-" + icon->name, text);
}

QByteArray readAsset(std::string_view name) { return art::assetPNG(name); }

// An unknown name gives an icon with empty content, not a null one; toImage draws it as a clear
// picture.
Icon newIconPNG(std::string_view name) { return makeIcon(pngName(name), readAsset(name)); }

Icon paddedPNG(std::string_view name, std::optional<QColor> tint, double scale) {
  QByteArray stored = readAsset(name);
  auto img = decodePNG(stored);
  if (!img) return makeIcon(pngName(name), stored);
  int w = img->width();
  // Truncated, not rounded: 256 * 0.8 is 204.8 and gives 204, which leaves a margin of 26 on each
  // side.
  int n = int(w * scale);
  // Only a real reduction is carried out. At a scale of 1 or more, or one that leaves no pixels,
  // the stored bytes are used and the tint is not applied either.
  if (!(n > 0 && n < w)) return makeIcon(pngName(name), stored);
  // Both sides become n, so only a square asset keeps its proportions.
  QImage scaled = resizeCatmullRom(*img, n, n);
  QImage canvas(img->size(), QImage::Format_ARGB32);
  canvas.fill(Qt::transparent);
  int o = (w - n) / 2;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      QRgb p = scaled.pixel(x, y);
      if (tint && qAlpha(p) != 0) p = qRgba(tint->red(), tint->green(), tint->blue(), qAlpha(p));
      if (x + o < canvas.width() && y + o < canvas.height()) canvas.setPixel(x + o, y + o, p);
    }
  QByteArray enc = encodePNG(canvas);
  return makeIcon(pngName(name), enc.isEmpty() ? stored : enc);
}

Icon disabledPNG(std::string_view name, double scale) {
  // A palette needs an application object; without one a fixed grey is used. The colour is baked
  // into the PNG, so a later palette change does not reach icons already made.
  QColor c = QApplication::instance() ? QApplication::palette().color(QPalette::Disabled, QPalette::WindowText)
                                      : QColor(0x9E, 0x9E, 0x9E);
  return paddedPNG(name, c, scale);
}

Box contentBox(const QImage& img) {
  // Starts inverted so that the first hit sets all four sides. With no hit a 256-pixel image gives
  // a width of 0 - 256 + 1 = -255, which callers catch as not positive.
  Box b{img.width(), img.height(), 0, 0};
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (qAlpha(img.pixel(x, y)) >= 16) {
        b.minX = std::min(b.minX, x);
        b.minY = std::min(b.minY, y);
        b.maxX = std::max(b.maxX, x);
        b.maxY = std::max(b.maxY, y);
      }
  return b;
}

Icon newIconPNGFit(std::string_view name, double margin) {
  QByteArray stored = readAsset(name);
  auto img = decodePNG(stored);
  if (!img) return makeIcon(pngName(name), stored);
  int w = img->width();
  Box b = contentBox(*img);
  int cw = b.maxX - b.minX + 1, ch = b.maxY - b.minY + 1;
  if (cw <= 0 || ch <= 0) return makeIcon(pngName(name), stored);
  // The margin is a share of the width and is kept on each side: 0.02 of 256 leaves 245.76 pixels.
  double avail = (1 - 2 * margin) * w;
  // The smaller factor lets both sides fit and keeps the proportions. A box of 200 by 100 gets
  // 1.2288 and becomes 246 by 123, drawn at (5, 66).
  double s = std::min(avail / cw, avail / ch);
  int tw = roundHalfAway(cw * s), th = roundHalfAway(ch * s);
  if (tw <= 0 || th <= 0) return makeIcon(pngName(name), stored);
  QImage scaled = resizeCatmullRom(copyBox(*img, b), tw, th);
  // Square with the asset's width as its side, whatever the asset's height.
  QImage canvas(w, w, QImage::Format_ARGB32);
  canvas.fill(Qt::transparent);
  QPainter p(&canvas);
  // Source mode copies colour and alpha as they are instead of blending them with the canvas.
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.drawImage((w - tw) / 2, (w - th) / 2, scaled);
  p.end();
  QByteArray enc = encodePNG(canvas);
  return makeIcon(pngName(name), enc.isEmpty() ? stored : enc);
}

Icon newIconPNGSqueezeY(std::string_view name, int size, int px) {
  QByteArray stored = readAsset(name);
  auto img = decodePNG(stored);
  if (!img) return makeIcon(pngName(name), stored);
  Box b = contentBox(*img);
  int cw = b.maxX - b.minX + 1, ch = b.maxY - b.minY + 1;
  if (cw <= 0 || ch <= 0) return makeIcon(pngName(name), stored);
  // The factor at which the whole image fits a square of `size`. Dividing px by it turns display
  // pixels into image pixels: 269 by 256 shown at 18 gives 0.0669, so one display pixel is about
  // 14.9 image pixels.
  double s = std::min(double(size) / img->width(), double(size) / img->height());
  if (s <= 0) return makeIcon(pngName(name), stored);
  int nh = roundHalfAway(ch - px / s);
  // The content must get lower but not vanish; a px of 0 also ends here with the stored bytes. A
  // content height of 200 in the example above becomes 185.
  if (!(nh > 0 && nh < ch)) return makeIcon(pngName(name), stored);
  QImage squeezed = resizeCatmullRom(copyBox(*img, b), cw, nh);
  QImage canvas(img->size(), QImage::Format_ARGB32);
  canvas.fill(Qt::transparent);
  QPainter p(&canvas);
  p.setCompositionMode(QPainter::CompositionMode_Source);
  // Width and left edge stay; half of the removed height goes above the content, so it remains
  // vertically centred to within a pixel.
  p.drawImage(b.minX, b.minY + (ch - nh) / 2, squeezed);
  p.end();
  QByteArray enc = encodePNG(canvas);
  return makeIcon(pngName(name), enc.isEmpty() ? stored : enc);
}

Icon newCircleMinusIcon() {
  QImage img(64, 64, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  // Four sample points per pixel smooth the edges without a painter.
  const double off[4][2] = {{0.25, 0.25}, {0.75, 0.25}, {0.25, 0.75}, {0.75, 0.75}};
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      int k = 0;
      for (const auto& o : off) {
        double dx = x + o[0] - 32, dy = y + o[1] - 32;
        double r = std::sqrt(dx * dx + dy * dy);
        // A sample counts when it lies in the ring, 5 wide around radius 28, or in the bar, 5
        // high. At pixel (32, 34) the samples at dy 2.25 hit and those at 2.75 miss, so k is 2 and
        // alpha is 127.
        if ((r >= 25.5 && r <= 30.5) || (std::abs(dx) <= 19.7625 && std::abs(dy) <= 2.5)) ++k;
      }
      if (k > 0) img.setPixel(x, y, qRgba(255, 255, 255, k * 255 / 4));
    }
  return makeIcon("circle-minus.png", encodePNG(img));
}

Icon newIconPNGTinted(std::string_view name, const QColor& colour) {
  QByteArray stored = readAsset(name);
  auto img = decodePNG(stored);
  if (!img) return makeIcon(pngName(name), stored);
  QByteArray enc = encodePNG(recolour(*img, colour, true));
  return makeIcon(pngName(name), enc.isEmpty() ? stored : enc);
}

Icon tintIcon(const Icon& icon, const QColor& colour) {
  if (!icon) return nullptr;
  // The name alone stands for the content, so icons that share a name must share their shape. The
  // white and the red "phone-in.png" may do so because they differ only in colour, which the tint
  // replaces.
  std::string key = fmt::format("{}|{:02x}{:02x}{:02x}", icon->name, colour.red(), colour.green(), colour.blue());
  {
    // The lock covers the lookup only, so drawing does not hold up other threads. Two threads may
    // tint the same icon at once; the later result replaces the earlier one, and both are usable.
    std::lock_guard l(tintMu);
    if (auto it = tintCache.find(key); it != tintCache.end()) return it->second;
  }
  const QByteArray& c = icon->content;
  QByteArray out;
  // The leading bytes decide the kind, not the name; whatever lacks the PNG signature is treated
  // as SVG text.
  if (c.size() >= 4 && c.startsWith("\x89PNG")) {
    auto img = decodePNG(c);
    // A failed tint gives the icon back untinted and is not cached, so the next call tries again.
    if (!img) return icon;
    out = encodePNG(recolour(*img, colour, true));
    if (out.isEmpty()) return icon;
  } else {
    static const QRegularExpression fill(QStringLiteral("fill=\"#[0-9a-fA-F]{6}\""));
    QString text = QString::fromUtf8(c);
    // Replaces each matching fill, so the bar added by withSlash takes the colour as well.
    text.replace(fill, QStringLiteral("fill=\"%1\"").arg(colour.name(QColor::HexRgb).toLower()));
    out = text.toUtf8();
  }
  auto result = makeIcon("tint-" + icon->name, out);
  std::lock_guard l(tintMu);
  tintCache[key] = result;
  return result;
}

std::array<std::uint8_t, 3> hexRGB(std::string_view t) {
  auto hex = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
  };
  // Malformed text gives white, including short forms such as "#fff".
  if (t.size() != 7 || t[0] != '#') return {255, 255, 255};
  std::array<std::uint8_t, 3> out{};
  for (int i = 0; i < 3; ++i) {
    // Digit pairs sit at 1-2, 3-4 and 5-6: "#fbc02d" gives 251, 192 and 45.
    int hi = hex(t[std::size_t(1 + 2 * i)]), lo = hex(t[std::size_t(2 + 2 * i)]);
    if (hi < 0 || lo < 0) return {255, 255, 255};
    out[std::size_t(i)] = std::uint8_t(hi * 16 + lo);
  }
  return out;
}

QByteArray tintedPNG(const QByteArray& png, std::string_view hex) {
  auto img = decodePNG(png);
  if (!img) return png;
  auto [r, g, b] = hexRGB(hex);
  QByteArray enc = encodePNG(recolour(*img, QColor(r, g, b), false));
  if (enc.isEmpty()) {
    logx::Warn("话机图标着色失败，退回原图", {{"err", "PNG 编码失败"}});
    return png;
  }
  return enc;
}

// Only the alpha of the green phone matters here, since its colour is replaced throughout.
QByteArray PhoneYellowPNG() { return tintedPNG(readAsset("ravi-phone-green"), "#fbc02d"); }
QByteArray PhoneBluePNG() { return tintedPNG(readAsset("ravi-phone-green"), "#2196f3"); }

const IconSet& icons() {
  // The static is initialised once even with concurrent first callers. The first call should come
  // after the application object exists, because the disabled icons read its palette.
  static const IconSet set = [] {
    using namespace art;
    IconSet s;
    const QColor white(0xFF, 0xFF, 0xFF), red(0xE5, 0x39, 0x35), green(0x43, 0xA0, 0x47);
    s.videoOn = svgGlyph("video-on.svg", kCamera, white);
    s.videoOff = svgGlyph("video-off.svg", kCameraOff, red);
    s.videoGreen = svgGlyph("video-green.svg", kCamera, green);
    s.rotate = svgGlyph("rotate.svg", kRotate, white);
    s.mirror = svgGlyph("mirror.svg", kMirror, white);
    s.pin = svgGlyph("pin.svg", kPin, white);
    s.lock = svgGlyph("lock.svg", kLock, white);
    s.unlock = svgGlyph("unlock.svg", kUnlock, white);
    s.micOn = svgGlyph("mic-on.svg", kMic, white);
    // Copies the glyph assigned just above, so the order of these two lines matters.
    s.micOff = withSlash(s.micOn);
    s.speakerOn = svgGlyph("speaker-on.svg", kSpeaker, white);
    s.speakerOff = withSlash(s.speakerOn);
    s.playBlack = svgGlyph("play-black.svg", mediaGlyph("play"), QColor(0x1A, 0x1A, 0x1A));
    s.stopWhite = svgGlyph("stop-white.svg", mediaGlyph("stop"), white);
    s.pauseWhite = svgGlyph("pause-white.svg", mediaGlyph("pause"), white);
    s.replayWhite = svgGlyph("replay-white.svg", mediaGlyph("replay"), white);
    s.star = svgGlyph("star.svg", kStar, QColor(0xFB, 0xC0, 0x2D));
    s.ctiMic = svgGlyph("cti-mic.svg", kMic, white);
    s.ctiMicOff = svgGlyph("cti-mic-off.svg", kMicOff, white);
    s.ctiSpeaker = svgGlyph("cti-speaker.svg", kSpeaker, white);
    s.ctiSpeakerOff = svgGlyph("cti-speaker-off.svg", kSpeakerOff, white);
    s.ctiVideo = svgGlyph("cti-video.svg", kCamera, white);
    s.ctiVideoOff = svgGlyph("cti-video-off.svg", kCameraOff, white);
    s.phoneRed = makeIcon("phone-red.png", readAsset("ravi-phone-red"));
    s.phoneGreen = makeIcon("phone-green.png", readAsset("ravi-phone-green"));
    s.phoneYellow = makeIcon("phone-yellow.png", PhoneYellowPNG());
    s.phoneBlue = makeIcon("phone-blue.png", PhoneBluePNG());
    s.videoOut = newIconPNG("video-out");
    s.videoIn = newIconPNG("video-in");
    s.phoneIn = newIconPNG("phone-in");
    s.phoneOut = newIconPNG("phone-out");
    s.contacts = paddedPNG("contacts", std::nullopt, 0.8);
    s.history = paddedPNG("history", std::nullopt, 0.8);
    s.contactsOff = disabledPNG("contacts", 0.8);
    s.historyOff = disabledPNG("history", 0.8);
    s.histPhoneIn = newIconPNG("phone-in");
    s.histPhoneOut = newIconPNG("phone-out");
    s.histVideoIn = newIconPNG("video-in");
    s.histVideoOut = newIconPNG("video-out");
    s.histPhoneInRed = newIconPNGTinted("phone-in", red);
    s.histPhoneOutRed = newIconPNGTinted("phone-out", red);
    s.histVideoInRed = newIconPNGTinted("video-in", red);
    s.histVideoOutRed = newIconPNGTinted("video-out", red);
    s.consult = newIconPNG("consult");
    s.consultTransfer = newIconPNG("consult-transfer");
    s.threeway = newIconPNGFit("threeway", 0.02);
    s.transfer = newIconPNG("transfer");
    s.conference = newIconPNG("conference");
    s.conferenceVideo = newIconPNG("conference-video");
    s.monitor = newIconPNG("monitor");
    s.takeover = newIconPNG("takeover");
    s.whisper = newIconPNG("whisper");
    s.intercept = newIconPNG("intercept");
    s.intervene = newIconPNG("intervene");
    s.addMember = newIconPNG("add-member");
    s.host = newIconPNG("host");
    s.exitConference = newIconPNGSqueezeY("exit-conference", 18, 1);
    s.endConference = newIconPNG("end-conference");
    s.agentSeat = newIconPNG("agent-seat");
    s.agentRoster = newIconPNG("agent-roster");
    s.autoAnswer = newIconPNG("auto-answer");
    s.circleMinus = newCircleMinusIcon();
    return s;
  }();
  return set;
}

QImage toImage(const Icon& icon, QSize size) {
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  if (!icon || icon->content.isEmpty()) return img;
  if (icon->content.startsWith("\x89PNG")) {
    QImage src;
    // Keeping the aspect ratio can make the result shorter than `size` in one direction.
    if (src.loadFromData(icon->content, "PNG"))
      return src.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return img;
  }
  QSvgRenderer r(icon->content);
  QPainter p(&img);
  r.render(&p);
  return img;
}

QIcon toQIcon(const Icon& icon) {
  QIcon out;
  // Offers several sizes so that the toolkit can pick a near one. A null icon yields clear
  // pixmaps, not a null QIcon.
  for (int s : {16, 24, 32, 48, 64}) out.addPixmap(QPixmap::fromImage(toImage(icon, QSize(s, s))));
  return out;
}

QColor registrationColor(std::string_view state) {
  if (state == "registered") return QColor(0x2E, 0xCC, 0x40);
  if (state == "registering" || state == "failed") return QColor(0xE5, 0x39, 0x35);
  return QColor(0x9E, 0x9E, 0x9E);
}

// ---- status dot ----

StatusDot::StatusDot(QWidget* parent) : QWidget(parent) { setFixedSize(16, 16); }

void StatusDot::setState(const std::string& state) {
  // An unknown state counts as "unregistered", so state() returns one of four known words.
  std::string s = state == "registered" || state == "registering" || state == "failed" || state == "unregistered"
                      ? state
                      : "unregistered";
  if (s == state_) return;
  state_ = s;
  refresh();
}

void StatusDot::setAgentStatus(const std::string& status) {
  // At most one flag is set; any other status clears all three.
  bool b = status == "busy", w = status == "work", l = status == "leave";
  if (b == busy_ && w == isWork_ && l == leave_) return;
  busy_ = b;
  isWork_ = w;
  leave_ = l;
  refresh();
}

QColor StatusDot::color() const {
  // The agent status shows only while registered. Its flags survive a lost registration and show
  // again once it returns.
  if (state_ == "registered") {
    if (leave_) return QColor(0xFB, 0xC0, 0x2D);
    if (isWork_) return QColor(0x21, 0x96, 0xF3);
    if (busy_) return QColor(0xFB, 0xC0, 0x2D);
    return QColor(0x2E, 0xCC, 0x40);
  }
  return registrationColor(state_);
}

// The counter advances with each request, while the toolkit may merge several update() calls into
// one paint.
void StatusDot::refresh() {
  ++refreshes_;
  update();
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(color());
  p.drawEllipse(rect());
}

}  // namespace ui
