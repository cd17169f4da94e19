/*
 * Forwards settings changes and contact lookups to the core and builds a call's display text.
 * Without a core, changes are dropped and lookups find nothing, while the text still comes from
 * the call record alone.
 */
#include "logx/log.h"
#include "core/app.h"
#include "ui/app/ports.h"

namespace ui {

void Services::persistConfig(const std::function<void(config::Config&)>& change) const {
  if (!core) return;
  if (auto st = core->ChangeConfig(change, !cfgPath.empty()); !st) logx::Warn("保存配置失败", {{"err", st.error()}});
}

std::optional<core::Contact> Services::contactFor(const std::string& number) const {
  if (!core || number.empty()) return std::nullopt;
  return core->LookupContact(number);
}

CallDisplay Services::callDisplay(const std::optional<core::Call>& call) const {
  if (!call) return {};
  CallDisplay out;
  auto contact = contactFor(call->Remote);
  if (contact) {
    out.starred = contact->Starred;
    out.note = contact->Note;
  }
  // PeerName wins, then the contact's name, then RemoteName: Remote "1001" with no PeerName and a
  // contact named "Sales" shows "1001 Sales".
  std::string name = !call->PeerName.empty()             ? call->PeerName
                     : contact && !contact->Name.empty() ? contact->Name
                                                         : call->RemoteName;
  if (name.empty() || name == call->Remote)
    out.text = call->Remote;
  else if (call->Remote.empty())
    out.text = name;
  else
    out.text = call->Remote + " " + name;
  return out;
}

}  // namespace ui
