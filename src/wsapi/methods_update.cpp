/*
 * Answers requests about program updates: the status, starting or cancelling a download,
 * installing, and checking now. dispatchUpdate lets any client read the status, then holds the
 * four acting methods to local clients before it calls the App. Start and cancel answer with the
 * status read afterwards, while the install runs on a delayed server task.
 */
#include "wsapi/methods_update.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/app.h"
#include "logx/log.h"
#include "wsapi/methods_settings.h"
#include "wsapi/server.h"

namespace wsapi {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// The install waits this long, so that the answer leaves first.
constexpr auto kApplyDelay = 150ms;
constexpr auto kCheckLimit = 20s;

Message updateApply(Server& srv, const Message& req) {
  const auto st = srv.app().UpdateStatus();
  // Tested before the task is queued, so the page hears of a wrong phase in its answer.
  // ApplyUpdate runs after that answer is made, and its failure reaches only the log.
  if (st.Phase != "ready")
    return errText(req.id, "update_not_ready", fmt::format("更新尚未下载完成（当前状态 {}）", st.Phase));
  core::App* app = &srv.app();
  const bool started = srv.spawnAfter(kApplyDelay, [app](std::stop_token) {
    if (auto r = app->ApplyUpdate(); !r) logx::Warn("网页触发的更新安装失败", {{"err", r.error()}});
  });
  if (!started) return errText(req.id, "internal", "服务繁忙，请稍后再试");
  return okMessage(req.id, json{{"phase", "ready"}, {"applying", true}});
}

Message checkUpdateNow(Server& srv, const base::ContextPtr& connCtx, const Message& req) {
  // Derived from the connection's context, so the check ends after 20 s or with the connection,
  // whichever comes first.
  auto [ctx, cancel] = base::Context::WithTimeout(connCtx, kCheckLimit);
  auto [r, err] = srv.app().CheckUpdateNow(ctx);
  cancel();
  // Only an error makes a failed answer; a skipped check is a successful one with "skipped" set
  // and its reason beside it.
  if (!err.Empty()) return errMessage(req.id, codeOf(err), err);
  return okMessage(req.id, json{{"skipped", r.Skipped},
                                {"upToDate", r.UpToDate},
                                {"latestVersion", r.LatestVersion},
                                {"notified", r.Notified},
                                {"reason", r.Reason},
                                {"text", r.Text()},
                                {"currentVersion", core::ProgramVersion()}});
}

}  // namespace

std::optional<Message> dispatchUpdate(Server& srv, const base::ContextPtr& connCtx, Session& conn, const Message& req) {
  core::App& app = srv.app();
  const std::string& m = req.method;
  if (m == "update.status") return okMessage(req.id, json(app.UpdateStatus()));
  // Everything past the status changes what runs here: clients on this
  // machine only.
  if (m == "update.start" || m == "update.cancel" || m == "update.apply" || m == "system.checkUpdateNow") {
    // One gate for the four methods named above. A new acting method must be added to that
    // condition, or it runs for remote clients too.
    if (auto refused = localOnly(conn, req.id)) return *refused;
  }
  if (m == "update.start") {
    // A download under way, nothing offered to download, or no updater.
    if (auto st = app.StartUpdate(); !st) return errMessage(req.id, codeOf(st.error()), st.error());
    return okMessage(req.id, json(app.UpdateStatus()));
  }
  if (m == "update.cancel") {
    app.CancelUpdate();
    return okMessage(req.id, json(app.UpdateStatus()));
  }
  if (m == "update.apply") return updateApply(srv, req);
  if (m == "system.checkUpdateNow") return checkUpdateNow(srv, connCtx, req);
  return std::nullopt;
}

}  // namespace wsapi
