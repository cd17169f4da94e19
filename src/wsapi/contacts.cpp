// The address-book methods ("contact.*") and the bulk address-book routes.

#include "wsapi/contacts.h"

#include <ctime>

#include <fmt/format.h>

#include "core/errors.h"
#include "core/number.h"
#include "wsapi/params.h"
#include "wsapi/server.h"

namespace wsapi {

using nlohmann::json;

namespace {

// The App keeps every contact field to this many characters.
constexpr std::size_t kContactFieldLimit = 256;

Message fail(const Message& req, const base::Error& err) { return errMessage(req.id, codeOf(err), err); }

json contactList(const std::vector<core::Contact>& list) {
  // Starts as an array so that an empty list is written as [] and not null.
  json out = json::array();
  for (const auto& c : list) out.push_back(contactJSON(c));
  return out;
}

Message list(core::App& app, const Message& req) {
  std::string query;
  if (req.params) {
    Params p(req.params);
    p.str("query", query);
    if (!p.ok()) return errText(req.id, "invalid_params", p.why());
  }
  auto found = app.SearchContacts(query);
  const auto count = found.Contacts.size();
  return okMessage(req.id,
                   json{{"count", count}, {"total", found.Total}, {"contacts", contactList(found.Contacts)}});
}

// Adds or edits a contact and replies with the entry as the address book holds it. prevNumber
// names the entry being edited; the reply is built from a second look-up because the App may cut
// long fields.
Message save(core::App& app, const Message& req) {
  Params p(req.params);
  std::string prev;
  core::Contact c;
  std::optional<bool> starred;
  p.str("prevNumber", prev);
  p.str("number", c.Number);
  p.str("name", c.Name);
  p.str("note", c.Note);
  p.optBool("starred", starred);
  // Only number is required; a value of the wrong type takes precedence over the missing-parameter
  // text.
  if (!p.ok() || c.Number.empty()) return errText(req.id, "invalid_params", p.wrongType() ? p.why() : "缺少参数 number");
  // An edit that does not name the flag keeps the one the contact had.
  if (starred) {
    c.Starred = *starred;
  } else if (!prev.empty()) {
    // This look-up must come before SaveContact, which may replace the entry under the old number.
    // An old number that is not found gives an unstarred contact.
    auto old = app.LookupContact(prev);
    c.Starred = old && old->Starred;
  }
  if (auto st = app.SaveContact(prev, c); !st) return fail(req, st.error());
  // The number is cut the same way before the look-up: one of 300 characters would be found only
  // under its first 256.
  auto saved = app.LookupContact(core::TruncateRunes(c.Number, kContactFieldLimit));
  // What the address book cut to its limit, so that the page can say so.
  json truncated = json::array();
  // Cutting only shortens a text, so a difference in byte size is enough to show that it was cut.
  for (const auto& [key, text] : {std::pair{"number", &c.Number}, std::pair{"name", &c.Name}, std::pair{"note", &c.Note}})
    if (core::TruncateRunes(*text, kContactFieldLimit).size() != text->size()) truncated.push_back(key);
  // If the look-up finds nothing, the contact as sent stands in.
  return okMessage(req.id, json{{"contact", contactJSON(saved.value_or(c))},
                                {"count", app.ContactCount()},
                                {"truncated", truncated}});
}

// Serves both contact.delete and contact.setStarred, which take the same list; star selects the
// operation, and starred is read only when it is set.
Message numbersOp(core::App& app, const Message& req, bool star) {
  Params p(req.params);
  std::vector<std::string> numbers;
  bool on = false;
  p.strList("numbers", numbers);
  if (star) p.boolean("starred", on);
  if (p.wrongType()) return errText(req.id, "invalid_params", p.why());
  if (!p.ok() || numbers.empty()) return errText(req.id, "invalid_params", p.wrongType() ? p.why() : "缺少参数 numbers");
  auto r = star ? app.SetContactsStarred(numbers, on) : app.DeleteContacts(numbers);
  if (!r) return fail(req, r.error());
  // The App's result goes under a key that depends on the operation; count is the size of the book
  // afterwards.
  return okMessage(req.id, json{{star ? "updated" : "deleted", *r}, {"count", app.ContactCount()}});
}

// total is the size of the whole address book, not the sum of the other three counts.
json importResult(const core::ContactImportResult& r, int total) {
  return json{{"added", r.Added}, {"updated", r.Updated}, {"skipped", r.Skipped}, {"total", total}};
}

// ---- HTTP ----

// The import result in the order pages have always seen it: added, updated,
// skipped, total, and "error" on failure.
RouteAnswer importAnswer(int okStatus, int failStatus, const core::ContactImportResult& r, int total,
                         const base::Status& st, std::vector<std::pair<std::string, std::string>> headers) {
  // ordered_json keeps the keys as inserted, where plain json would sort them. The counts are
  // written on failure as well.
  nlohmann::ordered_json body{{"added", r.Added}, {"updated", r.Updated}, {"skipped", r.Skipped}, {"total", total}};
  if (!st) body["error"] = st.error().Message();
  RouteAnswer a;
  a.status = st ? okStatus : failStatus;
  a.headers = std::move(headers);
  a.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
  // One line; texts that are not valid UTF-8 are written with U+FFFD.
  a.body = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  return a;
}

// An error answer keeps the headers the route had set before it.
RouteAnswer withHeaders(RouteAnswer a, const std::vector<std::pair<std::string, std::string>>& headers) {
  a.headers.insert(a.headers.begin(), headers.begin(), headers.end());
  return a;
}

// "contacts-YYYYMMDD.csv" for the local date.
std::string exportFileName() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 give 202503.
  return fmt::format("contacts-{:04}{:02}{:02}.csv", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

RouteAnswer exportCSV(core::App& app, const std::string& method) {
  if (method != "GET") return plainAnswer(405, "method not allowed");
  auto csv = app.ExportContactsCSV();
  if (!csv) return plainAnswer(503, csv.error().Message());
  RouteAnswer a;
  // The body is plain CSV, so the count travels in a header; a script from another origin can read
  // it only because Access-Control-Expose-Headers names it.
  a.headers = {{"X-Contact-Count", std::to_string(app.ContactCount())},
               {"Content-Type", "text/csv; charset=utf-8"},
               {"Content-Disposition", "attachment; filename=\"" + exportFileName() + "\""},
               {"Access-Control-Expose-Headers", "X-Contact-Count"},
               {"Cache-Control", "no-cache"}};
  a.body = std::move(*csv);
  return a;
}

RouteAnswer importCSV(core::App& app, const std::string& method, const std::optional<std::string>& body) {
  if (method != "POST") return plainAnswer(405, "method not allowed");
  // An empty optional means the body could not be had; an empty string is a body and goes on to
  // the import.
  if (!body) return plainAnswer(413, "CSV 内容读取失败或超过 8MB");
  auto [res, st] = app.ImportContactsCSV(*body);
  // A file with no usable row is the page's to fix (400, as a JSON body
  // the phone cannot read); 503 is the address book's own failure.
  const int failStatus = !st && base::Is(st.error(), core::ErrNoContactsToImport()) ? 400 : 503;
  return importAnswer(200, failStatus, res, app.ContactCount(), st, {{"Cache-Control", "no-cache"}});
}

RouteAnswer contactsJSON(core::App& app, const std::string& method, const std::optional<std::string>& body) {
  const std::vector<std::pair<std::string, std::string>> cache = {{"Cache-Control", "no-cache"}};
  if (method == "GET") {
    auto doc = app.ExportContactsJSON();
    // cache is added to error answers too, so each answer of this route carries Cache-Control.
    if (!doc) return withHeaders(plainAnswer(503, doc.error().Message()), cache);
    RouteAnswer a;
    a.headers = cache;
    a.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    a.body = std::move(*doc);
    return a;
  }
  if (method == "POST") {
    if (!body) return withHeaders(plainAnswer(413, "通信录 JSON 读取失败或超过 8MB"), cache);
    auto [res, st] = app.ImportContactsJSON(*body);
    // A failed JSON import is answered with 400 whatever the cause; the CSV route separates 400
    // from 503.
    return importAnswer(200, 400, res, app.ContactCount(), st, cache);
  }
  return withHeaders(plainAnswer(405, "method not allowed"), cache);
}

}  // namespace

json contactJSON(const core::Contact& c) {
  return json{{"number", c.Number}, {"name", c.Name}, {"note", c.Note}, {"starred", c.Starred}};
}

std::optional<Message> dispatchContacts(Server& srv, const base::ContextPtr&, Session&, const Message& req) {
  core::App& app = srv.app();
  const std::string& m = req.method;
  if (m == "contact.list") return list(app, req);
  if (m == "contact.save") return save(app, req);
  if (m == "contact.delete") return numbersOp(app, req, false);
  if (m == "contact.setStarred") return numbersOp(app, req, true);
  if (m == "contact.clear") {
    auto r = app.ClearContacts();
    if (!r) return fail(req, r.error());
    return okMessage(req.id, json{{"deleted", *r}, {"count", app.ContactCount()}});
  }
  // No method here matched; the caller can tell this from an error reply.
  return std::nullopt;
}

Message contactExport(core::App& app, const Message& req) {
  auto csv = app.ExportContactsCSV();
  if (!csv) return fail(req, csv.error());
  return okMessage(req.id, json{{"csv", std::move(*csv)}, {"count", app.ContactCount()}});
}

// Imports a CSV text carried inside the message. A failure returns only the error, while the HTTP
// route sends the counts beside it.
Message contactImport(core::App& app, const Message& req) {
  Params p(req.params);
  std::string csv;
  p.str("csv", csv);
  if (!p.ok() || csv.empty()) return errText(req.id, "invalid_params", p.wrongType() ? p.why() : "缺少参数 csv");
  auto [res, st] = app.ImportContactsCSV(csv);
  if (!st) return fail(req, st.error());
  return okMessage(req.id, importResult(res, app.ContactCount()));
}

// The whole path must match, so a trailing slash or query string makes it no contact route.
bool isContactRoute(const std::string& path) {
  return path == "/api/contacts.csv" || path == "/api/contacts/import" || path == "/api/contacts";
}

// The method matters because /api/contacts serves the export by GET and the import by POST.
bool isContactImport(const std::string& path, const std::string& method) {
  return method == "POST" && (path == "/api/contacts/import" || path == "/api/contacts");
}

RouteAnswer plainAnswer(int status, const std::string& message) {
  RouteAnswer a;
  a.status = status;
  // nosniff keeps a browser from treating the message as another type, such as HTML.
  a.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  a.body = message + "\n";
  return a;
}

RouteAnswer contactRoute(core::App& app, bool allowed, const std::string& path, const std::string& method,
                         const std::optional<std::string>& body) {
  // Permission comes first, so a refused caller gets 403 whatever the path or method.
  if (!allowed) return plainAnswer(403, "forbidden");
  if (path == "/api/contacts.csv") return exportCSV(app, method);
  if (path == "/api/contacts/import") return importCSV(app, method, body);
  // Takes any path left over, so callers must have checked isContactRoute before.
  return contactsJSON(app, method, body);
}

}  // namespace wsapi
