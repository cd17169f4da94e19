#pragma once
// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications on the session bus), over a private D-Bus
// connection per notification, so any task may send one and several may be
// under way at once. Every step waits at most until one deadline.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace platform {

// The program as notifications name it: the application name the server
// shows and the desktop entry (without ".desktop") it takes the icon from.
inline constexpr const char* kNotifyAppName = "RAVI 软电话";
inline constexpr const char* kNotifyDesktopEntry = "com.ravi.sip-phone";

// `&`, `<` and `>` as entities, for a server that reads the body as markup.
std::string EscapeNotifyMarkup(std::string_view text);

struct NotifySent {
  std::uint32_t id = 0;     // the server's notification id
  bool bodyMarkup = false;  // the server announced "body-markup", so the body went escaped
};

// The session bus: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when
// that socket exists; "" when there is none.
std::string SessionBusAddress();

// Connects to the bus at `busAddress`, asks the notification server for its
// capabilities and shows one notification with `title` (plain text) and
// `body` (escaped when the server takes body markup), all within `limit`; a
// stop request ends the wait at once. Title and body must be UTF-8. Errors
// name the step: no bus ("连接会话总线失败: ..."), no server
// ("GetCapabilities: org.freedesktop.DBus.Error.ServiceUnknown: ..."), no
// reply in time ("...: 等待回复超时"), a refused call.
base::Result<NotifySent> SendNotification(const std::string& busAddress, const std::string& title,
                                          const std::string& body, std::chrono::milliseconds limit,
                                          std::stop_token stop = {});

// The program's desktop entry where notification servers look for it
// (UserDataDir, then the absolute folders of $XDG_DATA_DIRS, each with
// "applications/"); none when no such file exists.
std::optional<std::filesystem::path> FindDesktopEntry(const std::string& fileName);

}  // namespace platform
