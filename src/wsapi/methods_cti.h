#pragma once
// The call-centre methods of the web control protocol (internal):
// "cti.action" sends one of the agent's actions and "cti.listAgents" asks
// for the online agents; each is answered once the server's result for that
// command has come back, or after 3 s.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "wsapi/protocol.h"

namespace wsapi {

class Server;
class Session;

// Claims "cti.action" and "cti.listAgents"; declines every other method.
// Blocks the request's task until the result (at most 3 s).
std::optional<Message> dispatchCTI(Server& srv, const base::ContextPtr& connCtx, Session& conn, const Message& req);

// The command's parameter map for an action (trimmed name and values), or
// none; an unknown action or a missing target or member fails with the
// message the page is shown.
base::Result<std::optional<nlohmann::json>> ctiParams(const std::string& action, const std::string& target,
                                                      const std::vector<std::string>& members,
                                                      const std::string& member, long long workSeconds);

// One entry of the online agents' list, as the server sends it.
struct CTIAgent {
  std::string agent;
  std::string displayName;
  std::string acd;
  std::string agentMode;
  std::string agentStatus;
};
void to_json(nlohmann::json& j, const CTIAgent& a);

// The agents of a listAgents result's data: objects with an agent number
// only, sorted by number (stable); anything but an array gives none.
std::vector<CTIAgent> parseCTIAgents(const std::optional<nlohmann::json>& data);

// The text shown for a failed result: its message ("CTI 操作失败" when
// empty), followed by the code in full-width parentheses when there is one.
std::string ctiFailText(const std::string& code, const std::string& message);

}  // namespace wsapi
