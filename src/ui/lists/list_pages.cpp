// The list pages' share of the GUI controller: the row actions, calling from
// a row, the page switch and the missed-call notice.

#include "ui/lists/list_pages.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include "base/executor.h"
#include "config/config.h"
#include "core/app.h"
#include "core/errors.h"
#include "core/number.h"
#include "logx/log.h"
#include "ui/kit/common.h"
#include "ui/kit/buttons.h"
#include "ui/main/dial_suggest.h"
#include "ui/lists/list_widgets.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"

namespace ui {

using namespace detail;

namespace {

// The row buttons' icons by resource name.
Icon rowIcon(std::string_view name) {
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

QWidget* ListPages::listRowActions(const std::string& number, std::function<void()> onCall,
                             std::function<void()> onVideoCall, bool isAgent, const std::string& agentStatus,
                             int size, int radius, int iconSize) {
  RowContext ctx;
  ctx.dialMode = state_.dialMode();
  ctx.inCall = listBusy();
  ctx.ownAgentMode = state_.agent().mode;
  ctx.isAgent = isAgent;
  ctx.agentStatus = agentStatus;
  ctx.canCall = static_cast<bool>(onCall);
  ctx.canVideo = static_cast<bool>(onVideoCall);
  auto chosen = rowActionsFor(ctx);
  auto* group = new QWidget();
  group->setObjectName("rowActions");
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
      b = CompactButton::Filled(rowIcon(act.icon), blue, nullptr, size, group);
      b->SetIconSize(act.iconSize);
      b->setTip(pages_.mainTip(), q(act.tip));
      std::string action = act.action;
      b->SetOnTap([this, b, action, members = act.membersList, number] { rowCTI(b, action, members, number); });
    }
    b->SetCornerRadius(radius);
    b->setObjectName(q(act.kind == RowAction::CTI ? act.action : act.kind == RowAction::Call ? "call" : "videoCall"));
    box->addWidget(b);
  }
  return group;
}

void ListPages::rowCTI(CompactButton* button, const std::string& action, bool members, const std::string& rowNumber) {
  // The row's number goes out as the dial page would send it typed.
  auto number = core::DialNumber(rowNumber);
  if (!number) {
    messages_.showError(number.error());
    return;
  }
  nlohmann::json params = members ? nlohmann::json{{"members", nlohmann::json::array({*number})}}
                                  : nlohmann::json{{"target", *number}};
  if (listCTI(button, action, params) && svc_.app()) svc_.app()->AddRecentDial(*number);
}

ListPages::ListPages(const Services& svc, GuiState& state, EventRoutes& events, Notices& messages, Pages& pages)
    : svc_(svc), state_(state), messages_(messages), pages_(pages) {
  // The pages on screen reload after a call and after changes to the
  // address book or the call log.
  auto reload = [this](const nlohmann::json&) {
    contactsOnCallEnded();
    historyOnCallEnded();
  };
  events.route("contact.changed", reload);
  events.route("calllog.changed", [this](const nlohmann::json&) { historyOnCallEnded(); });
  events.route("cti.result", [this](const nlohmann::json& d) { agentsOnResult(d); });
  // A call's end: the history and contacts pages refresh when they are on
  // screen, and a missed call is told by a desktop notification.
  for (const char* end : {"call.failed", "call.terminated"}) {
    events.route(end, [this](const nlohmann::json& d) {
      historyOnCallEnded();
      contactsOnCallEnded();
      if (!flag(d, "missed")) return;
      if (auto call = callOf(d)) {
        const auto& shown = state_.call();
        std::chrono::duration<double> ring(0);
        if (shown.state != kIdle) ring = std::chrono::steady_clock::now() - shown.shownAt;
        notifyMissedCall(*call, ring);
      }
    });
  }
}

void ListPages::connect(CallCentre& cti) { cti_ = &cti; }

ListPages::~ListPages() {
  // The tasks end (or are left to post into nothing) before the pages' state
  // goes; a task that bound left running (a store still merging) still
  // holds this controller, only to post.
  if (listTasks_) listTasks_->Close(std::chrono::seconds(5));
  posts_.close();
  listTasks_.reset();
}

void ListPages::build(QWidget* parent) {
  parent_ = parent;
  buildHistoryPage();
  buildContactsPage();
  buildAgentsPage();
}

// ---- the page slot, dialling and the call-centre path ----

bool ListPages::listBusy() const { return state_.call().state != kIdle || !state_.call().id.empty(); }

bool ListPages::listPageShown(const QWidget* page) const { return page && pages_.currentPage() == page; }

void ListPages::listDial(const std::string& number, const std::string& name, bool video) {
  if (listBusy()) {
    listInfo("已有通话进行中，无法发起新的呼叫");
    return;
  }
  if (number.empty()) return;
  pages_.dialNumber(number, name, video);
}

void ListPages::listInfo(const std::string& text) { messages_.showInfo("提示", text); }

bool ListPages::listCTI(CompactButton* button, const std::string& action, const nlohmann::json& params) {
  return cti_ && static_cast<bool>(cti_->runCTI(button, action, params));
}

void ListPages::notifyMissedCall(const core::Call& call, std::chrono::duration<double> ring) {
  auto [title, body] = missedNotificationText(call, ring);
  if (body.empty()) return;
  logx::Info("未接来电，发送桌面通知", {{"title", title}, {"body", body}});
  notices_.emplace_back(title, body);
  if (notices_.size() > 20) notices_.erase(notices_.begin());
  messages_.startNotify(title, body);
}

}  // namespace ui
