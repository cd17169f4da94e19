// The call-history methods: "calllog.query", "calllog.delete" and
// "calllog.clear".

#include <algorithm>

#include "core/errors.h"
#include "wsapi/contacts.h"
#include "wsapi/params.h"
#include "wsapi/server.h"

namespace wsapi {

using nlohmann::json;

namespace {

// Pages of the history hold 50 records unless they ask otherwise, and never
// more than 200.
constexpr long long kDefaultPage = 50;
constexpr long long kMaxPage = 200;

// A time still at its default value goes out as 0 rather than being converted.
std::int64_t millis(core::TimePoint t) { return t == core::TimePoint{} ? 0 : core::UnixMillis(t); }

Message fail(const Message& req, const base::Error& err) { return errMessage(req.id, codeOf(err), err); }

Message query(core::App& app, const Message& req) {
  std::string remote;
  std::optional<long long> limit, offset;
  // A request without params is valid and gets the first page with no remote given.
  if (req.params) {
    Params p(req.params);
    p.str("remote", remote);
    p.optInt("limit", limit);
    p.optInt("offset", offset);
    // Checked once after all three reads, before the store is touched.
    if (!p.ok()) return errText(req.id, "invalid_params", p.why());
  }
  core::CallLogFilter f;
  f.Remote = remote;
  // A missing, zero or negative limit gives 50; 120 stays 120 and 500 is cut to 200. The bounds
  // are applied as long long, so the cast to int cannot overflow.
  f.Limit = static_cast<int>(!limit || *limit < 1 ? kDefaultPage : std::min(*limit, kMaxPage));
  // The store takes an int; a page never asks beyond its range.
  f.Offset = static_cast<int>(!offset || *offset < 1 ? 0 : std::min<long long>(*offset, INT32_MAX));
  auto page = app.QueryCallLog(f);
  if (!page) return fail(req, page.error());
  json records = json::array();
  for (const auto& r : page->Records) records.push_back(callRecordJSON(app, r));
  return okMessage(req.id, json{{"records", std::move(records)}, {"total", page->Total}, {"hasMore", page->HasMore}});
}

// After a deletion that succeeded, even of nothing, every page hears of it.
Message deleted(core::App& app, const Message& req, const char* action, const base::Result<int>& r) {
  if (!r) return fail(req, r.error());
  // The change is published before the reply to this request is returned.
  app.PublishCallLogChanged(action, *r);
  return okMessage(req.id, json{{"deleted", *r}});
}

}  // namespace

json callRecordJSON(const core::App& app, const core::CallRecord& r) {
  json j{{"callId", r.CallID},
         {"direction", r.Direction},
         {"remote", r.Remote},
         {"remoteName", r.RemoteName},
         {"displayName", r.DisplayName},
         {"startedAt", millis(r.StartedAt)},
         {"answeredAt", millis(r.AnsweredAt)},
         {"endedAt", millis(r.EndedAt)},
         {"hasVideo", r.HasVideo},
         {"missed", r.Missed},
         {"reason", r.Reason}};
  // The contact is looked up on each call, so it shows the address book as it is now, while the
  // names above come from the record. The key is left out when the number is empty or unknown.
  if (!r.Remote.empty()) {
    if (auto c = app.LookupContact(r.Remote))
      j["contact"] = json{{"name", c->Name}, {"note", c->Note}, {"starred", c->Starred}};
  }
  return j;
}

// An empty result means the method is not one of these, which differs from an error reply.
std::optional<Message> dispatchCallLog(Server& srv, const base::ContextPtr&, Session&, const Message& req) {
  core::App& app = srv.app();
  const std::string& m = req.method;
  if (m == "calllog.query") return query(app, req);
  if (m == "calllog.delete") {
    Params p(req.params);
    std::vector<std::string> ids;
    p.strList("callIds", ids);
    // A value of the wrong type gets its own reason; an absent or empty list gets the
    // missing-parameter text, so an empty list never reaches the store.
    if (!p.ok() || ids.empty()) return errText(req.id, "invalid_params", p.wrongType() ? p.why() : "缺少参数 callIds");
    return deleted(app, req, "delete", app.DeleteCallLogRecords(ids));
  }
  if (m == "calllog.clear") return deleted(app, req, "clear", app.ClearCallLog());
  return std::nullopt;
}

}  // namespace wsapi
