#pragma once
// The state several windows show, and its changes: the call on screen, the
// registration, the agent's seat and auto answer, the call-centre dial
// mode. The GUI controller writes it from the App's events (the main
// window for a call it dials, the call-centre controller for its dial
// mode); each window's controller subscribes the methods that follow it.
// Listeners run in the order they subscribed, after the change. A few
// changes carry no state: what one window changed that others follow (the
// palette, the video-call switch, the call's video, a contact). UI thread
// only.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"

namespace ui {

// The call states of the GUI (`uiState`).
enum : int { kIdle = 0, kOutgoing = 1, kIncoming = 2, kTalking = 3 };

// The listeners of one change, called in the order they subscribed.
template <typename... Args>
class Changes {
 public:
  void subscribe(std::function<void(Args...)> fn) { fns_.push_back(std::move(fn)); }
  void publish(Args... args) const {
    for (const auto& fn : fns_) fn(args...);
  }

 private:
  std::vector<std::function<void(Args...)>> fns_;
};

class GuiState {
 public:
  // The call on screen.
  struct CallView {
    int state = kIdle;               // `uiState`
    std::string id;                  // the active call ("" when none)
    std::optional<core::Call> call;  // its last record
    std::string savedNumber;         // the number last dialled or answered
    // When the call display last switched to a call state: how long a
    // missed call rang on screen.
    std::chrono::steady_clock::time_point shownAt;
  };
  struct Registration {
    std::string state = core::kRegUnregistered;
    std::vector<core::RegistrarStatus> servers;
    bool trayRegistered = false;  // the tray shows registered, kept through a registering state
  };
  struct Agent {
    bool online = false;
    std::string mode = "none";
    bool busy = false;
    bool work = false;
    bool leave = false;
    std::string displayName;
    // "free", "busy", "work", "leave", or "" outside the agent mode.
    std::string status() const;
  };
  // How a dial mode ended: still on, given up, or done (its action taken,
  // the main window goes).
  enum class DialModeEnd { None, Cancelled, Done };

  const CallView& call() const { return call_; }
  const Registration& registration() const { return reg_; }
  const Agent& agent() const { return agent_; }
  bool autoAnswer() const { return autoAnswer_; }
  // The call-centre dial mode ("consult", "transfer", "conference"; "" when none).
  const std::string& dialMode() const { return dialMode_; }

  // ---- writers ----
  // The active call and its record; the number is kept for the dial entry.
  void adopt(const std::string& id, const core::Call& call);
  // The active call's record changed; `event` names why ("call.audio", ...).
  void updateCall(const core::Call& call, const std::string& event);
  // The call display switches to `state` (callSwitched).
  void switchCall(int state);
  // The call goes: callEnding, then the display back to idle.
  void endCall();
  void setRegistration(Registration reg);
  void setAgent(Agent agent);
  void setAutoAnswer(bool on);
  void setDialMode(const std::string& mode, DialModeEnd end = DialModeEnd::None);

  // ---- changes ----
  Changes<int /*from*/> callSwitched;
  Changes<const std::string& /*event*/> callUpdated;
  Changes<> callEnding;  // before the display goes back to idle
  // A call failed (its reason), once the display is back to idle; the call
  // centre's own failures come as its toasts instead.
  Changes<const std::string&> callFailed;
  Changes<> registrationChanged;
  Changes<> agentChanged;
  Changes<> autoAnswerChanged;
  Changes<DialModeEnd> dialModeChanged;
  // Changes one window makes that others follow.
  Changes<> themeChanged;         // the palette
  Changes<> videoFeatureChanged;  // the settings' video-call switch
  Changes<> videoSwitched;        // the call's video on or off
  Changes<> contactEdited;        // a contact changed: the caller's name again

 private:
  CallView call_;
  Registration reg_;
  Agent agent_;
  bool autoAnswer_ = false;
  std::string dialMode_;
};

}  // namespace ui
