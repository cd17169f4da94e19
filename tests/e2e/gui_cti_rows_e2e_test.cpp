// The call panel's call-centre rows on an X display of the test's own
// (Xvfb) with a window manager (openbox) and a tray host (trayer). A SIPp
// call-centre server is the phone's registrar, puts the agent online and
// answers every action with its result and the state it leads to; a SIPp
// caller rings the phone straight. Every tap is a pointer click (xdotool)
// on the window the X server shows: the agent answers, consults 2002
// through the dial mode, makes it a three-way call, forces 2002 out, starts
// a conference and unmutes the caller. The server receives each action; the
// rows follow each state it pushes, also through a burst of 30 states 10 ms
// apart that ends in a conference another agent owns: no owner controls, no
// row of an earlier state. Screenshots grabbed from the X server are kept
// under build/tests/e2e/shots.

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPixmap>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cti_gui_phone.h"
#include "port_block.h"
#include "sipstack_peers.h"
#include "support/child_process.h"
#include "ui/kit/buttons.h"
#include "ui/cti_probe.h"
#include "ui/native/native_windows.h"
#include "ui/qt_env.h"
#include "ui/seen.h"
#include "ui/kit/widgets.h"
#include "xserver.h"
#include "x_keyboard.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The X server and the toolkit application for the whole test program; the
// application ends before the server, so that it never sees its display go.
struct Display {
  XServer x;
};

Display& display() {
  static Display* d = [] {
    auto* d = new Display();
    if (!d->x.Display().empty()) {
      ::setenv("DISPLAY", d->x.Display().c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "xcb", 1);
      uitest::EnsureApp();
    }
    return d;
  }();
  return *d;
}

class DisplayTeardown : public ::testing::Environment {
 public:
  void TearDown() override {
    delete QApplication::instance();
    display().x.Stop();
  }
};
const auto* const kDisplayTeardown = ::testing::AddGlobalTestEnvironment(new DisplayTeardown);

// The bodies the server pushes that hold JSON arrays (SIPp's injection
// file, fields split at ";"). Fields 0 and 1 belong to the offscreen test's
// steps and are not asked for here.
std::string injectionFile(const fs::path& dir) {
  // The conference of the call's parties, the agent its host.
  std::string mine = R"({"confId":"cf1","owner":"1001","members":[{"telNo":"1001","displayName":"Me","state":""},)"
                     R"({"telNo":"3000","displayName":"Customer","state":"muted"}]})";
  // The last state of the burst: 2002 has taken the conference over.
  std::string theirs = R"({"confId":"cf1","owner":"2002","members":[)"
                       R"({"telNo":"3000","displayName":"Customer","state":"muted+deafened"},)"
                       R"({"telNo":"1001","displayName":"Me","state":""},)"
                       R"({"telNo":"2002","displayName":"Wang Wu","state":""},{"telNo":"5001","state":"dialing"}]})";
  fs::path p = dir / "panels.csv";
  std::ofstream(p) << "SEQUENTIAL\n{};{};" << mine << ";" << theirs << "\n";
  return p.string();
}

// Runs a tool of the X desktop to its end and gives its output.
std::string run(const fs::path& dir, const std::vector<std::string>& argv) {
  testsupport::Child c;
  if (!c.Start(argv, dir / "tool.out")) return "";
  c.Wait(10s);
  return peers::ReadFile(dir / "tool.out");
}

// The widget's window on the X server, as the window manager placed it.
std::optional<platform::WinRect> placed(QWidget* w) {
  return platform::OpenNativeWindow()->WindowRect(platform::WindowHandle(w->window()->winId()));
}

// What the rows show: each party's text, and the buttons of the row it
// stands in.
std::vector<QString> partyTexts(ui::App& gui) {
  std::vector<QString> out;
  for (auto* w : gui.panel().callWindow()->findChildren<QWidget*>())
    if (auto v = w->property("partyText"); v.isValid() && w->isVisibleTo(gui.panel().callWindow())) out.push_back(v.toString());
  return out;
}

ui::CompactButton* buttonInRowOf(ui::App& gui, const QString& party, const QString& tip) {
  for (auto* b : uitest::RowButtons(gui, tip))
    for (auto* w : b->parentWidget()->findChildren<QWidget*>())
      if (w->property("partyText").toString() == party) return b;
  return nullptr;
}

class GuiCTIRows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display().x.Display().empty()) << "Xvfb did not start";
    dir_ = fs::temp_directory_path() / fmt::format("gui-cti-rows-{}", ::getpid());
    fs::create_directories(dir_);
    QDir().mkpath(QStringLiteral(E2E_SHOTS_DIR));
    ASSERT_TRUE(wm_.Start({"openbox", "--sm-disable"}, dir_ / "openbox.log"));
    ASSERT_TRUE(uitest::PumpUntil([this] { return desk_.layer()->HasWindowManager(); }, 10s))
        << peers::ReadFile(dir_ / "openbox.log");
    ASSERT_TRUE(tray_.Start({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120"},
                            dir_ / "trayer.log"));
    ASSERT_TRUE(uitest::PumpUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 10s))
        << peers::ReadFile(dir_ / "trayer.log");
  }
  void TearDown() override {
    for (auto* w : QApplication::topLevelWidgets()) delete w;
    uitest::PumpFor(100ms);
    tray_.Stop();
    wm_.Stop();
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
  }

  // A pointer click on the middle of the widget, through the X server, once
  // it shows, and on the call panel once the panel is done with its
  // tool-window steps (a panel just placed is shown, hidden and shown again
  // while the window manager takes it); the pointer then leaves the panel,
  // so that no hover tip stays up.
  void click(QWidget* w) {
    ASSERT_TRUE(w);
    ASSERT_TRUE(uitest::PumpUntil(
        [&] {
          QWidget* win = w->window();
          return w->isVisible() && (!win->windowTitle().startsWith(QString::fromUtf8(ui::kCallPanelPrefix)) ||
                                    desk_.isToolWindow(ui::WindowHandle(win->winId())));
        },
        5s));
    QPoint at = w->mapTo(w->window(), w->rect().center());
    run(dir_, {"xdotool", "mousemove", "--window", std::to_string(w->window()->winId()), std::to_string(at.x()),
               std::to_string(at.y()), "click", "1", "mousemove", "300", "780"});
  }
  // The panel stands in the work area's bottom-right corner, 16 px in,
  // sized for `rows` rows.
  bool panelSettled(ui::App& gui, int rows) {
    return uitest::PumpUntil(
        [&] {
          auto work = desk_.layer()->WorkArea();
          auto r = placed(gui.panel().callWindow());
          int h = 144 + 38 * (rows - 3);
          return work && r &&
                 *r == platform::WinRect{work->right - 16 - 260, work->bottom - 16 - h, work->right - 16,
                                         work->bottom - 16};
        },
        5s);
  }
  // The window as the X server shows it, kept as a PNG; the toolkit paints
  // the last change first.
  void shot(QWidget* w, const std::string& name) {
    uitest::PumpFor(250ms);
    QPixmap px = QGuiApplication::primaryScreen()->grabWindow(w->window()->winId());
    EXPECT_FALSE(px.isNull()) << name;
    EXPECT_TRUE(px.save(QStringLiteral(E2E_SHOTS_DIR "/%1.png").arg(QString::fromStdString(name)))) << name;
  }
  // The server received the action: a NOTIFY body of its (keys in order)
  // matches `body`.
  bool serverGot(const peers::Sipp& server, const std::string& body) {
    const std::regex re(body);
    return uitest::PumpUntil([&] { return std::regex_search(server.Logs(), re); }, 5s);
  }

  fs::path dir_;
  ui::NativeWindows desk_;  // the desktop, over a connection of the test's own
  testsupport::Child wm_, tray_;
};

TEST_F(GuiCTIRows, ClickedActionsReachTheServerAndTheRowsFollowItsStates) {
  const int serverPort = testports::Port();
  peers::Sipp server("cti_panels.xml",
                     {"-i", "127.0.0.1", "-p", std::to_string(serverPort), "-inf", injectionFile(dir_)});
  ctigui::Phone rig(serverPort);
  ASSERT_TRUE(rig.error.empty()) << rig.error;
  ui::App& gui = *rig.gui;
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().registration().state == "registered" && gui.state().agent().online; }, 20s))
      << server.Logs();
  ASSERT_TRUE(gui.main().tray()) << "trayer is the tray host";
  EXPECT_FALSE(gui.main().shown());
  peers::Sipp caller("uac_until_bye.xml", {fmt::format("127.0.0.1:{}", rig.port), "-i", "127.0.0.1", "-p",
                                           std::to_string(testports::Port()), "-s", "1001", "-key", "caller", "3000",
                                           "-key", "answer_after", "-1", "-m", "1"});
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIncoming; }, 20s)) << caller.Logs();
  ASSERT_TRUE(panelSettled(gui, 3)) << run(dir_, {"wmctrl", "-l", "-G"});
  click(uitest::AnswerButton(gui));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kTalking; }, 10s)) << caller.Logs();
  const auto b = uitest::CTIButtons(gui);
  EXPECT_TRUE(uitest::InRows(gui, b.consult));
  EXPECT_TRUE(uitest::InRows(gui, b.conference));
  shot(gui.panel().callWindow(), "e2e-cti-x-two-party");

  // Consult 2002: the consult button brings the dial page to the front with
  // the keyboard in its entry; the number is typed and the page's call
  // button sends it.
  click(b.consult);
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().dialMode() == "consult" && gui.main().mainWindow()->isVisible(); }, 5s));
  auto* entry = gui.main().mainWindow()->findChild<QLineEdit*>();
  ASSERT_TRUE(entry);
  ASSERT_TRUE(uitest::PumpUntil([&] { return entry->hasFocus(); }, 5s)) << "the dial page did not take the keyboard";
  ASSERT_TRUE(xtest::KeyboardOn(entry)) << "the window manager did not give the main window the keyboard";
  run(dir_, {"xdotool", "type", "--delay", "30", "2002"});
  ASSERT_TRUE(uitest::PumpUntil([&] { return entry->text() == "2002"; }, 5s)) << entry->text().toStdString();
  std::optional<platform::WinRect> mainAt;
  ASSERT_TRUE(uitest::PumpUntil(
      [&] {
        auto r = placed(gui.main().mainWindow());
        bool same = r && r == mainAt;
        mainAt = r;
        uitest::PumpFor(100ms);
        return same;
      },
      5s));
  shot(gui.main().mainWindow(), "e2e-cti-x-dial-consult");
  click(uitest::CallButton(gui));
  ASSERT_TRUE(serverGot(server, R"(\{"action":"consult","extension":"1001","seq":"\d+","target":"2002"\})"))
      << server.Logs();
  ASSERT_TRUE(uitest::PumpUntil([&] { return uitest::CallState(gui)->Full() == "咨询通话中"; }, 10s)) << server.Logs();
  EXPECT_FALSE(gui.main().shown());
  EXPECT_TRUE(uitest::InRows(gui, b.threeWay));
  EXPECT_TRUE(uitest::InRows(gui, b.finishConsult));
  EXPECT_EQ(partyTexts(gui), std::vector<QString>{"2002 Wang Wu"});
  ASSERT_TRUE(panelSettled(gui, 4));
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui.cti().ctiInFlight(); }, 5s));
  shot(gui.panel().callWindow(), "e2e-cti-x-consult");

  // The three-way call the agent owns; 2002 forced out by its row's button.
  click(b.threeWay);
  ASSERT_TRUE(serverGot(server, R"(\{"action":"consultThreeWay","extension":"1001","seq":"\d+"\})")) << server.Logs();
  ASSERT_TRUE(uitest::PumpUntil([&] { return uitest::CallState(gui)->Full() == "三方通话中"; }, 10s)) << server.Logs();
  EXPECT_EQ(partyTexts(gui), (std::vector<QString>{"3000 Customer", "2002 Wang Wu"}));
  EXPECT_EQ(uitest::RowButtons(gui, "强制挂断").size(), 2u);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui.cti().ctiInFlight(); }, 5s));
  ASSERT_TRUE(panelSettled(gui, 4));
  shot(gui.panel().callWindow(), "e2e-cti-x-threeway");
  click(buttonInRowOf(gui, "2002 Wang Wu", "强制挂断"));
  ASSERT_TRUE(serverGot(server, R"(\{"action":"exitThreeWay","extension":"1001","seq":"\d+","target":"2002"\})"))
      << server.Logs();
  ASSERT_TRUE(uitest::PumpUntil([&] { return uitest::InRows(gui, b.consult); }, 10s)) << server.Logs();
  EXPECT_TRUE(uitest::RowButtons(gui, "强制挂断").empty());
  EXPECT_EQ(uitest::PanelRows(gui), 3);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui.cti().ctiInFlight(); }, 5s));
  shot(gui.panel().callWindow(), "e2e-cti-x-after-threeway");

  // A conference of the call's parties, the agent its host: the caller's
  // row has the owner's controls.
  ASSERT_TRUE(panelSettled(gui, 3));
  click(b.conference);
  ASSERT_TRUE(serverGot(server, R"(\{"action":"addConferenceMembers","extension":"1001","members":\[\],"seq":"\d+"\})"))
      << server.Logs();
  ASSERT_TRUE(uitest::PumpUntil([&] { return uitest::MemberNumbers(gui).size() == 2; }, 10s)) << server.Logs();
  EXPECT_EQ(uitest::MemberNumbers(gui), (std::vector<std::string>{"1001", "3000"}));
  EXPECT_TRUE(uitest::InRows(gui, b.addMember));
  EXPECT_TRUE(uitest::InRows(gui, b.finishConference));
  EXPECT_EQ(uitest::RowButtons(gui, "移除成员").size(), 1u);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui.cti().ctiInFlight(); }, 5s));
  ASSERT_TRUE(panelSettled(gui, 4));
  shot(gui.panel().callWindow(), "e2e-cti-x-conference-host");

  // Unmuting the caller: then 30 states 10 ms apart, the last a conference
  // 2002 has taken over. The rows are those of the last state alone.
  click(buttonInRowOf(gui, "3000 Customer", "恢复声音"));
  ASSERT_TRUE(
      serverGot(server, R"(\{"action":"unmuteConferenceMember","extension":"1001","member":"3000","seq":"\d+"\})"))
      << server.Logs();
  ASSERT_TRUE(uitest::PumpUntil([&] { return uitest::MemberNumbers(gui).size() == 4; }, 10s)) << server.Logs();
  uitest::PumpFor(300ms);
  EXPECT_EQ(uitest::MemberNumbers(gui), (std::vector<std::string>{"2002", "3000", "1001", "5001"}));
  std::string sent = server.Logs();
  std::ptrdiff_t consults = 0;
  for (auto at = sent.find("Event: RAVU_EVENT_CONSULT_CONNECTED"); at != std::string::npos;
       at = sent.find("Event: RAVU_EVENT_CONSULT_CONNECTED", at + 1))
    ++consults;
  EXPECT_GE(consults, 1 + 10) << "the burst's consultations (and the first one; retransmissions count too)";
  EXPECT_EQ(partyTexts(gui), (std::vector<QString>{"2002 Wang Wu", "3000 Customer", "1001 Me", "5001"}));
  EXPECT_EQ(uitest::CallState(gui)->Full().toStdString(), "会议中");
  // Not the owner: only the panel's own buttons, the member states as marks.
  EXPECT_EQ(uitest::RowButtons(gui),
            (std::vector<ui::CompactButton*>{uitest::HangupButton(gui), uitest::MicButton(gui), uitest::SpeakerButton(gui)}))
      << "owner controls or an earlier state's rows";
  std::map<std::string, std::vector<std::string>> marks;  // member -> the icons of its state marks
  for (auto* r : gui.panel().callWindow()->findChildren<QWidget*>())
    if (auto number = r->property("memberNumber"); number.isValid())
      for (auto* w : r->findChildren<QWidget*>())
        if (auto icon = w->property("memberState"); icon.isValid())
          marks[number.toString().toStdString()].push_back(icon.toString().toStdString());
  EXPECT_EQ(marks, (std::map<std::string, std::vector<std::string>>{
                       {"2002", {"cti-mic.svg", "cti-speaker.svg"}},
                       {"3000", {"cti-mic-off.svg", "cti-speaker-off.svg"}},
                       {"1001", {"cti-mic.svg", "cti-speaker.svg"}}}))
      << "the member being called has none";
  EXPECT_EQ(uitest::PanelRows(gui), 6);
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui.cti().ctiInFlight(); }, 5s));
  ASSERT_TRUE(panelSettled(gui, 6));
  shot(gui.panel().callWindow(), "e2e-cti-x-conference-guest");

  // Leaving the conference hangs the call up; the caller sees the BYE.
  click(uitest::HangupButton(gui));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIdle; }, 10s));
  EXPECT_EQ(caller.Wait(10s), 0) << caller.Logs();
}

}  // namespace
