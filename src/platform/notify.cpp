/*
 * Shows one desktop notification through synchronous use of libdbus, and finds the session bus and
 * the desktop entry. SendNotification opens a connection of its own, says Hello, asks for the
 * server's capabilities and only then builds the Notify call, because the answer decides whether
 * the body is escaped. The three calls go through callUntil, which pumps the connection in the
 * calling thread. They share one deadline, so time spent on an early step is gone for the later
 * ones. Owning pointers release connection, messages and pending calls on every return path.
 */
#include "platform/notify.h"

#include <dbus/dbus.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/dirs.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";

// A private connection belongs to its opener, and libdbus wants it closed before the last
// reference goes, so the order of the two calls matters.
struct connCloser {
  void operator()(DBusConnection* c) const {
    dbus_connection_close(c);
    dbus_connection_unref(c);
  }
};
using connPtr = std::unique_ptr<DBusConnection, connCloser>;
struct msgUnref {
  void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using msgPtr = std::unique_ptr<DBusMessage, msgUnref>;

// A DBusError that frees itself.
struct dbusError {
  DBusError e;
  dbusError() { dbus_error_init(&e); }
  ~dbusError() { dbus_error_free(&e); }
  dbusError(const dbusError&) = delete;
  dbusError& operator=(const dbusError&) = delete;
  // Name and message are null while no error is set; the empty text keeps a null C string away
  // from the formatter.
  base::Error error(std::string_view step) const {
    return base::Errorf("{}: {}: {}", step, e.name ? e.name : "", e.message ? e.message : "");
  }
};

// Milliseconds left, never below 1: a passed deadline or a remainder of 0.4 ms both give 1. A
// negative number must not get through, since libdbus reads -1 as a wait without limit.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 1 ? 1 : static_cast<int>(left);
}

// Cancelling first makes the connection forget the call when callUntil leaves early; for a
// completed call it changes nothing.
struct pendingUnref {
  void operator()(DBusPendingCall* p) const {
    dbus_pending_call_cancel(p);
    dbus_pending_call_unref(p);
  }
};

// Sends `call` and reads the connection in short slices until its reply
// has come, the deadline has passed or a stop is requested.
base::Result<msgPtr> callUntil(DBusConnection* c, DBusMessage* call, Clock::time_point deadline,
                               const std::stop_token& stop, std::string_view step) {
  DBusPendingCall* raw = nullptr;
  // The infinite timeout leaves timekeeping to the loop below. On a disconnected connection
  // libdbus reports success but leaves the pending call null, hence the second test.
  if (!dbus_connection_send_with_reply(c, call, &raw, DBUS_TIMEOUT_INFINITE) || !raw)
    return base::Fail(base::Errorf("{}: 会话总线连接已断开", step));
  std::unique_ptr<DBusPendingCall, pendingUnref> pending(raw);
  // Completion is tested before stop and deadline, so a reply that came in during the last slice
  // is still used.
  while (!dbus_pending_call_get_completed(pending.get())) {
    if (stop.stop_requested()) return base::Fail(base::Errorf("{}: 已取消", step));
    if (Clock::now() >= deadline) return base::Fail(base::Errorf("{}: 等待回复超时", step));
    // One slice lasts at most 100 ms, which bounds how long a stop request goes unnoticed: with
    // 250 ms left and no traffic the waits are about 100, 100 and 50 ms. Dispatching is what marks
    // the pending call completed.
    if (!dbus_connection_read_write_dispatch(c, std::min(remainingMs(deadline), 100)))
      return base::Fail(base::Errorf("{}: 会话总线连接已断开", step));
  }
  // Stealing hands the reply's reference to this function, so it outlives the pending call.
  msgPtr reply(dbus_pending_call_steal_reply(pending.get()));
  if (!reply) return base::Fail(base::Errorf("{}: 没有回复", step));
  dbusError err;
  // A refusal by the bus or the server arrives as an ordinary reply of error type; here it becomes
  // a failure carrying its D-Bus error name.
  if (dbus_set_error_from_message(&err.e, reply.get())) return base::Fail(err.error(step));
  return reply;
}

// A private connection to the bus, registered with a Hello of our own so the
// deadline holds for it too (dbus_bus_register waits its default 25 s).
base::Result<connPtr> connect(const std::string& address, Clock::time_point deadline, const std::stop_token& stop) {
  dbusError err;
  DBusConnection* raw = dbus_connection_open_private(address.c_str(), &err.e);
  if (!raw) return base::Fail(err.error("连接会话总线失败"));
  // Owned from here on, so a failed Hello also closes the connection.
  connPtr c(raw);
  dbus_connection_set_exit_on_disconnect(c.get(), FALSE);  // a lost bus never ends the program
  // The bus accepts no other message from a client before Hello. The unique name in its reply is
  // not needed; only success counts.
  msgPtr hello(dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "Hello"));
  if (!hello) return base::Fail(base::Error::New("连接会话总线失败: 内存不足"));
  auto reply = callUntil(c.get(), hello.get(), deadline, stop, "连接会话总线失败");
  if (!reply) return base::Fail(reply.error());
  return c;
}

base::Result<bool> hasBodyMarkup(DBusConnection* c, Clock::time_point deadline, const std::stop_token& stop) {
  msgPtr call(dbus_message_new_method_call(kService, kPath, kIface, "GetCapabilities"));
  if (!call) return base::Fail(base::Error::New("GetCapabilities: 内存不足"));
  auto reply = callUntil(c, call.get(), deadline, stop, "GetCapabilities");
  if (!reply) return base::Fail(reply.error());
  DBusMessageIter it, arr;
  // Checked before recursing, because libdbus treats stepping into something that is not a
  // container as a programming error.
  if (!dbus_message_iter_init(reply->get(), &it) || dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
    return base::Fail(base::Error::New("GetCapabilities: 回复格式不对"));
  dbus_message_iter_recurse(&it, &arr);
  bool markup = false;
  // At the array's end the type reads as invalid, which stops the loop; an empty list therefore
  // yields false.
  while (dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_STRING) {
    const char* cap = nullptr;
    // The text stays inside the reply message, so it is valid only while `reply` lives.
    dbus_message_iter_get_basic(&arr, &cap);
    if (cap && std::string_view(cap) == "body-markup") markup = true;
    dbus_message_iter_next(&arr);
  }
  return markup;
}

// Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
msgPtr notifyCall(const std::string& title, const std::string& body) {
  msgPtr m(dbus_message_new_method_call(kService, kPath, kIface, "Notify"));
  if (!m) return m;
  // libdbus takes the address of each value, so even constants need a variable here.
  const char* app = kNotifyAppName;
  // Zero asks for a new notification instead of replacing an earlier one.
  dbus_uint32_t replaces = 0;
  const char* icon = "";
  const char* summary = title.c_str();
  const char* text = body.c_str();
  dbus_int32_t expire = -1;  // the server's default
  DBusMessageIter it, actions, hints, entry, variant;
  dbus_message_iter_init_append(m.get(), &it);
  // Arguments must follow the order of the Notify signature. Each step runs only if the one before
  // succeeded, as a message is unusable after a failed append.
  bool ok = dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &app) &&
            dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces) &&
            dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &icon) &&
            dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &summary) &&
            dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text);
  // No actions are offered, but the empty array must still be opened and closed to hold its place
  // in the signature.
  ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &actions) &&
       dbus_message_iter_close_container(&it, &actions);
  const char* key = "desktop-entry";
  const char* entryName = kNotifyDesktopEntry;
  // One hint, nested as array, dict entry, then key and variant; the containers are closed from
  // the inside out.
  ok = ok && dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &hints) &&
       dbus_message_iter_open_container(&hints, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) &&
       dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key) &&
       dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant) &&
       dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &entryName) &&
       dbus_message_iter_close_container(&entry, &variant) && dbus_message_iter_close_container(&hints, &entry) &&
       dbus_message_iter_close_container(&it, &hints);
  ok = ok && dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &expire);
  // Null tells the caller that memory ran out, so a half-built message is never sent.
  if (!ok) m.reset();
  return m;
}

}  // namespace

// One pass over the input, so an ampersand it writes is not escaped again: "a<b" grows from 3 to 6
// bytes. Text that already holds entities is escaped once more and shows literally.
std::string EscapeNotifyMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string SessionBusAddress() {
  // A variable that is set but empty counts as unset, here and for the runtime folder.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return a;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt && rt[0] == '/') {
    std::filesystem::path bus = std::filesystem::path(rt) / "bus";
    std::error_code ec;
    if (std::filesystem::exists(bus, ec)) return "unix:path=" + bus.string();
  }
  return "";
}

base::Result<NotifySent> SendNotification(const std::string& busAddress, const std::string& title,
                                          const std::string& body, std::chrono::milliseconds limit,
                                          std::stop_token stop) {
  // Fixed once, before any step, so `limit` covers connecting and all three replies together.
  const auto deadline = Clock::now() + limit;
  static std::once_flag threads;
  // libdbus must have its locks set up before connections are used from several threads.
  std::call_once(threads, [] { dbus_threads_init_default(); });
  // libdbus stops the program on text that is not UTF-8.
  if (!dbus_validate_utf8(title.c_str(), nullptr) || !dbus_validate_utf8(body.c_str(), nullptr))
    return base::Fail(base::Error::New("通知文本不是有效的 UTF-8"));
  if (busAddress.empty()) return base::Fail(base::Error::New("连接会话总线失败: 没有会话总线"));
  auto conn = connect(busAddress, deadline, stop);
  if (!conn) return base::Fail(conn.error());
  auto markup = hasBodyMarkup(conn->get(), deadline, stop);
  if (!markup) return base::Fail(markup.error());
  msgPtr call = notifyCall(title, *markup ? EscapeNotifyMarkup(body) : body);
  if (!call) return base::Fail(base::Error::New("Notify: 内存不足"));
  auto reply = callUntil(conn->get(), call.get(), deadline, stop, "Notify");
  if (!reply) return base::Fail(reply.error());
  NotifySent sent;
  sent.bodyMarkup = *markup;
  dbus_uint32_t id = 0;
  dbusError err;
  // A reply that does not start with a 32-bit id is a failure, even though the server has answered
  // the call.
  if (!dbus_message_get_args(reply->get(), &err.e, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID))
    return base::Fail(err.error("Notify"));
  sent.id = id;
  return sent;
}

std::optional<std::filesystem::path> FindDesktopEntry(const std::string& fileName) {
  std::vector<std::filesystem::path> dirs;
  if (auto user = UserDataDir()) dirs.push_back(*user);
  const char* sys = std::getenv("XDG_DATA_DIRS");
  std::string_view rest = (sys && *sys) ? sys : "/usr/local/share:/usr/share";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    auto part = rest.substr(0, colon);
    // Empty and relative parts are dropped: "/a::b:/c" leaves /a and /c.
    if (!part.empty() && part.front() == '/') dirs.emplace_back(std::string(part));
    // Without this break the prefix length npos + 1 would wrap to 0 and the loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  for (const auto& d : dirs) {
    std::error_code ec;
    auto p = d / "applications" / fileName;
    // Earlier folders win, the user's own first. The error code turns an unreadable folder into a
    // miss instead of an exception.
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

}  // namespace platform
