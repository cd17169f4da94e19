#pragma once
// The call-centre controller: the panel's call-centre buttons, the one path
// that sends an action (runCTI) with its busy spinner and the one action in
// flight, the dial mode that borrows the dial page for a consultation,
// transfer or conference target, the results, and the description of the
// call panel's rows for the call-centre talk states (consultation, three-way
// call, monitored call, conference; cti_rows.cpp, panel_rows.h): the panel's
// own widgets named by part beside the widgets made here. It never holds a
// widget of the panel.
//
// UI thread. Its spinner ticker and delayed restores belong to its own
// receiver, which goes with it.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QPointer>
#include <QString>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/bus.h"
#include "core/records.h"
#include "ui/kit/icons.h"
#include "ui/app/post.h"
#include "ui/app/gui_state.h"
#include "ui/app/ports.h"
#include "ui/panel/panel_rows.h"

class QColor;
class QTimer;
class QWidget;

namespace ui {

class CompactButton;
class PlainText;
class TooltipLayer;

class CTIControls final : public CallCentre {
 public:
  CTIControls(const Services& svc, GuiState& state, EventRoutes& events, Notices& notices, CallVideo& video);
  ~CTIControls();
  CTIControls(const CTIControls&) = delete;
  CTIControls& operator=(const CTIControls&) = delete;

  // Sends one call-centre action; at most one is in flight, until its
  // "cti.result". `button`, when given, spins until then.
  base::Status runCTI(CompactButton* button, const std::string& action,
                      const nlohmann::json& params = nullptr) override;
  void enterCTIDialMode(const std::string& mode);
  void exitCTIDialMode();
  // The dial mode's action taken: the mode ends, the main window goes.
  void finishCTIDial();
  void dialModeCall(const std::string& number, CompactButton* spin) override;
  void dialModeCall2(const std::string& number, CompactButton* spin) override;
  // A "cti.result": the spinner stops, the dial mode ends or stays.
  void onCTIResult(const nlohmann::json& d);
  // Ends the in-flight state and the dial mode when the call ends.
  void resetCTIForIdle();
  // Gives a button a new icon; while it spins, the spinner ends on it.
  void setSpinningIcon(CompactButton* button, const Icon& icon) override;

  // ---- the call panel's share ----
  // The buttons, made hidden on the panel's window once it is built, their
  // hover notes on the panel's tooltip layer.
  void panelBuilt(QWidget* window, TooltipLayer* tip) override;
  // Consult, transfer and conference for a signed-in agent's talking
  // two-party call outside a consultation (none otherwise).
  std::vector<RowItem> twoPartyButtons() override;
  // The rows of the active call's talk state (none for two parties); the
  // widgets made for them note on `tip`.
  PanelRows talkRows(TooltipLayer* tip) override;

  // ---- what it shows (tests) ----
  bool ctiInFlight() const { return ctiInFlight_; }
  CompactButton* ctiPending() const;
  // The clock the spinner's 500 ms minimum is measured on (tests set their
  // own; the restore itself still waits on a toolkit timer).
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  void setCTIClock(SteadyClock clock) { ctiClock_ = std::move(clock); }
  // The eleven call-centre buttons of the call panel (null before the panel).
  struct CTIButtons {
    CompactButton *consult = nullptr, *transfer = nullptr, *conference = nullptr, *threeWay = nullptr,
                  *consultTransfer = nullptr, *finishConsult = nullptr, *whisper = nullptr, *intervene = nullptr,
                  *intercept = nullptr, *addMember = nullptr, *finishConference = nullptr;
  };

 private:
  void startCTISpin(CompactButton* button);
  void stopCTISpin();
  void ctiRestore();
  std::chrono::steady_clock::time_point ctiNow() const;

  // talk-state rows (cti_rows.cpp); `tip_` is the tooltip layer of the
  // description under way.
  // The agent owns the call's three-way call or conference.
  bool ctiOwner(const core::CTIState& st) const;
  std::string ownAccount() const;
  PlainText* ctiText(const QString& text) const;
  static QColor themeForegroundNRGBA();
  static PanelRow talkBottomRow();
  QWidget* holdIndicator(int size);
  std::string peerText(const std::string& number, const std::string& name) const;
  QWidget* peerLabel(const std::string& number, const std::string& name);
  PanelRows consultRows(const core::CTIState& st);
  PanelRows threeWayRows(const core::CTIState& st);
  PanelRows monitorRows(const core::CTIState& st);
  PanelRows conferenceRows(const core::CTIState& st);
  QWidget* conferenceMemberRow(const core::ConferenceMember& m, const std::string& owner, bool iAmOwner);
  CompactButton* newSmallHangupBtn(const QString& tip, std::function<void(CompactButton*)> onTap);
  CompactButton* newExitThreeWayBtn(const std::string& number);
  CompactButton* newRemoveMemberBtn(const std::string& number);
  CompactButton* newCancelCallBtn(const std::string& number);
  QWidget* hostMark();
  QWidget* memberStateControl(const std::string& number, const std::string& kind, bool active, bool iAmOwner);

  const Services& svc_;
  GuiState& state_;
  Notices& notices_;
  CallVideo& video_;
  PostTarget posts_;  // receiver of the spinner's ticks and delayed restores

  CTIButtons cti_;
  TooltipLayer* tip_ = nullptr;
  bool monitorWhisper_ = false;
  bool ctiInFlight_ = false;
  QPointer<CompactButton> ctiPending_;  // a row button goes with its rows
  Icon ctiPendingRes_;
  QTimer* ctiSpinTimer_ = nullptr;  // the 90 ms spinner ticker while it runs
  int ctiSpinFrame_ = 0;
  unsigned ctiSpinGen_ = 0;  // a delayed restore of an older send does nothing
  std::chrono::steady_clock::time_point ctiSpinAt_{};
  SteadyClock ctiClock_;
};

}  // namespace ui
