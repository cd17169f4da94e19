#pragma once
// The settings page's controller: one vertically scrolling column of
// sections under the page header, the version line at the bottom, and
// entering the page. The sections add themselves (settingsSection): the
// account section (settings_account.cpp), saved whole through the App's
// UpdateAccount on the page's task group; start-up, sound devices and
// processing, camera, log and web-access rows (settings_devices.cpp); the
// update rows belong to the updates' controller and are built into their
// section through its port (`UpdateRows`).
//
// UI thread. Device and camera lists, the log-folder dialog and the
// account's save run on the page's task groups, closed in the destructor
// before its widgets go.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QMetaObject>

#include <sys/types.h>

#include "base/error.h"
#include "base/executor.h"
#include "config/config.h"
#include "core/records.h"
#include "ui/app/gui_state.h"
#include "ui/app/ports.h"
#include "ui/app/post.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;
class QString;
class QVBoxLayout;
class QWidget;

namespace ui {

struct AccountForm;
class PlainText;

class SettingsPage final {
 public:
  SettingsPage(const Services& svc, GuiState& state, EventRoutes& events, Notices& notices, Pages& pages,
               UpdateRows& updates);
  ~SettingsPage();
  SettingsPage(const SettingsPage&) = delete;
  SettingsPage& operator=(const SettingsPage&) = delete;

  // Built once with the main window, as a page of `parent`.
  void buildSettingsPage(QWidget* parent);
  // After the windows: follows the web-access port entry's focus.
  void watchWSPortFocus();
  // Enters the page (the settings button); refused while a call is active.
  void showSettings();
  // The account rows from the settings again ("system.config" of the account).
  void loadAccountIntoForm();
  // The account's enabled box follows the stored flag (registration changes).
  void syncAccountEnabled();
  // The sound devices and cameras listed again (sound ready, page entry).
  void refreshDevices();
  // The palette changed: the separators take the theme's colour again.
  void refreshThemed();

  // ---- what it shows (tests, screenshots) ----
  // The account section's widgets.
  struct AccountWidgets {
    QCheckBox* enabled;
    QLineEdit *server, *proxy, *domain;
    QPlainTextEdit* slaves;
    QCheckBox* preferPrimary;
    QComboBox* transport;
    QCheckBox* tlsVerify;
    QLabel* tlsNote;
    QComboBox* srtp;
    QLabel* srtpNote;
    QLineEdit *account, *authUser, *password, *display, *expires, *heartbeat;
    QCheckBox* rport;
    QComboBox* ip;
    QCheckBox* stun;
    QLineEdit* stunServer;
    QPushButton* save;
  };
  AccountWidgets accountWidgets() const;
  // The rows of devices, processing, video, log, start-up and web access.
  struct DeviceWidgets {
    QCheckBox* autoStart;                 // G1
    QComboBox *mic, *speaker, *ring;      // D1-D3
    QPushButton* refreshDevices;          // D5
    QCheckBox *aec, *ns, *agc;            // P1, P3, P5
    QLabel* preprocessHint;               // P7
    QCheckBox* videoCall;                 // V1
    QComboBox* camera;                    // V2
    QLabel* cameraHint;                   // V3
    QPushButton* refreshCameras;          // V4
    QCheckBox *logFile, *sipTrace;        // L1, L2
    QComboBox* logLevel;                  // L3
    QLabel* logDir;                       // L4
    QPushButton *chooseLogDir, *saveLog, *openLogDir;  // L5-L7
    QLineEdit* wsPort;                    // W1
    QCheckBox* wsRemote;                  // W2
    QLabel* wsToken;
  };
  DeviceWidgets deviceWidgets() const;

 private:
  // The sections, in this order on the page.
  enum class SettingsSection { General, Account, Audio, Video, Log, Web, Update };
  // The box of a section, made with its title on the first call, at its
  // place in the page's column whatever the order of the calls (a separator
  // between each two sections).
  QVBoxLayout* settingsSection(SettingsSection which);

  // account (settings_account.cpp)
  void buildAccountSection();
  void saveAccount();
  // The outcome of the save task, on the UI thread.
  void accountSaved(const base::Status& st);
  void updateTLSRow(const std::string& transport);
  AccountForm readAccountForm() const;
  void writeAccountForm(const AccountForm& form);

  // devices, processing, video, log, start-up, web access (settings_devices.cpp)
  void buildGeneralSection();
  void buildAudioSection();
  void buildVideoSection();
  void buildLogSection();
  void buildWebSection();
  // W1 and W2 (and the token line) from the settings: at the page's build
  // and at each entry.
  void loadWSRows();
  // A copy of the shared settings, read under the App's lock.
  config::Config settingsCopy() const;
  base::TaskGroup& deviceTasks();
  void saveAutoStart(bool on);
  void applyDeviceLists(const std::vector<core::AudioDevice>& mics, const std::vector<core::AudioDevice>& speakers,
                        const std::string& emptyText);
  void chooseMic(const std::string& id);
  void chooseSpeaker(const std::string& id);
  void chooseRingSpeaker(const std::string& id);
  void applyPreprocessForm();
  void onPreprocessChanged(bool ignored);
  void refreshCameras();
  void applyCameraList(const std::vector<core::VideoDevice>& cams, const std::string& emptyText);
  void onCameraChosen(const std::map<std::string, std::string>& ids, const QString& label);
  void onVideoCallEnabledChanged(bool on);
  void applyVideoFeatureUI();
  void saveSIPTrace(bool on);
  void loadLogConfigIntoForm();
  void saveLogConfig();
  void chooseLogDir();
  void chooseLogDirFallback();
  void applyLogDir(const std::string& path);
  std::filesystem::path logDirPath() const;
  void openLogDir();
  base::Status openInFileManager(const std::filesystem::path& dir);
  void watchOpener(pid_t pid, const std::filesystem::path& dir);
  void applyWSPort();
  void applyWSAllowRemote(bool allow);

  const Services& svc_;
  GuiState& state_;
  Notices& notices_;
  Pages& pages_;
  UpdateRows& updates_;
  PostTarget posts_;  // the page's tasks' results

  QWidget* settingsPage_ = nullptr;
  QScrollArea* settingsScroll_ = nullptr;
  QVBoxLayout* settingsColumn_ = nullptr;  // the sections and their separators
  std::map<SettingsSection, QWidget*> settingsSections_;
  std::vector<QWidget*> settingsSeparators_;
  PlainText* settingsVersion_ = nullptr;
  // A settings form is being filled: every change handler of the page
  // returns at once.
  bool loadingForm_ = false;

  // account section
  QLineEdit* accServerAddr_ = nullptr;    // S2
  QLineEdit* accExpires_ = nullptr;       // S16
  QLineEdit* accCTIHeartbeat_ = nullptr;  // S17
  QLineEdit* accProxy_ = nullptr;         // S3
  QCheckBox* accStunCheck_ = nullptr;     // S20
  QLineEdit* accStunServer_ = nullptr;    // S21
  QCheckBox* rportCheck_ = nullptr;       // S18
  QComboBox* accTransport_ = nullptr;     // S7
  QCheckBox* tlsVerifyCheck_ = nullptr;   // S8
  QLabel* tlsNote_ = nullptr;             // S9
  QComboBox* accSRTP_ = nullptr;          // S10
  QLabel* srtpNote_ = nullptr;            // S11
  QLineEdit* accDomain_ = nullptr;        // S4
  QPlainTextEdit* accSlaves_ = nullptr;   // S5
  QCheckBox* accPreferPrimary_ = nullptr; // S6
  QComboBox* accIPSelect_ = nullptr;      // S19, editable
  QLineEdit* accAccount_ = nullptr;       // S12
  QLineEdit* accAuthUser_ = nullptr;      // S13
  QLineEdit* accPassword_ = nullptr;      // S14, masked
  QLineEdit* accDisplay_ = nullptr;       // S15
  QCheckBox* accEnabled_ = nullptr;       // S1
  QPushButton* accSaveBtn_ = nullptr;     // S22

  // devices, processing, video, log, start-up, web access
  // The rows' change handlers of the device and camera selects, replaced
  // with each new option list (they hold its label-to-identifier map).
  QMetaObject::Connection micChanged_, speakerChanged_, ringSpeakerChanged_, camChanged_;
  QComboBox* micSelect_ = nullptr;          // D1
  QComboBox* speakerSelect_ = nullptr;      // D2
  QCheckBox* aecCheck_ = nullptr;           // P1
  QCheckBox* nsCheck_ = nullptr;            // P3
  QCheckBox* agcCheck_ = nullptr;           // P5
  QLabel* preprocessHint_ = nullptr;        // P7
  QLabel* aecDesc_ = nullptr;               // P2
  QLabel* nsDesc_ = nullptr;                // P4
  QLabel* agcDesc_ = nullptr;               // P6
  QComboBox* ringSpeakerSelect_ = nullptr;  // D3
  QCheckBox* logFileCheck_ = nullptr;       // L1
  QCheckBox* sipTraceCheck_ = nullptr;      // L2
  QCheckBox* autoStartCheck_ = nullptr;     // G1
  QComboBox* logLevelSel_ = nullptr;        // L3
  QLabel* logDirLabel_ = nullptr;           // L4
  QLineEdit* wsPortEntry_ = nullptr;        // W1
  QCheckBox* wsRemoteCheck_ = nullptr;      // W2
  QLabel* wsTokenLabel_ = nullptr;          // the access token remote pages send
  QCheckBox* videoCallCheck_ = nullptr;     // V1
  QComboBox* camSelect_ = nullptr;          // V2
  QLabel* camHint_ = nullptr;               // V3
  QPushButton *refreshDevicesBtn_ = nullptr, *refreshCamerasBtn_ = nullptr;  // D5, V4
  QPushButton *chooseLogDirBtn_ = nullptr, *saveLogBtn_ = nullptr, *openLogDirBtn_ = nullptr;  // L5-L7
  std::map<std::string, std::string> camIDs_;  // the camera select's labels to identifiers
  QMetaObject::Connection wsFocusWatch_;       // the port entry's focus watch
  bool wsPortFocused_ = false;                 // the port entry had the focus at the last look

  // The page's tasks (calls that may wait for a file, a device or the
  // network); they post their results and end before the controller.
  std::unique_ptr<base::TaskGroup> settingsTasks_;  // the account's save
  std::unique_ptr<base::TaskGroup> deviceTasks_;    // device and camera lists, file-manager reaping, log folder
};

}  // namespace ui
