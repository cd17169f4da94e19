// Desktop notifications: the identity check and one notification over the
// notification service (the GUI controller sends each on a task of its own).

#include "ui/native/desktop_notify.h"

#include <mutex>

#include <QString>

#include "logx/log.h"
#include "platform/desktop.h"
#include "platform/notify.h"

namespace ui {

namespace {

// The service takes UTF-8 only; a broken sequence becomes U+FFFD.
std::string validUTF8(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toStdString(); }

}  // namespace

void ensureNotifyRegistered() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (platform::FindDesktopEntry(platform::kDesktopID)) return;
    logx::Warn("注册通知应用 ID 失败，桌面通知可能不显示",
               {{"err", std::string("未找到桌面入口 ") + platform::kDesktopID}});
  });
}

void notifyPlatform(const std::string& title, const std::string& body, std::stop_token stop) {
  ensureNotifyRegistered();
  const std::string bus = platform::SessionBusAddress();
  if (bus.empty()) {
    logx::Warn("未找到会话总线，无法发送桌面通知", {{"err", "DBUS_SESSION_BUS_ADDRESS 未设置"}});
    return;
  }
  auto sent = platform::SendNotification(bus, validUTF8(title), validUTF8(body),
                                         std::chrono::duration_cast<std::chrono::milliseconds>(kNotifyTimeout), stop);
  if (!sent) {
    logx::Warn("发送桌面通知失败", {{"err", sent.error()}});
    return;
  }
  logx::Debug("桌面通知已发送", {{"title", title}});
}

}  // namespace ui
