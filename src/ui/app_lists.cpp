// The list pages' share of the GUI controller: the row actions, calling from
// a row, the page switch and the missed-call notice.

#include "ui/app.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QWidget>

#include "base/executor.h"
#include "logx/log.h"
#include "ui/app_internal.h"
#include "ui/buttons.h"
#include "ui/dial_suggest.h"
#include "ui/list_pages.h"
#include "ui/theme.h"
#include "ui/tooltip.h"

namespace ui {

using namespace detail;

namespace {

// The row buttons' icons by resource name.
Icon rowIcon(std::string_view name) {
  // Names must match exactly; an unknown one gives no icon.
  const auto& s = icons();
  if (name == "phone-out.png") return s.phoneOut;
  if (name == "video-out.png") return s.videoOut;
  if (name == "consult.png") return s.consult;
  if (name == "threeway.png") return s.threeway;
  if (name == "transfer.png") return s.transfer;
  if (name == "consult-transfer.png") return s.consultTransfer;
  if (name == "add-member.png") return s.addMember;
  if (name == "takeover.png") return s.takeover;
  if (name == "monitor.png") return s.monitor;
  return nullptr;
}

}  // namespace

// Gathers the state of the row, the call and the agent into a context, lets rowActionsFor choose,
// and makes one button per choice. The returned widget has no parent yet, so the caller must place
// it in one.
QWidget* App::listRowActions(const std::string& number, std::function<void()> onCall,
                             std::function<void()> onVideoCall, bool isAgent, const std::string& agentStatus,
                             int size, int radius, int iconSize) {
  RowContext ctx;
  ctx.dialMode = ctiDialMode_;
  ctx.inCall = listBusy();
  ctx.ownAgentMode = agentMode_;
  ctx.isAgent = isAgent;
  ctx.agentStatus = agentStatus;
  // An empty callback tells the chooser that the row cannot place that kind of call.
  ctx.canCall = static_cast<bool>(onCall);
  ctx.canVideo = static_cast<bool>(onVideoCall);
  auto chosen = rowActionsFor(ctx);
  auto* group = new QWidget();
  group->setObjectName("rowActions");
  // With no actions the caller still gets a widget, empty and without a layout, and needs no null
  // check.
  if (chosen.empty()) return group;
  auto* box = new QHBoxLayout(group);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(themeSize("padding"));
  const QColor blue(0x21, 0x96, 0xF3);
  for (const auto& act : chosen) {
    CompactButton* b = nullptr;
    if (act.kind == RowAction::Call) {
      b = CompactButton::Filled(rowIcon(act.icon), blue, onCall, size, group);
    } else if (act.kind == RowAction::VideoCall) {
      b = CompactButton::Filled(rowIcon(act.icon), blue, onVideoCall, size, group);
      b->SetIconSize(iconSize);
    } else {
      // Made without a handler, because the handler needs the finished button to spin it.
      b = CompactButton::Filled(rowIcon(act.icon), blue, nullptr, size, group);
      b->SetIconSize(act.iconSize);
      b->setTip(mainTip_, q(act.tip));
      // The tap comes long after this loop, when the chosen list is gone, so the handler captures
      // its own copies.
      std::string action = act.action;
      // An action on members takes an array, {"members":["1002"]}; the others take
      // {"target":"1002"}.
      nlohmann::json params = act.membersList ? nlohmann::json{{"members", nlohmann::json::array({number})}}
                                              : nlohmann::json{{"target", number}};
      b->SetOnTap([this, b, action, params, number] { rowCTI(b, action, params, number); });
    }
    b->SetCornerRadius(radius);
    b->setObjectName(q(act.kind == RowAction::CTI ? act.action : act.kind == RowAction::Call ? "call" : "videoCall"));
    box->addWidget(b);
  }
  return group;
}

void App::rowCTI(CompactButton* button, const std::string& action, const nlohmann::json& params,
                 const std::string& number) {
  // The number joins the recent dials only if the command was sent.
  if (listCTI(button, action, params) && core_) core_->AddRecentDial(number);
}

// ---- the page slot, dialling and the call-centre path ----

bool App::listPageShown(const QWidget* page) const { return page && currentPage() == page; }

// Dials by filling the dial page's entry and running its call handlers, so a row's call takes the
// same path as a typed number. A busy line is reported; an empty number or missing entry is
// ignored silently.
void App::listDial(const std::string& number, const std::string& name, bool video) {
  if (listBusy()) {
    listInfo("已有通话进行中，无法发起新的呼叫");
    return;
  }
  if (number.empty() || !dialSelect_) return;
  dialSelect_->setText(q(number));
  if (video) onVideoCallButtonNamed(name);
  else onCallButtonNamed(name);
}

void App::listInfo(const std::string& text) { showInfoIn(mainW_, "提示", text); }

bool App::listCTI(CompactButton* button, const std::string& action, const nlohmann::json& params) {
  // True means the command was sent; its outcome arrives later in onCTIResult.
  return static_cast<bool>(runCTI(button, action, params));
}

void App::notifyMissedCall(const core::Call& call, std::chrono::duration<double> ring) {
  auto [title, body] = missedNotificationText(call, ring);
  // An empty body is the sign that this call deserves no notice.
  if (body.empty()) return;
  logx::Info("未接来电，发送桌面通知", {{"title", title}, {"body", body}});
  notices_.emplace_back(title, body);
  // Keeps the latest 20 notices: adding the 21st drops the oldest.
  if (notices_.size() > 20) notices_.erase(notices_.begin());
  startNotify(title, body);
}

}  // namespace ui
