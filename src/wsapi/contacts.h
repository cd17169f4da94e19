#pragma once
// The address-book and call-history methods of the web control protocol,
// and the HTTP routes for moving the whole address book (internal).
//
// Everything goes through the App: its contact operations publish
// "contact.changed" themselves; the call-history deletions are announced
// here with "calllog.changed" just before the reply.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "core/app.h"
#include "wsapi/protocol.h"

namespace wsapi {

class Server;
class Session;

// ---- WebSocket methods ----

// The family handlers: the envelope of a method they own, nullopt for any
// other method. dispatchContacts leaves "contact.export" and
// "contact.import" to the router, which answers them with contactExport and
// contactImport.
std::optional<Message> dispatchCallLog(Server& srv, const base::ContextPtr& ctx, Session& conn, const Message& req);
std::optional<Message> dispatchContacts(Server& srv, const base::ContextPtr& ctx, Session& conn, const Message& req);
Message contactExport(core::App& app, const Message& req);
Message contactImport(core::App& app, const Message& req);

// One contact as pages see it: {number, name, note, starred}.
nlohmann::json contactJSON(const core::Contact& c);
// One call-history record; "contact" (name, note, starred of the address-book
// entry for its remote number) only when there is one.
nlohmann::json callRecordJSON(const core::App& app, const core::CallRecord& r);

// ---- HTTP routes "/api/contacts.csv", "/api/contacts/import", "/api/contacts" ----

// Import bodies are read through this limit (8 MiB).
inline constexpr std::uint64_t kContactBodyLimit = 8ull * 1024 * 1024;

bool isContactRoute(const std::string& path);
// The requests whose body is an address book to import.
bool isContactImport(const std::string& path, const std::string& method);

struct RouteAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A plain-text error answer: the message and a line feed, with
// "X-Content-Type-Options: nosniff".
RouteAnswer plainAnswer(int status, const std::string& message);

// Answers one request to a contact route. `allowed` is the remote-access
// rule (remote access on, or a loopback client); `body` is the request body,
// or nullopt when it was over the limit or could not be read.
RouteAnswer contactRoute(core::App& app, bool allowed, const std::string& path, const std::string& method,
                         const std::optional<std::string>& body);

}  // namespace wsapi
