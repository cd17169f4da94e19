/*
 * Keeps the artwork as SVG path data and turns it into documents and PNG bytes on demand. The
 * asset table composes pictures from shared outlines, assetSVG() wraps one body in a root element,
 * and assetPNG() rasterises that document and keeps the bytes, so a name is drawn once per
 * process. The glyph outlines and mediaGlyph() take a shorter path: they hand out bare path data
 * for the caller to wrap and fill. The table is read-only once built, and the PNG cache has its
 * own mutex.
 */
#include "ui/kit/icons_art.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <map>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace ui::art {

namespace {

constexpr const char* kSlash = "M2.3 3.7L3.7 2.3L21.7 20.3L20.3 21.7Z";
constexpr const char* kHandset =
    "M6.2 2.5l3 .4 1.3 4.6-2.3 1.6a10.5 10.5 0 0 0 6.7 6.7l1.6-2.3 4.6 1.3.4 3a2 2 0 0 1-2 2.2C11 20 4 13 4 "
    "4.5a2 2 0 0 1 2.2-2z";
constexpr const char* kArrowIn = "M21.4 3.9L20 2.5l-4.6 4.6V4.3h-2v6.4h6.4v-2h-2.8z";
constexpr const char* kArrowOut = "M13.6 2.3H20v6.4h-2V5.7l-4.6 4.6L12 8.9l4.6-4.6h-3z";
constexpr const char* kArrowRight = "M13 6h5V3l5 4.5-5 4.5V9h-5z";
constexpr const char* kPerson = "M12 3a4 4 0 1 1 0 8a4 4 0 0 1 0-8zM4 21v-1.5C4 16.5 8 14 12 14s8 2.5 8 5.5V21z";
constexpr const char* kBubble = "M2 3h12v8H7.5L4 14v-3H2z";
constexpr const char* kPlus = "M18 8h2v3h3v2h-3v3h-2v-3h-3v-2h3z";

// The two widths belong together: viewW has to be 24 * width / 256, or the picture is stretched.
// Both directions then have 256 / 24, about 10.67, pixels per unit.
struct Asset {
  int width;      // px; the height is 256
  double viewW;   // view box width (height 24)
  const char* fill;
  std::string body;  // path elements and groups
};

// With evenOdd an area covered twice is left clear whichever way the outlines run, which is how a
// frame or ring gets its hole. The data goes in unescaped.
std::string path(std::string_view d, bool evenOdd = false) {
  return fmt::format("<path d=\"{}\"{}/>", d, evenOdd ? " fill-rule=\"evenodd\"" : "");
}
std::string moved(std::string_view inner, double dx, double dy, double s) {
  return fmt::format("<g transform=\"translate({} {}) scale({})\">{}</g>", dx, dy, s, inner);
}

// The transparent comparator allows lookups by string_view without building a string. Nothing
// changes the table after its initialisation, so it is read without a lock.
const std::map<std::string, Asset, std::less<>>& assets() {
  static const std::map<std::string, Asset, std::less<>> table = [] {
    const char* white = "#ffffff";
    std::map<std::string, Asset, std::less<>> t;
    // The defaults describe the common case, a white square picture. Adding a name a second time
    // would replace the first entry.
    auto add = [&](const char* name, std::string body, const char* fill = "#ffffff", int width = 256,
                   double viewW = 24) { t[name] = Asset{width, viewW, fill, std::move(body)}; };
    std::string handset = path(kHandset);
    std::string person = path(kPerson);
    // Both phones share one outline and differ only in their fill; tinted copies can start from
    // either.
    add("ravi-phone-green", handset, "#43a047");
    add("ravi-phone-red", handset, "#e53935");
    add("phone-in", handset + path(kArrowIn));
    add("phone-out", handset + path(kArrowOut));
    // The reduced camera has its top edge at 6.5 * 0.8 + 5 = 10.2 instead of 6.5, which leaves the
    // upper right to the arrow.
    add("video-in", moved(path(kCamera), 0, 5, 0.8) + path(kArrowIn));
    add("video-out", moved(path(kCamera), 0, 5, 0.8) + path(kArrowOut));
    add("contacts", path("M5 2h14a1 1 0 0 1 1 1v18a1 1 0 0 1-1 1H5zM7 4v16h11V4z", true) +
                        path("M2.5 5h4v2h-4zM2.5 11h4v2h-4zM2.5 17h4v2h-4z") + moved(person, 7.5, 6, 0.45));
    add("history", path("M12 2a10 10 0 1 1 0 20a10 10 0 0 1 0-20zm0 2a8 8 0 1 0 0 16a8 8 0 0 0 0-16z", true) +
                       path("M11 6h2v5.5l3.8 2.3-1 1.7L11 12.6z"));
    add("consult", path(kBubble) + path("M10 12h12v8h-2v3l-3.5-3H10z"));
    add("consult-transfer", path(kBubble) + moved(path(kArrowRight), -1, 9, 1));
    // Half-size figures: two side by side and a third centred between them, 6 units higher, above
    // a bar.
    add("threeway", moved(person, 0, 5, 0.5) + moved(person, 12, 5, 0.5) + moved(person, 6, -1, 0.5) +
                        path("M4 21h16v1.5H4z"));
    add("transfer", moved(handset, 0, 4, 0.8) + path(kArrowRight));
    add("conference", moved(person, 6, 2, 0.5) + moved(person, -1, 9, 0.55) + moved(person, 11.8, 9, 0.55));
    add("conference-video", moved(path(kCamera), 5, 7, 0.8) + moved(person, 0, 0, 0.45) + moved(person, 7, 0, 0.45));
    add("monitor", path("M12 5C6 5 2 12 2 12s4 7 10 7 10-7 10-7-4-7-10-7zm0 3a4 4 0 1 1 0 8a4 4 0 0 1 0-8z", true) +
                       path("M12 10.5a1.5 1.5 0 1 1 0 3a1.5 1.5 0 0 1 0-3z"));
    add("takeover", moved(handset, 0, 4, 0.8) + path("M14 3h8v2h-8zM14 7h8v2h-8zM17 0l5 4h-5z"));
    add("whisper", moved(person, 0, 4, 0.8) + moved(path(kBubble), 12.5, 0, 0.75));
    add("intercept", path("M12 2l8 3v6c0 5-3.5 9.5-8 11c-4.5-1.5-8-6-8-11V5zm0 2.2L6 6.4V11c0 3.9 2.6 7.5 6 8.8"
                          "c3.4-1.3 6-4.9 6-8.8V6.4z",
                          true) +
                         path("M8 11h8v2H8z"));
    // The shift brings the centre of the plus from (19, 12) to (12, 10.5), inside the bubble.
    add("intervene", path("M2 3h20v13H9l-5 5v-5H2zm2 2v9h2v2.2L8.2 14H20V5z", true) + moved(path(kPlus), -7, -1.5, 1));
    add("add-member", moved(person, -2, 1, 0.85) + path(kPlus));
    add("host", path("M2.5 7l5 4.2L12 3.5l4.5 7.7 5-4.2L19.5 19h-15zM4.5 20.5h15V22h-15z"), "#1296db");
    // Wider than high, so the view box widens by the same ratio: 24 * 269 / 256 is 25.21875 units.
    // White is named only to reach the parameters after it.
    add("exit-conference",
        path("M2 2h11v5h-2V4H4v16h7v-3h2v5H2z") + path("M15 7.5l6.2 4.5-6.2 4.5V13H7.5v-2H15z"), white, 269,
        24 * 269.0 / 256);
    add("end-conference", path("M12 2a10 10 0 1 1 0 20a10 10 0 0 1 0-20zm0 2a8 8 0 1 0 0 16a8 8 0 0 0 0-16z", true) +
                              path("M8.5 7.1l3.5 3.5 3.5-3.5 1.4 1.4-3.5 3.5 3.5 3.5-1.4 1.4-3.5-3.5-3.5 3.5-1.4-1.4 3.5"
                                   "-3.5-3.5-3.5z"));
    add("agent-seat", path("M12 3a8 8 0 0 0-8 8v6a2 2 0 0 0 2 2h2.5v-7H6v-1a6 6 0 0 1 12 0v1h-2.5v7H18a2 2 0 0 0 "
                           "2-2v-6a8 8 0 0 0-8-8z") +
                          path("M13 20h3v2h-3z"));
    // The same rule at 278 pixels gives a view box 26.0625 units wide.
    add("agent-roster",
        path("M2 4h3v3H2zM2 10.5h3v3H2zM2 17h3v3H2zM7 4.5h17v2H7zM7 11h17v2H7zM7 17.5h17v2H7z"), white, 278,
        24 * 278.0 / 256);
    add("auto-answer", moved(handset, 0, 4, 0.8) + path("M16.3 1.5h2.2l4 10.5h-2.1l-1-2.7h-4l-1 2.7h-2.1zm1.1 3l-1.3 "
                                                        "3.5h2.6z",
                                                        true));
    return t;
  }();
  return table;
}

}  // namespace

const char* const kCamera =
    "M3 6.5h10.5A1.5 1.5 0 0 1 15 8v8a1.5 1.5 0 0 1-1.5 1.5H3A1.5 1.5 0 0 1 1.5 16V8A1.5 1.5 0 0 1 3 6.5zM16.5 "
    "10.5l6-3.5v10l-6-3.5z";
// The last subpath is the slash, part of the same path, so it takes the glyph's own fill.
// withSlash instead adds a separate path that starts out white.
const char* const kCameraOff =
    "M3 6.5h10.5A1.5 1.5 0 0 1 15 8v8a1.5 1.5 0 0 1-1.5 1.5H3A1.5 1.5 0 0 1 1.5 16V8A1.5 1.5 0 0 1 3 6.5zM16.5 "
    "10.5l6-3.5v10l-6-3.5zM2.3 3.7L3.7 2.3L21.7 20.3L20.3 21.7Z";
const char* const kMic =
    "M12 2a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V5a3 3 0 0 1 3-3zM5 10h2a5 5 0 0 0 10 0h2a7 7 0 0 1-6 6.9V20h3v2H8v-2h3v-"
    "3.1A7 7 0 0 1 5 10z";
const char* const kMicOff =
    "M12 2a3 3 0 0 1 3 3v6a3 3 0 0 1-6 0V5a3 3 0 0 1 3-3zM5 10h2a5 5 0 0 0 10 0h2a7 7 0 0 1-6 6.9V20h3v2H8v-2h3v-"
    "3.1A7 7 0 0 1 5 10zM2.3 3.7L3.7 2.3L21.7 20.3L20.3 21.7Z";
const char* const kSpeaker =
    "M3 9h4l5-5v16l-5-5H3zM15 8.5a5 5 0 0 1 0 7l-1.4-1.4a3 3 0 0 0 0-4.2zM17.5 6a8.5 8.5 0 0 1 0 12l-1.4-1.4a6.5 "
    "6.5 0 0 0 0-9.2z";
const char* const kSpeakerOff =
    "M3 9h4l5-5v16l-5-5H3zM15 8.5a5 5 0 0 1 0 7l-1.4-1.4a3 3 0 0 0 0-4.2zM17.5 6a8.5 8.5 0 0 1 0 12l-1.4-1.4a6.5 "
    "6.5 0 0 0 0-9.2zM2.3 3.7L3.7 2.3L21.7 20.3L20.3 21.7Z";
const char* const kRotate = "M12 3a9 9 0 1 1-9 9h2.2A6.8 6.8 0 1 0 12 5.2V8.5L7 4.2L12 0Z";
const char* const kMirror = "M11 2h2v20h-2zM9 6v12H3zM15 6l6 12h-6z";
const char* const kPin = "M8 2h8v2l-1.5 1v5.5L18 14v2h-5v6l-1 1-1-1v-6H6v-2l3.5-3.5V5L8 4z";
const char* const kLock =
    "M7 10V7a5 5 0 0 1 10 0v3h1a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V11a1 1 0 0 1 1-1zm2 0h6V7a3 3 0 0 "
    "0-6 0z";
const char* const kUnlock =
    "M7 10V7a5 5 0 0 1 9.9-1h-2.1A3 3 0 0 0 9 7v3h9a1 1 0 0 1 1 1v10a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1V11a1 1 0 0 1 "
    "1-1z";
const char* const kStar = "M12 2l2.94 6.1 6.57.93-4.76 4.66 1.12 6.6L12 17.2l-5.87 3.09 1.12-6.6L2.5 9.03l6.57-.93z";

// The views point at string literals and stay valid for the whole run. An unknown name gives an
// empty view, which a glyph would draw as nothing.
std::string_view mediaGlyph(std::string_view name) {
  static const std::map<std::string_view, std::string_view> glyphs = {
      {"play", "M7 4.5l12 7.5-12 7.5z"},
      {"stop", "M5.5 5.5h13v13h-13z"},
      {"pause", "M6 4.5h4v15H6zM14 4.5h4v15h-4z"},
      {"replay", "M12 4V1L7 5.5 12 10V6.2A5.8 5.8 0 1 1 6.2 12H4a8 8 0 1 0 8-8z"},
  };
  auto it = glyphs.find(name);
  return it == glyphs.end() ? std::string_view() : it->second;
}

// An unknown name gives an empty array, which assetPNG() relies on to skip the drawing.
QByteArray assetSVG(std::string_view name) {
  auto it = assets().find(name);
  if (it == assets().end()) return {};
  const Asset& a = it->second;
  // The pixel size is written beside the view box, so a 256-pixel asset maps 24 units to 256
  // pixels in both directions.
  return QByteArray::fromStdString(fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 {} 24\" width=\"{}\" height=\"256\"><g fill=\"{}\">{}"
      "</g></svg>",
      a.viewW, a.width, a.fill, a.body));
}

QByteArray assetPNG(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, QByteArray, std::less<>> done;
  // Held while drawing as well, so a second caller waits for the finished bytes instead of
  // rendering the same name again. It also delays callers asking for other names.
  std::lock_guard l(mu);
  if (auto it = done.find(name); it != done.end()) return it->second;
  QByteArray svg = assetSVG(name);
  QByteArray png;
  // An unknown name skips the drawing and leaves png empty.
  if (!svg.isEmpty()) {
    auto it = assets().find(name);
    // Has the size the document declares, so the renderer fills it without distortion. It must be
    // cleared first, since a new QImage holds undefined pixels.
    QImage img(it->second.width, 256, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QSvgRenderer r(svg);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    r.render(&p);
    // Drawing has to be finished before the image is encoded.
    p.end();
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    img.save(&buf, "PNG");
  }
  // The empty result of an unknown name is stored too, so asking again costs one lookup.
  done.emplace(std::string(name), png);
  return png;
}

}  // namespace ui::art
