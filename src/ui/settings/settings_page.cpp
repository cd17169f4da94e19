// The settings page: one vertically scrolling column of sections under the
// page header, the version line at the bottom, and entering the page. The
// sections add themselves (settingsSection) in their own files.

#include "ui/settings/settings_page.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "core/app.h"
#include "core/errors.h"
#include "ui/kit/common.h"
#include "ui/settings/settings_form.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace ui {

using namespace detail;

namespace {

const char* sectionTitle(int which) {
  static constexpr const char* kTitles[] = {"常规", "SIP 账户", "音频设备", "视频设备",
                                            "日志", "网页接入（WS 端口）", "自动更新"};
  return kTitles[which];
}

QFrame* newSeparator(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setFixedHeight(1);
  QPalette p = line->palette();
  p.setColor(QPalette::WindowText, themeColor("separator"));
  line->setPalette(p);
  return line;
}

// A select or spin box takes the wheel only while it has the keyboard
// focus: scrolling the page over one scrolls the page (the event goes on to
// the parents) instead of changing the setting.
class FocusedWheelOnly : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override {
    if (e->type() != QEvent::Wheel) return false;
    auto* w = qobject_cast<QWidget*>(obj);
    if (!w || w->hasFocus()) return false;
    e->ignore();
    return true;
  }
};

void guardWheel(QWidget* root) {
  auto* guard = new FocusedWheelOnly(root);
  auto take = [guard](QWidget* w) {
    w->setFocusPolicy(Qt::StrongFocus);  // not the wheel's focus
    w->installEventFilter(guard);
  };
  for (auto* box : root->findChildren<QComboBox*>()) take(box);
  for (auto* box : root->findChildren<QAbstractSpinBox*>()) take(box);
}

// The widgets that take Tab under w, in the order its layouts hold them: a
// widget that takes Tab stands for its own children (a select's entry), a
// scroll container for its content.
void tabStopsIn(QWidget* w, std::vector<QWidget*>& out);

void tabStopsIn(QLayout* layout, std::vector<QWidget*>& out) {
  for (int i = 0; i < layout->count(); ++i) {
    QLayoutItem* item = layout->itemAt(i);
    if (QWidget* w = item->widget()) tabStopsIn(w, out);
    else if (QLayout* inner = item->layout()) tabStopsIn(inner, out);
  }
}

void tabStopsIn(QWidget* w, std::vector<QWidget*>& out) {
  if (w->isWindow()) return;
  if (w->focusPolicy() & Qt::TabFocus) {
    out.push_back(w);
    return;
  }
  if (auto* scroll = qobject_cast<QScrollArea*>(w)) {
    if (scroll->widget()) tabStopsIn(scroll->widget(), out);
    return;
  }
  if (w->layout()) tabStopsIn(w->layout(), out);
}

}  // namespace

SettingsPage::SettingsPage(const Services& svc, GuiState& state, EventRoutes& events, Notices& notices, Pages& pages,
                           UpdateRows& updates)
    : svc_(svc), state_(state), notices_(notices), pages_(pages), updates_(updates) {
  // The form's box follows the stored flag (a web request or the tray may
  // have changed it); the other fields wait for "system.config".
  state_.registrationChanged.subscribe([this] { syncAccountEnabled(); });
  state_.themeChanged.subscribe([this] { refreshThemed(); });
  // Only the account section is shown again from the settings.
  events.route("system.config", [this](const nlohmann::json& d) {
    if (str(d, "section") == "account") loadAccountIntoForm();
  });
}

SettingsPage::~SettingsPage() {
  // The tasks end (or are left to post into nothing) before the widgets go.
  QObject::disconnect(wsFocusWatch_);
  if (settingsTasks_) settingsTasks_->Close(std::chrono::seconds(5));
  if (deviceTasks_) deviceTasks_->Close(std::chrono::seconds(5));
  posts_.close();
  // A task those bounds left running (an account change still waiting for
  // its registrars) still holds this controller, only to post.
  settingsTasks_.reset();
  deviceTasks_.reset();
}

void SettingsPage::buildSettingsPage(QWidget* parent) {
  if (settingsPage_ || !parent) return;
  auto [page, header, hbox] = newPageShell(parent, "settingsPage", "配置", [this] { pages_.showDialPage(); });
  (void)hbox;
  settingsPage_ = page;
  auto* root = new QVBoxLayout(page);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(header);
  // Centre: the column, kept 14 px clear of the vertical scroll bar.
  settingsScroll_ = new QScrollArea(page);
  settingsScroll_->setObjectName("settingsScroll");
  settingsScroll_->setWidgetResizable(true);
  settingsScroll_->setFrameShape(QFrame::NoFrame);
  settingsScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  settingsScroll_->setFocusPolicy(Qt::NoFocus);  // its controls take Tab, not the container
  auto* inner = new QWidget();
  auto* border = new QHBoxLayout(inner);
  border->setContentsMargins(0, 0, 0, 0);
  border->setSpacing(0);
  auto* column = new QWidget(inner);
  column->setObjectName("settingsColumn");
  settingsColumn_ = new QVBoxLayout(column);
  settingsColumn_->setContentsMargins(themeSize("padding"), 0, 0, 0);
  settingsColumn_->setSpacing(themeSize("padding"));
  settingsColumn_->addStretch(1);
  border->addWidget(column, 1);
  border->addSpacing(14);
  settingsScroll_->setWidget(inner);
  root->addWidget(settingsScroll_, 1);
  // Bottom: the version line.
  auto* bottom = new QHBoxLayout();
  bottom->setContentsMargins(themeSize("padding"), 0, themeSize("padding"), themeSize("padding"));
  settingsVersion_ = PlainText::Themed(
      q(fmt::format("版本 {} · {}/{} · 构建于 {}", core::ProgramVersion(), core::ProgramOS(), core::ProgramArch(),
                    core::BuildTimeText())),
      false, themeSize("captionText"), page);
  settingsVersion_->setObjectName("settingsVersion");
  bottom->addWidget(settingsVersion_);
  bottom->addStretch(1);
  root->addLayout(bottom);

  // The sections; each builder places its own with settingsSection.
  buildAccountSection();
  // device, preprocessing, video, log, start-up and web access sections (settings_devices.cpp)
  buildGeneralSection();
  buildAudioSection();
  buildVideoSection();
  buildLogSection();
  buildWebSection();

  // update section (the updates' controller)
  updates_.buildUpdateSection(settingsSection(SettingsSection::Update));

  // Fill the forms: the account, the log form, the update form, then the
  // device and camera lists.
  loadAccountIntoForm();
  // log form
  loadLogConfigIntoForm();

  // update form
  updates_.loadUpdateConfigIntoForm();

  // device and camera lists (refreshDevices asks for the cameras too)
  refreshDevices();

  guardWheel(settingsPage_);
  // Tab goes through the page as it reads, top to bottom (the sections were
  // built in another order than they stand).
  std::vector<QWidget*> stops;
  tabStopsIn(settingsPage_, stops);
  for (std::size_t i = 1; i < stops.size(); ++i) QWidget::setTabOrder(stops[i - 1], stops[i]);
  applyPreprocessForm();
  pages_.setPageOpener("settings", [this] { showSettings(); });
}

QVBoxLayout* SettingsPage::settingsSection(SettingsSection which) {
  if (auto it = settingsSections_.find(which); it != settingsSections_.end())
    return static_cast<QVBoxLayout*>(it->second->layout());
  auto* column = settingsColumn_->parentWidget();
  auto* sec = new QWidget(column);
  static constexpr const char* kNames[] = {"general", "account", "audio", "video", "log", "web", "update"};
  sec->setObjectName(QString("settings-") + kNames[static_cast<int>(which)]);
  auto* box = new QVBoxLayout(sec);
  box->setContentsMargins(0, themeSize("padding"), 0, themeSize("padding"));
  box->setSpacing(themeSize("padding"));
  box->addWidget(settingsTitle(sectionTitle(static_cast<int>(which)), sec));
  settingsSections_[which] = sec;
  // Lay the column out again: the sections in their order, a separator
  // between each two, the stretch last.
  while (QLayoutItem* item = settingsColumn_->takeAt(0)) delete item;
  std::size_t n = 0;
  for (auto& [key, w] : settingsSections_) {
    if (n > 0) {
      if (settingsSeparators_.size() < n) settingsSeparators_.push_back(newSeparator(column));
      settingsColumn_->addWidget(settingsSeparators_[n - 1]);
    }
    settingsColumn_->addWidget(w);
    ++n;
  }
  settingsColumn_->addStretch(1);
  return box;
}

void SettingsPage::refreshThemed() {
  for (QWidget* line : settingsSeparators_) {
    QPalette p = line->palette();
    p.setColor(QPalette::WindowText, themeColor("separator"));
    line->setPalette(p);
  }
}

void SettingsPage::showSettings() {
  if (!state_.call().id.empty()) {
    notices_.showInfo("提示", "通话中无法进入设置");
    return;
  }
  if (!settingsPage_) return;
  // The web access rows take the stored port and switch again (a port
  // typed but not applied is discarded).
  loadWSRows();

  // The update form shows the stored settings.
  updates_.loadUpdateConfigIntoForm();

  pages_.showPage(settingsPage_);
  // The page always opens at its top.
  auto* h = settingsScroll_->horizontalScrollBar();
  auto* v = settingsScroll_->verticalScrollBar();
  if (h->value() != 0 || v->value() != 0) {
    h->setValue(0);
    v->setValue(0);
  }
}

}  // namespace ui
