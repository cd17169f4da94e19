// The updater as the GUI shows it (updates.h).

#include "ui/updates/updates.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/context.h"
#include "config/config.h"
#include "config/normalize.h"
#include "core/app.h"
#include "core/errors.h"
#include "logx/log.h"
#include "ui/kit/common.h"
#include "ui/kit/buttons.h"
#include "ui/panel/call_widgets.h"
#include "ui/kit/icons.h"
#include "ui/native/native_windows.h"
#include "ui/settings/settings_form.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"
#include "ui/kit/wrap_text.h"

namespace ui {

using namespace detail;

namespace {

constexpr const char* kUpdateTitle = "更新提示";
constexpr int kPopupW = 340;
constexpr int kPopupH = 240;
const QColor kActionGreen(0x43, 0xA0, 0x47);
const QColor kGreyBg(0xBD, 0xBD, 0xBD);
const QColor kCaption(0x1A, 0x1A, 0x1A);

// The first `n` bytes of s and "…" when s is longer; the cut never splits
// a UTF-8 sequence (it moves back to the start of the character).
std::string cutBytes(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t at = n;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) --at;
  return s.substr(0, at) + "…";
}

// The whole text as a decimal number (an optional sign, digits only);
// none for anything else, a number out of range included.
std::optional<int> decimal(const std::string& text) {
  const char* b = text.data();
  const char* e = b + text.size();
  if (b != e && *b == '+') ++b;
  int v = 0;
  auto [end, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || end != e || b == e) return std::nullopt;
  return v;
}

QColor nrgba(std::string_view name) {
  auto c = themeColorNRGBA(name);
  return QColor(c[0], c[1], c[2], c[3]);
}

// The inset of the popup's layouts: the theme's inner padding.
int popupInset() { return themeSize("innerPadding"); }

// Runs the controller's close handler when the popup is closed (by the
// window manager, or by the toolkit while the application quits). The close
// itself goes on: it only hides the window, which is never deleted on
// close, and a close refused here would also refuse the application's quit.
class CloseFilter : public QObject {
 public:
  CloseFilter(std::function<void()> onClose, QObject* parent) : QObject(parent), onClose_(std::move(onClose)) {}

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Close) onClose_();
    return QObject::eventFilter(o, e);
  }

 private:
  std::function<void()> onClose_;
};

}  // namespace

Updates::Updates(const Services& svc, GuiState& state, EventRoutes& events, Notices& notices, NativeWindows& native)
    : svc_(svc), state_(state), notices_(notices), native_(native) {
  // An offer that came during a call waits for its end.
  state_.callSwitched.subscribe([this](int from) {
    const int to = state_.call().state;
    if (to != kIdle && from == kIdle) onCallStarts();
    if (to == kIdle) onCallEnded();
  });
  events.route("system.update", [this](const nlohmann::json& d) {
    if (!d.is_object()) return;
    try {
      onUpdateStatus(d.get<core::UpdateStatus>());
    } catch (const nlohmann::json::exception&) {
    }
  });
  events.route("system.updateConfig", [this](const nlohmann::json&) { loadUpdateConfigIntoForm(); });
}

Updates::~Updates() {
  // The checks end (or are left to post into nothing) before the popup goes.
  if (updateCheckCancel_) updateCheckCancel_();
  if (updateTasks_) updateTasks_->Close(std::chrono::seconds(5));
  posts_.close();
  delete updW_;
  // A check that bound left running still holds this controller (to post).
  updateTasks_.reset();
}

// ---- update bar ----

Updates::UpdateBarContent Updates::updateBarText(const core::UpdateStatus& st) {
  if (st.Phase == "available" || st.Phase == "failed")
    return {fmt::format("更新 v{} 来源 {}", st.Info.Version, cutBytes(st.Host, 24)), true, true};
  if (st.Phase == "downloading" || st.Phase == "ready") return {"更新中...", false, true};
  return {};
}

QWidget* Updates::buildUpdateBar(QWidget* dialPage) {
  updateBar_ = new QWidget(dialPage);
  auto* box = new QVBoxLayout(updateBar_);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(themeSize("padding"));
  // A flat button whose only change is the pointing hand over it.
  updateBarBtn_ = new QPushButton(updateBar_);
  updateBarBtn_->setFlat(true);
  updateBarBtn_->setCursor(Qt::PointingHandCursor);
  QObject::connect(updateBarBtn_, &QPushButton::clicked, updateBar_, [this] { onUpdateBarTap(); });
  box->addWidget(updateBarBtn_);
  auto* spacer = new QWidget(updateBar_);
  spacer->setMinimumSize(4, 4);
  box->addWidget(spacer);
  updateBar_->hide();
  return updateBar_;
}

void Updates::setUpdateBar(const core::UpdateStatus& st) {
  if (!updateBar_) return;
  auto c = updateBarText(st);
  if (c.shown) {
    updateBarBtn_->setText(q(c.text));
    updateBarBtn_->setEnabled(c.enabled);
    updateBar_->show();
  } else {
    updateBar_->hide();
  }
  if (auto* page = updateBar_->parentWidget()) {
    if (page->layout()) page->layout()->activate();
    if (auto* content = page->parentWidget()) content->update();
  }
}

void Updates::onUpdateBarTap() {
  auto st = svc_.app() ? svc_.app()->UpdateStatus() : core::UpdateStatus{};
  if (st.Phase == "ready") {
    applyUpdate();
  } else if (st.Phase == "available" || st.Phase == "failed") {
    startUpdateDownload();
  } else {
    showUpdatePopup();
  }
}

void Updates::startUpdateDownload() {
  auto* core = svc_.app();
  base::Status st = core ? core->StartUpdate() : base::Fail(core::ErrUpdaterUnavailable());
  if (!st) logx::Warn("开始下载更新失败", {{"err", st.error()}});
  showUpdatePopup();
}

void Updates::applyUpdate() {
  auto* core = svc_.app();
  base::Status st = core ? core->ApplyUpdate() : base::Fail(core::ErrUpdaterUnavailable());
  if (!st) logx::Warn("应用更新失败", {{"err", st.error()}});
  showUpdatePopup();
}

// ---- update popup ----

void Updates::buildUpdatePanelIfNeeded() {
  if (updW_) return;
  // A borderless window; closing it cancels a download under way.
  updW_ = newBorderlessWindow(kUpdateTitle);
  updW_->setWindowIcon(toQIcon(icons().phoneGreen));
  updW_->installEventFilter(new CloseFilter([this] { closeUpdatePopup(); }, updW_));
  // The title, the version line and the state line.
  auto* title = new WrapText(true, updW_);
  auto* info = new WrapText(false, updW_);
  auto* state = new WrapText(false, updW_);
  updTitleLabel_ = title;
  updInfoLabel_ = info;
  updStateLabel_ = state;
  // Download progress in tenths of a percent.
  updProgress_ = new QProgressBar(updW_);
  updProgress_->setRange(0, 1000);
  updProgress_->setFormat("%p%");
  // "稍后" first, the action second.
  auto* buttons = new QWidget(updW_);
  updActionBtn_ = CompactButton::TextOnly("立即更新", kActionGreen, [this] { onUpdateActionButton(); }, kCaption, buttons);
  updLaterBtn_ = CompactButton::TextOnly("稍后", kGreyBg, [this] { hideUpdatePopup(); }, kCaption, buttons);
  auto* buttonRow = new RecordLayout(updateButtonsLayout{popupInset()}, buttons);
  buttonRow->addWidget(updLaterBtn_);
  buttonRow->addWidget(updActionBtn_);
  // The state row keeps one height with a text or with the progress bar.
  state->setText("正在下载更新");
  int textH = state->minimumSizeHint().height();
  state->setText("");
  updStatePad_ = new CanvasRect(QColor(0, 0, 0, 0), 0, updW_);
  updStatePad_->setMinimumSize(1, std::max(24, textH));
  auto* progressBox = new QWidget(updW_);
  (new RecordLayout(thinProgressLayout{popupInset()}, progressBox))->addWidget(updProgress_);
  updStateRow_ = new QWidget(updW_);
  auto* stateStack = new RecordLayout(stackLayout{}, updStateRow_);
  for (QWidget* w : {updStatePad_, updStateLabel_, progressBox}) {
    w->setParent(updStateRow_);
    stateStack->addWidget(w);
  }
  // Title, version, a rule, the state row and the buttons, top to bottom, at a fixed size.
  auto* outer = new QVBoxLayout(updW_);
  outer->setContentsMargins(10, 10, 10, 10);
  outer->setSpacing(themeSize("padding"));
  auto* sep = new QFrame(updW_);
  sep->setFrameShape(QFrame::HLine);
  sep->setFrameShadow(QFrame::Plain);
  for (QWidget* w : {static_cast<QWidget*>(title), static_cast<QWidget*>(info), static_cast<QWidget*>(sep),
                     updStateRow_, buttons})
    outer->addWidget(w);
  outer->addStretch(1);
  updW_->setFixedSize(kPopupW, kPopupH);
}

void Updates::closeUpdatePopup() {
  auto st = svc_.app() ? svc_.app()->UpdateStatus() : core::UpdateStatus{};
  if (st.Phase == "downloading" && svc_.app()) svc_.app()->CancelUpdate();
  hideUpdatePopup();
}

void Updates::hideUpdatePopup() {
  hideToolWindow(updW_);
  updShown_ = false;
}

void Updates::showUpdatePopup() {
  logx::Info("弹出更新提示窗", {{"version", lastUpdate_.Info.Version}});
  buildUpdatePanelIfNeeded();
  renderUpdateStatus(svc_.app() ? svc_.app()->UpdateStatus() : core::UpdateStatus{});
  native_.showUpdateWindow(updW_);
  updShown_ = true;
  native_.moveUpdateWindowToCorner(updW_);
}

void Updates::renderUpdateStatus(const core::UpdateStatus& st) {
  if (!updW_) return;
  auto* title = static_cast<WrapText*>(updTitleLabel_);
  auto* info = static_cast<WrapText*>(updInfoLabel_);
  auto* state = static_cast<WrapText*>(updStateLabel_);
  title->setText(q("发现新版本 v" + st.Info.Version));
  info->setText(q(fmt::format("当前 v{} · {}/{}\n来源 {}", core::ProgramVersion(), core::ProgramOS(),
                              core::ProgramArch(), cutBytes(st.Host, 32))));
  // The state line and both buttons, unless the phase below hides one.
  state->show();
  updProgress_->hide();
  updLaterBtn_->show();
  // Each phase's line and buttons.
  auto offer = [&](const char* line, const char* action, const char* later) {
    state->setText(q(line));
    updActionBtn_->SetText(action);
    updActionBtn_->SetBg(kActionGreen);
    updLaterBtn_->SetText(later);
  };
  if (st.Phase == "available") {
    offer("是否立即下载并安装？", "立即更新", "稍后");
  } else if (st.Phase == "downloading") {
    state->hide();
    updProgress_->setValue(static_cast<int>(std::lround(std::clamp(st.Progress, 0.0, 100.0) * 10)));
    updProgress_->show();
    updActionBtn_->SetText("取消下载");
    updActionBtn_->SetBg(kGreyBg);
    updLaterBtn_->hide();
  } else if (st.Phase == "ready") {
    offer(st.WaitingCall ? "通话结束后将自动重启安装" : "下载完成，正在重启安装…", "重启安装", "稍后");
  } else if (st.Phase == "failed") {
    state->setText(q(st.Error));
    updActionBtn_->SetText("重试");
    updActionBtn_->SetBg(kActionGreen);
    updLaterBtn_->SetText("关闭");
  }
  for (QWidget* w : {updLaterBtn_, updActionBtn_}) w->updateGeometry();
  // The content's minimum size against the fixed window.
  QLayout* lay = updW_->layout();
  lay->invalidate();
  QSize min = lay->minimumSize();
  if (lay->hasHeightForWidth()) min.setHeight(std::max(min.height(), lay->totalHeightForWidth(kPopupW)));
  std::string minText = fmt::format("{:.0f}x{:.0f}", double(min.width()), double(min.height()));
  logx::Debug("更新提示窗内容尺寸", {{"min", minText}, {"window", fmt::format("{}x{}", kPopupW, kPopupH)}});
  if (min.width() > kPopupW || min.height() > kPopupH) logx::Warn("更新提示窗内容超出窗口尺寸，可能被裁切", {{"min", minText}});
}

void Updates::onUpdateActionButton() {
  const std::string& phase = lastUpdate_.Phase;
  if (phase == "ready") {
    applyUpdate();
  } else if (phase == "available" || phase == "failed") {
    startUpdateDownload();
  } else if (phase == "downloading") {
    if (auto* core = svc_.app()) core->CancelUpdate();
  }
}

// ---- status changes ----

void Updates::onCallStarts() {
  if (!updShown_) return;
  hideToolWindow(updW_);
  updShown_ = false;
  updatePopupPending_ = true;
}

void Updates::onCallEnded() {
  if (!updatePopupPending_) return;
  updatePopupPending_ = false;
  showUpdatePopup();
}

void Updates::onUpdateStatus(const core::UpdateStatus& st) {
  lastUpdate_ = st;
  logx::Debug("界面收到更新状态", {{"phase", st.Phase},
                                  {"version", st.Info.Version},
                                  {"uiState", state_.call().state},
                                  {"pending", updatePopupPending_},
                                  {"popup", updShown_}});
  // The popup opens by itself once per offered version.
  if (st.Phase == "available" && st.Info.Version != notifiedVersion_) {
    notifiedVersion_ = st.Info.Version;
    updatePopupPending_ = true;
  }
  // Not while a call is on screen: the return to idle shows it.
  if (updatePopupPending_ && state_.call().state == kIdle) {
    updatePopupPending_ = false;
    showUpdatePopup();
  }
  // An open popup and the update bar follow every status.
  renderUpdateStatus(st);
  setUpdateBar(st);
}

// ---- settings rows ----

void Updates::buildUpdateSection(QVBoxLayout* box) {
  QWidget* sec = box->parentWidget();
  // U1: the label, and the button that puts the built-in main site into U2
  // (nothing saved). A build without one has nothing to offer.
  auto* siteRow = new QHBoxLayout();
  siteRow->addWidget(new QLabel("更新站点", sec));
  siteRow->addStretch(1);
  updPrimaryBtn_ = CompactButton::TextOnly(
      "使用主站点", nrgba("button"),
      [this] {
        if (updSiteEntry_) updSiteEntry_->setText(q(core::UpdatePrimarySite()));
      },
      nrgba("foreground"), sec);
  updPrimaryBtn_->SetCaptionSize(12);
  updPrimaryBtn_->SetStroke(nrgba("inputBorder"));
  if (!*core::UpdatePrimarySite()) updPrimaryBtn_->Disable();
  siteRow->addWidget(updPrimaryBtn_);
  box->addLayout(siteRow);
  // U2: the entry in a horizontal scroller (a form row without its label).
  updSiteEntry_ = newFormEntry(sec);
  QWidget* siteItem = formItem("", updSiteEntry_, sec);
  if (auto* label = siteItem->findChild<QLabel*>()) label->hide();
  box->addWidget(siteItem);
  // U3-U5.
  updAppIDEntry_ = newFormEntry(sec);
  box->addWidget(formItem("应用 ID", updAppIDEntry_, sec));
  updIntervalEntry_ = newFormEntry(sec);
  updIntervalEntry_->setPlaceholderText("1–1440，默认 5");
  box->addWidget(formItem("检查周期（分钟）", updIntervalEntry_, sec));
  updPrereleaseChk_ = new QCheckBox("接受预览版", sec);
  box->addWidget(updPrereleaseChk_);
  // U6.
  auto* buttons = new QHBoxLayout();
  updCheckBtn_ = settingsButton("立即检查", "", sec);
  updSaveBtn_ = settingsButton("保存并检查", "confirm", sec);
  QObject::connect(updCheckBtn_, &QPushButton::clicked, sec, [this] { checkUpdateNow(); });
  QObject::connect(updSaveBtn_, &QPushButton::clicked, sec, [this] { saveUpdateConfig(); });
  buttons->addWidget(updCheckBtn_);
  buttons->addWidget(updSaveBtn_);
  buttons->addStretch(1);
  box->addLayout(buttons);
  // U7.
  updStatusLabel_ = settingsNote("", false, sec);
  box->addWidget(updStatusLabel_);
}

Updates::UpdateSettingsWidgets Updates::updateSettingsWidgets() const {
  return {updPrimaryBtn_, updSiteEntry_,  updAppIDEntry_, updIntervalEntry_,
          updPrereleaseChk_, updCheckBtn_, updSaveBtn_,    updStatusLabel_};
}

void Updates::loadUpdateConfigIntoForm() {
  if (!updSiteEntry_) return;
  loadingForm_ = true;
  const config::UpdateConfig u = svc_.app() ? svc_.app()->UpdateConfig()
                                 : svc_.cfg.get()   ? svc_.cfg.get()->Update
                                                  : config::UpdateConfig{};
  updSiteEntry_->setText(q(u.URL));
  updAppIDEntry_->setText(q(u.AppID));
  updIntervalEntry_->setText(QString::number(config::ClampUpdateIntervalMins(u.IntervalMins)));
  updPrereleaseChk_->setChecked(u.Prerelease);
  setUpdateStatusText("");
  loadingForm_ = false;
}

void Updates::setUpdateStatusText(const std::string& text) {
  if (!updStatusLabel_) return;
  if (text.empty()) {
    const config::UpdateConfig u = svc_.app() ? svc_.app()->UpdateConfig()
                                 : svc_.cfg.get()   ? svc_.cfg.get()->Update
                                                  : config::UpdateConfig{};
    if (!config::TrimSpace(u.URL).empty()) {
      updStatusLabel_->setText(q(fmt::format("已配置：每 {} 分钟检查一次", config::ClampUpdateIntervalMins(u.IntervalMins))));
      return;
    }
  }
  updStatusLabel_->setText(q(text));
}

void Updates::saveUpdateConfig() {
  auto* core = svc_.app();
  if (loadingForm_ || !updSiteEntry_ || !core) return;
  // An interval that is no number, or 0 or less, keeps the stored one.
  const std::string site = config::TrimSpace(updSiteEntry_->text().toStdString());
  const std::string appID = config::TrimSpace(updAppIDEntry_->text().toStdString());
  int interval = config::ClampUpdateIntervalMins(core->UpdateConfig().IntervalMins);
  if (auto n = decimal(config::TrimSpace(updIntervalEntry_->text().toStdString())); n && *n > 0) interval = *n;
  // The App checks and stores them; a refusal shows as an error.
  if (auto st = core->SetUpdateConfig(site, appID, interval, updPrereleaseChk_->isChecked()); !st) {
    notices_.showError(st.error());
    return;
  }
  // The form shows what was stored; a site is checked at once.
  loadUpdateConfigIntoForm();
  if (!site.empty()) {
    checkUpdateNow();
  } else {
    setUpdateStatusText("已保存：更新站点为空，不自动检查");
  }
}

// The check asks the site and may wait for it: a task of its own, whose
// result comes back to the UI thread. It opens no popup itself; a new
// version reaches the popup as "available".
void Updates::checkUpdateNow() {
  setUpdateStatusText("正在检查更新…");
  auto fail = [this](const base::Error& err) { setUpdateStatusText("检查失败：" + err.Message()); };
  std::shared_ptr<core::App> core = svc_.core;
  if (!core) return fail(core::ErrUpdaterUnavailable());
  if (!updateTasks_) {
    updateTasks_ = std::make_unique<base::TaskGroup>("gui-update");
    std::tie(updateCtx_, updateCheckCancel_) = base::Context::WithCancel(base::Context::Background());
  }
  std::weak_ptr<core::App> weak = core;
  bool spawned = updateTasks_->Spawn([this, weak, ctx = updateCtx_](std::stop_token) {
    auto c = weak.lock();
    if (!c) return;
    auto [res, err] = c->CheckUpdateNow(ctx);
    std::string text = err.Empty() ? res.Text() : "检查失败：" + err.Message();
    posts_.post([this, text] { setUpdateStatusText(text); });
  });
  if (!spawned) fail(base::Error::New("检查任务未能启动"));
}

}  // namespace ui
