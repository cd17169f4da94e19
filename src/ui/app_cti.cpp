// Results of call-centre commands.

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

void App::onCTIResult(const core::Event& ev) {
  const json& d = *ev.Data;
  std::string action = str(d, "action").value_or("");
  bool ok = flag(d, "success");
  std::string message = str(d, "message").value_or("");
  std::string code = str(d, "code").value_or("");
  if (action == "listAgents") {
    if (!ok) {
      std::string text = message.empty() ? "获取在线座席失败" : message;
      logx::Warn("获取在线座席失败", {{"code", code}, {"message", text}});
      toastError(text);
    }
    return;
  }
  bool ofDialMode = (ctiDialMode_ == "consult" && (action == "consult" || action == "consultThreeWay")) ||
                    (ctiDialMode_ == "transfer" && (action == "transfer" || action == "consultTransfer")) ||
                    (ctiDialMode_ == "conference" && action == "addConferenceMembers");
  if (ok) {
    if (ofDialMode) ctiDialMode_.clear();
    return;
  }
  std::string text = message.empty() ? "操作失败" : message;
  logx::Warn("CTI 操作失败", {{"code", code}, {"message", text}});
  toastError(text);
  if (ofDialMode) {
    ctiDialMode_.clear();
    if (mainW_) mainW_->hide();
    mainShown_ = false;
  }
}

}  // namespace ui
