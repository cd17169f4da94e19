#pragma once
// The GUI controller: the one object of the desktop front end.
//
// It holds every window and every piece of display state, runs the toolkit's
// loop on the process's main thread (Run) and follows the App's Bus: one
// event pump task re-posts every event, in order and without waiting, to
// onEvent on the UI thread. onEvent turns events into the call-state switch
// (setCallUI: idle, outgoing, incoming, talking), window changes and tones.
// It holds no call state beyond what it shows: every action goes to the App.
//
// Threads: every method runs on the UI thread except New (before Run, on the
// main thread), Quit (any task) and OnVideoFrame (media tasks). Other tasks
// reach the UI thread only through post(), which queues a closure, never
// waits and keeps the order.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/interfaces.h"
#include "core/records.h"
#include "ui/audio.h"

class QApplication;
class QColor;
class QLabel;
class QLineEdit;
class QObject;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace ui {

class EventPump;
class PlainText;
class StatusDot;
class TooltipLayer;
class HoverNote;
class videoSurface;
struct frameRef;

// The call states of the GUI (`uiState`).
enum : int { kIdle = 0, kOutgoing = 1, kIncoming = 2, kTalking = 3 };

// The reason of a failed call starts with the SIP status 486 or 600.
bool isBusyReason(const std::string& reason);

class App final : public core::VideoSink {
 public:
  using RestartFunc = std::function<void()>;

  // Creates the toolkit application (or adopts the one that exists) and the
  // controller; builds no window. audio and restart may be absent.
  static std::shared_ptr<App> New(std::shared_ptr<core::App> core, std::shared_ptr<AudioDevices> audio,
                                  std::shared_ptr<config::Config> cfg, std::string cfgPath, RestartFunc onRestart);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds the windows and the tray, subscribes to the Bus and runs the
  // toolkit loop until Quit. Main thread only.
  void Run();
  // Run without the loop: every start-up step, for callers that run the loop
  // themselves (tests, benchmarks).
  void Start();
  // Ends the toolkit loop; Run then returns. Any task.
  void Quit();

  // The primary video receiver (media tasks): keeps the newest frame per
  // side for the video window.
  void OnVideoFrame(const std::string& callId, bool local, const core::RGBAImagePtr& frame) override;

  // ---- UI thread ----
  void setCallUI(int state, const std::optional<core::Call>& call);
  void onEvent(const core::Event& ev);
  void showMain();
  void bringMainToFront();
  void placeCallWindow();
  // Saves the shared settings after `change`, both under the App's lock.
  void persistConfig(const std::function<void(config::Config&)>& change = {});
  // A window without frame or title bar, titled `title`.
  static QWidget* newBorderlessWindow(const std::string& title);

  // ---- what the windows show (UI thread) ----
  int uiState() const { return uiState_; }
  const std::string& activeCallID() const { return activeCallID_; }
  const std::optional<core::Call>& activeCall() const { return activeCall_; }
  const std::string& savedNumber() const { return savedNumber_; }
  bool mainShown() const { return mainShown_; }
  bool ringbackOn() const { return ringbackOn_; }
  bool ringHasVideo() const { return ringHasVideo_; }
  const std::string& regState() const { return regState_; }
  bool trayRegistered() const { return trayRegistered_; }
  bool agentOnline() const { return agentOnline_; }
  const std::string& agentMode() const { return agentMode_; }
  bool agentBusy() const { return agentBusy_; }
  bool agentIsWork() const { return agentIsWork_; }
  bool agentLeave() const { return agentLeave_; }
  const std::string& agentDisplayName() const { return agentDisplayName_; }
  bool autoAnswer() const { return autoAnswer_; }
  const std::vector<core::RegistrarStatus>& regServers() const { return regServers_; }
  bool updShown() const { return updShown_; }
  bool updatePopupPending() const { return updatePopupPending_; }
  bool webVideoOn() const { return webVideoOn_; }
  // Texts of the last toasts, newest last (the bar toasts' own widgets come
  // with the call panel).
  const std::vector<std::string>& toasts() const { return toasts_; }
  QWidget* mainWindow() const { return mainW_; }
  QWidget* callWindow() const { return callW_; }
  QLabel* callStateLabel() const { return callStateLabel_; }
  QLabel* callTimerLabel() const { return callTimerLabel_; }
  QSystemTrayIcon* tray() const { return desk_; }
  TooltipLayer* mainTip() const { return mainTip_; }
  TooltipLayer* callTip() const { return callTip_; }
  StatusDot* regDot() const { return regDot_; }
  PlainText* regLabel() const { return regLabel_; }
  // The resource name of the tray and window icon now ("phone-red.png", ...).
  std::string trayIconName() const;
  // Called on the UI thread after every setCallUI (benchmarks, tests).
  void setStateHook(std::function<void(int)> hook) { stateHook_ = std::move(hook); }
  // Runs fn on the UI thread (queued, never waits, keeps the order).
  void post(std::function<void()> fn);

  // video window (app_video.cpp): what it shows, for tests and benchmarks
  QWidget* videoWindow() const { return videoW_; }
  videoSurface* videoSurfaceWidget() const { return videoSurface_; }
  bool videoOn() const { return videoOn_; }
  bool previewOn() const { return previewOn_; }
  bool videoShown() const { return videoShown_; }
  bool videoFullscreen() const { return videoFullscreen_; }
  bool videoTopmost() const { return videoTopmost_; }
  bool videoLocked() const { return videoLocked_; }
  bool remoteHasVideo() const { return remoteHasVideo_; }
  // Frames drawn since start, per stream.
  long long videoRenders(bool local) const { return local ? localRenders_ : remoteRenders_; }

 private:
  App(std::shared_ptr<core::App> core, std::shared_ptr<AudioDevices> audio, std::shared_ptr<config::Config> cfg,
      std::string cfgPath, RestartFunc onRestart);

  // start-up, main window, tray, registration and agent state (app_main.cpp)
  void buildMainWindow();
  void buildTray();
  void syncInitialState();
  void subscribeEvents();
  void setRegState(const std::string& state);
  void setRegLabel(const std::string& state);
  void applyAgentState();
  void updateWindowTitle();
  void updateTrayMenu();
  void applyIconColors();
  void setAutoAnswer(bool on);
  void refreshThemed();

  // event handlers (app.cpp; onAgent, onRegister in app_main.cpp, onCTIResult in
  // app_cti.cpp, the toasts in app_panel.cpp)
  void adopt(const core::Event& ev, const core::Call& call);
  void endOfCall(const core::Event& ev, bool failed);
  void onAgent(const core::Event& ev);
  void onCTIResult(const core::Event& ev);
  void onRegister(const core::Event& ev);
  void toastError(const std::string& text);
  void showToast(const std::string& text, const QColor& colour, int ms);

  // call-centre commands and results (app_cti.cpp)

  // list pages: agents, contacts, history (app_lists*.cpp)

  // video window (app_video.cpp)
  void renderVideoFrame(bool local);
  void ensureVideoWindow();
  bool wantVideoWindow() const;
  void syncVideoWindow();
  void showVideoWindow();
  void hideVideoWindow();
  void setVideoEnabled(bool on);
  void toggleLocalPreview();
  void applyLocalVideoVisibility();
  void toggleVideoFullscreen();
  void setVideoFullscreen(bool on);
  void applyVideoSize(int w, int h);
  void resizeVideoWindowForRotation(int oldRot, int newRot);
  void rotateVideoRemote();
  void mirrorVideoRemote();
  void rotateVideoLocal();
  void mirrorVideoLocal();
  void videoTransformCall(const base::Result<core::VideoTransforms>& r);
  void applyVideoTransforms(int remoteRot, bool remoteMirror, int localRot, bool localMirror);
  void applyVideoTransformButtons();
  void toggleVideoTopmost();
  void applyVideoTopmost();
  void toggleVideoLock();
  void applyVideoLock();
  void placeVideoWindowAtSaved();
  void placeVideoWindowIfNeeded();
  void onVideoWindowUserMoved(int x, int y);
  void resetVideoUI();
  void applyVideoButton();
  class videoSinkGate;
  void installVideoSink();
  void closeVideoSink();
  void installVideoMoveHook();

  // settings page (app_settings*.cpp)

  // call panel (app_panel.cpp)
  void buildCallPanelIfNeeded();
  void updateCallWindowTitle();
  void setCallName(const std::optional<core::Call>& call);
  void rebuildPanel(int rows);
  void startTimer();
  void stopTimer();
  void restoreIdle();
  void showCallFailed(const std::string& reason);
  void setHoldButton(bool held);
  void applyMainCallMode(bool inCall);
  void setKeypadEnabled(bool on);
  void dial();

  std::shared_ptr<core::App> core_;
  std::shared_ptr<AudioDevices> audioMgr_;
  std::shared_ptr<config::Config> cfg_;
  std::string cfgPath_;
  RestartFunc onRestart_;
  std::unique_ptr<QApplication> ownApp_;  // when New created the toolkit application
  QObject* uiCtx_ = nullptr;              // receiver of posted closures, lives on the UI thread
  QSystemTrayIcon* desk_ = nullptr;       // absent without a tray host

  // windows
  QWidget* mainW_ = nullptr;
  QWidget* callW_ = nullptr;
  StatusDot* regDot_ = nullptr;
  HoverNote* regNote_ = nullptr;  // the registration text; hover: the registrar rows
  PlainText* regLabel_ = nullptr;
  QLineEdit* dialEntry_ = nullptr;
  QPushButton* callBtn_ = nullptr;
  std::vector<QPushButton*> keypadBtns_;
  QLabel* callName_ = nullptr;
  QLabel* callStateLabel_ = nullptr;
  QLabel* callTimerLabel_ = nullptr;
  QPushButton* answerBtn_ = nullptr;
  QPushButton* hangupBtn_ = nullptr;
  QPushButton* holdBtn_ = nullptr;
  TooltipLayer* mainTip_ = nullptr;
  TooltipLayer* callTip_ = nullptr;
  QTimer* callTimer_ = nullptr;  // the 500 ms tick of the call timer
  std::chrono::steady_clock::time_point callStartAt_{};
  bool callStarted_ = false;

  // call display state
  int uiState_ = kIdle;
  std::string activeCallID_;
  std::optional<core::Call> activeCall_;
  std::string savedNumber_;
  bool ringHasVideo_ = false;
  bool ringbackOn_ = false;
  bool mainShown_ = false;
  bool mainWasVisible_ = false;
  bool held_ = false;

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
  std::string ctiDialMode_;

  // update popup and video state kept for their windows
  bool updShown_ = false;
  bool updatePopupPending_ = false;
  bool videoOn_ = true;
  bool previewOn_ = true;
  bool callHasVideo_ = false;
  bool callSending_ = false;
  bool remoteHasVideo_ = false;
  bool localVideoEver_ = false;
  bool videoSized_ = false;
  bool webVideoOn_ = false;

  // call-centre buttons, dial mode and party rows (app_cti.cpp)

  // list pages (app_lists*.cpp)

  // video window (app_video.cpp)
  QWidget* videoW_ = nullptr;  // created once, never destroyed before the controller
  videoSurface* videoSurface_ = nullptr;
  std::shared_ptr<videoSinkGate> videoGate_;  // the App's primary video sink, closed by the destructor
  int videoSizedW_ = 0, videoSizedH_ = 0;
  bool videoFullscreen_ = false;
  bool videoTopmost_ = false;
  bool videoShown_ = false;
  bool videoLocked_ = true;
  // Written by the media tasks (OnVideoFrame) and the UI thread.
  std::atomic<std::shared_ptr<const frameRef>> remoteFrame_, localFrame_;
  std::atomic<bool> remotePending_{false}, localPending_{false};
  std::atomic<int> remoteSrcW_{0}, remoteSrcH_{0};
  std::atomic<int> remoteRot_{0}, localRot_{0};
  std::atomic<bool> remoteMirror_{false}, localMirror_{false};
  long long remoteRenders_ = 0, localRenders_ = 0;

  // settings page (app_settings*.cpp)

  std::vector<std::string> toasts_;
  std::function<void(int)> stateHook_;
  std::unique_ptr<EventPump> pump_;
  bool started_ = false;
};

}  // namespace ui
