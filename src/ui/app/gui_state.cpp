/*
 * Keeps the shared GUI state and tells its listeners: a writer that publishes a change stores the
 * new value first, so a listener reading back sees it.
 */
#include "ui/app/gui_state.h"

namespace ui {

std::string GuiState::Agent::status() const {
  if (!online || mode == "none") return "";
  // Order matters: leave wins over busy, and work counts only while busy, so work without busy
  // gives "free".
  if (leave) return "leave";
  if (!busy) return "free";
  if (work) return "work";
  return "busy";
}

void GuiState::adopt(const std::string& id, const core::Call& call) {
  call_.id = id;
  call_.call = call;
  call_.savedNumber = call.Remote;
}

void GuiState::updateCall(const core::Call& call, const std::string& event) {
  call_.call = call;
  callUpdated.publish(event);
}

void GuiState::switchCall(int state) {
  const int from = call_.state;
  call_.state = state;
  if (state != kIdle) call_.shownAt = std::chrono::steady_clock::now();
  callSwitched.publish(from);
}

void GuiState::endCall() {
  // Listeners here can still read the ending call's id and record; savedNumber outlasts both.
  callEnding.publish();
  call_.id.clear();
  call_.call.reset();
  switchCall(kIdle);
}

void GuiState::setRegistration(Registration reg) {
  reg_ = std::move(reg);
  registrationChanged.publish();
}

void GuiState::setAgent(Agent agent) {
  agent_ = std::move(agent);
  agentChanged.publish();
}

void GuiState::setAutoAnswer(bool on) {
  autoAnswer_ = on;
  autoAnswerChanged.publish();
}

void GuiState::setDialMode(const std::string& mode, DialModeEnd end) {
  dialMode_ = mode;
  dialModeChanged.publish(end);
}

}  // namespace ui
