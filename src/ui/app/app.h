#pragma once
// The GUI controller: the facade and dispatcher of the desktop front end.
//
// It runs the toolkit's loop on the process's main thread (Run) and follows
// the App's Bus: one event pump task re-posts every event, in order and
// without waiting, to onEvent on the UI thread. onEvent turns events into
// the call-state switch (setCallUI: idle, outgoing, incoming, talking), the
// windows' changes and tones. It holds the state several windows read (the
// call display, registration and agent state) and one controller per window
// or page, each owning its widgets, timers and tasks; they reach each other
// only through the `Shell` this class implements. It holds no call state
// beyond what it shows: every action goes to the App.
//
// Threads: every method runs on the UI thread except New (before Run, on the
// main thread), LaunchForwarded, OnRefusedOrigin, AskUpdateSite and Quit (any
// task). Other
// tasks reach the UI thread only through post(), which queues a closure,
// never waits and keeps the order.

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
#include "ui/app/shell.h"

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

// The reason of a failed call starts with the SIP status 486 or 600.
bool isBusyReason(const std::string& reason);
// What a failed call's notice says: a SIP status line as its code and the
// Chinese for it ("404 号码不存在"); any other reason as it is.
std::string callFailureText(const std::string& reason);

class App final : public Shell {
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
  void setCallUI(int state, const std::optional<core::Call>& call);
  void onEvent(const core::Event& ev);
  // Called on the UI thread after every setCallUI (benchmarks, tests).
  void setStateHook(std::function<void(int)> hook) { stateHook_ = std::move(hook); }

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

  // ---- the state several windows read ----
  int uiState() const override { return uiState_; }
  const std::string& activeCallID() const override { return activeCallID_; }
  const std::optional<core::Call>& activeCall() const override { return activeCall_; }
  const std::string& savedNumber() const override { return savedNumber_; }
  bool mainShown() const override { return mainShown_; }
  const std::string& ctiDialMode() const override { return ctiDialMode_; }
  bool ringbackOn() const { return ringbackOn_; }
  const std::string& regState() const override { return regState_; }
  bool trayRegistered() const override { return trayRegistered_; }
  const std::vector<core::RegistrarStatus>& regServers() const { return regServers_; }
  bool agentOnline() const override { return agentOnline_; }
  const std::string& agentMode() const override { return agentMode_; }
  bool agentBusy() const { return agentBusy_; }
  bool agentIsWork() const { return agentIsWork_; }
  bool agentLeave() const { return agentLeave_; }
  const std::string& agentDisplayName() const override { return agentDisplayName_; }
  std::string agentStatus() const override;
  bool autoAnswer() const override { return autoAnswer_; }
  // The display text of a call, whether its contact is starred, its note.
  using CallDisplay = ui::CallDisplay;
  CallDisplay callDisplay(const std::optional<core::Call>& call) const override;
  std::optional<core::Contact> contactFor(const std::string& number) const override;
  // Texts of the last toasts, newest last (the bar toasts' own widgets come
  // with the call panel and the main window).
  const std::vector<std::string>& toasts() const { return toasts_; }
  // A bar toast on the call panel during a call, else on the main window;
  // an empty text shows nothing.
  void showToast(const std::string& text, const QColor& colour, int ms) override;
  void toastError(const std::string& text) override;
  // Sends one call-centre action (the call-centre controller's).
  base::Status runCTI(CompactButton* button, const std::string& action,
                      const nlohmann::json& params = nullptr) override;

  // ---- services ----
  // Saves the shared settings after `change`, both under the App's lock.
  void persistConfig(const std::function<void(config::Config&)>& change = {}) override;
  core::App* coreApp() const override { return core_.get(); }
  std::shared_ptr<core::App> coreShared() const override { return core_; }
  config::Config* cfg() const override { return cfg_.get(); }
  const std::shared_ptr<AudioDevices>& audio() const override { return audioMgr_; }
  const std::string& cfgPath() const override { return cfgPath_; }
  void restart() override;
  void quit() override { Quit(); }

 private:
  App(std::shared_ptr<core::App> core, std::shared_ptr<AudioDevices> audio, std::shared_ptr<config::Config> cfg,
      std::string cfgPath, RestartFunc onRestart);

  // start-up (app.cpp)
  void syncInitialState();
  void subscribeEvents();
  void syncCallInProgress();
  void setRegState(const std::string& state);
  void setAutoAnswer(bool on);

  // event handlers (app.cpp)
  void adopt(const core::Event& ev, const core::Call& call);
  void endOfCall(const core::Event& ev, bool failed);
  void onAgent(const core::Event& ev);
  void onRegister(const core::Event& ev);
  // the return to idle and the call-failure notice
  void restoreIdle();
  void showCallFailed(const std::string& reason);
  // Sends one desktop notification on a task of notifyTasks_; returns at once.
  void startNotify(const std::string& title, const std::string& body) override;

  // ---- what the windows ask of each other (Shell) ----
  void setMainShown(bool shown) override { mainShown_ = shown; }
  void startOutgoing(const core::Call& provisional) override;
  void setCTIDialMode(const std::string& mode) override { ctiDialMode_ = mode; }
  void showInfo(const std::string& title, const std::string& text) override;
  void showError(const base::Error& err) override;
  void showConfirm(const std::string& title, const std::string& text, std::function<void(bool)> onResult) override;
  QWidget* mainWindow() const override;
  QWidget* videoWindow() const override;
  TooltipLayer* mainTip() const override;
  void showPage(QWidget* page) override;
  void showDialPage() override;
  void setPageOpener(const std::string& page, std::function<void()> open) override;
  QWidget* currentPage() const override;
  void buildPages(QWidget* window) override;
  QWidget* buildUpdateBar(QWidget* dialPage) override;
  void themeChanged() override;
  void dialNumber(const std::string& number, const std::string& peerName, bool video) override;
  void onKeypadDigit(const std::string& digit) override;
  void keepTypedKey(const std::string& key) override;
  void refreshCallName() override;
  void videoSwitched() override;
  bool videoOn() const override;
  bool callHasVideo() const override;
  void setVideoEnabled(bool on) override;
  void panelBuilt(QWidget* window, TooltipLayer* tip) override;
  std::vector<RowItem> twoPartyCTIButtons() override;
  PanelRows talkRows(TooltipLayer* tip) override;
  void openDialModeUI() override;
  void closeDialModeUI() override;
  void hideMainWindow() override;
  void setSpinningIcon(CompactButton* button, const Icon& icon) override;
  void buildUpdateSection(QVBoxLayout* box) override;
  void loadUpdateConfigIntoForm() override;
  void videoFeatureChanged() override;

  std::shared_ptr<core::App> core_;
  std::shared_ptr<AudioDevices> audioMgr_;
  std::shared_ptr<config::Config> cfg_;
  std::string cfgPath_;
  RestartFunc onRestart_;
  std::unique_ptr<QApplication> ownApp_;  // when New created the toolkit application
  // The native window service: made first, closed last, before the toolkit
  // goes; each window controller that places windows gets it.
  std::unique_ptr<NativeWindows> native_;
  // The receiver of post() and of the event pump's batches; closed before
  // the controllers go, so a task still running then posts into nothing.
  std::unique_ptr<PostTarget> posts_;
  std::unique_ptr<EventPump> pump_;
  bool started_ = false;

  // the call display
  int uiState_ = kIdle;
  std::string activeCallID_;
  std::optional<core::Call> activeCall_;
  // The call start-up found in progress and showed (syncCallInProgress).
  std::string startupCallID_;
  // The latest calls seen ending: a late event of one of them is ignored.
  std::vector<std::string> endedCalls_;
  std::string savedNumber_;
  bool ringbackOn_ = false;
  bool mainShown_ = false;
  bool mainWasVisible_ = false;
  std::string ctiDialMode_;

  // registration and agent state
  std::string regState_ = core::kRegUnregistered;
  std::vector<core::RegistrarStatus> regServers_;
  bool trayRegistered_ = false;
  bool agentOnline_ = false;
  std::string agentMode_ = "none";
  bool agentBusy_ = false;
  bool agentIsWork_ = false;
  bool agentLeave_ = false;
  std::string agentDisplayName_;
  bool autoAnswer_ = false;

  std::vector<std::string> toasts_;
  std::function<void(int)> stateHook_;
  std::unique_ptr<base::TaskGroup> notifyTasks_;  // one task per desktop notification under way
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
  std::unique_ptr<CallPanel> panel_;
  std::unique_ptr<CTIControls> cti_;
};

}  // namespace ui
