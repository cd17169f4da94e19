#pragma once
// The call-centre controller: the panel's call-centre buttons, the one path
// that sends an action (runCTI) with its busy spinner and the one action in
// flight, the dial mode that borrows the dial page for a consultation,
// transfer or conference target, the results, and the call panel's rows for
// the call-centre talk states (consultation, three-way call, monitored call,
// conference; cti_rows.cpp), built of the panel's parts.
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
#include "ui/app/shell.h"

class QColor;
class QTimer;
class QWidget;

namespace ui {

class CompactButton;
class PlainText;

class CTIControls final {
 public:
  explicit CTIControls(Shell& shell);
  ~CTIControls();
  CTIControls(const CTIControls&) = delete;
  CTIControls& operator=(const CTIControls&) = delete;

  // Sends one call-centre action; at most one is in flight, until its
  // "cti.result". `button`, when given, spins until then.
  base::Status runCTI(CompactButton* button, const std::string& action, const nlohmann::json& params = nullptr);
  void enterCTIDialMode(const std::string& mode);
  void exitCTIDialMode();
  void finishCTIDial();
  // A "cti.result": the spinner stops, the dial mode ends or stays.
  void onCTIResult(const core::Event& ev);
  // Ends the in-flight state and the dial mode when the call ends.
  void resetCTIForIdle();
  // Gives a button a new icon; while it spins, the spinner ends on it.
  void setSpinningIcon(CompactButton* button, const Icon& icon);

  // ---- the call panel's share ----
  // The buttons, made hidden on the panel's window once it is built.
  void buildCTIButtons(const PanelParts& parts);
  // Consult, transfer and conference for a signed-in agent's talking
  // two-party call outside a consultation (none otherwise).
  std::vector<CompactButton*> twoPartyButtons(const PanelParts& parts);
  // The rows of the active call's talk state (content null for two parties).
  TalkContent talkRows(const PanelParts& parts);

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

  // talk-state rows (cti_rows.cpp); `p_` is the panel's parts of the rebuild
  // under way.
  // The agent owns the call's three-way call or conference.
  bool ctiOwner(const core::CTIState& st) const;
  std::string ownAccount() const;
  void setStateText(const QString& text);
  PlainText* ctiText(const QString& text) const;
  static QColor themeForegroundNRGBA();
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

  Shell& shell_;
  PostTarget posts_;  // receiver of the spinner's ticks and delayed restores

  CTIButtons cti_;
  PanelParts p_;
  int rows_ = 0;  // the panel rows the rows being built need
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
