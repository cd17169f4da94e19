#pragma once
// Desktop notifications of the GUI (the missed-call notice is their one use)
// through the desktop's notification service, under the program's own name
// and desktop entry. Each call blocks for up to kNotifyTimeout, so callers
// run it on a task of their own; the outcome is only logged.

#include <chrono>
#include <stop_token>
#include <string>

namespace ui {

// The limit for one notification, from connecting to the server's answer.
inline constexpr std::chrono::seconds kNotifyTimeout{15};

// Checks once per process (later calls return at once, also after a failed
// first check; concurrent first calls wait for it) that the desktop entry
// naming the program to the notification service is installed; without it
// logs Warn "注册通知应用 ID 失败，桌面通知可能不显示".
void ensureNotifyRegistered();

// Shows one notification. Failures log Warn "发送桌面通知失败" (no session
// bus: "未找到会话总线，无法发送桌面通知"); success logs Debug "桌面通知已发送".
// A stop request ends the wait early (shutdown).
void notifyPlatform(const std::string& title, const std::string& body, std::stop_token stop = {});

}  // namespace ui
