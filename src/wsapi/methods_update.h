#pragma once
// The update methods of the web control protocol (internal): the updater's
// status, starting and cancelling the download of the release on offer,
// installing a downloaded one and an immediate check of the update site.
// Progress reaches pages as "system.update" events, not through these.

#include <optional>

#include "base/context.h"
#include "wsapi/protocol.h"

namespace wsapi {

class Server;
class Session;

// Claims update.status, update.start, update.cancel, update.apply and
// system.checkUpdateNow; declines every other method.
std::optional<Message> dispatchUpdate(Server& srv, const base::ContextPtr& connCtx, Session& conn, const Message& req);

}  // namespace wsapi
