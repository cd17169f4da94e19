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

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QMetaObject>
#include <QPointer>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/interfaces.h"
#include "core/records.h"
#include "base/executor.h"
#include "ui/audio.h"
#include "ui/icons.h"
#include "ui/tooltip.h"
#include "ui/call_widgets.h"
#include "ui/file_dialogs.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;

class QApplication;
class QColor;
class QDialog;
class QMenu;
class QToolButton;
class QLabel;
class QLineEdit;
class QObject;
class QProgressBar;
class QPushButton;
class QSystemTrayIcon;
class QTimer;
class QWidget;

namespace ui {

struct AccountForm;
class CompactButton;
class DialContactTable;
class DialEntry;
class DialSuggestLayer;
class EventPump;
class HoverIcon;
class MainContent;
class PlainText;
class contactsState;
class historyState;
class agentsState;
class StatusDot;
class TooltipLayer;
class HoverNote;
struct contactEntry;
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
  // A later launch forwarded its arguments here: without a tray icon and
  // with the main window hidden, the main window shows. Any task.
  void LaunchForwarded();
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
  // A bar toast on the call panel during a call, else on the main window;
  // an empty text shows nothing.
  void showToast(const std::string& text, const QColor& colour, int ms);
  void toastError(const std::string& text);
  QWidget* mainWindow() const { return mainW_; }
  QWidget* callWindow() const { return callW_; }
  PlainText* callStateLabel() const { return callStateLabel_; }
  PlainText* callTimerLabel() const { return callTimerLabel_; }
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
  // A web page of `origin` was refused: asks "允许网页 %s 控制软电话？" once
  // per origin (while the program runs) and, on yes, hands the origin to
  // the allower. Any task; never waits.
  void OnRefusedOrigin(const std::string& origin);
  // Adds an origin to the web server's saved list. UI thread.
  using OriginAllower = std::function<base::Status(const std::string& origin)>;
  void setOriginAllower(OriginAllower allow) { allowOrigin_ = std::move(allow); }
  // The open question about an origin, null when none (tests).
  QDialog* originPrompt() const;

  // ---- main window, dial page, dial suggestions, dialogs, tray (app_main.cpp, UI thread) ----
  // Puts `page` into slot 0 of the main window's content (the page switch of
  // every page), hiding the tooltip and the dial suggestions.
  void showPage(QWidget* page);
  void showDialPage();
  void appendDialKey(const std::string& key);
  void onKeypadDigit(const std::string& digit);
  void onCallButton() { onCallButtonNamed(""); }
  void onVideoCallButton() { onVideoCallButtonNamed(""); }
  void onCallButtonNamed(const std::string& peerName);
  void onVideoCallButtonNamed(const std::string& peerName);
  void applyMainCallMode(bool inCall);
  // Swaps the icon and enables or disables the button; nothing for null.
  void setIconButtonEnabled(QAbstractButton* b, const Icon& normal, const Icon& disabled, bool enabled);
  void setKeypadEnabled(bool on);
  void updateCallButton();
  // A page other than the dial page hands its opener to the dial page: the
  // page button ("history", "contacts", "settings") or the roster icon
  // ("agents") shows and opens it from then on.
  void setPageOpener(const std::string& page, std::function<void()> open);
  // Dial suggestions.
  void refreshDialSuggestions(const QString& text);
  void pickDialSuggestion(const std::string& number);
  // A key in the dial entry: Enter dials (the highlighted suggestion, if
  // any), Down and Up move through the suggestions. True when taken.
  bool dialEntryKey(int key);
  void scheduleHideDialSuggest();
  void cancelHideDialSuggest();
  void hideDialSuggest();
  bool dialInputFocused() const;
  // Dialogs over `parent` (all callers pass the main window); they return at
  // once. showErrorIn without an error shows nothing.
  QDialog* showInfoIn(QWidget* parent, const std::string& title, const std::string& text);
  QDialog* showErrorIn(QWidget* parent, const base::Error& err);
  QDialog* showConfirmIn(QWidget* parent, const std::string& title, const std::string& text,
                         std::function<void(bool)> onResult);
  // Status, title, tray and toggles.
  std::string appTitle() const;
  std::string agentStatus() const;
  void toggleAgentBusy();
  void toggleAutoAnswer();
  // What the main window shows (tests, screenshots).
  DialEntry* dialSelect() const { return dialSelect_; }
  DialSuggestLayer* mainSuggest() const { return mainSuggest_; }
  QWidget* dialPage() const { return dialPage_; }
  QWidget* currentPage() const;
  CompactButton* callBtn() const { return callBtn_; }
  CompactButton* ctiCallBtn2() const { return ctiCallBtn2_; }
  CompactButton* videoCallBtn() const { return videoCallBtn_; }
  QWidget* callRow() const { return callRow_; }
  HoverIcon* agentIcon() const { return agentIcon_; }
  HoverIcon* rosterIcon() const { return rosterIcon_; }
  HoverIcon* autoAnswerBtn() const { return autoAnswerBtn_; }
  QToolButton* historyBtn() const { return historyBtn_; }
  QToolButton* contactsBtn() const { return contactsBtn_; }
  QToolButton* settingsBtn() const { return settingsBtn_; }
  const std::vector<QToolButton*>& keypadBtns() const { return keypadBtns_; }
  QMenu* trayMenu() const { return trayMenu_; }
  // The registrar rows of a "register.state" payload's "registrars".
  static std::vector<serverTipRow> registrarRows(const nlohmann::json& value);

  // ---- list pages: agents, contacts, history (app_lists*.cpp) ----
  void showAgents();
  void showContacts();
  void showHistory();
  // Reload the page when it is on screen (call ends, address-book and
  // call-log changes).
  void contactsOnCallEnded();
  void historyOnCallEnded();
  // The missed-call notice; `ring` is the time the call rang on screen.
  void notifyMissedCall(const core::Call& call, std::chrono::duration<double> ring);
  contactsState* contacts() const { return contacts_.get(); }
  historyState* history() const { return history_.get(); }
  agentsState* agents() const { return agents_.get(); }
  QWidget* contactsPage() const { return contactsPage_; }
  QWidget* historyPage() const { return historyPage_; }
  QWidget* agentsPage() const { return agentsPage_; }
  const std::vector<std::pair<std::string, std::string>>& notices() const { return notices_; }

  // ---- call panel (app_panel.cpp): what it shows (UI thread) ----
  callNameBox* callName() const { return callName_; }
  QWidget* callRows() const { return callRows_; }
  int callPanelRows() const { return callPanelRows_; }
  callGrip* callPanelGrip() const { return callGrip_; }
  CompactButton* hangupButton() const { return hangupBtn_; }
  CompactButton* answerButton() const { return answerBtn_; }
  CompactButton* holdButton() const { return holdBtn_; }
  CompactButton* videoAnswerButton() const { return videoAnswerBtn_; }
  CompactButton* videoButton() const { return videoBtn_; }
  CompactButton* speakerButton() const { return speakerBtn_; }
  CompactButton* micButton() const { return micBtn_; }
  const levelState& speakerLevel() const { return speakerLevel_; }
  const levelState& micLevel() const { return micLevel_; }
  CanvasRect* ringFlashRect() const { return ringFlashRect_; }
  bool ringing() const { return pulseTimer_ != nullptr; }
  bool callDragging() const { return callDragging_; }
  // The panel's handlers as its widgets call them (tests drive them too).
  void onCallWheel(bool mic, int steps, int x, int y);
  void toggleSpeaker();
  void toggleMic();
  void onCallPanelDragStart();
  void onCallPanelDragEnd();
  // The display text of a call, whether its contact is starred, its note.
  struct CallDisplay {
    std::string text;
    bool starred = false;
    std::string note;
  };
  CallDisplay callDisplay(const std::optional<core::Call>& call) const;
  std::optional<core::Contact> contactFor(const std::string& number) const;

  // ---- call-centre buttons, dial mode and party rows (UI thread) ----
  // Sends one call-centre action; at most one is in flight, until its
  // "cti.result". `button`, when given, spins until then.
  base::Status runCTI(CompactButton* button, const std::string& action, const nlohmann::json& params = nullptr);
  void enterCTIDialMode(const std::string& mode);
  void exitCTIDialMode();
  void finishCTIDial();
  // The dial page's call buttons while a dial mode is on.
  void onCTICallButton();
  void onCTICallButton2();
  const std::string& ctiDialMode() const { return ctiDialMode_; }
  bool ctiInFlight() const { return ctiInFlight_; }
  CompactButton* ctiPending() const;
  // The clock the spinner's 500 ms minimum is measured on (tests set their
  // own; the restore itself still waits on a toolkit timer).
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  void setCTIClock(SteadyClock clock) { ctiClock_ = std::move(clock); }
  bool monitorWhisper() const { return monitorWhisper_; }
  // The eleven call-centre buttons of the call panel (null before the panel).
  struct CTIButtons {
    CompactButton *consult = nullptr, *transfer = nullptr, *conference = nullptr, *threeWay = nullptr,
                  *consultTransfer = nullptr, *finishConsult = nullptr, *whisper = nullptr, *intervene = nullptr,
                  *intercept = nullptr, *addMember = nullptr, *finishConference = nullptr;
  };
  const CTIButtons& ctiButtons() const { return cti_; }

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

  // ---- settings page (app_settings*.cpp, UI thread) ----
  // Enters the page (the settings button); refused while a call is active.
  void showSettings();
  QWidget* settingsPage() const { return settingsPage_; }
  QScrollArea* settingsScroll() const { return settingsScroll_; }
  PlainText* settingsVersion() const { return settingsVersion_; }
  // The account section's widgets (tests, screenshots).
  struct AccountWidgets {
    QCheckBox* enabled;
    QLineEdit *server, *proxy, *domain;
    QPlainTextEdit* slaves;
    QCheckBox* preferPrimary;
    QComboBox* transport;
    QCheckBox* tlsVerify;
    QLabel* tlsNote;
    QComboBox* srtp;
    QLabel* srtpNote;
    QLineEdit *account, *authUser, *password, *display, *expires, *heartbeat;
    QCheckBox* rport;
    QComboBox* ip;
    QCheckBox* stun;
    QLineEdit* stunServer;
    QPushButton* save;
  };
  AccountWidgets accountWidgets() const;

  // contact menus and CSV transfer (app_contacts_edit.cpp): the system file
  // dialogs are asked through `hook` instead (tests). Before Start.
  using FileDialogHook =
      std::function<fileDialogOutcome(bool save, const std::string& title, const std::string& name)>;
  void setFileDialogHook(FileDialogHook hook) { fileDialogHook_ = std::move(hook); }

  // ---- settings: devices, processing, video, log, start-up, web access (app_settings_devices.cpp) ----
  // The rows' widgets (tests, screenshots).
  struct DeviceWidgets {
    QCheckBox* autoStart;                 // G1
    QComboBox *mic, *speaker, *ring;      // D1-D3
    QPushButton* refreshDevices;          // D5
    QCheckBox *aec, *ns, *agc;            // P1, P3, P5
    QLabel* preprocessHint;               // P7
    QCheckBox* videoCall;                 // V1
    QComboBox* camera;                    // V2
    QLabel* cameraHint;                   // V3
    QPushButton* refreshCameras;          // V4
    QCheckBox *logFile, *sipTrace;        // L1, L2
    QComboBox* logLevel;                  // L3
    QLabel* logDir;                       // L4
    QPushButton *chooseLogDir, *saveLog, *openLogDir;  // L5-L7
    QLineEdit* wsPort;                    // W1
    QCheckBox* wsRemote;                  // W2
    QLabel* wsToken;
  };
  DeviceWidgets deviceWidgets() const;

  // ---- update bar, update popup and update settings rows (app_update.cpp) ----
  // What the bar shows for a status: its text, whether it can be tapped,
  // whether it is shown.
  struct UpdateBarContent {
    std::string text;
    bool enabled = false;
    bool shown = false;
  };
  static UpdateBarContent updateBarText(const core::UpdateStatus& st);
  // Every status change of the updater ("system.update", and once at start).
  void onUpdateStatus(const core::UpdateStatus& st);
  void showUpdatePopup();
  void hideUpdatePopup();
  // The popup's own close (the window manager's): cancels a download.
  void closeUpdatePopup();
  void onUpdateBarTap();
  void onUpdateActionButton();
  void startUpdateDownload();
  void applyUpdate();
  QWidget* updateBar() const { return updateBar_; }
  QPushButton* updateBarBtn() const { return updateBarBtn_; }
  QWidget* updateWindow() const { return updW_; }
  QWidget* updTitleLabel() const { return updTitleLabel_; }
  QWidget* updInfoLabel() const { return updInfoLabel_; }
  QWidget* updStateLabel() const { return updStateLabel_; }
  QProgressBar* updProgress() const { return updProgress_; }
  CompactButton* updActionBtn() const { return updActionBtn_; }
  CompactButton* updLaterBtn() const { return updLaterBtn_; }
  const core::UpdateStatus& lastUpdate() const { return lastUpdate_; }
  const std::string& notifiedVersion() const { return notifiedVersion_; }
  // The update rows of the settings page (tests, screenshots).
  struct UpdateSettingsWidgets {
    CompactButton* primarySite;  // U1 "使用主站点"
    QLineEdit *site, *appID, *interval;
    QCheckBox* prerelease;
    QPushButton *checkNow, *saveAndCheck;
    QLabel* status;
  };
  UpdateSettingsWidgets updateSettingsWidgets() const;

 private:
  App(std::shared_ptr<core::App> core, std::shared_ptr<AudioDevices> audio, std::shared_ptr<config::Config> cfg,
      std::string cfgPath, RestartFunc onRestart);

  // start-up, main window, tray, registration and agent state (app_main.cpp)
  void buildMainWindow();
  void buildDialPage();
  void wireDialInput();
  void onMainKey(int key, const QString& text);
  void dialEntryNumber(const std::string& peerName, bool video);
  void checkMainScale();
  void fitMainWindow(bool place);
  QMenu* buildTrayMenu();
  void updateTrayIcon();
  void setRegistered(bool on);
  void rebuildDialContacts();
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

  // call-centre commands and results (app_cti.cpp), multi-party and
  // conference rows (party_rows_app.cpp)
  void buildCTIButtons();
  void startCTISpin(CompactButton* button);
  void stopCTISpin();
  void ctiRestore();
  // Gives a button a new icon; while it spins, the spinner ends on it.
  void setSpinningIcon(CompactButton* button, const Icon& icon);
  std::chrono::steady_clock::time_point ctiNow() const;
  // Ends the in-flight state and the dial mode when the call ends.
  void resetCTIForIdle();
  void showInfo(const std::string& title, const std::string& text);
  void applyCallPhase(const std::optional<core::Call>& call);
  void applyCallPanelHeight();
  void setCallPanelHeightDynamic(int rows);
  // The agent owns the call's three-way call or conference.
  bool ctiOwner(const core::CTIState& st) const;
  std::string ownAccount() const;
  void setStateText(const QString& text);
  PlainText* ctiText(const QString& text) const;
  static QColor themeForegroundNRGBA();
  void rebuildTalkRows();
  QWidget* talkBottomRow();
  QWidget* holdIndicator(int size);
  std::string peerText(const std::string& number, const std::string& name) const;
  QWidget* peerLabel(const std::string& number, const std::string& name);
  std::vector<QWidget*> consultRows(const core::CTIState& st);
  std::vector<QWidget*> threeWayRows(const core::CTIState& st);
  std::vector<QWidget*> monitorRows(const core::CTIState& st);
  QWidget* conferenceRows(const core::CTIState& st);
  QWidget* conferenceMemberRow(const core::ConferenceMember& m, const std::string& owner, bool iAmOwner);
  CompactButton* newSmallHangupBtn(const QString& tip, std::function<void(CompactButton*)> onTap);
  CompactButton* newExitThreeWayBtn(const std::string& number);
  CompactButton* newRemoveMemberBtn(const std::string& number);
  CompactButton* newCancelCallBtn(const std::string& number);
  QWidget* hostMark();
  QWidget* memberStateControl(const std::string& number, const std::string& kind, bool active, bool iAmOwner);

  // list pages: agents, contacts, history (app_lists*.cpp)
  friend class contactsState;
  friend class historyState;
  friend class agentsState;
  // The action buttons at the end of a list row (24 px, radius 2, video
  // icon 16 on every page); an empty container when the row gets none.
  QWidget* listRowActions(const std::string& number, std::function<void()> onCall,
                          std::function<void()> onVideoCall, bool isAgent, const std::string& agentStatus, int size,
                          int radius, int iconSize);
  void buildAgentsPage();
  void buildContactsPage();
  void buildHistoryPage();
  void onContactCall(bool video, const core::Contact& c);
  void onHistoryCall(bool video, const core::CallRecord& r);
  void agentsOnResult(const core::Event& ev);
  struct HistoryText {
    std::string text;
    bool starred = false;
    std::string note;
  };
  HistoryText historyDisplay(const core::CallRecord& r) const;
  QWidget* newContactsRow(contactsState& st, const contactEntry& e);
  QWidget* newHistoryRow(historyState& st, const core::CallRecord& r);
  // Whether the page is the one in the main window's page slot.
  bool listPageShown(const QWidget* page) const;
  // Dials `number` from a row through the dial page's call path; while a
  // call is on, says why it does not.
  void listDial(const std::string& number, const std::string& name, bool video);
  bool listBusy() const { return uiState_ != kIdle || !activeCallID_.empty(); }
  void listInfo(const std::string& text);
  // Sends a call-centre action from a page (`button` spins); true when sent.
  bool listCTI(CompactButton* button, const std::string& action, const nlohmann::json& params);
  // A row's call-centre button: the action with the row's number, which
  // then heads the recent dials.
  void rowCTI(CompactButton* button, const std::string& action, const nlohmann::json& params,
              const std::string& number);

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

  // desktop notifications (app_toast.cpp)
  // Sends one notification on a task of notifyTasks_; returns at once.
  void startNotify(const std::string& title, const std::string& body);

  // settings page (app_settings*.cpp)
  // The page is built once with the main window; every section adds itself
  // with settingsSection and fills its widgets while loadingForm is set.
  enum class SettingsSection { General, Account, Audio, Video, Log, Web, Update };
  void buildSettingsPage();
  // The box of a section, made with its title on the first call, at its
  // place in the page's column whatever the order of the calls (a separator
  // between each two sections).
  QVBoxLayout* settingsSection(SettingsSection which);
  void buildAccountSection();
  void loadAccountIntoForm();
  void saveAccount();
  // The outcome of the save task, on the UI thread.
  void accountSaved(const base::Status& st);
  void updateTLSRow(const std::string& transport);
  AccountForm readAccountForm() const;
  void writeAccountForm(const AccountForm& form);

  // contact menus, edit dialog and CSV transfer (app_contacts_edit.cpp);
  // history selection, row menu and deletion (app_history_sel.cpp)
  friend class contactEditDialog;
  QWidget* contactsToolbar(contactsState& st);
  QWidget* historyClearButton(historyState& st);
  // Runs `work` as a task of the list pages' group (it posts what it finds
  // to the UI thread); false when the task could not start.
  bool spawnListTask(std::function<void(std::stop_token)> work);
  // Runs `change` (an App call) in such a task; back on the UI thread an
  // error is shown over the main window and success runs `then`.
  void runStoreChange(std::function<base::Status()> change, std::function<void()> then);
  // The system's open (save false) or save dialog for a CSV file; blocks
  // until it closes (or `stop`), so only tasks call it.
  fileDialogOutcome systemFileDialog(bool save, const std::string& title, const std::string& name,
                                     std::stop_token stop);

  // ---- settings: devices, processing, video, log, start-up, web access (app_settings_devices.cpp) ----
  void buildGeneralSection();
  void buildAudioSection();
  void buildVideoSection();
  void buildLogSection();
  void buildWebSection();
  // W1 and W2 (and the token line) from the settings: at the page's build
  // and at each entry.
  void loadWSRows();
  // A copy of the shared settings, read under the App's lock.
  config::Config settingsCopy() const;
  base::TaskGroup& deviceTasks();
  void saveAutoStart(bool on);
  void refreshDevices();
  void applyDeviceLists(const std::vector<core::AudioDevice>& mics, const std::vector<core::AudioDevice>& speakers,
                        const std::string& emptyText);
  void chooseMic(const std::string& id);
  void chooseSpeaker(const std::string& id);
  void chooseRingSpeaker(const std::string& id);
  void applyPreprocessForm();
  void onPreprocessChanged(bool ignored);
  void refreshCameras();
  void applyCameraList(const std::vector<core::VideoDevice>& cams, const std::string& emptyText);
  void onCameraChosen(const std::map<std::string, std::string>& ids, const QString& label);
  void onVideoCallEnabledChanged(bool on);
  void applyVideoFeatureUI();
  void saveSIPTrace(bool on);
  void loadLogConfigIntoForm();
  void saveLogConfig();
  void chooseLogDir();
  void chooseLogDirFallback();
  void applyLogDir(const std::string& path);
  std::filesystem::path logDirPath() const;
  void openLogDir();
  base::Status openInFileManager(const std::filesystem::path& dir);
  void watchWSPortFocus();
  void applyWSPort();
  void applyWSAllowRemote(bool allow);

  // update bar, popup and settings rows (app_update.cpp)
  void buildUpdateBar();
  void setUpdateBar(const core::UpdateStatus& st);
  void buildUpdatePanelIfNeeded();
  void renderUpdateStatus(const core::UpdateStatus& st);
  void closeUpdateTasks();
  void buildUpdateSection();
  void loadUpdateConfigIntoForm();
  void setUpdateStatusText(const std::string& text);
  void saveUpdateConfig();
  void checkUpdateNow();

  // call panel, caller display and level buttons (app_panel.cpp)
  void buildCallPanelIfNeeded();
  void updateCallWindowTitle();
  void setCallName(const std::optional<core::Call>& call);
  void rebuildPanel(int kind);
  void rebuildCallRows(int kind);
  void setTwoPartyStateLabel();
  void startTimer();
  void stopTimer();
  void restoreIdle();
  void showCallFailed(const std::string& reason);
  void setHoldButton(bool held);
  std::array<QColor, 16> ringFlashGrays() const;
  void startRingShake(const std::array<QColor, 16>& colours);
  void stopRingShake();
  void finishRingTasks();  // stops the ring and waits for its window task (shutdown)
  void onPanelKey(const std::string& key);
  void applyLevelButton(bool mic);
  void applySpeakerButton();
  void applyMicButton();
  void pushLevel(bool mic);
  void pushSpeakerLevel();
  void pushMicLevel();
  void applySessionAudioState();
  void syncAudioButtonsFromEvent(const std::optional<core::Call>& call);
  void showLevelTip(bool mic, int x, int y);
  void hideLevelTip();

  std::shared_ptr<core::App> core_;
  std::shared_ptr<AudioDevices> audioMgr_;
  std::shared_ptr<config::Config> cfg_;
  std::string cfgPath_;
  RestartFunc onRestart_;
  std::unique_ptr<QApplication> ownApp_;  // when New created the toolkit application
  QObject* uiCtx_ = nullptr;              // receiver of posted closures, lives on the UI thread
  // post()'s way to uiCtx_, shut before uiCtx_ goes: a task still running
  // then can no longer post.
  struct PostGate {
    std::mutex mu;
    QObject* ctx = nullptr;
  };
  std::shared_ptr<PostGate> postGate_ = std::make_shared<PostGate>();
  QSystemTrayIcon* desk_ = nullptr;       // absent without a tray host
  QTimer* trayWait_ = nullptr;            // looks for a tray host that comes after the start

  // windows
  QWidget* mainW_ = nullptr;
  QWidget* callW_ = nullptr;
  StatusDot* regDot_ = nullptr;
  HoverNote* regNote_ = nullptr;  // the registration text; hover: the registrar rows
  PlainText* regLabel_ = nullptr;
  TooltipLayer* mainTip_ = nullptr;
  TooltipLayer* callTip_ = nullptr;

  // call display state
  int uiState_ = kIdle;
  std::string activeCallID_;
  std::optional<core::Call> activeCall_;
  // The latest calls seen ending: a late event of one of them is ignored.
  std::vector<std::string> endedCalls_;
  std::string savedNumber_;
  bool ringHasVideo_ = false;
  bool ringbackOn_ = false;
  bool mainShown_ = false;
  bool mainWasVisible_ = false;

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

  // call panel, caller display and level buttons (app_panel.cpp)
  callNameBox* callName_ = nullptr;
  PlainText* callStateLabel_ = nullptr;
  PlainText* callTimerLabel_ = nullptr;
  CompactButton* hangupBtn_ = nullptr;
  CompactButton* answerBtn_ = nullptr;
  CompactButton* holdBtn_ = nullptr;
  CompactButton* videoAnswerBtn_ = nullptr;
  CompactButton* videoBtn_ = nullptr;
  CompactButton* speakerBtn_ = nullptr;
  CompactButton* micBtn_ = nullptr;
  QWidget* callRows_ = nullptr;  // the ring flash (while ringing) and the bordered rows
  int callPanelRows_ = 3;        // rows the panel is sized for
  callGrip* callGrip_ = nullptr;
  bool callDragging_ = false;
  // The ring attention: the pulse ticker (its stop is deleting it) and the
  // flash behind the rows; each step carries its own frame number.
  QTimer* pulseTimer_ = nullptr;
  std::stop_source pulseStop_{std::nostopstate};  // ends the ring's window attention task
  CanvasRect* ringFlashRect_ = nullptr;
  // The call timer: one ticker per start, stopped by deleting it.
  QTimer* timerStop_ = nullptr;
  std::chrono::steady_clock::time_point callStartAt_{};
  bool callStarted_ = false;
  // The level buttons' levels survive calls.
  levelState speakerLevel_{100, 100, 100};
  levelState micLevel_{100, 200, 100};
  QTimer* pctTimer_ = nullptr;
  unsigned pctGen_ = 0;

  // call-centre buttons, dial mode and party rows (app_cti.cpp, party_rows_app.cpp)
  CTIButtons cti_;
  bool monitorWhisper_ = false;
  bool ctiInFlight_ = false;
  QPointer<CompactButton> ctiPending_;  // a row button goes with its rows
  Icon ctiPendingRes_;
  QTimer* ctiSpinTimer_ = nullptr;  // the 90 ms spinner ticker while it runs
  int ctiSpinFrame_ = 0;
  unsigned ctiSpinGen_ = 0;  // a delayed restore of an older send does nothing
  std::chrono::steady_clock::time_point ctiSpinAt_{};
  SteadyClock ctiClock_;

  // list pages (app_lists*.cpp)
  std::shared_ptr<contactsState> contacts_;
  QWidget* contactsPage_ = nullptr;
  std::shared_ptr<historyState> history_;
  QWidget* historyPage_ = nullptr;
  std::shared_ptr<agentsState> agents_;
  QWidget* agentsPage_ = nullptr;
  std::shared_ptr<base::TaskGroup> listTasks_;  // call-log queries
  std::vector<std::pair<std::string, std::string>> notices_;  // missed-call notices sent (title, body)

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

  // desktop notifications (app_toast.cpp)
  std::unique_ptr<base::TaskGroup> notifyTasks_;  // one task per notification under way

  // settings page (app_settings*.cpp)
  QWidget* settingsPage_ = nullptr;
  QScrollArea* settingsScroll_ = nullptr;
  QVBoxLayout* settingsColumn_ = nullptr;  // the sections and their separators
  std::map<SettingsSection, QWidget*> settingsSections_;
  std::vector<QWidget*> settingsSeparators_;
  PlainText* settingsVersion_ = nullptr;
  // The page's tasks (calls that may wait for a file, a device or the
  // network); they post their results and end before the controller.
  std::unique_ptr<base::TaskGroup> settingsTasks_;
  QLineEdit* accServerAddr_ = nullptr;    // S2
  QLineEdit* accExpires_ = nullptr;       // S16
  QLineEdit* accCTIHeartbeat_ = nullptr;  // S17
  QLineEdit* accProxy_ = nullptr;         // S3
  QCheckBox* accStunCheck_ = nullptr;     // S20
  QLineEdit* accStunServer_ = nullptr;    // S21
  QCheckBox* rportCheck_ = nullptr;       // S18
  QComboBox* accTransport_ = nullptr;     // S7
  QCheckBox* tlsVerifyCheck_ = nullptr;   // S8
  QLabel* tlsNote_ = nullptr;             // S9
  QComboBox* accSRTP_ = nullptr;          // S10
  QLabel* srtpNote_ = nullptr;            // S11
  QLineEdit* accDomain_ = nullptr;        // S4
  QPlainTextEdit* accSlaves_ = nullptr;   // S5
  QCheckBox* accPreferPrimary_ = nullptr; // S6
  QComboBox* accIPSelect_ = nullptr;      // S19, editable
  QLineEdit* accAccount_ = nullptr;       // S12
  QLineEdit* accAuthUser_ = nullptr;      // S13
  QLineEdit* accPassword_ = nullptr;      // S14, masked
  QLineEdit* accDisplay_ = nullptr;       // S15
  QCheckBox* accEnabled_ = nullptr;       // S1
  QPushButton* accSaveBtn_ = nullptr;     // S22
  // A settings form is being filled: every change handler of the page
  // returns at once.
  bool loadingForm_ = false;

  // contact menus and CSV transfer (app_contacts_edit.cpp)
  FileDialogHook fileDialogHook_;
  OriginAllower allowOrigin_;
  std::vector<std::string> askedOrigins_;  // asked once each
  QPointer<QObject> originPrompt_;  // the open question, a QDialog

  // ---- settings: devices, processing, video, log, start-up, web access (app_settings_devices.cpp) ----
  // The rows' change handlers of the device and camera selects, replaced
  // with each new option list (they hold its label-to-identifier map).
  QMetaObject::Connection micChanged_, speakerChanged_, ringSpeakerChanged_, camChanged_;
  QComboBox* micSelect_ = nullptr;          // D1
  QComboBox* speakerSelect_ = nullptr;      // D2
  QCheckBox* aecCheck_ = nullptr;           // P1
  QCheckBox* nsCheck_ = nullptr;            // P3
  QCheckBox* agcCheck_ = nullptr;           // P5
  QLabel* preprocessHint_ = nullptr;        // P7
  QLabel* aecDesc_ = nullptr;               // P2
  QLabel* nsDesc_ = nullptr;                // P4
  QLabel* agcDesc_ = nullptr;               // P6
  QComboBox* ringSpeakerSelect_ = nullptr;  // D3
  QCheckBox* logFileCheck_ = nullptr;       // L1
  QCheckBox* sipTraceCheck_ = nullptr;      // L2
  QCheckBox* autoStartCheck_ = nullptr;     // G1
  QComboBox* logLevelSel_ = nullptr;        // L3
  QLabel* logDirLabel_ = nullptr;           // L4
  QLineEdit* wsPortEntry_ = nullptr;        // W1
  QCheckBox* wsRemoteCheck_ = nullptr;      // W2
  QLabel* wsTokenLabel_ = nullptr;          // the access token remote pages send
  QCheckBox* videoCallCheck_ = nullptr;     // V1
  QComboBox* camSelect_ = nullptr;          // V2
  QLabel* camHint_ = nullptr;               // V3
  QPushButton *refreshDevicesBtn_ = nullptr, *refreshCamerasBtn_ = nullptr;  // D5, V4
  QPushButton *chooseLogDirBtn_ = nullptr, *saveLogBtn_ = nullptr, *openLogDirBtn_ = nullptr;  // L5-L7
  std::map<std::string, std::string> camIDs_;  // the camera select's labels to identifiers
  std::unique_ptr<base::TaskGroup> deviceTasks_;  // device and camera lists, file-manager reaping
  QMetaObject::Connection wsFocusWatch_;          // the port entry's focus watch
  bool wsPortFocused_ = false;                    // the port entry had the focus at the last look

  // update bar, popup and settings rows (app_update.cpp)
  QWidget* updateBar_ = nullptr;
  QPushButton* updateBarBtn_ = nullptr;
  QWidget* updW_ = nullptr;  // created on first use, never destroyed before the controller
  QWidget* updTitleLabel_ = nullptr;
  QWidget* updInfoLabel_ = nullptr;
  QWidget* updStateLabel_ = nullptr;
  QWidget* updStateRow_ = nullptr;
  QWidget* updStatePad_ = nullptr;
  QProgressBar* updProgress_ = nullptr;
  CompactButton* updActionBtn_ = nullptr;
  CompactButton* updLaterBtn_ = nullptr;
  core::UpdateStatus lastUpdate_;
  std::string notifiedVersion_;
  CompactButton* updPrimaryBtn_ = nullptr;  // U1
  QLineEdit* updSiteEntry_ = nullptr;       // U2
  QLineEdit* updAppIDEntry_ = nullptr;      // U3
  QLineEdit* updIntervalEntry_ = nullptr;   // U4
  QCheckBox* updPrereleaseChk_ = nullptr;   // U5
  QPushButton* updCheckBtn_ = nullptr;      // U6 "立即检查"
  QPushButton* updSaveBtn_ = nullptr;       // U6 "保存并检查"
  QLabel* updStatusLabel_ = nullptr;        // U7
  std::unique_ptr<base::TaskGroup> updateTasks_;  // manual checks
  base::ContextPtr updateCtx_;                    // of the manual checks
  base::CancelFunc updateCheckCancel_;            // ends a running check at shutdown

  // main window, dial page, dial suggestions, tray (app_main.cpp)
  MainContent* mainContent_ = nullptr;
  QWidget* dialPage_ = nullptr;
  DialEntry* dialSelect_ = nullptr;
  DialSuggestLayer* mainSuggest_ = nullptr;
  QTimer* hideSuggestTimer_ = nullptr;
  QWidget* statusRow_ = nullptr;
  HoverIcon* agentIcon_ = nullptr;
  HoverIcon* rosterIcon_ = nullptr;
  HoverIcon* autoAnswerBtn_ = nullptr;
  QToolButton* historyBtn_ = nullptr;
  QToolButton* contactsBtn_ = nullptr;
  QToolButton* settingsBtn_ = nullptr;
  Icon historyIconOff_, contactsIconOff_;
  std::vector<QToolButton*> keypadBtns_;
  QWidget* callRow_ = nullptr;
  CompactButton* callBtn_ = nullptr;
  CompactButton* ctiCallBtn2_ = nullptr;
  CompactButton* videoCallBtn_ = nullptr;
  std::map<std::string, std::function<void()>> pageOpeners_;
  QTimer* scaleTimer_ = nullptr;
  double mainScale_ = 0;
  QMenu* trayMenu_ = nullptr;
  std::shared_ptr<const DialContactTable> dialContacts_;  // the address book as the suggestions walk it
  std::uint64_t contactsChanged_ = 0;                     // "contact.changed" events seen
  std::uint64_t dialContactsGen_ = 0;                     // the count of them dialContacts_ reflects
  bool dialRebuilding_ = false;                           // a task makes the next copy
  std::unique_ptr<base::TaskGroup> suggestTasks_;         // rebuilds of dialContacts_
  std::unique_ptr<base::TaskGroup> trayTasks_;  // the tray's log-in and log-out requests

  std::vector<std::string> toasts_;
  std::function<void(int)> stateHook_;
  std::unique_ptr<EventPump> pump_;
  bool started_ = false;
};

}  // namespace ui
