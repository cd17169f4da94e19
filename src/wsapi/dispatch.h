#pragma once
// The method router of the web control protocol (internal).

#include <string>

#include "base/context.h"
#include "wsapi/protocol.h"

namespace wsapi {

class Server;
class Session;

// Runs one request on the calling task and returns its response envelope;
// an envelope without type means the handler answers later itself.
Message dispatch(Server& srv, const base::ContextPtr& connCtx, Session& conn, const Message& req);

// The methods that only read the App's state under its short locks
// ("system.getState", "system.getCallPanel", "system.getAgentState"): the
// session answers them where it reads them, without a task.
bool answersAtOnce(const std::string& method);

}  // namespace wsapi
