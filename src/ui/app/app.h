#pragma once
// The GUI controller: it builds the windows' controllers and wires them.
//
// It runs the toolkit's loop on the process's main thread (Run) and follows
// the App's Bus: one event pump task re-posts every event, in order and
// without waiting, to onEvent on the UI thread. onEvent drops the late
// events of ended calls and hands each event to its routes: the call
// display's own (the active call, the call-state switch and the tones, into
// `GuiState`), then those of the controllers that follow it. Each controller
// owns its window's widgets, timers and tasks, follows `GuiState` in
// methods of its own, and is given the ports of the others it asks
// something of (`ports.h`); it sees no other. This class also asks the
// questions about web origins and update sites. It holds no call state beyond what it shows: every action
// goes to the App.
//
// Threads: every method runs on the UI thread except New (before Run, on the
// main thread), LaunchForwarded, OnRefusedOrigin, AskUpdateSite and Quit (any
// task). Other tasks reach the UI thread only through post(), which queues a
// closure, never waits and keeps the order.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QPointer>
#include <nlohmann/json.hpp>

#include "base/executor.h"
#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/records.h"
#include "ui/app/audio.h"
#include "ui/app/post.h"
#include "ui/app/call_events.h"
#include "ui/app/gui_state.h"
#include "ui/app/messages.h"
#include "ui/app/ports.h"

class QApplication;
class QColor;
class QDialog;
class QObject;
class QVBoxLayout;
class QWidget;

namespace ui {

class CTIControls;
class CallPanel;
class EventPump;
class ListPages;
class MainWindow;
class NativeWindows;
class SettingsPage;
class Updates;
class VideoWindow;

class App final {
 public:
  using RestartFunc = std::function<void()>;

  // Creates the toolkit application (or adopts the one that exists) and the
  // controller with its window controllers; builds no window. audio and
  // restart may be absent.
  static std::shared_ptr<App> New(std::shared_ptr<core::App> core, std::shared_ptr<AudioDevices> audio,
                                  std::shared_ptr<config::Config> cfg, std::string cfgPath, RestartFunc onRestart);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds the windows and the tray, subscribes to the Bus and runs the
  // toolkit loop until Quit. Main thread only.
  void Run();
  // Run without the loop: every start-up step, for callers that run the loop
  // themselves (tests, benchmarks).
  void Start();
  // A later launch forwarded its arguments here: without a tray icon and
  // with the main window hidden, the main window shows. Any task.
  void LaunchForwarded();
  // Ends the toolkit loop; Run then returns. Any task.
  void Quit();
  // A web page of `origin` was refused: asks "允许网页 %s 控制软电话？",
  // saying what allowing gives the page, with "拒绝" as the default answer.
  // One question at a time and at most kOriginQuestionsPerMinute a minute;
  // a page refused meanwhile is not asked about (logged). Yes hands the
  // origin to the allower, any other answer to the refuser. → true when a
  // question about `origin` is on its way or on the screen. Any task;
  // never waits.
  static constexpr int kOriginQuestionsPerMinute = 3;
  bool OnRefusedOrigin(const std::string& origin);
  // Adds an origin to the web server's saved list. UI thread.
  using OriginAllower = std::function<base::Status(const std::string& origin)>;
  void setOriginAllower(OriginAllower allow) { allowOrigin_ = std::move(allow); }
  // Marks an origin as refused by the user. UI thread.
  using OriginRefuser = std::function<void(const std::string& origin)>;
  void setOriginRefuser(OriginRefuser refuse) { refuseOrigin_ = std::move(refuse); }
  // The open question about an origin, null when none (tests).
  QDialog* originPrompt() const;
  // A launch link names an update site: asks "是否把更新站点改为 %s？"
  // ("否" is the default) and, on yes, makes it the update site, the rest of
  // the update settings kept. While such a question is open, another site
  // is not asked about (logged). Any task; never waits.
  void AskUpdateSite(const std::string& site);
  // The open question about an update site, null when none (tests).
  QDialog* updateSitePrompt() const;
  // Runs fn on the UI thread (queued, never waits, keeps the order).
  void post(std::function<void()> fn);

  // ---- UI thread ----
  void onEvent(const core::Event& ev);
  // The state several windows show; tests and benchmarks follow its changes.
  GuiState& state() { return state_; }
  const GuiState& state() const { return state_; }
  const Services& services() const { return svc_; }

  // ---- the window controllers (tests reach the windows through them) ----
  MainWindow& main() const { return *main_; }
  VideoWindow& video() const { return *video_; }
  Updates& updates() const { return *updates_; }
  SettingsPage& settings() const { return *settings_; }
  ListPages& lists() const { return *lists_; }
  CallPanel& panel() const { return *panel_; }
  CTIControls& cti() const { return *cti_; }
  // The native window service the controllers share (tests set its layer).
  NativeWindows& native() const { return *native_; }

  // Texts of the last toasts, newest last (the bar toasts' own widgets come
  // with the call panel and the main window).
  const std::vector<std::string>& toasts() const { return messages_->toasts(); }
  // The windows' messages to the user.
  Notices& notices() const { return *messages_; }
  // Whether the local ringback tone plays (no early media).
  bool ringbackOn() const { return calls_->ringbackOn(); }

 private:
  App(std::shared_ptr<core::App> core, std::shared_ptr<AudioDevices> audio, std::shared_ptr<config::Config> cfg,
      std::string cfgPath, RestartFunc onRestart);

  void subscribeEvents();

  Services svc_;
  std::unique_ptr<QApplication> ownApp_;  // when New created the toolkit application
  // The native window service: made first, closed last, before the toolkit
  // goes; each window controller that places windows gets it.
  std::unique_ptr<NativeWindows> native_;
  // The receiver of post() and of the event pump's batches; closed before
  // the controllers go, so a task still running then posts into nothing.
  std::unique_ptr<PostTarget> posts_;
  std::unique_ptr<EventPump> pump_;
  bool started_ = false;

  GuiState state_;
  EventRoutes routes_;
  std::unique_ptr<CallEvents> calls_;
  std::unique_ptr<Messages> messages_;

  // web origins asked about (the question is over the main window)
  OriginAllower allowOrigin_;
  OriginRefuser refuseOrigin_;
  QPointer<QObject> originPrompt_;  // the open question, a QDialog
  // What OnRefusedOrigin decides on any task: the origin of the question
  // posted or on screen (empty when none), the times questions were raised
  // in the last minute.
  std::mutex originMu_;
  std::string askingOrigin_;
  std::deque<std::chrono::steady_clock::time_point> originAsked_;
  QPointer<QObject> updateSitePrompt_;  // the open update-site question, a QDialog

  // The window controllers, made in this order and destroyed in the reverse.
  std::unique_ptr<MainWindow> main_;
  std::unique_ptr<VideoWindow> video_;
  std::unique_ptr<Updates> updates_;
  std::unique_ptr<SettingsPage> settings_;
  std::unique_ptr<ListPages> lists_;
  std::unique_ptr<CTIControls> cti_;
  std::unique_ptr<CallPanel> panel_;
};

}  // namespace ui
