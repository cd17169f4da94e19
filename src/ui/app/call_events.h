#pragma once
// The App's call, registration and agent events as the GUI shows them: the
// active call and the call-state switch, the registration with its
// registrars, the agent's seat and auto answer, all into `GuiState`; and the
// call tones (ring, ringback without early media, busy or hang-up at the
// end, `core::CallTones`). Before any route sees an event, the late events of an ended call
// and the events from before the start-up snapshot of the call shown then
// are dropped (`admit`). UI thread only.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bus.h"
#include "core/call_tones.h"
#include "core/records.h"
#include "ui/app/gui_state.h"
#include "ui/app/ports.h"

namespace ui {

// The registrars of a "register.state" payload: each entry that names a
// server, OK only where "ok" is true.
std::vector<core::RegistrarStatus> registrarsOf(const nlohmann::json& list);

class CallEvents final {
 public:
  // Routes the call display's handlers: they run before every controller's.
  CallEvents(const Services& svc, GuiState& state, EventRoutes& routes);
  CallEvents(const CallEvents&) = delete;
  CallEvents& operator=(const CallEvents&) = delete;

  // Routes the ends of calls and the call-centre failures: after every
  // controller's routes, with the toasts of what did not take.
  void routeEnds(Notices& notices);
  // False for an event that shows nothing new (see above); it records the
  // ends of calls.
  bool admit(const core::Event& ev);
  // The registration, agent state and auto answer as the App has them now.
  void syncInitialState();
  // A call already under way at start-up is shown as its event would show
  // it, through `onEvent`.
  void syncCallInProgress(const std::function<void(const core::Event&)>& onEvent);
  // Whether the local ringback tone plays (no early media).
  bool ringbackOn() const { return tones_ && tones_->RingbackOn(); }

 private:
  bool forActive(const nlohmann::json& d) const;
  void adopt(const nlohmann::json& d, const core::Call& call);
  void onRinging(const nlohmann::json& d);
  void endOfCall(const nlohmann::json& d, bool failed);
  void onAgent(const nlohmann::json& d);
  void onRegister(const nlohmann::json& d);
  void setRegState(const std::string& state, std::vector<core::RegistrarStatus> servers);

  const Services& svc_;
  GuiState& state_;
  EventRoutes& routes_;
  // The call start-up found in progress and showed (syncCallInProgress).
  std::string startupCallID_;
  // The latest calls seen ending: a late event of one of them is ignored.
  std::vector<std::string> endedCalls_;
  // The call tones, on the sound devices when there are any.
  std::optional<core::CallTones> tones_;
};

}  // namespace ui
