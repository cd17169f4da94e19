// The desktop GUI through an agent's day, on an X display of the test's own
// (Xvfb) with a window manager (openbox) and no tray host, so the main
// window is up from the start. A SIPp call-centre server is the phone's
// registrar (it answers every INVITE of the phone with 486); SIPp callers
// ring the phone straight and a SIPp callee answers a number dialled as its
// URI. Every key and click goes through the X server (xdotool) to the
// window that holds it, as a person sends them: calls that end muted and
// the next one, a double click on the answer button, the keys typed after a
// call and while one rings in, the wheel over the microphone, where the
// ringing panel appears. Screenshots grabbed from the X server are kept
// under build/tests/e2e/shots.

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QScrollArea>
#include <QCursor>
#include <QDialog>
#include <QDir>
#include <QHeaderView>
#include <QTreeView>
#include <QImage>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QStyleHints>
#include <QWidget>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "calllog/store.h"
#include "contacts/store.h"
#include "cti_gui_phone.h"
#include "port_block.h"
#include "sipstack_peers.h"
#include "support/child_process.h"
#include "ui/kit/buttons.h"
#include "ui/kit/widgets.h"
#include "ui/main/dial_suggest.h"
#include "ui/kit/file_dialogs.h"
#include "ui/lists/list_widgets.h"
#include "ui/lists/list_pages.h"
#include "ui/settings/settings_page.h"
#include "ui/native/native_windows.h"
#include "ui/qt_env.h"
#include "ui/seen.h"
#include "x_keyboard.h"
#include "xserver.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The X server with its window manager and the toolkit application for the
// whole test program; the application ends before the server, so that it
// never sees its display go.
struct Display {
  XServer x;
  fs::path dir = fs::temp_directory_path() / fmt::format("gui-agent-wm-{}", ::getpid());
  testsupport::Child wm;
  bool managed = false;
};

Display& display() {
  static Display* d = [] {
    auto* d = new Display();
    if (!d->x.Display().empty()) {
      ::setenv("DISPLAY", d->x.Display().c_str(), 1);
      ::setenv("QT_QPA_PLATFORM", "xcb", 1);
      uitest::EnsureApp();
      fs::create_directories(d->dir);
      d->managed = d->wm.Start({"openbox", "--sm-disable"}, d->dir / "openbox.log") &&
                   uitest::PumpUntil([desk = platform::OpenNativeWindow()] { return desk->HasWindowManager(); }, 10s);
    }
    return d;
  }();
  return *d;
}

class DisplayTeardown : public ::testing::Environment {
 public:
  void TearDown() override {
    delete QApplication::instance();
    display().wm.Stop();
    display().x.Stop();
    std::error_code ec;
    fs::remove_all(display().dir, ec);
  }
};
const auto* const kDisplayTeardown = ::testing::AddGlobalTestEnvironment(new DisplayTeardown);

// Where the call panel's window stood each time a second connection to the
// X server looked, while it was viewable: it looks every millisecond from
// its start until it is stopped.
class PanelWatch {
 public:
  explicit PanelWatch(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    thread_ = std::thread([this] { run(); });
  }
  ~PanelWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (c_) xcb_disconnect(c_);
    c_ = nullptr;
  }
  std::set<std::pair<int, int>> Seen() {
    std::lock_guard l(mu_);
    return seen_;
  }

 private:
  void run() {
    if (!c_ || xcb_connection_has_error(c_)) return;
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    xcb_atom_t name = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING");
    while (!stop_) {
      look(root, root, 2, name, utf8);
      std::this_thread::sleep_for(1ms);
    }
  }
  void look(xcb_window_t root, xcb_window_t w, int depth, xcb_atom_t name, xcb_atom_t utf8) {
    auto* t = xcb_query_tree_reply(c_, xcb_query_tree(c_, w), nullptr);
    if (!t) return;
    xcb_window_t* kids = xcb_query_tree_children(t);
    for (int i = 0; i < xcb_query_tree_children_length(t); ++i) {
      auto* a = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, kids[i]), nullptr);
      bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
      std::free(a);
      if (viewable && titled(kids[i], name, utf8)) {
        auto* p = xcb_translate_coordinates_reply(c_, xcb_translate_coordinates(c_, kids[i], root, 0, 0), nullptr);
        if (p) {
          std::lock_guard l(mu_);
          seen_.insert({p->dst_x, p->dst_y});
        }
        std::free(p);
      }
      if (depth > 1) look(root, kids[i], depth - 1, name, utf8);
    }
    std::free(t);
  }
  bool titled(xcb_window_t w, xcb_atom_t name, xcb_atom_t utf8) {
    auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, name, utf8, 0, 64), nullptr);
    std::string s;
    if (r) s.assign(static_cast<const char*>(xcb_get_property_value(r)), std::size_t(xcb_get_property_value_length(r)));
    std::free(r);
    return s.rfind(ui::kCallPanelPrefix, 0) == 0;
  }
  xcb_atom_t atom(const char* n) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, uint16_t(std::strlen(n)), n), nullptr);
    xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }

  xcb_connection_t* c_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::set<std::pair<int, int>> seen_;
};

class GuiAgentDay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display().x.Display().empty()) << "Xvfb did not start";
    dir_ = fs::temp_directory_path() / fmt::format("gui-agent-{}", ::getpid());
    fs::create_directories(dir_);
    QDir().mkpath(QStringLiteral(E2E_SHOTS_DIR));
    ASSERT_TRUE(display().managed) << peers::ReadFile(display().dir / "openbox.log");
  }
  void TearDown() override {
    rig_.reset();
    server_.reset();
    for (auto* w : QApplication::topLevelWidgets()) delete w;
    uitest::PumpFor(100ms);
    std::error_code ec;
    if (!HasFailure()) fs::remove_all(dir_, ec);
  }

  // The call-centre server and the phone registered at it, the agent online
  // and the main window up with the keyboard.
  ui::App& startPhone() {
    serverPort_ = testports::Port();
    server_ = std::make_unique<peers::Sipp>("cti_web.xml", std::vector<std::string>{"-i", "127.0.0.1", "-p",
                                                                                    std::to_string(serverPort_)});
    rig_ = std::make_unique<ctigui::Phone>(serverPort_);
    EXPECT_TRUE(rig_->error.empty()) << rig_->error;
    ui::App& gui = *rig_->gui;
    EXPECT_TRUE(uitest::PumpUntil([&] { return gui.state().registration().state == "registered" && gui.state().agent().online; }, 20s))
        << server_->Logs();
    QWidget* main = gui.main().mainWindow();
    EXPECT_TRUE(uitest::PumpUntil([&] { return main->isVisible() && main->isActiveWindow(); }, 10s));
    uitest::PumpFor(300ms);
    return gui;
  }
  // A caller that rings the phone straight from `number` and holds the call
  // until the phone hangs up, answering its holds.
  std::unique_ptr<peers::Sipp> ring(const std::string& number) {
    return std::make_unique<peers::Sipp>(
        "uac_hold_until_bye.xml",
        std::vector<std::string>{fmt::format("127.0.0.1:{}", rig_->port), "-i", "127.0.0.1", "-p",
                                 std::to_string(testports::Port()), "-s", "1001", "-key", "caller", number, "-mi",
                                 "127.0.0.1", "-mp", std::to_string(testports::Ports(4, true)), "-rtp_echo", "-m",
                                 "1"});
  }
  // A callee that answers one call at once; its URI is dialled.
  std::unique_ptr<peers::Sipp> callee(std::string& uri) {
    const auto port = testports::Port();
    uri = fmt::format("sip:2002@127.0.0.1:{}", port);
    return std::make_unique<peers::Sipp>(
        "uas_answer.xml",
        std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port), "-s", "2002", "-mi", "127.0.0.1",
                                 "-mp", std::to_string(testports::Ports(4, true)), "-rtp_echo", "-m", "1"});
  }

  // Runs a tool of the X desktop to its end and gives its output.
  std::string run(const std::vector<std::string>& argv) {
    testsupport::Child c;
    if (!c.Start(argv, dir_ / "tool.out")) return "";
    c.Wait(10s);
    return peers::ReadFile(dir_ / "tool.out");
  }
  // The pointer over the middle of the widget once it shows (on the call
  // panel once the panel is done with its tool-window steps), through the X
  // server.
  void pointAt(QWidget* w) {
    ASSERT_TRUE(w);
    ASSERT_TRUE(uitest::PumpUntil(
        [&] {
          QWidget* win = w->window();
          return w->isVisible() && (!win->windowTitle().startsWith(QString::fromUtf8(ui::kCallPanelPrefix)) ||
                                    desk_.isToolWindow(ui::WindowHandle(win->winId())));
        },
        5s));
    QPoint at = w->mapTo(w->window(), w->rect().center());
    run({"xdotool", "mousemove", "--window", std::to_string(w->window()->winId()), std::to_string(at.x()),
         std::to_string(at.y())});
    uitest::PumpFor(100ms);
  }
  // A click on the middle of the widget; the pointer then leaves it, so
  // that no hover tip stays up.
  void click(QWidget* w) {
    pointAt(w);
    run({"xdotool", "click", "1", "mousemove", "640", "10"});
    uitest::PumpFor(150ms);
  }
  void keys(const std::string& keys) {
    std::vector<std::string> argv{"xdotool", "key", "--delay", "40"};
    for (std::size_t at = 0; at < keys.size();) {
      std::size_t sp = keys.find(' ', at);
      argv.push_back(keys.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
      at = sp == std::string::npos ? keys.size() : sp + 1;
    }
    focusSettled();
    run(argv);
    uitest::PumpFor(100ms);
  }
  void type(const std::string& text) {
    focusSettled();
    run({"xdotool", "type", "--delay", "40", text});
    uitest::PumpFor(100ms);
  }
  // Whether the X server's input focus, where typed keys go, is on the
  // window: the toolkit may call a window active a moment before the
  // window manager has handed it the focus on a loaded machine.
  bool xFocusOn(QWidget* w) { return xtest::KeyboardOn(w); }
  // Keys go where a person's would: to the window the toolkit shows as
  // active, once the X server's focus has followed it (a bounded wait;
  // with no active window the keys go as they are).
  void focusSettled() { xtest::KeyboardOnActiveWindow(); }
  // The window as the X server shows it, kept as a PNG; the toolkit paints
  // the last change first.
  void shot(QWidget* w, const std::string& name) {
    uitest::PumpFor(250ms);
    QPixmap px = QGuiApplication::primaryScreen()->grabWindow(w->window()->winId());
    EXPECT_FALSE(px.isNull()) << name;
    EXPECT_TRUE(px.save(QStringLiteral(E2E_SHOTS_DIR "/%1.png").arg(QString::fromStdString(name)))) << name;
  }
  // The panel stands in the work area's bottom-right corner, 16 px in, as
  // the X server tells of the window manager's placing.
  bool panelSettled(ui::App& gui) {
    xtest::XView x(display().x.Display());
    return x.Until(
        [&] {
          auto work = desk_.layer()->WorkArea();
          auto r = desk_.layer()->WindowRect(platform::WindowHandle(gui.panel().callWindow()->winId()));
          return work && r &&
                 *r == platform::WinRect{work->right - 16 - 260, work->bottom - 16 - 144, work->right - 16,
                                         work->bottom - 16};
        },
        10s, xtest::PumpToolkit);
  }
  // The call the panel shows, as the App holds it.
  std::optional<core::Call> shownCall(ui::App& gui) {
    for (const auto& c : rig_->core->State().Calls)
      if (c.ID == gui.state().call().id) return c;
    return std::nullopt;
  }
  // A call rings in from `number`; answered with a click on the panel.
  void answer(ui::App& gui) {
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIncoming; }, 20s));
    ASSERT_TRUE(panelSettled(gui));
    click(uitest::AnswerButton(gui));
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kTalking; }, 10s));
  }
  // The agent hangs up with the panel's button; the main window comes back.
  void hangUp(ui::App& gui) {
    click(uitest::HangupButton(gui));
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIdle; }, 10s));
    QWidget* main = gui.main().mainWindow();
    ASSERT_TRUE(uitest::PumpUntil([&] { return main->isVisible() && main->isActiveWindow(); }, 10s));
    uitest::PumpFor(300ms);
  }
  // The visible dialog titled `title` once it is the active window; null
  // when none comes.
  QDialog* activeDialog(const QString& title) {
    QPointer<QDialog> found;
    uitest::PumpUntil(
        [&] {
          for (auto* t : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(t); d && d->isVisible() && d->windowTitle() == title) found = d;
          return found && found->isActiveWindow();
        },
        10s);
    return found && found->isActiveWindow() ? found.data() : nullptr;
  }
  // Every text the dialog's labels show, joined by " | ".
  static std::string labelTexts(QWidget* d) {
    QStringList texts;
    for (auto* l : d->findChildren<QLabel*>())
      if (l->isVisible() && !l->text().isEmpty()) texts << l->text();
    return texts.join(" | ").toStdString();
  }
  // Closes the active dialog with Escape, as a person would.
  void dismiss(QDialog* d) {
    QPointer<QDialog> open(d);
    keys("Escape");
    ASSERT_TRUE(uitest::PumpUntil([&] { return !open || !open->isVisible(); }, 5s));
    uitest::PumpFor(200ms);
  }
  // The window's frame as the X server has it (native pixels).
  static std::optional<platform::WinRect> frameOf(QWidget* w) {
    return platform::OpenNativeWindow()->WindowRect(platform::WindowHandle(w->window()->winId()));
  }
  // A widget's place on the screen, native pixels.
  static platform::WinRect screenRect(QWidget* w) {
    const double s = w->devicePixelRatioF();
    QPoint at = w->mapToGlobal(QPoint(0, 0));
    return {int(at.x() * s), int(at.y() * s), int((at.x() + w->width()) * s), int((at.y() + w->height()) * s)};
  }
  static bool meet(const platform::WinRect& a, const platform::WinRect& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  }
  static std::string text(const platform::WinRect& r) {
    return fmt::format("{},{} {}x{}", r.left, r.top, r.Width(), r.Height());
  }
  // The frame stays where it is for a while: the placement's late steps are done.
  std::optional<platform::WinRect> settledFrame(QWidget* w) {
    std::optional<platform::WinRect> last;
    uitest::PumpUntil(
        [&] {
          auto now = frameOf(w);
          bool same = now && now == last;
          last = now;
          if (!same) uitest::PumpFor(400ms);
          return same;
        },
        10s);
    return last;
  }
  // The INVITEs the server received for `user`.
  int invitesFor(const std::string& user) {
    const std::string logs = server_->Logs(), line = "INVITE sip:" + user + "@";
    int n = 0;
    for (auto at = logs.find(line); at != std::string::npos; at = logs.find(line, at + 1)) ++n;
    return n;
  }

  fs::path dir_;
  ui::NativeWindows desk_;  // the desktop, over a connection of the test's own
  int serverPort_ = 0;
  std::unique_ptr<peers::Sipp> server_;
  std::unique_ptr<ctigui::Phone> rig_;
};

// A call that ends muted (by a click, or by the wheel turned to 0 %) leaves
// the next call, outgoing or incoming, with the microphone on: the level
// carries over, the mute does not.
TEST_F(GuiAgentDay, ACallNeverStartsMutedByTheLastOne) {
  ui::App& gui = startPhone();
  auto mic = [&] { return uitest::MicButton(gui); };
  auto micMuted = [&] {
    auto c = shownCall(gui);
    return c && c->MicMuted;
  };

  // An incoming call, muted with a click on the microphone.
  auto first = ring("3000");
  answer(gui);
  EXPECT_FALSE(micMuted());
  click(mic());
  ASSERT_TRUE(uitest::PumpUntil(micMuted, 5s));
  shot(gui.panel().callWindow(), "e2e-agent-muted-call");
  hangUp(gui);
  EXPECT_EQ(first->Wait(10s), 0) << first->Logs();

  // The next call dialled: it starts with the microphone on.
  std::string uri;
  auto far = callee(uri);
  keys("ctrl+a");
  type(uri);
  keys("Return");
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kTalking; }, 10s)) << far->Logs();
  uitest::PumpFor(300ms);
  EXPECT_FALSE(micMuted()) << "the dialled call starts muted";
  EXPECT_TRUE(gui.panel().micLevel().on());
  shot(gui.panel().callWindow(), "e2e-agent-next-call-unmuted");
  // Muted with the wheel this time: notches down until the microphone is off.
  pointAt(mic());
  for (int i = 0; i < 80 && !micMuted(); ++i) {
    run({"xdotool", "click", "5"});
    uitest::PumpFor(20ms);
  }
  ASSERT_TRUE(uitest::PumpUntil(micMuted, 5s));
  run({"xdotool", "mousemove", "640", "10"});
  hangUp(gui);
  EXPECT_EQ(far->Wait(10s), 0) << far->Logs();

  // The next call rings in: it starts with the microphone on too.
  auto second = ring("3001");
  answer(gui);
  uitest::PumpFor(300ms);
  EXPECT_FALSE(micMuted()) << "the incoming call starts muted";
  EXPECT_TRUE(gui.panel().micLevel().on());
  shot(gui.panel().callWindow(), "e2e-agent-incoming-after-mute");
  hangUp(gui);
  EXPECT_EQ(second->Wait(10s), 0) << second->Logs();
}

// A double click on the answer button answers; its second click does not
// land on the hold button that took the answer button's place. A click of
// its own, later, holds.
TEST_F(GuiAgentDay, ADoubleClickOnAnswerDoesNotHold) {
  ui::App& gui = startPhone();
  auto caller = ring("3000");
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIncoming; }, 20s));
  ASSERT_TRUE(panelSettled(gui));
  // The system's interval, long enough that the answer's events come between
  // the two clicks of one double click however busy the machine is; it
  // starts after the last click of the test's start.
  struct Interval {
    int was = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    ~Interval() { QGuiApplication::styleHints()->setMouseDoubleClickInterval(was); }
  } keep;
  QGuiApplication::styleHints()->setMouseDoubleClickInterval(3000);
  uitest::PumpFor(3100ms);
  pointAt(uitest::AnswerButton(gui));
  const auto firstClick = std::chrono::steady_clock::now();
  run({"xdotool", "click", "1"});
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kTalking; }, 10s));
  ui::CompactButton* hold = uitest::HoldButton(gui);
  ASSERT_TRUE(uitest::PumpUntil([&] { return hold->isVisible(); }, 5s));
  QPoint under = QCursor::pos();
  ASSERT_TRUE(hold->rect().contains(hold->mapFromGlobal(under))) << "the hold button is not where answer was";
  run({"xdotool", "click", "1"});
  ASSERT_LT(std::chrono::steady_clock::now() - firstClick, 3000ms) << "not one double click";
  uitest::PumpFor(300ms);
  shot(gui.panel().callWindow(), "e2e-agent-double-click-answer");

  // A click of its own holds: the one hold the caller sees.
  QGuiApplication::styleHints()->setMouseDoubleClickInterval(keep.was);
  uitest::PumpFor(std::chrono::milliseconds(keep.was + 100));
  run({"xdotool", "click", "1"});
  ASSERT_TRUE(uitest::PumpUntil([&] { return uitest::CallState(gui)->Full() == "通话保持中"; }, 10s))
      << caller->Logs();
  uitest::PumpFor(500ms);
  EXPECT_EQ(uitest::CallState(gui)->Full().toStdString(), "通话保持中");
  EXPECT_TRUE(rig_->core->IsCallMuted(gui.state().call().id));
  // The caller's log: its own INVITE went to 1001, the phone's re-INVITEs
  // come to 3000.
  const std::string logs = caller->Logs();
  int reinvites = 0;
  for (auto at = logs.find("INVITE sip:3000@"); at != std::string::npos; at = logs.find("INVITE sip:3000@", at + 1))
    ++reinvites;
  EXPECT_EQ(reinvites, 1) << "the double click held and the click resumed\n" << logs;
  shot(gui.panel().callWindow(), "e2e-agent-held-by-click");
  run({"xdotool", "mousemove", "640", "10"});
  hangUp(gui);
  EXPECT_EQ(caller->Wait(10s), 0) << caller->Logs();
}

// After a call the entry shows its number, and the next key typed starts a
// new number: after a call of its own, and after a call that ended while the
// call-centre dial mode had the main window. Enter dials what was typed.
TEST_F(GuiAgentDay, AfterACallTheNextKeyStartsANewNumber) {
  ui::App& gui = startPhone();
  ui::DialEntry* entry = uitest::DialInput(gui);
  struct Case {
    const char* name;
    const char* caller;
    const char* next;
    bool dialMode;
  } cases[] = {
      {"after-a-call", "3000", "2002", false},
      {"after-dial-mode", "3001", "2003", true},
  };
  // Whether the main window held the keyboard each time a failure notice
  // showed: one opened before it is mapped with the window manager's focus
  // while the toolkit keeps the keyboard on the main window behind it.
  struct NoticeShows : QObject {
    QWidget* main = nullptr;
    std::vector<bool> mainActive;
    bool eventFilter(QObject* o, QEvent* e) override {
      if (auto* d = qobject_cast<QDialog*>(o); d && e->type() == QEvent::Show && d->windowTitle() == "呼叫失败")
        mainActive.push_back(main->isActiveWindow());
      return false;
    }
  } shows;
  shows.main = gui.main().mainWindow();
  qApp->installEventFilter(&shows);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shows.mainActive.clear();
    auto caller = ring(c.caller);
    answer(gui);
    if (c.dialMode) {
      // Transfer: the main window with the dial page; a target is typed,
      // then the agent hangs up on the panel instead.
      click(uitest::CTIButtons(gui).transfer);
      ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().dialMode() == "transfer" && entry->hasFocus(); }, 5s));
      type("5555");
      ASSERT_TRUE(uitest::PumpUntil([&] { return entry->text() == "5555"; }, 5s)) << entry->text().toStdString();
    }
    hangUp(gui);
    EXPECT_EQ(caller->Wait(10s), 0) << caller->Logs();
    EXPECT_EQ(entry->text().toStdString(), c.caller);
    EXPECT_TRUE(uitest::PumpUntil([&] { return entry->hasFocus(); }, 5s));
    shot(gui.main().mainWindow(), fmt::format("e2e-agent-entry-{}", c.name));
    type(c.next);
    EXPECT_TRUE(uitest::PumpUntil([&] { return entry->text().toStdString() == c.next; }, 5s))
        << entry->text().toStdString();
    shot(gui.main().mainWindow(), fmt::format("e2e-agent-typed-{}", c.name));
    keys("Return");
    // The server refuses it: the failure notice, closed with Escape.
    ASSERT_TRUE(uitest::PumpUntil([&] { return invitesFor(c.next) > 0; }, 10s)) << server_->Logs();
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIdle; }, 10s));
    QPointer<QDialog> notice;
    ASSERT_TRUE(uitest::PumpUntil(
        [&] {
          for (auto* t : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(t); d && d->isVisible() && d->isActiveWindow()) notice = d;
          return notice != nullptr;
        },
        10s))
        << "the keyboard is on " << (QApplication::activeWindow() ? QApplication::activeWindow()->windowTitle().toStdString() : "no window");
    EXPECT_EQ(shows.mainActive, std::vector<bool>{true}) << "the notice opened before the main window had the keyboard";
    ASSERT_TRUE(xFocusOn(notice));
    keys("Escape");
    ASSERT_TRUE(uitest::PumpUntil([&] { return !notice || !notice->isVisible(); }, 5s));
    uitest::PumpFor(300ms);
  }
}

// A number being typed when a call rings in is kept: the digits typed on
// the ringing panel join it, and after the call it is in the entry to go
// on with.
TEST_F(GuiAgentDay, DigitsTypedWhileACallRingsInStayInTheEntry) {
  ui::App& gui = startPhone();
  ui::DialEntry* entry = uitest::DialInput(gui);
  ASSERT_TRUE(uitest::PumpUntil([&] { return entry->hasFocus(); }, 5s));
  type("1380");
  ASSERT_TRUE(uitest::PumpUntil([&] { return entry->text() == "1380"; }, 5s));
  auto caller = ring("3000");
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIncoming; }, 20s));
  ASSERT_TRUE(panelSettled(gui));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.panel().callWindow()->isActiveWindow(); }, 5s));
  ASSERT_TRUE(xFocusOn(gui.panel().callWindow()));
  type("0138");
  shot(gui.panel().callWindow(), "e2e-agent-typed-while-ringing");
  // Rejected with the panel's button.
  click(uitest::HangupButton(gui));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIdle; }, 10s));
  QWidget* main = gui.main().mainWindow();
  ASSERT_TRUE(uitest::PumpUntil([&] { return main->isVisible() && main->isActiveWindow(); }, 10s));
  uitest::PumpFor(300ms);
  EXPECT_EQ(entry->text().toStdString(), "13800138");
  type("000");
  EXPECT_TRUE(uitest::PumpUntil([&] { return entry->text() == "13800138000"; }, 5s)) << entry->text().toStdString();
  shot(main, "e2e-agent-typed-number-kept");
  keys("Return");
  EXPECT_TRUE(uitest::PumpUntil([&] { return invitesFor("13800138000") > 0; }, 10s)) << server_->Logs();
  caller->Wait(10s);
}

// The wheel over the microphone button: one notch is one step of 5 %; turned
// down to 0 % in one turn it mutes, and a tap brings back the level the turn
// started from, not 5 %.
TEST_F(GuiAgentDay, OneWheelNotchIsOneStepAndATapUndoesTheTurnToZero) {
  ui::App& gui = startPhone();
  auto caller = ring("3000");
  answer(gui);
  ui::CompactButton* mic = uitest::MicButton(gui);
  auto gain = [&] {
    auto c = shownCall(gui);
    return c ? (c->MicMuted ? 0 : c->MicGain) : -1;
  };
  ASSERT_EQ(gui.panel().micLevel().pct, 100);
  pointAt(mic);
  // The pointer rests on the button: its hover note is up first.
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.panel().callTip()->shown(); }, 5s));
  run({"xdotool", "click", "5"});
  EXPECT_TRUE(uitest::PumpUntil([&] { return gui.panel().micLevel().pct == 95; }, 5s)) << gui.panel().micLevel().pct;
  EXPECT_TRUE(uitest::PumpUntil([&] { return gain() == 95; }, 5s)) << gain();
  EXPECT_EQ(gui.panel().callTip()->shownText().toStdString(), "麦克风增益 95%");
  shot(gui.panel().callWindow(), "e2e-agent-wheel-one-notch");
  // Once the tip is gone, nineteen notches in one turn of the wheel: off.
  ASSERT_TRUE(uitest::PumpUntil([&] { return !gui.panel().callTip()->shown(); }, 5s));
  run({"xdotool", "click", "--repeat", "19", "--delay", "40", "5"});
  EXPECT_TRUE(uitest::PumpUntil([&] { return gui.panel().micLevel().pct == 0; }, 5s)) << gui.panel().micLevel().pct;
  EXPECT_TRUE(uitest::PumpUntil([&] { return gain() == 0; }, 5s)) << gain();
  shot(gui.panel().callWindow(), "e2e-agent-wheel-to-zero");
  // A tap: back at the level the turn started from, not at its last step.
  run({"xdotool", "click", "1"});
  EXPECT_TRUE(uitest::PumpUntil([&] { return gui.panel().micLevel().pct == 95; }, 5s)) << gui.panel().micLevel().pct;
  EXPECT_TRUE(uitest::PumpUntil([&] { return gain() == 95; }, 5s)) << gain();
  run({"xdotool", "mousemove", "640", "10"});
  shot(gui.panel().callWindow(), "e2e-agent-wheel-unmuted");
  hangUp(gui);
  EXPECT_EQ(caller->Wait(10s), 0) << caller->Logs();
}

// The ringing panel appears where it stays: a second connection to the X
// server, looking every millisecond from before the call, sees it nowhere
// but in its place, for a first call and for the next.
TEST_F(GuiAgentDay, TheRingingPanelAppearsInItsPlace) {
  ui::App& gui = startPhone();
  for (const char* number : {"3000", "3001"}) {
    SCOPED_TRACE(number);
    PanelWatch watch(display().x.Display());
    auto caller = ring(number);
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIncoming; }, 20s));
    ASSERT_TRUE(panelSettled(gui));
    uitest::PumpFor(1000ms);  // the placement's later steps
    watch.Stop();
    auto work = desk_.layer()->WorkArea();
    ASSERT_TRUE(work);
    const std::set<std::pair<int, int>> place{{work->right - 16 - 260, work->bottom - 16 - 144}};
    EXPECT_EQ(watch.Seen(), place) << "the panel showed elsewhere first";
    shot(gui.panel().callWindow(), fmt::format("e2e-agent-ringing-panel-{}", number));
    click(uitest::HangupButton(gui));
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIdle; }, 10s));
    caller->Wait(10s);
  }
}

// Settings the form cannot keep as typed are refused, naming their field,
// and nothing is saved: no "已保存", the account as it was.
TEST_F(GuiAgentDay, SettingsThatCannotBeKeptAsTypedAreRefused) {
  ui::App& gui = startPhone();
  click(uitest::PageButton(gui, "设置"));
  ASSERT_EQ(gui.main().currentPage(), uitest::SettingsPage(gui));
  auto w = gui.settings().accountWidgets();
  QScrollArea* scroll = uitest::SettingsScroll(gui);
  const config::Account before = rig_->core->AccountSettings();
  struct Case {
    const char* name;
    QLineEdit* field;
    const char* typed;
    const char* message;
  } cases[] = {
      {"registrar-port", w.server, "127.0.0.1:99999", "「SIP服务器」的端口须是 1–65535 的整数，或省略端口（默认 5060）"},
      {"expiry", w.expires, "abc", "「注册到期时间（秒）」须是大于 0 的整数，或留空（默认 300）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string was = c.field->text().toStdString();
    scroll->ensureWidgetVisible(c.field);
    uitest::PumpFor(100ms);
    click(c.field);
    keys("ctrl+a");
    type(c.typed);
    ASSERT_TRUE(uitest::PumpUntil([&] { return c.field->text() == QString::fromUtf8(c.typed); }, 5s));
    scroll->ensureWidgetVisible(w.save);
    uitest::PumpFor(100ms);
    click(w.save);
    QPointer<QDialog> shown;
    ASSERT_TRUE(uitest::PumpUntil(
        [&] {
          for (auto* t : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(t); d && d->isVisible()) shown = d;
          return shown != nullptr;
        },
        5s));
    EXPECT_EQ(shown->windowTitle().toStdString(), "提示");
    QStringList texts;
    for (auto* l : shown->findChildren<QLabel*>()) texts << l->text();
    EXPECT_TRUE(texts.contains(QString::fromUtf8(c.message))) << texts.join(" | ").toStdString();
    shot(shown, fmt::format("e2e-agent-settings-refused-{}", c.name));
    ASSERT_TRUE(uitest::PumpUntil([&] { return shown->isActiveWindow(); }, 5s));
    keys("Escape");
    ASSERT_TRUE(uitest::PumpUntil([&] { return !shown || !shown->isVisible(); }, 5s));
    uitest::PumpFor(300ms);
    EXPECT_EQ(rig_->core->AccountSettings(), before) << "a refused form changed the account";
    // As it was, for the next case.
    scroll->ensureWidgetVisible(c.field);
    uitest::PumpFor(100ms);
    click(c.field);
    keys("ctrl+a");
    type(was);
    ASSERT_TRUE(uitest::PumpUntil([&] { return c.field->text().toStdString() == was; }, 5s));
  }
  EXPECT_EQ(gui.state().registration().state, "registered");
}

// Tab goes from control to control of the settings page as it reads, top
// to bottom, each one shown: no stop on a container, none back at the top
// after "保存并注册".
TEST_F(GuiAgentDay, TabWalksTheSettingsPageInReadingOrder) {
  ui::App& gui = startPhone();
  click(uitest::PageButton(gui, "设置"));
  ASSERT_EQ(gui.main().currentPage(), uitest::SettingsPage(gui));
  auto w = gui.settings().accountWidgets();
  QScrollArea* scroll = uitest::SettingsScroll(gui);
  QWidget* content = scroll->widget();
  click(w.server);
  ASSERT_TRUE(uitest::PumpUntil([&] { return w.server->hasFocus(); }, 5s));
  std::vector<QWidget*> stops{w.server};
  for (int i = 0; i < 80; ++i) {
    QWidget* before = QApplication::focusWidget();
    run({"xdotool", "key", "Tab"});
    ASSERT_TRUE(uitest::PumpUntil([&] { return QApplication::focusWidget() != before; }, 5s)) << "Tab stayed";
    QWidget* now = QApplication::focusWidget();
    if (!content->isAncestorOf(now)) break;  // past the page's last control
    stops.push_back(now);
  }
  ASSERT_GT(stops.size(), 20u);
  auto at = [&](QWidget* x) {
    QPoint p = x->mapTo(content, QPoint(0, 0));
    return std::pair{p.y(), p.x()};
  };
  for (std::size_t i = 0; i < stops.size(); ++i) {
    QWidget* x = stops[i];
    SCOPED_TRACE(fmt::format("stop {}: {} {}", i, x->metaObject()->className(), x->objectName().toStdString()));
    EXPECT_TRUE(x->isVisible());
    const bool control = qobject_cast<QLineEdit*>(x) || qobject_cast<QComboBox*>(x) ||
                         qobject_cast<QAbstractButton*>(x) || qobject_cast<QPlainTextEdit*>(x);
    EXPECT_TRUE(control) << "not a control";
    if (i > 0) {
      EXPECT_LT(at(stops[i - 1]), at(x)) << "out of reading order";
    }
  }
  // The page goes on after the account section's button.
  auto save = std::find(stops.begin(), stops.end(), static_cast<QWidget*>(w.save));
  ASSERT_NE(save, stops.end());
  EXPECT_NE(save + 1, stops.end()) << "nothing after 保存并注册";
  shot(gui.main().mainWindow(), "e2e-agent-settings-last-tab");
}

// A failed call's notice says the failure in Chinese with its code; the
// file dialogs speak Chinese.
TEST_F(GuiAgentDay, FailuresAndFileDialogsSpeakChinese) {
  ui::App& gui = startPhone();
  struct Case {
    const char* status;
    const char* phrase;
    const char* shown;
  } cases[] = {
      {"404", "Not Found", "404 号码不存在"},
      {"486", "Busy Here", "486 对方忙"},
      {"480", "Temporarily Unavailable", "480 暂时无法接通"},
      {"503", "Service Unavailable", "503 服务不可用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const auto port = testports::Port();
    const fs::path scenario = dir_ / fmt::format("uas_status_{}.xml", c.status);
    peers::Fill(fs::path(SIPSTACK_FIXTURES) / "sipp" / "uas_status.xml", scenario,
                {{"@STATUS@", c.status}, {"@PHRASE@", c.phrase}});
    peers::Sipp far(scenario.string(), {"-i", "127.0.0.1", "-p", std::to_string(port), "-m", "1"});
    keys("ctrl+a");
    type(fmt::format("sip:2002@127.0.0.1:{}", port));
    keys("Return");
    QPointer<QDialog> notice;
    ASSERT_TRUE(uitest::PumpUntil(
        [&] {
          for (auto* t : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(t); d && d->isVisible() && d->windowTitle() == "呼叫失败") notice = d;
          return notice != nullptr;
        },
        10s))
        << far.Logs();
    QStringList texts;
    for (auto* l : notice->findChildren<QLabel*>()) texts << l->text();
    EXPECT_TRUE(texts.contains(QString::fromUtf8(c.shown))) << texts.join(" | ").toStdString();
    EXPECT_FALSE(texts.join(" ").contains(QString::fromUtf8(c.phrase))) << texts.join(" | ").toStdString();
    shot(notice, fmt::format("e2e-agent-call-failed-{}", c.status));
    ASSERT_TRUE(uitest::PumpUntil([&] { return notice->isActiveWindow(); }, 5s));
    keys("Escape");
    ASSERT_TRUE(uitest::PumpUntil([&] { return !notice || !notice->isVisible(); }, 5s));
    QWidget* main = gui.main().mainWindow();
    ASSERT_TRUE(uitest::PumpUntil([&] { return main->isActiveWindow(); }, 5s));
    uitest::PumpFor(200ms);
  }

  // The open dialog of the contacts' import, as the program opens it.
  std::atomic<bool> done{false};
  ui::fileDialogOutcome out;
  std::thread asker([&] {
    out = ui::showSystemFileOpenDialog("导入通信录");
    done = true;
  });
  QFileDialog* dialog = nullptr;
  EXPECT_TRUE(uitest::PumpUntil(
      [&] {
        for (auto* t : QApplication::topLevelWidgets())
          if (auto* d = qobject_cast<QFileDialog*>(t); d && d->isVisible()) dialog = d;
        return dialog != nullptr && dialog->isActiveWindow();
      },
      10s));
  if (dialog) {
    QStringList texts;
    for (auto* l : dialog->findChildren<QLabel*>())
      if (l->isVisible() && !l->text().isEmpty()) texts << l->text();
    for (auto* b : dialog->findChildren<QAbstractButton*>())
      if (b->isVisible() && !b->text().isEmpty()) texts << b->text();
    const QString all = texts.join(" | ");
    for (const char* english : {"Look in", "File name", "Files of type", "Open", "Cancel"})
      EXPECT_FALSE(all.contains(QString::fromUtf8(english))) << english << ": " << all.toStdString();
    EXPECT_TRUE(all.contains(QString::fromUtf8("取消"))) << all.toStdString();
    shot(dialog, "e2e-agent-file-dialog");
    keys("Escape");
  }
  EXPECT_TRUE(uitest::PumpUntil([&] { return done.load(); }, 10s));
  asker.join();
  EXPECT_EQ(out.result, ui::kFileDialogCancelled);
}

}  // namespace

namespace {

// The entry, the address book, the history's call-back and the call-centre
// dial mode take a number by one rule: a number written for people (blanks,
// brackets, dashes) goes out without its marks, saved the same way; a text
// that is no number is refused, with the same message, before anything is
// sent.
TEST_F(GuiAgentDay, EntryContactsHistoryAndDialModeAgreeOnWhatANumberIs) {
  ui::App& gui = startPhone();
  auto book = contacts::Store::Open((dir_ / "contacts.db").string());
  ASSERT_TRUE(book) << book.error().Message();
  rig_->core->SetContacts(*book);
  auto log = calllog::Store::Open((dir_ / "calllog.db").string());
  ASSERT_TRUE(log) << log.error().Message();
  rig_->core->SetCallLog(*log);
  QWidget* main = gui.main().mainWindow();
  ui::DialEntry* entry = uitest::DialInput(gui);
  auto refusedIn = [&](QWidget* over, const std::string& name) {
    QDialog* d = activeDialog("错误");
    ASSERT_TRUE(d) << "no error dialog";
    EXPECT_NE(labelTexts(d).find("号码包含非法字符"), std::string::npos) << labelTexts(d);
    EXPECT_TRUE(over->isVisible());
    shot(d, name);
    dismiss(d);
  };
  auto failedCall = [&] {
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIdle; }, 10s));
    QDialog* notice = activeDialog("呼叫失败");
    ASSERT_TRUE(notice) << server_->Logs();
    dismiss(notice);
    ASSERT_TRUE(uitest::PumpUntil([&] { return main->isVisible() && main->isActiveWindow(); }, 10s));
  };

  // The entry: a name nobody has is no number; one written in groups is.
  keys("ctrl+a");
  type("xyz");
  ASSERT_TRUE(uitest::PumpUntil([&] { return entry->text() == "xyz"; }, 5s));
  keys("Return");
  refusedIn(main, "e2e-agent-number-refused-entry");
  EXPECT_EQ(gui.state().call().state, ui::kIdle);
  EXPECT_EQ(invitesFor("xyz"), 0) << server_->Logs();
  click(entry);
  keys("ctrl+a");
  type("138 0013 8000");
  ASSERT_TRUE(uitest::PumpUntil([&] { return entry->text() == "138 0013 8000"; }, 5s));
  keys("Return");
  ASSERT_TRUE(uitest::PumpUntil([&] { return invitesFor("13800138000") > 0; }, 10s)) << server_->Logs();
  failedCall();

  // The address book: the dialog refuses what no call could take and saves
  // the rest as it is dialled; the row's call button dials it.
  click(uitest::PageButton(gui, "通信录"));
  ASSERT_EQ(gui.main().currentPage(), uitest::ContactsPage(gui));
  auto* st = gui.lists().contacts();
  click(st->tabAll);
  click(uitest::ContactsPage(gui)->findChild<QWidget*>("contactsAdd"));
  QDialog* add = activeDialog("新增联系人");
  ASSERT_TRUE(add);
  auto* number = add->findChild<QLineEdit*>("contactNumberEntry");
  auto* name = add->findChild<QLineEdit*>("contactNameEntry");
  auto* error = add->findChild<QLabel*>("contactError");
  click(number);
  type("xyz");
  click(name);
  type("Wang Wu");
  ASSERT_TRUE(uitest::PumpUntil([&] { return name->text() == "Wang Wu"; }, 5s));
  keys("Return");
  ASSERT_TRUE(uitest::PumpUntil([&] { return error->isVisible(); }, 5s));
  EXPECT_EQ(error->text().toStdString(), "号码包含非法字符");
  EXPECT_TRUE(add->isVisible());
  shot(add, "e2e-agent-number-refused-contact");
  click(number);
  keys("ctrl+a");
  type("+86 (010) 6552-1234#8*1");
  ASSERT_TRUE(uitest::PumpUntil([&] { return number->text() == "+86 (010) 6552-1234#8*1"; }, 5s));
  keys("Return");
  ASSERT_TRUE(uitest::PumpUntil([&] { return st->all.size() == 1 && !st->rows.empty(); }, 10s));
  const std::string dialled = "+8601065521234#8*1";
  EXPECT_EQ(st->all[0].c.Number, dialled);
  shot(main, "e2e-agent-number-saved-contact");
  QWidget* call = st->view->rowAt(0)->findChild<QWidget*>("call");
  ASSERT_TRUE(call);
  click(call);
  // '#' goes escaped in the user part.
  ASSERT_TRUE(uitest::PumpUntil([&] { return invitesFor("+8601065521234%238*1") > 0; }, 10s)) << server_->Logs();
  failedCall();
  const int fromContacts = invitesFor("+8601065521234%238*1");

  // The history calls back the number as it was dialled.
  click(uitest::PageButton(gui, "通话记录"));
  ASSERT_EQ(gui.main().currentPage(), uitest::HistoryPage(gui));
  auto* hist = gui.lists().history();
  ASSERT_TRUE(uitest::PumpUntil([&] { return hist->rows.size() == 2; }, 10s));
  EXPECT_EQ(hist->rows[0].Remote, dialled);
  shot(main, "e2e-agent-number-history");
  call = hist->view->rowAt(0)->findChild<QWidget*>("call");
  ASSERT_TRUE(call);
  click(call);
  ASSERT_TRUE(uitest::PumpUntil([&] { return invitesFor("+8601065521234%238*1") > fromContacts; }, 10s))
      << server_->Logs();
  failedCall();

  // The call-centre dial mode: the same refusal, and the same form sent.
  auto caller = ring("3000");
  answer(gui);
  click(uitest::CTIButtons(gui).consult);
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().dialMode() == "consult" && entry->hasFocus(); }, 5s));
  type("xyz");
  ASSERT_TRUE(uitest::PumpUntil([&] { return entry->text() == "xyz"; }, 5s));
  click(uitest::SecondCallButton(gui));
  refusedIn(main, "e2e-agent-number-refused-dial-mode");
  EXPECT_EQ(server_->Logs().find("\"consultThreeWay\""), std::string::npos) << server_->Logs();
  EXPECT_EQ(gui.state().dialMode(), "consult");
  click(entry);
  keys("ctrl+a");
  type("(020) 2002-8");
  ASSERT_TRUE(uitest::PumpUntil([&] { return entry->text() == "(020) 2002-8"; }, 5s));
  click(uitest::SecondCallButton(gui));
  ASSERT_TRUE(uitest::PumpUntil(
      [&] { return server_->Logs().find(R"("action":"consultThreeWay")") != std::string::npos; }, 10s))
      << server_->Logs();
  EXPECT_NE(server_->Logs().find(R"("target":"02020028")"), std::string::npos) << server_->Logs();
  EXPECT_EQ(rig_->core->RecentDials().front(), "02020028");
  shot(main, "e2e-agent-number-sent-dial-mode");
  hangUp(gui);
  EXPECT_EQ(caller->Wait(10s), 0) << caller->Logs();
}

// The always-on-top panel leaves the main window uncovered when the main
// window shows during a call (the call-centre dial mode) where the panel's
// corner is; a panel the agent dragged keeps its place the next call.
TEST_F(GuiAgentDay, ThePanelLeavesTheMainWindowUncoveredAndKeepsADraggedPlace) {
  ui::App& gui = startPhone();
  QWidget* main = gui.main().mainWindow();
  auto work = desk_.layer()->WorkArea();
  ASSERT_TRUE(work);
  // The agent keeps the main window at the right, low on the screen, as
  // dragged there: the panel's corner lies over its keypad and call row.
  auto before = frameOf(main);
  ASSERT_TRUE(before);
  run({"xdotool", "windowmove", std::to_string(main->winId()), std::to_string(work->right - before->Width() - 60),
       std::to_string(work->bottom - before->Height())});
  ASSERT_TRUE(uitest::PumpUntil([&] { auto f = frameOf(main); return f && f->right > work->right - 100; }, 5s));
  auto mainAt = settledFrame(main);
  ASSERT_TRUE(mainAt);
  const platform::WinRect corner{work->right - 16 - 260, work->bottom - 16 - 144, work->right - 16, work->bottom - 16};
  ASSERT_TRUE(meet(corner, *mainAt)) << "the main window does not reach the corner: " << text(*mainAt);

  auto caller = ring("3000");
  answer(gui);
  click(uitest::CTIButtons(gui).consult);
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().dialMode() == "consult" && main->isVisible(); }, 5s));
  uitest::PumpFor(1500ms);
  auto panel = settledFrame(gui.panel().callWindow());
  auto shown = settledFrame(main);
  ASSERT_TRUE(panel && shown);
  EXPECT_FALSE(meet(*panel, *shown)) << "panel " << text(*panel) << " over the main window " << text(*shown);
  const auto keys = uitest::Keypad(gui);
  std::vector<QWidget*> controls(keys.begin(), keys.end());
  controls.push_back(uitest::CallButton(gui));
  controls.push_back(uitest::SecondCallButton(gui));
  for (QWidget* c : controls) {
    SCOPED_TRACE(c->objectName().toStdString() + " " + (qobject_cast<QAbstractButton*>(c)
                                                             ? qobject_cast<QAbstractButton*>(c)->text().toStdString()
                                                             : std::string()));
    EXPECT_FALSE(meet(*panel, screenRect(c))) << text(screenRect(c));
  }
  EXPECT_TRUE(panel->left >= work->left && panel->top >= work->top && panel->right <= work->right &&
              panel->bottom <= work->bottom)
      << text(*panel);
  QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(E2E_SHOTS_DIR "/e2e-agent-panel-beside-main.png"));
  // The keypad takes a click where the panel stood.
  click(uitest::Keypad(gui)[7]);  // 8
  EXPECT_EQ(uitest::DialInput(gui)->text().toStdString(), "8");
  hangUp(gui);
  EXPECT_EQ(caller->Wait(10s), 0) << caller->Logs();

  // The next call rings in: the agent drags the panel by its grip.
  auto second = ring("3001");
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIncoming; }, 20s));
  ASSERT_TRUE(panelSettled(gui));
  auto from = settledFrame(gui.panel().callWindow());
  ASSERT_TRUE(from);
  pointAt(uitest::CallGrip(gui));
  run({"xdotool", "mousedown", "1"});
  for (int i = 1; i <= 10; ++i) {
    run({"xdotool", "mousemove_relative", "--", "-30", "-25"});
    uitest::PumpFor(30ms);
  }
  run({"xdotool", "mouseup", "1"});
  ASSERT_TRUE(uitest::PumpUntil([&] { return rig_->cfg->UI.CallPanel.Moved; }, 5s)) << "the drag saved nothing";
  const platform::ScreenPoint dropped{rig_->cfg->UI.CallPanel.X, rig_->cfg->UI.CallPanel.Y};
  EXPECT_LT(dropped.x, from->left - 200);
  EXPECT_LT(dropped.y, from->top - 150);
  run({"xdotool", "mousemove", "640", "10"});
  click(uitest::HangupButton(gui));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIdle; }, 10s));
  second->Wait(10s);
  ASSERT_TRUE(uitest::PumpUntil([&] { return main->isVisible() && main->isActiveWindow(); }, 10s));

  // The call after: the panel shows where the agent put it, and stays there
  // when the main window comes up over the dial mode.
  auto third = ring("3002");
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIncoming; }, 20s));
  auto at = settledFrame(gui.panel().callWindow());
  ASSERT_TRUE(at);
  EXPECT_EQ(std::pair(at->left, at->top), std::pair(dropped.x, dropped.y));
  shot(gui.panel().callWindow(), "e2e-agent-panel-dragged-place");
  click(uitest::AnswerButton(gui));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kTalking; }, 10s));
  click(uitest::CTIButtons(gui).consult);
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().dialMode() == "consult" && main->isVisible(); }, 5s));
  uitest::PumpFor(1500ms);
  at = settledFrame(gui.panel().callWindow());
  ASSERT_TRUE(at);
  EXPECT_EQ(std::pair(at->left, at->top), std::pair(dropped.x, dropped.y));
  hangUp(gui);
  EXPECT_EQ(third->Wait(10s), 0) << third->Logs();
}

// The contacts' import button opens the file dialog in Chinese: a click on
// the button, as a person would, and the dialog's own texts.
TEST_F(GuiAgentDay, TheImportButtonOpensAFileDialogInChinese) {
  ui::App& gui = startPhone();
  auto book = contacts::Store::Open((dir_ / "contacts.db").string());
  ASSERT_TRUE(book) << book.error().Message();
  rig_->core->SetContacts(*book);
  click(uitest::PageButton(gui, "通信录"));
  ASSERT_EQ(gui.main().currentPage(), uitest::ContactsPage(gui));
  click(uitest::ContactsPage(gui)->findChild<QWidget*>("contactsImport"));
  QPointer<QFileDialog> dialog;
  ASSERT_TRUE(uitest::PumpUntil(
      [&] {
        for (auto* t : QApplication::topLevelWidgets())
          if (auto* d = qobject_cast<QFileDialog*>(t); d && d->isVisible()) dialog = d;
        return dialog && dialog->isActiveWindow();
      },
      10s));
  EXPECT_EQ(dialog->windowTitle().toStdString(), "导入通信录");
  uitest::PumpFor(500ms);
  QStringList texts;
  for (auto* l : dialog->findChildren<QLabel*>())
    if (l->isVisible() && !l->text().isEmpty()) texts << l->text();
  for (auto* b : dialog->findChildren<QAbstractButton*>())
    if (b->isVisible() && !b->text().isEmpty()) texts << b->text();
  for (auto* w : dialog->findChildren<QWidget*>())
    if (w->isVisible() && !w->toolTip().isEmpty()) texts << w->toolTip();
  const QString all = texts.join(" | ").remove('&');  // "File &name:" reads "File name:"
  for (const char* english : {"Look in", "File name", "Files of type", "Open", "Cancel", "Back", "Forward", "Parent Directory",
                              "Create New Folder", "List View", "Detail View"})
    EXPECT_FALSE(all.contains(QString::fromUtf8(english))) << english << ": " << all.toStdString();
  for (const char* chinese : {"取消", "打开"})
    EXPECT_TRUE(all.contains(QString::fromUtf8(chinese))) << chinese << ": " << all.toStdString();
  QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(E2E_SHOTS_DIR "/e2e-agent-import-dialog.png"));
  keys("Escape");
  EXPECT_TRUE(uitest::PumpUntil([&] { return !dialog || !dialog->isVisible(); }, 10s));
  // Cancelled: nothing imported, no message.
  uitest::PumpFor(300ms);
  EXPECT_TRUE(rig_->core->Contacts().empty());
  for (auto* t : QApplication::topLevelWidgets()) {
    if (auto* d = qobject_cast<QDialog*>(t)) {
      EXPECT_FALSE(d->isVisible()) << d->windowTitle().toStdString();
    }
  }
}

}  // namespace

namespace {

// A caller that rings the phone on `phonePort` from `number` and gives up
// after a second of ringing.
std::unique_ptr<peers::Sipp> givingUp(int phonePort, const std::string& number) {
  return std::make_unique<peers::Sipp>(
      "uac_cancel.xml", std::vector<std::string>{fmt::format("127.0.0.1:{}", phonePort), "-i", "127.0.0.1", "-p",
                                                 std::to_string(testports::Port()), "-s", "1001", "-key", "caller",
                                                 number, "-m", "1"});
}

// Keys typed after a page of the main window went back to the dial page go
// to the dial entry, never to a control of the page now hidden; a notice
// that opens then has the keyboard.
TEST_F(GuiAgentDay, KeysTypedAfterLeavingAPageGoToTheDialEntry) {
  ui::App& gui = startPhone();
  ui::DialEntry* entry = uitest::DialInput(gui);
  struct Case {
    const char* button;
    QWidget* (*page)(ui::App&);
  } cases[] = {
      {"设置", uitest::SettingsPage},
      {"通信录", uitest::ContactsPage},
      {"通话记录", uitest::HistoryPage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    ASSERT_TRUE(uitest::PumpUntil([&] { return entry->hasFocus(); }, 5s));
    click(uitest::PageButton(gui, c.button));
    QWidget* page = c.page(gui);
    ASSERT_TRUE(page);
    ASSERT_EQ(gui.main().currentPage(), page);
    // A key typed on the page does not reach the dial entry behind it.
    type("7");
    EXPECT_TRUE(entry->text().isEmpty()) << "the hidden entry took the key: " << entry->text().toStdString();
    // The agent clicks into the page's first entry (the contacts' search is
    // on the tab of all contacts), then goes back with the top bar's arrow.
    if (page == uitest::ContactsPage(gui)) click(gui.lists().contacts()->tabAll);
    auto* field = uitest::Find<QLineEdit>(page, [](QLineEdit* e) { return e->isVisible(); });
    ASSERT_TRUE(field);
    const QString was = field->text();
    click(field);
    ASSERT_TRUE(uitest::PumpUntil([&] { return field->hasFocus(); }, 5s));
    click(uitest::First<QToolButton>(page));
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui.main().currentPage() == uitest::DialPage(gui); }, 5s));
    type("1002");
    EXPECT_TRUE(uitest::PumpUntil([&] { return entry->text() == "1002"; }, 5s)) << entry->text().toStdString();
    EXPECT_EQ(field->text().toStdString(), was.toStdString()) << "the hidden page took the keys";
    EXPECT_TRUE(entry->hasFocus());
    shot(gui.main().mainWindow(), fmt::format("e2e-agent-keys-after-{}", c.page(gui)->objectName().toStdString()));
    // An empty entry and Enter: the notice takes the keyboard, Escape closes it.
    keys("ctrl+a BackSpace");
    ASSERT_TRUE(uitest::PumpUntil([&] { return entry->text().isEmpty(); }, 5s)) << entry->text().toStdString();
    keys("Return");
    QDialog* notice = activeDialog("提示");
    ASSERT_TRUE(notice) << "no notice with the focus";
    EXPECT_NE(labelTexts(notice).find("请输入号码"), std::string::npos) << labelTexts(notice);
    ASSERT_TRUE(xFocusOn(notice));
    dismiss(notice);
    EXPECT_EQ(field->text().toStdString(), was.toStdString());
  }
  EXPECT_EQ(gui.state().registration().state, "registered");
}

// The levels chosen in one call carry to the next, incoming or dialled;
// the microphone's as well as the speaker's, as the App holds them.
TEST_F(GuiAgentDay, LevelsChosenInACallCarryToTheNext) {
  ui::App& gui = startPhone();
  auto levels = [&] {
    auto c = shownCall(gui);
    return c ? std::pair(c->MicGain, c->SpeakerVolume) : std::pair(-1, -1);
  };
  auto turn = [&](QWidget* button, int notches) {
    pointAt(button);
    run({"xdotool", "click", "--repeat", std::to_string(notches), "--delay", "60", "5"});
    run({"xdotool", "mousemove", "640", "10"});
  };
  auto first = ring("3000");
  answer(gui);
  turn(uitest::MicButton(gui), 10);     // 100 % to 50 %
  turn(uitest::SpeakerButton(gui), 4);  // 100 % to 80 %
  ASSERT_TRUE(uitest::PumpUntil([&] { return levels() == std::pair(50, 80); }, 5s))
      << levels().first << " " << levels().second;
  hangUp(gui);
  EXPECT_EQ(first->Wait(10s), 0) << first->Logs();

  // A callee that rings with early media and answers `pause` ms later, as
  // a phone that answers by itself does.
  auto quickCallee = [&](std::string& uri, int pause) {
    const auto port = testports::Port();
    uri = fmt::format("sip:2002@127.0.0.1:{}", port);
    return std::make_unique<peers::Sipp>(
        "uas_early.xml", std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port), "-s", "2002", "-mi",
                                                  "127.0.0.1", "-mp", std::to_string(testports::Ports(4, true)),
                                                  "-rtp_echo", "-d", std::to_string(pause), "-m", "1"});
  };
  struct Case {
    const char* name;
    bool dialled;
    int ringFor;  // ms the dialled callee rings; 0: it answers straight
  } cases[] = {{"incoming", false, 0}, {"dialled", true, 0}, {"dialled-rings-briefly", true, 60},
               {"dialled-rings", true, 1500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string uri;
    std::unique_ptr<peers::Sipp> far;
    if (c.dialled) {
      far = c.ringFor > 0 ? quickCallee(uri, c.ringFor) : callee(uri);
      keys("ctrl+a");
      type(uri);
      keys("Return");
      ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kTalking; }, 10s)) << far->Logs();
    } else {
      far = ring("3001");
      answer(gui);
    }
    // The levels as the call's first events have settled them.
    uitest::PumpFor(1000ms);
    EXPECT_EQ(gui.panel().micLevel().pct, 50);
    EXPECT_EQ(gui.panel().speakerLevel().pct, 80);
    EXPECT_EQ(levels(), std::pair(50, 80)) << levels().first << " " << levels().second;
    pointAt(uitest::MicButton(gui));
    shot(gui.panel().callWindow(), fmt::format("e2e-agent-levels-carried-{}", c.name));
    run({"xdotool", "mousemove", "640", "10"});
    hangUp(gui);
    EXPECT_EQ(far->Wait(10s), 0) << far->Logs();
  }
}

// A call the agent declines with the panel's button is filed as declined
// ("拒接"), a call the caller gave up as missed ("未接听").
TEST_F(GuiAgentDay, ADeclinedCallIsNotFiledAsMissed) {
  ui::App& gui = startPhone();
  auto log = calllog::Store::Open((dir_ / "calllog.db").string());
  ASSERT_TRUE(log) << log.error().Message();
  rig_->core->SetCallLog(*log);

  auto declined = ring("3000");
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIncoming; }, 20s));
  ASSERT_TRUE(panelSettled(gui));
  click(uitest::HangupButton(gui));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIdle; }, 10s));
  declined->Wait(10s);
  EXPECT_NE(declined->Logs().find("603"), std::string::npos) << declined->Logs();

  auto missed = givingUp(rig_->port, "3001");
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIncoming; }, 20s));
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIdle; }, 20s));
  EXPECT_EQ(missed->Wait(10s), 0) << missed->Logs();
  QWidget* main = gui.main().mainWindow();
  ASSERT_TRUE(uitest::PumpUntil([&] { return main->isVisible() && main->isActiveWindow(); }, 10s));

  click(uitest::PageButton(gui, "通话记录"));
  ASSERT_EQ(gui.main().currentPage(), uitest::HistoryPage(gui));
  auto* hist = gui.lists().history();
  ASSERT_TRUE(uitest::PumpUntil([&] { return hist->rows.size() == 2; }, 10s));
  struct Row {
    std::size_t at;
    const char* remote;
    const char* reason;
    const char* shown;
  } rows[] = {{0, "3001", "remote_cancel", "未接听"}, {1, "3000", "rejected", "拒接"}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.remote);
    EXPECT_EQ(hist->rows[r.at].Remote, r.remote);
    EXPECT_EQ(hist->rows[r.at].Reason, r.reason);
    // The row's second line: the outcome, then how long it rang.
    const QString shown = QString::fromUtf8(r.shown);
    EXPECT_TRUE(uitest::Find<ui::PlainText>(hist->view->rowAt(int(r.at)), [&](ui::PlainText* t) {
      return t->Full() == shown || t->Full().startsWith(shown + QStringLiteral(" · "));
    })) << r.shown;
  }
  shot(main, "e2e-agent-history-declined-and-missed");
}

// After every end of a call, answered, given up by the caller or failed,
// the entry shows the call's number selected, and a click into the entry
// keeps it so: the next key starts a new number.
TEST_F(GuiAgentDay, AfterEveryEndTheNumberIsSelected) {
  ui::App& gui = startPhone();
  ui::DialEntry* entry = uitest::DialInput(gui);
  QWidget* main = gui.main().mainWindow();
  struct Case {
    const char* name;
    const char* number;
    bool clickFirst;
  } cases[] = {
      {"failed", "1002", false},      {"failed-then-click", "1003", true}, {"answered", "3000", false},
      {"answered-then-click", "3001", true}, {"given-up", "3002", false},     {"given-up-then-click", "3003", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string kind = c.name;
    if (kind.rfind("failed", 0) == 0) {
      keys("ctrl+a");
      type(c.number);
      keys("Return");
      ASSERT_TRUE(uitest::PumpUntil([&] { return invitesFor(c.number) > 0; }, 10s)) << server_->Logs();
      ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIdle; }, 10s));
      QDialog* notice = activeDialog("呼叫失败");
      ASSERT_TRUE(notice);
      dismiss(notice);
    } else if (kind.rfind("answered", 0) == 0) {
      auto caller = ring(c.number);
      answer(gui);
      hangUp(gui);
      caller->Wait(10s);
    } else {
      auto caller = givingUp(rig_->port, c.number);
      ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIncoming; }, 20s));
      ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIdle; }, 20s));
      caller->Wait(10s);
    }
    ASSERT_TRUE(uitest::PumpUntil([&] { return main->isVisible() && main->isActiveWindow(); }, 10s));
    uitest::PumpFor(300ms);
    EXPECT_EQ(entry->text().toStdString(), c.number);
    if (c.clickFirst) click(entry);
    EXPECT_EQ(entry->selectedText().toStdString(), c.number);
    shot(main, fmt::format("e2e-agent-selected-{}", c.name));
    type("5");
    EXPECT_TRUE(uitest::PumpUntil([&] { return entry->text() == "5"; }, 5s)) << entry->text().toStdString();
    keys("ctrl+a BackSpace");
  }
}

// The contacts page says why it shows no rows: nothing starred, no
// contacts, nothing matching the search; the text is on the screen, not
// under the list's empty area.
TEST_F(GuiAgentDay, TheContactsPageSaysWhyItIsEmpty) {
  ui::App& gui = startPhone();
  auto book = contacts::Store::Open((dir_ / "contacts.db").string());
  ASSERT_TRUE(book) << book.error().Message();
  rig_->core->SetContacts(*book);
  click(uitest::PageButton(gui, "通信录"));
  ASSERT_EQ(gui.main().currentPage(), uitest::ContactsPage(gui));
  auto* st = gui.lists().contacts();
  // The empty text's place on the screen holds more than one colour.
  auto drawn = [&] {
    QLabel* l = st->empty;
    if (!l->isVisible()) return false;
    const QPoint at = l->mapToGlobal(QPoint(0, 0));
    QImage img = QGuiApplication::primaryScreen()
                     ->grabWindow(0, at.x(), at.y(), l->width(), l->height())
                     .toImage();
    std::set<QRgb> colours;
    for (int y = 0; y < img.height(); y += 2)
      for (int x = 0; x < img.width() && colours.size() < 2; x += 2) colours.insert(img.pixel(x, y));
    return colours.size() > 1;
  };
  struct Case {
    const char* name;
    const char* text;
  } cases[] = {
      {"starred", "暂无常用联系人\n（右键联系人可设为常用）"},
      {"all", "暂无联系人\n（点右上角 ＋ 新增，或用「导入」导入 CSV）"},
      {"search", "没有匹配的联系人"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    if (name == "starred") click(st->tabStar);
    if (name == "all") click(st->tabAll);
    if (name == "search") {
      click(st->search);
      type("zzz");
    }
    ASSERT_TRUE(uitest::PumpUntil([&] { return st->empty->text() == QString::fromUtf8(c.text); }, 5s))
        << st->empty->text().toStdString();
    EXPECT_TRUE(uitest::PumpUntil(drawn, 5s)) << "the text is not on the screen";
    shot(gui.main().mainWindow(), fmt::format("e2e-agent-contacts-empty-{}", c.name));
  }
}

// Tab walks the dial page's controls as they read, from the toolbar over
// the entry and the keypad to the call row, and Space on a key types it;
// the recent numbers open when asked (the arrow key, a click), not after a
// hang-up nor when the entry gets the keyboard back.
TEST_F(GuiAgentDay, TheDialPageIsReachedByTabAndTheRecentNumbersOpenWhenAsked) {
  ui::App& gui = startPhone();
  ui::DialEntry* entry = uitest::DialInput(gui);
  QWidget* main = gui.main().mainWindow();
  QWidget* page = uitest::DialPage(gui);
  ASSERT_TRUE(uitest::PumpUntil([&] { return entry->hasFocus(); }, 5s));
  // One Tab, once the focus has moved: where it is now.
  auto tab = [&] {
    QWidget* before = QApplication::focusWidget();
    run({"xdotool", "key", "Tab"});
    EXPECT_TRUE(uitest::PumpUntil([&] { return QApplication::focusWidget() != before; }, 5s)) << "Tab stayed";
    return QApplication::focusWidget();
  };
  auto tabTo = [&](QWidget* w) {
    for (int i = 0; i < 40 && !w->hasFocus(); ++i) tab();
    return w->hasFocus();
  };
  std::vector<QWidget*> stops;
  for (int i = 0; i < 40; ++i) {
    QWidget* now = tab();
    if (now == entry) break;  // round the page once
    stops.push_back(now);
  }
  auto at = [&](QWidget* w) {
    QPoint p = w->mapTo(page, QPoint(0, 0));
    return std::pair{p.y(), p.x()};
  };
  const auto pad = uitest::Keypad(gui);
  std::vector<QWidget*> wanted(pad.begin(), pad.end());
  wanted.insert(wanted.end(), {uitest::PageButton(gui, "通话记录"), uitest::PageButton(gui, "通信录"),
                               uitest::PageButton(gui, "设置"), uitest::CallButton(gui)});
  for (QWidget* w : wanted) {
    EXPECT_NE(std::find(stops.begin(), stops.end(), w), stops.end())
        << "no Tab stop: " << w->metaObject()->className() << " " << w->toolTip().toStdString();
  }
  // In reading order from the entry on: past the end of the page the walk
  // goes round to the top.
  std::vector<QWidget*> after, before;
  for (QWidget* w : stops) (at(w) > at(entry) ? after : before).push_back(w);
  for (auto* list : {&before, &after})
    for (std::size_t i = 1; i < list->size(); ++i) {
      EXPECT_LT(at((*list)[i - 1]), at((*list)[i])) << "out of reading order at " << i;
    }
  for (QWidget* w : stops) {
    EXPECT_TRUE(w->isVisible() && page->isAncestorOf(w)) << w->metaObject()->className();
  }
  // The key 5 with the keyboard: Tab to it, Space.
  QWidget* five = pad[4];
  ASSERT_TRUE(tabTo(five));
  shot(main, "e2e-agent-tab-on-key-5");
  run({"xdotool", "key", "space"});
  EXPECT_TRUE(uitest::PumpUntil([&] { return entry->text() == "5"; }, 5s)) << entry->text().toStdString();
  // And on to the call button.
  QWidget* call = uitest::CallButton(gui);
  ASSERT_TRUE(tabTo(call));
  shot(main, "e2e-agent-tab-on-call-button");
  ASSERT_TRUE(tabTo(entry));
  keys("ctrl+a BackSpace");

  // A dial the server refuses: afterwards the number is back, selected, and
  // the recent numbers stay shut.
  auto* suggest = uitest::Suggestions(gui);
  ASSERT_TRUE(suggest);
  type("1002");
  keys("Return");
  QDialog* notice = activeDialog("呼叫失败");
  ASSERT_TRUE(notice) << server_->Logs();
  dismiss(notice);
  ASSERT_TRUE(uitest::PumpUntil([&] { return main->isActiveWindow() && entry->hasFocus(); }, 10s));
  uitest::PumpFor(500ms);
  EXPECT_FALSE(suggest->shown()) << "the list opened after the call";
  shot(main, "e2e-agent-no-list-after-call");
  // Asked for: the arrow key opens it.
  keys("Down");
  EXPECT_TRUE(uitest::PumpUntil([&] { return suggest->shown(); }, 5s)) << "Down did not open the list";
  shot(main, "e2e-agent-list-on-down");
  // Away to the settings and back: the entry has the keyboard, the list
  // stays shut until a click into the entry.
  click(uitest::PageButton(gui, "设置"));
  ASSERT_EQ(gui.main().currentPage(), uitest::SettingsPage(gui));
  click(uitest::First<QToolButton>(uitest::SettingsPage(gui)));
  ASSERT_TRUE(uitest::PumpUntil([&] { return entry->hasFocus(); }, 5s));
  uitest::PumpFor(500ms);
  EXPECT_FALSE(suggest->shown()) << "the list opened when the dial page came back";
  click(entry);
  EXPECT_TRUE(uitest::PumpUntil([&] { return suggest->shown(); }, 5s)) << "a click did not open the list";
  // A call rings in and is hung up: the list stays shut.
  auto caller = ring("3000");
  answer(gui);
  hangUp(gui);
  caller->Wait(10s);
  ASSERT_TRUE(uitest::PumpUntil([&] { return entry->hasFocus(); }, 5s));
  uitest::PumpFor(500ms);
  EXPECT_FALSE(suggest->shown()) << "the list opened after the hang-up";
}

// The contacts' import dialog opens in the home folder, then in the folder
// it was left in; its type column is Chinese and its date column shows the
// whole date.
TEST_F(GuiAgentDay, TheFileDialogOpensAtHomeThenWhereItWasLeftAndSpeaksChineseInItsColumns) {
  ui::App& gui = startPhone();
  auto book = contacts::Store::Open((dir_ / "contacts.db").string());
  ASSERT_TRUE(book) << book.error().Message();
  rig_->core->SetContacts(*book);
  const fs::path folder = dir_ / "csv";
  fs::create_directories(folder / "旧名单");
  std::ofstream(folder / "agents.csv") << "name,number\n";
  click(uitest::PageButton(gui, "通信录"));
  ASSERT_EQ(gui.main().currentPage(), uitest::ContactsPage(gui));
  auto openImport = [&] {
    click(uitest::ContactsPage(gui)->findChild<QWidget*>("contactsImport"));
    QPointer<QFileDialog> dialog;
    EXPECT_TRUE(uitest::PumpUntil(
        [&] {
          for (auto* t : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QFileDialog*>(t); d && d->isVisible()) dialog = d;
          return dialog && dialog->isActiveWindow();
        },
        10s));
    return dialog;
  };
  auto closeDialog = [&](QPointer<QFileDialog> d) {
    // The name's completion list first, should it be up.
    if (QApplication::activePopupWidget()) {
      keys("Escape");
      EXPECT_TRUE(uitest::PumpUntil([] { return !QApplication::activePopupWidget(); }, 5s));
    }
    QPushButton* cancel = nullptr;
    for (auto* b : d->findChildren<QPushButton*>())
      if (b->isVisible() && b->text() == QStringLiteral("取消")) cancel = b;
    ASSERT_TRUE(cancel);
    click(cancel);
    EXPECT_TRUE(uitest::PumpUntil([&] { return !d || !d->isVisible(); }, 10s));
    uitest::PumpFor(300ms);
  };
  QPointer<QFileDialog> dialog = openImport();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->directory().absolutePath().toStdString(), QDir::homePath().toStdString());
  // Into the folder: its path typed as the file name, Enter.
  auto* name = dialog->findChild<QLineEdit*>("fileNameEdit");
  ASSERT_TRUE(name);
  type(folder.string());
  ASSERT_TRUE(uitest::PumpUntil([&] { return name->text().toStdString() == folder.string(); }, 5s));
  keys("Return");
  ASSERT_TRUE(uitest::PumpUntil([&] { return dialog->directory().absolutePath().toStdString() == folder.string(); }, 5s));
  auto* view = dialog->findChild<QTreeView*>("treeView");
  ASSERT_TRUE(view);
  auto cell = [&](const QString& file, int column) {
    QAbstractItemModel* m = view->model();
    for (int r = 0; r < m->rowCount(view->rootIndex()); ++r)
      if (m->index(r, 0, view->rootIndex()).data().toString() == file)
        return m->index(r, column, view->rootIndex()).data().toString();
    return QString();
  };
  ASSERT_TRUE(uitest::PumpUntil([&] { return !cell("agents.csv", 2).isEmpty() && !cell("旧名单", 2).isEmpty(); }, 10s));
  EXPECT_EQ(cell("旧名单", 2).toStdString(), "文件夹");
  EXPECT_EQ(cell("agents.csv", 2).toStdString(), "CSV 文件");
  const QString date = cell("agents.csv", 3);
  ASSERT_FALSE(date.isEmpty());
  uitest::PumpFor(300ms);
  EXPECT_GE(view->header()->sectionSize(3), view->fontMetrics().horizontalAdvance(date))
      << "the date column cuts " << date.toStdString();
  QGuiApplication::primaryScreen()->grabWindow(0).save(QStringLiteral(E2E_SHOTS_DIR "/e2e-agent-file-dialog-columns.png"));
  closeDialog(dialog);
  // Opened again: where it was left.
  dialog = openImport();
  ASSERT_TRUE(dialog);
  EXPECT_EQ(dialog->directory().absolutePath().toStdString(), folder.string());
  closeDialog(dialog);
}

// A call to a far end that never answers (nothing reads its port): after
// the SIP retransmissions the failure says so in words an agent reads.
TEST_F(GuiAgentDay, ACallNobodyAnswersAtAllSaysTheServerDoesNotAnswer) {
  ui::App& gui = startPhone();
  const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
  keys("ctrl+a");
  type(fmt::format("sip:2002@127.0.0.1:{}", ntohs(at.sin_port)));
  keys("Return");
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kOutgoing; }, 10s));
  // The INVITE's transaction gives up after 64 x T1 = 32 s.
  QDialog* notice = nullptr;
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui.state().call().state == ui::kIdle; }, 90s));
  notice = activeDialog("呼叫失败");
  ::close(silent);
  ASSERT_TRUE(notice);
  const std::string said = labelTexts(notice);
  EXPECT_NE(said.find("服务器无响应"), std::string::npos) << said;
  EXPECT_EQ(said.find("事务"), std::string::npos) << said;
  shot(notice, "e2e-agent-call-no-answer-at-all");
  dismiss(notice);
}

}  // namespace
