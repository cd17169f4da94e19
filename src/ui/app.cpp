#include "ui/app.h"

#include <algorithm>

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaObject>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "base/executor.h"
#include "logx/log.h"
#include "ui/app_internal.h"
#include "ui/dial_suggest.h"
#include "ui/event_pump.h"
#include "ui/icons.h"
#include "ui/native.h"
#include "ui/post.h"
#include "ui/theme.h"
#include "ui/tooltip.h"
#include "ui/widgets.h"

namespace ui {

using nlohmann::json;
using namespace detail;

namespace {

// The toolkit application needs argc/argv that outlive it.
int gArgc = 1;
char gArg0[] = "sip-phone";
char* gArgv[] = {gArg0, nullptr};

}  // namespace

bool isBusyReason(const std::string& reason) {
  std::size_t i = 0;
  int code = 0;
  while (i < reason.size() && i < 9 && std::isdigit(static_cast<unsigned char>(reason[i]))) {
    code = code * 10 + (reason[i] - '0');
    ++i;
  }
  if (i == 0) return false;
  return code == 486 || code == 600;
}

std::shared_ptr<App> App::New(std::shared_ptr<core::App> core, std::shared_ptr<AudioDevices> audio,
                              std::shared_ptr<config::Config> cfg, std::string cfgPath, RestartFunc onRestart) {
  return std::shared_ptr<App>(
      new App(std::move(core), std::move(audio), std::move(cfg), std::move(cfgPath), std::move(onRestart)));
}

App::App(std::shared_ptr<core::App> core, std::shared_ptr<AudioDevices> audio, std::shared_ptr<config::Config> cfg,
         std::string cfgPath, RestartFunc onRestart)
    : core_(std::move(core)),
      audioMgr_(std::move(audio)),
      cfg_(std::move(cfg)),
      cfgPath_(std::move(cfgPath)),
      onRestart_(std::move(onRestart)) {
  // 1. The toolkit application with the application id.
  if (!QApplication::instance()) ownApp_ = std::make_unique<QApplication>(gArgc, gArgv);
  QGuiApplication::setDesktopFileName(kAppID);
  QApplication::setQuitOnLastWindowClosed(false);  // the program starts with the tray only
  uiCtx_ = new QObject();
  postGate_->ctx = uiCtx_;
  // 2. The saved preview transforms go to the App; the remote picture starts
  // upright.
  if (cfg_) videoTopmost_ = cfg_->UI.VideoTopmost;
  if (core_ && cfg_) {
    (void)core_->SetVideoRotation("local", cfg_->UI.LocalPreviewRotation);
    (void)core_->SetVideoMirror("local", cfg_->UI.LocalPreviewMirror);
    (void)core_->SetVideoRotation("remote", 0);
    (void)core_->SetVideoMirror("remote", false);
  }
  // 4. The agent fields from the App.
  if (core_) {
    agentOnline_ = core_->AgentOnline();
    agentDisplayName_ = core_->AgentDisplayName();
  }
  // 5. The primary video sink.
  installVideoSink();
}

App::~App() {
  // The GUI's tasks end before the receiver of their posts goes.
  suggestTasks_.reset();
  deviceTasks_.reset();  // device lists post to uiCtx_
  trayTasks_.reset();
  closeUpdateTasks();
  if (settingsTasks_) settingsTasks_->Close(std::chrono::seconds(5));  // their results post to uiCtx_
  if (pump_) pump_->Stop();
  pump_.reset();
  finishRingTasks();
  if (listTasks_) listTasks_->Close(std::chrono::seconds(5));  // their results post to uiCtx_
  {
    // A task those bounds left running (a store still merging, an account
    // change still waiting for its registrars) posts into nothing from now.
    std::lock_guard lk(postGate_->mu);
    postGate_->ctx = nullptr;
  }
  closeVideoSink();
  SetVideoWindowMoveHook({});
  delete videoW_;
  delete updW_;
  delete callW_;
  delete mainW_;
  delete desk_;
  delete uiCtx_;  // queued closures for it are dropped
  // Those tasks still touch the controller (only to post), so it stays
  // until they end.
  settingsTasks_.reset();
  listTasks_.reset();
}

void App::post(std::function<void()> fn) {
  std::lock_guard lk(postGate_->mu);
  if (postGate_->ctx) postQueued(postGate_->ctx, std::move(fn));
}

void App::Start() {
  if (started_) return;
  started_ = true;
  buildMainWindow();
  syncInitialState();
  buildTray();
  subscribeEvents();
  installVideoMoveHook();
  watchWSPortFocus();
  // Device lists are refreshed once the sound devices are set up.
  if (audioMgr_) {
    audioMgr_->OnReady([this, ctx = uiCtx_] {
      postQueued(ctx, [this] { refreshDevices(); });
    });
  }
  // Without a tray host the program would be unreachable: show the window.
  if (!desk_) {
    logx::Info("系统托盘不可用，直接显示主界面");
    showMain();
  }
}

void App::Run() {
  Start();
  QApplication::exec();
}

void App::Quit() {
  // exit, not quit: the toolkit's quit first closes every visible window and
  // gives up when one of them refuses, and the main window refuses (it only
  // hides), so with a second window on screen the loop would go on.
  postQueued(QCoreApplication::instance(), [] { QCoreApplication::exit(0); });
}

// ---- start-up ----

void App::syncInitialState() {
  if (!core_) return;
  auto st = core_->State();
  setRegState(st.Register.State);
  setRegLabel(st.Register.State);
  agentMode_ = core_->AgentMode();
  agentOnline_ = agentMode_ != "none";
  agentBusy_ = core_->AgentBusy();
  agentIsWork_ = core_->AgentIsWork();
  agentLeave_ = core_->AgentLeave();
  agentDisplayName_ = core_->AgentDisplayName();
  setAutoAnswer(st.AutoAnswer);
  applyAgentState();
  updateWindowTitle();
}

void App::subscribeEvents() {
  syncInitialState();
  applyIconColors();
  updateTrayMenu();
  if (!core_) return;
  auto sub = core_->Bus()->Subscribe();
  webVideoOn_ = core_->WebVideoState().HideWindow;
  {
    auto t = core_->VideoTransforms();
    applyVideoTransforms(t.Remote.Rotation, t.Remote.Mirror, t.Local.Rotation, t.Local.Mirror);
  }
  if (auto upd = core_->UpdateStatus(); upd.Phase != "idle") onUpdateStatus(upd);
  syncInitialState();
  updateTrayMenu();
  // The pump hands batches to the UI thread; the context object drops what
  // is still queued once the controller is gone.
  pump_ = std::make_unique<EventPump>(std::move(sub), [this, ctx = uiCtx_](std::vector<core::Event> batch) {
    postQueued(ctx, [this, b = std::move(batch)] {
      for (const auto& ev : b) onEvent(ev);
    });
  });
}

// ---- dispatcher ----

void App::adopt(const core::Event& ev, const core::Call& call) {
  activeCallID_ = str(*ev.Data, "callId").value_or("");
  activeCall_ = call;
  savedNumber_ = call.Remote;
}

void App::onEvent(const core::Event& ev) {
  const json& d = *ev.Data;
  const std::string& name = ev.Name;
  auto forActive = [&] { return str(d, "callId").value_or("") == activeCallID_ && !activeCallID_.empty(); };
  if (name == "contact.changed") ++contactsChanged_;  // the dial suggestions' copy is remade

  // A call that has ended stays ended: any other event of it that comes
  // late changes nothing on screen (its ends go on to endOfCall).
  if (name.starts_with("call.") || name == "cti.state") {
    const std::string id = str(d, "callId").value_or("");
    const bool ended = !id.empty() && std::find(endedCalls_.begin(), endedCalls_.end(), id) != endedCalls_.end();
    const bool end = name == "call.failed" || name == "call.terminated";
    if (ended && !end) {
      logx::Info("忽略已结束通话的事件", {{"event", name}, {"callId", id}});
      return;
    }
    if (end && !ended && !id.empty()) {
      if (endedCalls_.size() >= 16) endedCalls_.erase(endedCalls_.begin());
      endedCalls_.push_back(id);
    }
  }

  if (name == "call.dialing") {
    auto call = callOf(d);
    if (!call) return;
    adopt(ev, *call);
    if (uiState_ != kOutgoing) setCallUI(kOutgoing, activeCall_);
  } else if (name == "call.incoming") {
    auto call = callOf(d);
    if (!call) return;
    adopt(ev, *call);
    ringHasVideo_ = call->HasVideo;
    videoOn_ = previewOn_ = true;
    callHasVideo_ = callSending_ = remoteHasVideo_ = localVideoEver_ = videoSized_ = false;
    setCallUI(kIncoming, activeCall_);
    if (audioMgr_ && !call->AutoAnswer) audioMgr_->PlayRing();
  } else if (name == "call.ringing") {
    auto call = callOf(d);
    if (!call || !forActive()) return;
    activeCall_ = call;
    applySessionAudioState();
    if (!audioMgr_) return;
    bool early = flag(d, "earlyMedia");
    if (!early && !ringbackOn_) {
      ringbackOn_ = true;
      logx::Info("无早期媒体，播放本地回铃音");
      audioMgr_->PlayRingback();
    } else if (early && ringbackOn_) {
      ringbackOn_ = false;
      logx::Info("对端已下发早期媒体，停止本地回铃音");
      audioMgr_->StopRing();
    }
  } else if (name == "call.established") {
    auto call = callOf(d);
    if (!call) return;
    adopt(ev, *call);
    setCallUI(kTalking, activeCall_);
    ringbackOn_ = false;
    if (audioMgr_ && !call->AutoAnswer) audioMgr_->StopRing();
  } else if (name == "call.audio" || name == "call.video" || name == "cti.state") {
    auto call = callOf(d);
    if (!call || !forActive()) return;
    activeCall_ = call;
    if (name == "call.audio") {
      syncAudioButtonsFromEvent(activeCall_);
    } else if (name == "call.video") {
      videoOn_ = call->Video.Enabled;
      previewOn_ = call->Video.PreviewOn;
      callHasVideo_ = call->Video.Negotiated;
      callSending_ = call->Video.Sending;
      applyVideoButton();
      applyLocalVideoVisibility();
      if (callHasVideo_ || callSending_) ensureVideoWindow();
      syncVideoWindow();
    } else if (name == "cti.state") {
      setCallName(activeCall_);
      applyCallPhase(activeCall_);
      if (uiState_ == kTalking) rebuildPanel(2);
    }
  } else if (name == "call.muted") {
    setHoldButton(flag(d, "muted"));
  } else if (name == "call.failed" || name == "call.terminated") {
    endOfCall(ev, name == "call.failed");
  } else if (name == "cti.agent") {
    onAgent(ev);
  } else if (name == "cti.result") {
    onCTIResult(ev);
    agentsOnResult(ev);
  } else if (name == "cti.failed") {
    if (auto m = str(d, "message"); m && !m->empty()) toastError(*m);
  } else if (name == "contact.changed") {
    contactsOnCallEnded();
    historyOnCallEnded();
  } else if (name == "calllog.changed") {
    historyOnCallEnded();
  } else if (name == "register.state") {
    onRegister(ev);
  } else if (name == "system.update") {
    if (!d.is_object()) return;
    try {
      onUpdateStatus(d.get<core::UpdateStatus>());
    } catch (const json::exception&) {
    }
  } else if (name == "system.updateConfig") {
    loadUpdateConfigIntoForm();
  } else if (name == "system.autoAnswer") {
    if (auto v = optFlag(d, "enabled")) setAutoAnswer(*v);
  } else if (name == "video.web") {
    auto hide = optFlag(d, "hideWindow");
    if (!hide || *hide == webVideoOn_) return;
    webVideoOn_ = *hide;
    logx::Info("网页视频订阅状态变化", {{"active", flag(d, "active")},
                                       {"hideWindow", *hide},
                                       {"local", flag(d, "local")},
                                       {"remote", flag(d, "remote")},
                                       {"viewers", d.is_object() && d.contains("viewers") && d["viewers"].is_number_integer()
                                                       ? d["viewers"].get<int>()
                                                       : 0}});
    syncVideoWindow();
  } else if (name == "video.transform") {
    if (!d.is_object()) return;
    try {
      auto t = d.get<core::VideoTransforms>();
      applyVideoTransforms(t.Remote.Rotation, t.Remote.Mirror, t.Local.Rotation, t.Local.Mirror);
    } catch (const json::exception&) {
    }
  } else if (name == "system.config") {
    // Only the account section is shown again from the settings.
    if (str(d, "section") == "account") loadAccountIntoForm();
  }
  // Other events (settings, contacts, history, video transforms)
  // belong to pages that follow them themselves.
}

void App::endOfCall(const core::Event& ev, bool failed) {
  const json& d = *ev.Data;
  // 1. The history and contacts pages refresh when they are on screen.
  historyOnCallEnded();
  contactsOnCallEnded();
  // 2.
  std::string reason = str(d, "reason").value_or("");
  bool missed = flag(d, "missed");
  bool ctiManaged = failed && flag(d, "ctiManaged");
  // 3. The missed-call notice needs the call record.
  if (missed) {
    if (auto call = callOf(d)) {
      std::chrono::duration<double> ring{0};
      if (callStarted_) ring = std::chrono::steady_clock::now() - callStartAt_;
      notifyMissedCall(*call, ring);
    }
  }
  // 4. Tones.
  if (audioMgr_) {
    ringbackOn_ = false;
    audioMgr_->StopRing();
    if (isBusyReason(reason)) {
      logx::Info("对端忙，播放遇忙音", {{"reason", reason}});
      audioMgr_->PlayBusy();
    } else {
      audioMgr_->PlayHangup();
    }
  }
  // 5.
  if (failed) {
    if (!ctiManaged) {
      showCallFailed(reason.empty() ? "未知原因" : reason);
      return;
    }
    logx::Info("呼叫失败（CTI 接管，失败消息由 cti.failed 提示）", {{"reason", reason}});
  }
  // 6.
  restoreIdle();
}

// ---- call-state switch ----

void App::setCallUI(int state, const std::optional<core::Call>& call) {
  // 1.
  if (state != kIdle) hideDialSuggest();
  if (state != kIdle && uiState_ == kIdle) {
    mainWasVisible_ = mainShown_;
    if (updShown_) {
      hideToolWindow(updW_);
      updShown_ = false;
      updatePopupPending_ = true;
    }
  }
  // 2.
  uiState_ = state;
  if (state == kIdle) {
    // 3.
    stopTimer();
    hideToolWindow(callW_);
    cancelCallPanelDrag(callW_);
    if (callTip_) callTip_->hideTip();
    applyMainCallMode(false);
    if (!savedNumber_.empty() && dialSelect_) dialSelect_->setText(q(savedNumber_));
    setKeypadEnabled(true);
    updateCallButton();
    ringHasVideo_ = false;
    resetVideoUI();
    if (mainWasVisible_ || mainShown_) {
      if (mainW_) {
        mainW_->show();
        mainW_->activateWindow();
      }
      mainShown_ = true;
      bringMainToFront();
      // The entry lost the focus when the call disabled it, and a window
      // that stayed up and active through the call (opened from the tray)
      // gets none back from the toolkit: the next number is typed straight
      // away.
      if (dialSelect_ && currentPage() == dialPage_) dialSelect_->setFocus(Qt::OtherFocusReason);
    }
    if (updatePopupPending_) {
      updatePopupPending_ = false;
      showUpdatePopup();
    }
  } else {
    // 4.
    if (mainW_) mainW_->hide();
    if (state == kOutgoing) hideDialSuggest();
    mainShown_ = false;
    applyMainCallMode(true);
    setKeypadEnabled(state == kTalking);
    buildCallPanelIfNeeded();
    updateCallWindowTitle();
    setCallName(call);
    const char* text = state == kOutgoing ? "呼叫中" : state == kIncoming ? "来电" : "通话中";
    if (callStateLabel_->Full() != text) callStateLabel_->SetText(text);
    rebuildPanel(state == kOutgoing ? 0 : state == kIncoming ? 1 : 2);
    showCallWindow(callW_);
    if (state == kIncoming) callW_->activateWindow();
    placeCallWindow();
    startTimer();
  }
  // 5.
  applyLocalVideoVisibility();
  if (stateHook_) stateHook_(state);
}

// ---- windows ----

void App::persistConfig(const std::function<void(config::Config&)>& change) {
  if (!core_) return;
  if (auto st = core_->ChangeConfig(change, !cfgPath_.empty()); !st) logx::Warn("保存配置失败", {{"err", st.error()}});
}

}  // namespace ui
