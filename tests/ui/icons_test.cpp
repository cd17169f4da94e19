// The icon set and its image operations, the status dot, the status row
// and the theme that follows the desktop's palette.

#include <QApplication>
#include <QPainter>
#include <QPalette>
#include <QSvgRenderer>

#include <gtest/gtest.h>

#include "qt_env.h"
#include "ui/kit/icons.h"
#include "ui/kit/icons_art.h"
#include "ui/kit/layouts.h"
#include "ui/kit/theme.h"

namespace {

// Checks the icon set at the level of bytes and pixels, then the widgets and the theme that build
// on it. PNG content goes through this helper, which brings it to unpremultiplied ARGB32 so that
// alpha and colour can be read separately; SVG content is checked as text or by parsing. The
// status dot and the row layout are checked by colours and rectangles, without rendering. The
// theme test swaps the application-wide palette and has to put it back for whatever runs after it.
QImage decode(const ui::Icon& icon) {
  QImage img;
  img.loadFromData(icon->content, "PNG");
  return img.convertToFormat(QImage::Format_ARGB32);
}

TEST(Icons, EveryAssetIsOurDrawingAtItsSize) {
  uitest::EnsureApp();
  for (const char* n : {"phone-in", "phone-out", "video-in", "video-out", "contacts", "history", "consult",
                        "consult-transfer", "threeway", "transfer", "conference", "conference-video", "monitor",
                        "takeover", "whisper", "intercept", "intervene", "add-member", "host", "exit-conference",
                        "end-conference", "agent-seat", "agent-roster", "auto-answer", "ravi-phone-green",
                        "ravi-phone-red"}) {
    SCOPED_TRACE(n);
    QImage img;
    ASSERT_TRUE(img.loadFromData(ui::readAsset(n), "PNG"));
    // The drawings are 256 px high and square except these two, which are 278 and 269 px wide.
    int w = std::string_view(n) == "agent-roster" ? 278 : std::string_view(n) == "exit-conference" ? 269 : 256;
    EXPECT_EQ(img.size(), QSize(w, 256));
    EXPECT_TRUE(img.hasAlphaChannel());
    ui::Box b = ui::contentBox(img.convertToFormat(QImage::Format_ARGB32));
    // contentBox() reports a picture with nothing drawn by a minimum greater than its maximum.
    EXPECT_LE(b.minX, b.maxX) << "an empty picture";
    EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0) << "a transparent background";
  }
  EXPECT_TRUE(ui::readAsset("no-such-icon").isEmpty());
  // An unknown name still gives an icon object, with its name set and no bytes, so callers can
  // dereference it.
  EXPECT_TRUE(ui::newIconPNG("no-such-icon")->content.isEmpty());
  EXPECT_EQ(ui::newIconPNG("no-such-icon")->name, "no-such-icon.png");
}

TEST(Icons, GlyphDocumentsAndSlash) {
  const auto& s = ui::icons();
  QString doc = QString::fromUtf8(s.videoOff->content);
  // Two line breaks, so the document has exactly three lines.
  EXPECT_EQ(doc.count('\n'), 2) << doc.toStdString();
  EXPECT_TRUE(doc.contains("viewBox=\"0 0 24 24\"") && doc.contains("fill=\"#e53935\""));
  EXPECT_EQ(s.micOff->name, "slash-mic-on.svg");
  EXPECT_TRUE(s.micOff->content.contains("M4.2 1.8L6 0L22.2 16.2L20.4 18Z"));
  EXPECT_TRUE(s.micOff->content.endsWith("</svg>"));
  auto plain = ui::makeIcon("x.svg", "<g/>");
  // This content has no closing svg tag to put the slash in front of, and the icon comes back as
  // it was. Null is passed through too.
  EXPECT_EQ(ui::withSlash(plain), plain);
  EXPECT_EQ(ui::withSlash(nullptr), nullptr);
  for (const auto& icon : {s.videoOn, s.rotate, s.mirror, s.pin, s.lock, s.unlock, s.speakerOff, s.playBlack,
                           s.stopWhite, s.pauseWhite, s.replayWhite, s.star, s.ctiVideoOff}) {
    // Text checks would miss malformed markup, so each document is also parsed by Qt's renderer.
    EXPECT_TRUE(QSvgRenderer(icon->content).isValid()) << icon->name;
  }
}

TEST(Icons, TintCacheAndPixels) {
  uitest::EnsureApp();
  const auto& s = ui::icons();
  auto a = ui::tintIcon(s.phoneIn, QColor(10, 20, 30, 255));
  // Differs from the first tint in alpha only, and must give the same icon.
  auto b = ui::tintIcon(s.phoneIn, QColor(10, 20, 30, 80));
  EXPECT_EQ(a, b) << "alpha takes no part";
  EXPECT_EQ(a->name, "tint-phone-in.png");
  QImage src = decode(s.phoneIn), tinted = decode(a);
  ASSERT_EQ(src.size(), tinted.size());
  int clear = 0;
  // Every third pixel in both directions, about one in nine, is enough here. Partly transparent
  // pixels are compared by alpha alone; only opaque ones must have exactly the tint colour.
  for (int y = 0; y < src.height(); y += 3)
    for (int x = 0; x < src.width(); x += 3) {
      QRgb p = src.pixel(x, y), t = tinted.pixel(x, y);
      EXPECT_EQ(qAlpha(p), qAlpha(t));
      if (qAlpha(p) == 0) {
        ++clear;
        // The whole pixel must be zero, colour included, unlike the yellow phone below, which
        // carries its colour at alpha 0.
        EXPECT_EQ(t, 0u) << "transparent pixels stay transparent";
      } else if (qAlpha(p) == 255) {
        EXPECT_EQ(qRgb(qRed(t), qGreen(t), qBlue(t)), qRgb(10, 20, 30));
      }
    }
  // Makes sure some clear pixels were sampled, without which the check on them would have passed
  // untested.
  EXPECT_GT(clear, 0);
  // tintedPNG gives even the clear pixels the colour, at alpha 0.
  QImage yellow;
  yellow.loadFromData(ui::PhoneYellowPNG(), "PNG");
  yellow = yellow.convertToFormat(QImage::Format_ARGB32);
  EXPECT_EQ(yellow.pixel(0, 0), qRgba(0xfb, 0xc0, 0x2d, 0));
  // SVG without a fill: same bytes, new name, cached.
  auto bare = ui::makeIcon("bare.svg", "<svg><path d=\"M0 0h1v1z\"/></svg>");
  auto t1 = ui::tintIcon(bare, Qt::red);
  EXPECT_EQ(t1->content, bare->content);
  EXPECT_EQ(t1->name, "tint-bare.svg");
  EXPECT_EQ(ui::tintIcon(bare, Qt::red), t1);
  // The colour is given in upper case but written in lower case, which matters to anyone searching
  // the document for it.
  EXPECT_TRUE(ui::tintIcon(s.stopWhite, QColor("#123ABC"))->content.contains("fill=\"#123abc\""));
  EXPECT_EQ(ui::tintIcon(nullptr, Qt::red), nullptr);
}

TEST(Icons, HexAndPadding) {
  using RGB = std::array<std::uint8_t, 3>;
  EXPECT_EQ(ui::hexRGB("#fbc02d"), (RGB{0xfb, 0xc0, 0x2d}));
  EXPECT_EQ(ui::hexRGB("#FBC02D"), (RGB{0xfb, 0xc0, 0x2d}));
  // Malformed input falls back to white: here the # is absent, then a digit is not hexadecimal,
  // then there is one digit too many.
  EXPECT_EQ(ui::hexRGB("fbc02d"), (RGB{255, 255, 255}));
  EXPECT_EQ(ui::hexRGB("#fbc0zd"), (RGB{255, 255, 255}));
  EXPECT_EQ(ui::hexRGB("#fbc02d0"), (RGB{255, 255, 255}));
  uitest::EnsureApp();
  QByteArray stored = ui::readAsset("history");
  // At scale 1.0, and at one too small to leave a picture, the stored bytes come back untouched,
  // even though red was asked for.
  EXPECT_EQ(ui::paddedPNG("history", QColor(Qt::red), 1.0)->content, stored);
  EXPECT_EQ(ui::paddedPNG("history", QColor(Qt::red), 0.001)->content, stored);
  QImage padded = decode(ui::paddedPNG("history", std::nullopt, 0.8));
  ui::Box b = ui::contentBox(padded);
  // 0.8 of 256 is 204 whole pixels, which leaves (256 - 204) / 2 = 26 on each side, so the drawing
  // must lie between 26 and 230.
  EXPECT_GE(b.minX, 26);
  EXPECT_LE(b.maxX, 26 + 204);
  // exit-conference loses one display pixel of height at 18 px (15 px here).
  QImage raw;
  raw.loadFromData(ui::readAsset("exit-conference"), "PNG");
  ui::Box before = ui::contentBox(raw.convertToFormat(QImage::Format_ARGB32));
  ui::Box after = ui::contentBox(decode(ui::icons().exitConference));
  // The picture is 269 px wide, so at 18 px one display pixel covers 269 / 18, about 15 of its
  // own. The tolerance of 1 allows for rounding at the edges.
  EXPECT_NEAR((before.maxY - before.minY) - (after.maxY - after.minY), 15, 1);
  // Only the height shrinks; the left edge has to stay where it was.
  EXPECT_EQ(after.minX, before.minX);
  QImage none(8, 8, QImage::Format_ARGB32);
  none.fill(Qt::transparent);
  ui::Box empty = ui::contentBox(none);
  EXPECT_GT(empty.minX, empty.maxX);
}

TEST(Icons, CircleMinus) {
  uitest::EnsureApp();
  QImage img = decode(ui::newCircleMinusIcon());
  ASSERT_EQ(img.size(), QSize(64, 64));
  EXPECT_EQ(qAlpha(img.pixel(32, 32)), 255);  // the bar
  EXPECT_EQ(qAlpha(img.pixel(32, 3)), 255);   // the ring
  EXPECT_EQ(qAlpha(img.pixel(32, 15)), 0);    // between
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
  for (int x = 0; x < 64; ++x) {
    int a = qAlpha(img.pixel(x, 1));
    // Edge pixels are covered in quarters, and n * 255 / 4 rounded down gives 0, 63, 127, 191 and
    // 255. Any other value would mean a different way of smoothing.
    EXPECT_TRUE(a == 0 || a == 63 || a == 127 || a == 191 || a == 255) << a;
  }
}

TEST(StatusDot, ColoursByStateAndAgentStatus) {
  uitest::EnsureApp();
  ui::StatusDot dot;
  EXPECT_EQ(dot.color(), QColor("#9E9E9E"));
  dot.setState("bogus");
  // An unknown state counts as unregistered, which is also the starting state, so nothing changes
  // and nothing is redrawn.
  EXPECT_EQ(dot.state(), "unregistered");
  EXPECT_EQ(dot.refreshes(), 0) << "unchanged: no refresh";
  dot.setState("registering");
  EXPECT_EQ(dot.color(), QColor("#E53935"));
  dot.setAgentStatus("leave");
  EXPECT_EQ(dot.color(), QColor("#E53935")) << "red while registering, whatever the agent";
  dot.setState("registered");
  // The agent status set while registering was kept and shows as soon as the state is registered.
  EXPECT_EQ(dot.color(), QColor("#FBC02D"));
  dot.setAgentStatus("work");
  EXPECT_EQ(dot.color(), QColor("#2196F3"));
  dot.setAgentStatus("busy");
  EXPECT_EQ(dot.color(), QColor("#FBC02D"));
  int n = dot.refreshes();
  dot.setAgentStatus("busy");
  EXPECT_EQ(dot.refreshes(), n);
  dot.setAgentStatus("");
  // With no agent status, a registered dot shows its own green.
  EXPECT_EQ(dot.color(), QColor("#2ECC40"));
  dot.setState("failed");
  // The connection state comes first: agent colours appear only while registered.
  EXPECT_EQ(dot.color(), QColor("#E53935"));
}

TEST(StatusRow, LabelCutSoThatIconsStay) {
  // The fourth item is hidden. It gets an empty rectangle and takes no width, so the last icon
  // follows the third directly.
  ui::Items row{{QSize(16, 16)}, {QSize(60, 17), true, 120}, {QSize(20, 20), true, -1, true},
                {QSize(20, 20), false}, {QSize(22, 22)}};
  // The sum is 200 px wide and counts the label at its full 120, not at the 60 of its own size;
  // the height is that of the tallest item.
  EXPECT_EQ(ui::minSize(ui::statusRowLayout{}, row), QSize(20 + 120 + 15 + 20 + 3 + 22, 22));
  auto p = ui::place(ui::statusRowLayout{}, 300, 30, row);
  EXPECT_EQ(p[0], QRect(2, 7, 16, 16));
  EXPECT_EQ(p[1], QRect(20, 5, 120, 17));
  EXPECT_EQ(p[2], QRect(20 + 120 + 15 - 6, 5, 20, 20)) << "a hover icon stands 6 px into its gap";
  EXPECT_EQ(p[3], QRect());
  EXPECT_EQ(p[4], QRect(20 + 120 + 15 + 20 + 3, 4, 22, 22));
  p = ui::place(ui::statusRowLayout{}, 100, 30, row);
  // The label gives way first: of 100 px, 20 go to the left part and 60 to the icons and gaps (15
  // + 20 + 3 + 22), leaving 20. At 40 px the same sum is -40, which is held at 0.
  EXPECT_EQ(p[1].width(), 100 - 20 - 60);
  p = ui::place(ui::statusRowLayout{}, 40, 30, row);
  EXPECT_EQ(p[1].width(), 0);
}

// The theme follows the desktop's palette: a dark palette is the dark
// variant, and the watcher hears the change.
TEST(Theme, FollowsThePalette) {
  uitest::EnsureApp();
  // Kept for the restore at the end. The checks in between are EXPECTs, so a failure does not skip
  // that restore.
  QPalette before = QApplication::palette();
  QObject owner;
  int changes = 0;
  ui::watchThemeChanges(&owner, [&] { ++changes; });
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(0x20, 0x22, 0x25));
  dark.setColor(QPalette::WindowText, QColor(0xEE, 0xEE, 0xEE));
  QApplication::setPalette(dark);
  // The test asks for at least one notification, not exactly one, since a single palette change
  // may be reported more than once.
  EXPECT_TRUE(uitest::PumpUntil([&] { return changes > 0; }));
  EXPECT_EQ(ui::themeVariant(), ui::Variant::Dark);
  EXPECT_EQ(ui::themeColor("foreground"), QColor(0xEE, 0xEE, 0xEE));
  auto c = ui::themeColorNRGBA("foreground");
  EXPECT_EQ(c[0], 0xEE);
  EXPECT_EQ(ui::themeColor("separator"), QColor("#8A8F98"));
  EXPECT_EQ(ui::themeSize("innerPadding"), 12);
  EXPECT_EQ(ui::themeSize("padding"), 4);
  EXPECT_EQ(ui::themeSize("inputBorder"), 3);

  // A sheet of the icon set on the dark and the light palette.
  const auto& s = ui::icons();
  std::vector<ui::Icon> all{s.videoOn, s.videoOff, s.videoGreen, s.rotate, s.mirror, s.pin, s.lock, s.unlock,
                            s.micOn, s.micOff, s.speakerOn, s.speakerOff, s.playBlack, s.stopWhite, s.pauseWhite,
                            s.replayWhite, s.star, s.ctiMicOff, s.ctiSpeakerOff, s.ctiVideoOff, s.phoneRed,
                            s.phoneGreen, s.phoneYellow, s.phoneBlue, s.videoOut, s.videoIn, s.phoneIn, s.phoneOut,
                            s.contacts, s.history, s.contactsOff, s.historyOff, s.histPhoneInRed, s.consult,
                            s.consultTransfer, s.threeway, s.transfer, s.conference, s.conferenceVideo, s.monitor,
                            s.takeover, s.whisper, s.intercept, s.intervene, s.addMember, s.host, s.exitConference,
                            s.endConference, s.agentSeat, s.agentRoster, s.autoAnswer, s.circleMinus};
  // Ten cells of 40 px per row, with the row count rounded up: 52 icons need 6 rows. The height is
  // doubled for the dark half and the light half, giving 400 by 480.
  QImage sheet(10 * 40, int((all.size() + 9) / 10) * 40 * 2, QImage::Format_ARGB32);
  QPainter p(&sheet);
  int rows = int((all.size() + 9) / 10);
  // A new QImage holds undefined pixels; these two fills together cover all of it.
  p.fillRect(0, 0, sheet.width(), rows * 40, QColor(0x20, 0x22, 0x25));
  p.fillRect(0, rows * 40, sheet.width(), rows * 40, QColor(0xF2, 0xF2, 0xF2));
  for (std::size_t i = 0; i < all.size(); ++i) {
    // A 32 px icon is centred in its 40 px cell by the offset of 4. The last one, index 51, lands
    // at (44, 204), and its green tint 240 px lower on the light half.
    int x = int(i % 10) * 40 + 4, y = int(i / 10) * 40 + 4;
    p.drawImage(x, y, ui::toImage(all[i], QSize(32, 32)));
    p.drawImage(x, y + rows * 40, ui::toImage(ui::tintIcon(all[i], QColor(0x2E, 0x7D, 0x32)), QSize(32, 32)));
  }
  p.end();
  sheet.save(QString::fromStdString(std::string(UI_SHOTS_DIR) + "/icon-sheet.png"));

  QApplication::setPalette(before);
  EXPECT_TRUE(uitest::PumpUntil([&] { return changes > 1; }));
  // The original palette depends on the machine, so the expected variant is worked out from it: a
  // window colour of lightness under 128 counts as dark.
  EXPECT_EQ(ui::themeVariant(), before.color(QPalette::Window).lightness() < 128 ? ui::Variant::Dark
                                                                                 : ui::Variant::Light);
}

}  // namespace
