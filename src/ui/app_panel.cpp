// The floating call panel: its widgets, timer, placement and bar toasts.

#include "ui/app.h"

#include <QApplication>
#include <QBoxLayout>
#include <QCloseEvent>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPalette>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidget>

#include <fmt/format.h>

#include "logx/log.h"
#include "ui/app_internal.h"
#include "ui/icons.h"
#include "ui/theme.h"
#include "ui/tooltip.h"
#include "ui/widgets.h"

namespace ui {

using nlohmann::json;
using namespace detail;

void App::buildCallPanelIfNeeded() {
  if (callW_) return;
  callW_ = newBorderlessWindow(kCallTitle);
  callW_->setFixedSize(kPanelW, kPanelH);
  auto* box = new QVBoxLayout(callW_);
  auto* top = new QHBoxLayout();
  callName_ = new QLabel(callW_);
  callStateLabel_ = new QLabel(callW_);
  callTimerLabel_ = new QLabel("00:00", callW_);
  top->addWidget(callName_, 1);
  top->addWidget(callStateLabel_);
  top->addWidget(callTimerLabel_);
  box->addLayout(top);
  auto* row = new QHBoxLayout();
  answerBtn_ = new QPushButton("接听", callW_);
  holdBtn_ = new QPushButton("保持", callW_);
  hangupBtn_ = new QPushButton("挂断", callW_);
  row->addWidget(answerBtn_);
  row->addWidget(holdBtn_);
  row->addWidget(hangupBtn_);
  box->addLayout(row);
  QObject::connect(answerBtn_, &QPushButton::clicked, callW_, [this] {
    if (!core_ || activeCallID_.empty()) return;
    if (auto st = core_->Answer(activeCallID_); !st) toastError(st.error().Message());
  });
  QObject::connect(hangupBtn_, &QPushButton::clicked, callW_, [this] {
    if (!core_ || activeCallID_.empty()) return;
    if (auto st = core_->Hangup(activeCallID_); !st) toastError(st.error().Message());
  });
  QObject::connect(holdBtn_, &QPushButton::clicked, callW_, [this] {
    if (!core_ || activeCallID_.empty()) return;
    if (auto st = core_->Mute(activeCallID_, !held_); !st) toastError(st.error().Message());
  });
  callTip_ = new TooltipLayer(callW_);
  buildCTIButtons();
  callTimer_ = new QTimer(callW_);
  callTimer_->setInterval(500);
  QObject::connect(callTimer_, &QTimer::timeout, callW_, [this] {
    if (!callTimerLabel_ || uiState_ == kIdle) return;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - callStartAt_).count();
    QString text = q(fmt::format("{:02d}:{:02d}", secs / 60, secs % 60));
    if (callTimerLabel_->text() != text) callTimerLabel_->setText(text);
  });
}

void App::updateCallWindowTitle() {
  if (!callW_ || !core_) return;
  auto account = core_->Registration().Account;
  callW_->setWindowTitle(account.empty() ? QString(kCallTitle) : q(std::string(kCallTitle) + " - " + account));
}

void App::setCallName(const std::optional<core::Call>& call) {
  if (!callName_) return;
  if (!call) {
    callName_->clear();
    return;
  }
  std::string name = !call->PeerName.empty() ? call->PeerName : call->RemoteName;
  if (call->Contact && !call->Contact->Name.empty()) name = call->Contact->Name;
  callName_->setText(q(name.empty() ? call->Remote : name + " " + call->Remote));
}

void App::rebuildPanel(int rows) {
  if (!answerBtn_) return;
  answerBtn_->setVisible(rows == 1);
  holdBtn_->setVisible(rows == 2);
  hangupBtn_->setText(rows == 1 ? "拒接" : "挂断");
}

void App::startTimer() {
  callStartAt_ = std::chrono::steady_clock::now();
  callStarted_ = true;
  if (callTimerLabel_ && callTimerLabel_->text() != "00:00") callTimerLabel_->setText("00:00");
  if (callTimer_) callTimer_->start();
}

void App::stopTimer() {
  if (callTimer_) callTimer_->stop();
}

void App::setHoldButton(bool held) {
  held_ = held;
  if (holdBtn_) holdBtn_->setText(held ? "恢复" : "保持");
}

void App::restoreIdle() {
  stopTimer();
  setHoldButton(false);
  resetCTIForIdle();
  activeCallID_.clear();
  activeCall_.reset();
  setCallUI(kIdle, std::nullopt);
}

void App::showCallFailed(const std::string& reason) {
  stopTimer();
  restoreIdle();
  if (!mainShown_) {
    logx::Info("呼叫失败（主窗口保持隐藏，不弹窗）", {{"reason", reason}});
    return;
  }
  auto* dlg = new QDialog(mainW_);
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setWindowTitle("呼叫失败");
  auto* box = new QVBoxLayout(dlg);
  auto* row = new QHBoxLayout();
  auto* mark = new QLabel("<b>✕</b>", dlg);
  mark->setStyleSheet("color: #E53935");
  auto* text = new QLabel(q(reason), dlg);
  text->setWordWrap(true);
  row->addWidget(mark);
  row->addWidget(text, 1);
  box->addLayout(row);
  auto* buttons = new QDialogButtonBox(dlg);
  QObject::connect(buttons->addButton("确定", QDialogButtonBox::AcceptRole), &QPushButton::clicked, dlg,
                   &QDialog::accept);
  box->addWidget(buttons);
  dlg->resize(260, 92);
  dlg->open();
}

void App::placeCallWindow() {
  if (!callW_) return;
  QScreen* screen = QGuiApplication::primaryScreen();
  QRect area = screen ? screen->availableGeometry() : QRect();
  double s = callW_->devicePixelRatioF();
  int w = int(kPanelW * s), h = int(kPanelH * s);
  const auto& saved = cfg_ ? cfg_->UI.CallPanel : config::WindowPlacement{};
  if (saved.Moved) {
    QRect virt = screen ? screen->virtualGeometry() : QRect();
    if (virt.width() <= 0 || virt.height() <= 0) {
      callW_->move(saved.X, saved.Y);
      return;
    }
    QRect vis = QRect(saved.X, saved.Y, w, h).intersected(virt);
    if (vis.width() >= 64 && vis.height() >= 24) {
      callW_->move(saved.X, saved.Y);
      return;
    }
    logx::Info("通话面板保存的位置已不在屏幕上，回退默认摆放", {{"x", saved.X}, {"y", saved.Y}});
  }
  if (area.isValid()) callW_->move(area.right() - kPanelW - 12, area.bottom() - kPanelH - 12);
}

QWidget* App::newBorderlessWindow(const std::string& title) {
  auto* w = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  w->setWindowTitle(q(title));
  return w;
}

void App::toastError(const std::string& text) { showToast(text, QColor(0xD9, 0x53, 0x4F, 242), 2000); }

// A bar toast on the call panel while a call is shown, else on the main window.
void App::showToast(const std::string& text, const QColor& colour, int ms) {
  TooltipLayer* layer = uiState_ != kIdle && callW_ && callTip_ ? callTip_ : mainTip_;
  if (layer) layer->showBar(q(text), colour, ms);
  toasts_.push_back(text);
  if (toasts_.size() > 32) toasts_.erase(toasts_.begin());
}

}  // namespace ui
