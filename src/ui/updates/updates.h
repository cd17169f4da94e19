#pragma once
// The updater as the GUI shows it: the update bar above the dial page's
// call row, the update popup in the screen corner with the offer it keeps
// for the end of a call, and the update rows of the settings page. All
// three follow the updater's status record, which arrives as
// "system.update" and is read again where an operation needs the status of
// now.
//
// UI thread. The manual checks run on its task group, closed in the
// destructor before its popup goes.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/executor.h"
#include "core/records.h"
#include "ui/app/gui_state.h"
#include "ui/app/ports.h"
#include "ui/app/post.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace ui {

class CompactButton;
class NativeWindows;

class Updates final : public UpdateRows {
 public:
  Updates(const Services& svc, GuiState& state, EventRoutes& events, Notices& notices, NativeWindows& native);
  ~Updates();
  Updates(const Updates&) = delete;
  Updates& operator=(const Updates&) = delete;

  // What the bar shows for a status: its text, whether it can be tapped,
  // whether it is shown.
  struct UpdateBarContent {
    std::string text;
    bool enabled = false;
    bool shown = false;
  };
  static UpdateBarContent updateBarText(const core::UpdateStatus& st);

  // The bar, made hidden inside the dial page, for the page to place.
  QWidget* buildUpdateBar(QWidget* dialPage) override;
  // The settings page's update rows, into the section's box.
  void buildUpdateSection(QVBoxLayout* box) override;

  // Every status change of the updater ("system.update", and once at start).
  void onUpdateStatus(const core::UpdateStatus& st);
  // A call comes on screen: an open popup hides and waits for its end.
  void onCallStarts();
  // Back to idle: the popup that waited shows.
  void onCallEnded();
  void showUpdatePopup();
  void hideUpdatePopup();
  // The popup's own close (the window manager's): cancels a download.
  void closeUpdatePopup();
  void onUpdateBarTap();
  void onUpdateActionButton();
  void startUpdateDownload();
  void applyUpdate();
  // The update rows from the settings ("system.updateConfig", page entry).
  void loadUpdateConfigIntoForm() override;

  // ---- what it shows (tests, screenshots) ----
  bool updShown() const { return updShown_; }
  bool updatePopupPending() const { return updatePopupPending_; }
  const std::string& notifiedVersion() const { return notifiedVersion_; }
  // The update rows of the settings page.
  struct UpdateSettingsWidgets {
    CompactButton* primarySite;  // U1 "使用主站点"
    QLineEdit *site, *appID, *interval;
    QCheckBox* prerelease;
    QPushButton *checkNow, *saveAndCheck;
    QLabel* status;
  };
  UpdateSettingsWidgets updateSettingsWidgets() const;

 private:
  void setUpdateBar(const core::UpdateStatus& st);
  void buildUpdatePanelIfNeeded();
  void renderUpdateStatus(const core::UpdateStatus& st);
  void setUpdateStatusText(const std::string& text);
  void saveUpdateConfig();
  void checkUpdateNow();

  const Services& svc_;
  GuiState& state_;
  Notices& notices_;
  NativeWindows& native_;
  PostTarget posts_;  // the manual checks' results

  bool updShown_ = false;
  bool updatePopupPending_ = false;
  core::UpdateStatus lastUpdate_;
  std::string notifiedVersion_;

  // the bar (the dial page's)
  QWidget* updateBar_ = nullptr;
  QPushButton* updateBarBtn_ = nullptr;
  // the popup, created on first use and kept until the controller goes
  QWidget* updW_ = nullptr;
  QWidget* updTitleLabel_ = nullptr;
  QWidget* updInfoLabel_ = nullptr;
  QWidget* updStateLabel_ = nullptr;
  QWidget* updStateRow_ = nullptr;
  QWidget* updStatePad_ = nullptr;
  QProgressBar* updProgress_ = nullptr;
  CompactButton* updActionBtn_ = nullptr;
  CompactButton* updLaterBtn_ = nullptr;
  // the settings rows (the settings page's)
  CompactButton* updPrimaryBtn_ = nullptr;  // U1
  QLineEdit* updSiteEntry_ = nullptr;       // U2
  QLineEdit* updAppIDEntry_ = nullptr;      // U3
  QLineEdit* updIntervalEntry_ = nullptr;   // U4
  QCheckBox* updPrereleaseChk_ = nullptr;   // U5
  QPushButton* updCheckBtn_ = nullptr;      // U6 "立即检查"
  QPushButton* updSaveBtn_ = nullptr;       // U6 "保存并检查"
  QLabel* updStatusLabel_ = nullptr;        // U7
  bool loadingForm_ = false;  // the rows are being filled: their handlers return

  std::unique_ptr<base::TaskGroup> updateTasks_;  // manual checks
  base::ContextPtr updateCtx_;                    // of the manual checks
  base::CancelFunc updateCheckCancel_;            // ends a running check at shutdown
};

}  // namespace ui
