#pragma once
// The floating call panel's controller: its window, the two-party rows, the
// ring attention (the pulse behind the rows and the window's attention
// task), the state text, hold button and call timer, the grip with the
// saved position, the caller display's name box and the level buttons
// (widgets in call_widgets.h). The rows of the call-centre talk states are
// described by the call-centre controller through its port (`CallCentre`,
// panel_rows.h):
// the panel lays them out with its own widgets and applies the looks asked
// for.
//
// UI thread. The ring attention's task is told to end, and the panel's
// posts are dropped, in the destructor before its window goes; the native
// windows' close (after every controller) waits for the task.

#include <array>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <QColor>
#include <QPointer>

#include "core/records.h"
#include "ui/panel/call_widgets.h"
#include "ui/native/native_windows.h"
#include "ui/app/post.h"
#include "ui/app/gui_state.h"
#include "ui/app/ports.h"
#include "ui/panel/panel_rows.h"

class QTimer;
class QWidget;

namespace ui {

class CompactButton;
class PlainText;
class TooltipLayer;

class CallPanel final {
 public:
  CallPanel(const Services& svc, GuiState& state, EventRoutes& events, NativeWindows& native, Pages& pages,
            Keypad& keypad, CallVideo& video, CallCentre& cti);
  ~CallPanel();
  CallPanel(const CallPanel&) = delete;
  CallPanel& operator=(const CallPanel&) = delete;

  // The layer of the bar toasts during a call (null before the panel).
  TooltipLayer* toastLayer() const;

  // ---- the call display's share (it follows `GuiState`) ----
  // Idle: the timer stops, the panel hides (a drag ends) with its tooltip.
  void hideCallPanel();
  // Outgoing, incoming or talking: the panel is built if needed, titled,
  // filled for the call, shown and placed, and the timer starts.
  void showCallPanel(int state, const std::optional<core::Call>& call);
  void placeCallWindow();
  // The talk state picks the rows: the two-party rows (`kind` 0 outgoing,
  // 1 incoming, 2 talking), or the call-centre rows of a consultation,
  // three-way call, monitored call or conference.
  void rebuildPanel(int kind);
  void setCallName(const std::optional<core::Call>& call);
  // The call-centre phase of an outgoing call in the state text.
  void applyCallPhase(const std::optional<core::Call>& call);
  void setHoldButton(bool held);
  void setRingHasVideo(bool on) { ringHasVideo_ = on; }
  void stopTimer();
  void stopRingShake();
  void hideLevelTip();
  // How long the call has been on screen (the missed call's ring time).
  std::chrono::duration<double> shownFor() const;
  void applyVideoButton();
  void applySessionAudioState();
  void syncAudioButtonsFromEvent(const std::optional<core::Call>& call);
  // The palette changed.
  void refreshThemed();

  // ---- what it shows (tests, screenshots) ----
  QWidget* callWindow() const { return callW_; }
  TooltipLayer* callTip() const { return callTip_; }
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

 private:
  void callSwitched();
  void callUpdated(const std::string& event);
  void buildCallPanelIfNeeded();
  void updateCallWindowTitle();
  void rebuildCallRows(int kind);
  void rebuildTalkRows();
  void setTwoPartyStateLabel();
  // The call timer from now, or for a call in talk from its answer (`answered`).
  void startTimer(core::TimePoint answered = {});
  std::array<QColor, 16> ringFlashGrays() const;
  void startRingShake(const std::array<QColor, 16>& colours);
  void onPanelKey(const std::string& key);
  void endShownCall();
  void applyLevelButton(bool mic);
  void applySpeakerButton();
  void applyMicButton();
  void pushLevel(bool mic);
  void pushSpeakerLevel();
  void pushMicLevel();
  void showLevelTip(bool mic, int x, int y);
  ScreenPos savedPlace(bool log) const;
  ScreenPos placeTarget() const;  // where placeCallWindow puts the panel now, native pixels
  // The work area's corner, or the spot nearest to it that covers none of
  // the program's windows shown beside the panel (coveredFrames).
  ScreenPos clearCorner() const;
  std::vector<platform::WinRect> coveredFrames() const;
  // The main window and the video window, each shown during a call (the
  // dial mode, the tray, the call's video): the panel moves off them.
  void watchCoveredWindows();
  void placeAfterCoveredShow();
  void applyCallPanelHeight();
  void setCallPanelHeightDynamic(int rows);
  // The widget of a described row item: the panel's own for a part (none
  // for the video button while the call has no video).
  QWidget* partWidget(const RowItem& item) const;
  QWidget* drawTalkRow(const PanelRow& r) const;
  QWidget* drawTalkRows(const PanelRows& rows) const;

  const Services& svc_;
  GuiState& state_;
  NativeWindows& native_;
  Pages& pages_;
  Keypad& keypad_;
  CallVideo& video_;
  CallCentre& cti_;
  PostTarget posts_;  // the level tip's delayed hide

  QWidget* callW_ = nullptr;  // created on first use, kept until the controller goes
  TooltipLayer* callTip_ = nullptr;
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
  bool ringHasVideo_ = false;  // the ringing call offers video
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
  bool tipMic_ = false;  // the level tip shows the microphone
  std::vector<QPointer<QWidget>> watched_;  // the windows whose shows place the panel again
};

}  // namespace ui
