// Compact buttons, level bars and the wheel relay; the tooltip layer's
// placement (pure functions), its bars and the hover widgets, driven with
// synthetic pointer events on the offscreen platform.

#include <QApplication>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cstdlib>

#include <gtest/gtest.h>

#include "qt_env.h"
#include "ui/kit/buttons.h"
#include "ui/kit/icons.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace {

using namespace std::chrono_literals;

void enter(QWidget* w, QPoint at = QPoint(5, 5)) {
  QEnterEvent e(at, w->mapTo(w->window(), at), w->mapToGlobal(at));
  QApplication::sendEvent(w, &e);
}
void leave(QWidget* w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(w, &e);
}
// A press and release in the middle of the widget; stamp is the events'
// time on the window system's clock (0: none given).
void tap(QWidget* w, unsigned long stamp = 0) {
  QPointF at(w->width() / 2.0, w->height() / 2.0);
  QMouseEvent press(QEvent::MouseButtonPress, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, w->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  press.setTimestamp(stamp);
  release.setTimestamp(stamp);
  QApplication::sendEvent(w, &press);
  QApplication::sendEvent(w, &release);
}

TEST(Buttons, SizesAndLevelGeometry) {
  uitest::EnsureApp();
  const auto& s = ui::icons();
  std::unique_ptr<ui::CompactButton> b27(ui::CompactButton::Filled(s.videoOut, Qt::darkGreen, nullptr, 27));
  b27->resize(b27->minimumSizeHint());
  EXPECT_EQ(b27->iconRect().size(), QSize(14, 14));
  std::unique_ptr<ui::CompactButton> b32(ui::CompactButton::Filled(s.videoOut, Qt::darkGreen, nullptr, 32));
  b32->resize(b32->minimumSizeHint());
  EXPECT_EQ(b32->iconRect().size(), QSize(16, 16));
  EXPECT_EQ(ui::roundHalf(13.5), 14);
  EXPECT_EQ(ui::roundHalf(-13.5), -14);
  std::unique_ptr<ui::CompactButton> lvl(ui::CompactButton::Level(s.speakerOn, nullptr, nullptr, 36));
  lvl->resize(36, 36);
  EXPECT_EQ(lvl->iconRect(), QRect(8, 9, 18, 18));
  EXPECT_EQ(lvl->barRect(), QRect(30, 9, 3, 18));
}

// A button shown where another was pressed does not take the second press
// of a double click at that place; a quick press on a button elsewhere, or
// one after the interval, is a tap of its own.
TEST(Buttons, ANewButtonIgnoresOnlyTheSecondPressOfADoubleClickAtItsPlace) {
  uitest::EnsureApp();
  const auto& s = ui::icons();
  const auto interval = static_cast<unsigned long>(QGuiApplication::styleHints()->mouseDoubleClickInterval());
  ASSERT_GT(interval, 100u);
  int first = 0, under = 0, beside = 0;
  auto make = [&](int* count, QPoint where) {
    std::unique_ptr<ui::CompactButton> b(ui::CompactButton::Filled(s.videoOut, Qt::darkGreen, [count] { ++*count; }, 32));
    b->setWindowFlag(Qt::FramelessWindowHint);
    b->setGeometry(QRect(where, QSize(32, 32)));
    return b;
  };
  auto answer = make(&first, QPoint(100, 100));
  answer->show();
  unsigned long t = 10'000;
  tap(answer.get(), t);
  ASSERT_EQ(first, 1);
  answer->hide();
  auto hold = make(&under, QPoint(100, 100));
  hold->show();
  tap(hold.get(), t + 50);
  EXPECT_EQ(under, 0) << "the second press of the double click on the answer button's place";

  tap(answer.get(), t += 5'000);  // the answer button, hidden, still counts as a press
  auto mic = make(&beside, QPoint(300, 100));
  mic->show();
  tap(mic.get(), t + 50);
  EXPECT_EQ(beside, 1) << "a quick press elsewhere is a tap";

  tap(answer.get(), t += 5'000);
  auto late = make(&under, QPoint(100, 100));
  late->show();
  tap(late.get(), t + interval + 1);
  EXPECT_EQ(under, 1) << "a press after the interval is a tap";
}

TEST(Buttons, WheelSteps) {
  std::vector<int> sent;
  ui::ScrollRelay r([&](int steps, QPoint) { sent.push_back(steps); });
  EXPECT_EQ(r.scrolled(10, {}), 0);
  EXPECT_EQ(r.scrolled(10, {}), 0);
  EXPECT_EQ(r.scrolled(10, {}), 1);
  EXPECT_EQ(r.acc(), 5);
  ui::ScrollRelay big([&](int steps, QPoint) { sent.push_back(steps); });
  EXPECT_EQ(big.scrolled(120, {}), 4);
  EXPECT_EQ(big.acc(), 20);
  ui::ScrollRelay bigger([&](int steps, QPoint) { sent.push_back(steps); });
  EXPECT_EQ(bigger.scrolled(150, {}), 4);
  EXPECT_EQ(bigger.acc(), 0);
  ui::ScrollRelay down([&](int steps, QPoint) { sent.push_back(steps); });
  EXPECT_EQ(down.scrolled(-30, {}), -1);
  EXPECT_EQ(down.acc(), -5);
  EXPECT_EQ(sent, (std::vector<int>{1, 4, 4, -1}));
  ui::ScrollRelay none(nullptr);
  EXPECT_EQ(none.scrolled(100, {}), 0);
  EXPECT_EQ(none.acc(), 0);
  // Qt's wheel: one notch of 120 is one step of the relay's 25 units.
  EXPECT_EQ(ui::ScrollRelay::fromAngleDelta(120), 25);
}

TEST(Buttons, LevelsStatesAndTaps) {
  uitest::EnsureApp();
  const auto& s = ui::icons();
  int taps = 0, steps = 0;
  std::unique_ptr<ui::CompactButton> lvl(
      ui::CompactButton::Level(s.speakerOn, [&](int n, QPoint) { steps += n; }, [&] { ++taps; }, 36));
  lvl->resize(36, 36);
  lvl->SetLevels(1.5, -0.2);
  EXPECT_EQ(lvl->bar()->level(), 1.0);
  EXPECT_EQ(lvl->bar()->boost(), 0.0);
  int n = lvl->barRefreshes();
  lvl->SetLevels(1.5, -0.2);
  EXPECT_EQ(lvl->barRefreshes(), n) << "same values: no refresh";
  auto rects = lvl->bar()->layout(3, 18);
  EXPECT_EQ(rects.level, QRectF(0, 0, 3, 18));
  lvl->SetLevels(0.5, 0.25);
  rects = lvl->bar()->layout(0, 20);
  EXPECT_EQ(rects.level, QRectF(0, 10, 3, 10));
  EXPECT_EQ(rects.boost, QRectF(0, 15, 3, 5));
  QWheelEvent wheel(QPointF(10, 10), lvl->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 360), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(lvl.get(), &wheel);
  EXPECT_EQ(steps, 3) << "three notches: three steps";

  // A filled button: disabled it is transparent with a grey icon; SetBg
  // while disabled waits for Enable.
  std::unique_ptr<ui::CompactButton> f(ui::CompactButton::Filled(s.videoOut, QColor("#43A047"), [&] { ++taps; }, 32));
  f->resize(32, 32);
  EXPECT_EQ(f->shownIcon(), s.videoOut);
  f->Disable();
  EXPECT_EQ(f->bgFill().alpha(), 0);
  EXPECT_EQ(f->shownIcon()->name, "tint-video-out.png");
  f->SetBg(QColor("#E53935"));
  EXPECT_EQ(f->bgFill().alpha(), 0);
  tap(f.get());
  EXPECT_EQ(taps, 0);
  f->Enable();
  EXPECT_EQ(f->bgFill(), QColor("#E53935"));
  tap(f.get());
  EXPECT_EQ(taps, 1);

  // An outline button: hover style only while enabled; the hand cursor always.
  std::unique_ptr<ui::CompactButton> o(ui::CompactButton::Panel(s.stopWhite, QColor("#E53935"), [&] { ++taps; }, 32));
  o->resize(32, 32);
  EXPECT_EQ(o->shownIcon(), ui::tintIcon(s.stopWhite, QColor("#E53935")));
  enter(o.get());
  EXPECT_EQ(o->frameWidth(), 1);
  leave(o.get());
  EXPECT_EQ(o->frameWidth(), 0);
  o->Disable();
  enter(o.get());
  EXPECT_EQ(o->frameWidth(), 0);
  tap(o.get());
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(o->cursor().shape(), Qt::PointingHandCursor);

  std::unique_ptr<ui::CompactButton> t(
      ui::CompactButton::TextOnly("检查更新", QColor("#2196F3"), nullptr, Qt::white));
  t->Disable();
  EXPECT_EQ(t->captionColor(), ui::disabledIconColor());
  t->SetLabelColor(Qt::yellow);
  t->Enable();
  EXPECT_EQ(t->captionColor(), QColor(Qt::white)) << "Enable restores the constructor's caption colour";
}

TEST(Tooltip, Placement) {
  QSize layer(300, 200);
  // Near the right edge the box ends 2 px inside.
  auto g = ui::placeTip(layer, QPoint(280 + 12, 20 + 18), QSize(100, 16));
  EXPECT_EQ(g.bg.right() + 1, 300 - 2);
  // Near the bottom it flips above the pointer: its bottom 18 px above it.
  g = ui::placeTip(layer, QPoint(20 + 12, 190 + 18), QSize(100, 16));
  EXPECT_EQ(g.bg.bottom() + 1, 190 - 18);
  // Never less than 2 px from the top or left.
  g = ui::placeTip(QSize(60, 20), QPoint(0, 0), QSize(200, 16));
  EXPECT_EQ(g.bg.topLeft(), QPoint(2, 2));
  // At most 240 px of text: a 252 px box.
  g = ui::placeTip(QSize(800, 600), QPoint(10, 10), QSize(500, 16));
  EXPECT_EQ(g.bg.width(), 252);
  EXPECT_EQ(g.content, QRect(16, 14, 240, 16));
  // A bar: centred, 6 px above the bottom, cut to the window less 28.
  g = ui::placeBar(QSize(260, 144), QSize(1000, 16));
  EXPECT_EQ(g.content.width(), 232);
  EXPECT_EQ(g.bg.bottom() + 1, 144 - 6);
  EXPECT_EQ(g.bg.left(), (260 - 244) / 2);
}

class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    win = std::make_unique<QWidget>();
    win->resize(260, 144);
    auto* box = new QVBoxLayout(win.get());
    note = new ui::HoverNote("已注册", "注册服务器", nullptr, 13, win.get());
    box->addWidget(note);
    layer = new ui::TooltipLayer(win.get());
    note = nullptr;
    win->show();
    uitest::PumpFor(20ms);
  }
  std::unique_ptr<QWidget> win;
  ui::HoverNote* note = nullptr;
  ui::TooltipLayer* layer = nullptr;
};

TEST_F(LayerTest, BarsTipsAndRows) {
  QString longText = QString::fromUtf8("这是一条非常非常长的提示文字，用来检查提示框在超过两百四十像素时如何裁剪显示");
  layer->showAt(longText, 30, 30);
  EXPECT_TRUE(layer->shown());
  EXPECT_EQ(layer->bgRect().width(), 252);
  EXPECT_TRUE(layer->drawnText().endsWith("…"));
  uitest::Shot(win.get(), "tooltip-plain-cut");
  layer->showServerRows({{"sip.example.com:5060", true}, {"backup.example.com:5060", false}}, 30, 30);
  EXPECT_TRUE(layer->shownText().isEmpty());
  uitest::Shot(win.get(), "tooltip-registrar-rows");
  // A bar after rows shows its text and no rows; two bars in a row: the
  // first one's time does not hide the second.
  layer->showBar("已有 CTI 指令在途，请稍候", QColor(0xD9, 0x53, 0x4F, 242), 150);
  EXPECT_TRUE(layer->isBar());
  EXPECT_EQ(layer->shownText().toStdString(), "已有 CTI 指令在途，请稍候");
  uitest::Shot(win.get(), "tooltip-toast-error");
  uitest::PumpFor(100ms);
  layer->showBar("第二条", QColor(0x4A, 0x50, 0x5A, 242), 400);
  uitest::PumpFor(120ms);
  EXPECT_TRUE(layer->shown()) << "the first bar's time hid the second";
  EXPECT_TRUE(uitest::PumpUntil([&] { return !layer->shown(); }, 5s));
  layer->showBar("", Qt::red, 10);
  EXPECT_FALSE(layer->shown());
  layer->showAt("x", 1, 1);
  layer->showAt("", 1, 1);
  EXPECT_FALSE(layer->shown());
  // The layer takes no pointer events.
  EXPECT_TRUE(layer->testAttribute(Qt::WA_TransparentForMouseEvents));
}

TEST_F(LayerTest, HoverWidgetsAndButtonTips) {
  auto* clip = new ui::HoverNote("短", "", layer, 13, win.get());
  clip->SetClipOnly(true);
  clip->SetText("短名");
  clip->setGeometry(10, 100, 200, 20);
  clip->show();  // made after its window was shown
  enter(clip);
  EXPECT_FALSE(clip->timerPending()) << "nothing is cut: no tip";
  clip->SetText(QString::fromUtf8("一个会被裁剪的非常长的联系人名称和备注"));
  clip->resize(60, 20);
  uitest::PumpFor(10ms);
  enter(clip);
  EXPECT_TRUE(clip->timerPending());
  EXPECT_TRUE(uitest::PumpUntil([&] { return layer->shown(); }, 3s));
  EXPECT_EQ(layer->shownText(), clip->text()->Full());
  leave(clip);
  EXPECT_FALSE(layer->shown());

  auto* icon = new ui::HoverIcon(ui::icons().agentSeat, layer, 20, win.get());
  icon->setGeometry(200, 10, 32, 32);
  icon->show();
  icon->SetNote("座席状态：空闲");
  enter(icon);
  EXPECT_FALSE(icon->hoverStyle()) << "no tap: no hover frame";
  EXPECT_EQ(icon->cursor().shape(), Qt::ArrowCursor);
  EXPECT_TRUE(uitest::PumpUntil([&] { return layer->shown(); }, 3s));
  icon->SetNote("座席状态：忙碌");
  EXPECT_EQ(layer->shownText().toStdString(), "座席状态：忙碌") << "a visible tip follows the new note";
  icon->SetNote("");
  EXPECT_FALSE(layer->shown());
  leave(icon);

  auto* hold = ui::CompactButton::Panel(ui::icons().pauseWhite, Qt::white, nullptr, 32, win.get());
  hold->setGeometry(10, 60, 32, 32);
  hold->show();
  hold->setTip(layer, "保持");
  enter(hold);
  EXPECT_TRUE(uitest::PumpUntil([&] { return layer->shown(); }, 3s));
  hold->setTip(layer, "取消保持");
  EXPECT_EQ(layer->shownText().toStdString(), "取消保持");
  // Leaving hides whatever the layer shows, a bar included.
  layer->showBar("通话已保持", QColor(0x4A, 0x50, 0x5A, 242), 5000);
  leave(hold);
  EXPECT_FALSE(layer->shown());
  hold->setTip(layer, "");
  enter(hold);
  EXPECT_FALSE(hold->tipPending());
}

// The button kinds in their states, for a look.
TEST(Buttons, Screenshot) {
  uitest::EnsureApp();
  const auto& s = ui::icons();
  QWidget sheet;
  sheet.setStyleSheet("background: #2B2F35");
  sheet.resize(360, 120);
  auto* a = ui::CompactButton::Filled(s.videoOut, QColor("#43A047"), nullptr, 32, &sheet);
  a->move(8, 8);
  auto* b = ui::CompactButton::Filled(s.videoOut, QColor("#43A047"), nullptr, 32, &sheet);
  b->move(48, 8);
  b->Disable();
  auto* c = ui::CompactButton::Panel(s.stopWhite, QColor("#E53935"), nullptr, 32, &sheet);
  c->move(88, 8);
  auto* d = ui::CompactButton::Panel(s.pauseWhite, Qt::white, nullptr, 32, &sheet);
  d->move(128, 8);
  enter(d);
  auto* e = ui::CompactButton::Level(s.speakerOn, nullptr, nullptr, 36, &sheet);
  e->move(168, 6);
  e->SetLevels(0.7, 0.2);
  auto* f = ui::CompactButton::IconText("呼叫", s.phoneOut, QColor("#43A047"), nullptr, Qt::white, &sheet);
  f->move(8, 60);
  f->resize(f->minimumSizeHint().expandedTo(QSize(96, 32)));
  auto* g = ui::CompactButton::TextOnly("检查更新", QColor("#2196F3"), nullptr, Qt::white, &sheet);
  g->move(120, 60);
  g->resize(g->minimumSizeHint());
  auto* h = ui::CompactButton::TextOnly("稍后", QColor("#2196F3"), nullptr, Qt::white, &sheet);
  h->move(220, 60);
  h->resize(h->minimumSizeHint());
  h->Disable();
  for (auto* w : {a, b, c, d}) w->resize(32, 32);
  e->resize(36, 36);
  sheet.show();
  uitest::PumpFor(20ms);
  // Each state draws differently: a disabled button is not its enabled
  // twin, a hovered panel button not a plain one; the sheet is written.
  auto look = [](QWidget* w) { return w->grab().toImage(); };
  EXPECT_NE(look(a), look(b)) << "disabled looks enabled";
  EXPECT_NE(look(g), look(h)) << "disabled text button looks enabled";
  EXPECT_FALSE(uitest::Shot(&sheet, "buttons").empty());
}

// A hover icon is rasterised for the pixels it is drawn on: on a 2x device
// its picture is the icon made at twice the size, not a 1x one scaled up.
TEST(HoverIcon, DrawsAtTheDevicePixelRatio) {
  uitest::EnsureApp();
  const auto& s = ui::icons();
  ui::HoverIcon icon(s.autoAnswer, nullptr, 20);
  icon.resize(icon.minimumSizeHint());
  for (qreal dpr : {1.0, 2.0}) {
    SCOPED_TRACE(dpr);
    QImage canvas(icon.size() * dpr, QImage::Format_ARGB32_Premultiplied);
    canvas.setDevicePixelRatio(dpr);
    canvas.fill(Qt::transparent);
    icon.render(&canvas, QPoint(), QRegion(), QWidget::DrawChildren);
    QImage want = ui::toImage(s.autoAnswer, QSize(20, 20) * dpr).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPoint at = QPoint((icon.width() - 20) / 2, (icon.height() - 20) / 2) * dpr;
    int off = 0;
    for (int y = 0; y < want.height(); ++y)
      for (int x = 0; x < want.width(); ++x) {
        QColor got = canvas.pixelColor(at.x() + x, at.y() + y), exp = want.pixelColor(x, y);
        if (std::abs(got.alpha() - exp.alpha()) > 8) ++off;
      }
    EXPECT_LE(off, want.width() * want.height() / 100) << off << " pixels differ from the icon made for this size";
  }
}

}  // namespace
