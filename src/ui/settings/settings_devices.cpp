// The settings rows that take effect without the account's save: start-up,
// audio devices and processing, video, log and web access. Each row changes
// its field of the shared settings and saves the file itself (the log file
// switch and level wait for their own button, the log folder for the next
// save); most pass the change on to the service at once, the web-access rows
// only offer a restart.
//
// Device and camera lists are read on tasks of the controller, which post
// the lists to the UI thread; every widget is touched only there.

#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/executor.h"
#include "config/config.h"
#include "core/app.h"
#include "core/errors.h"
#include "logx/log.h"
#include "platform/desktop.h"
#include "platform/dirs.h"
#include "platform/process.h"
#include "ui/kit/common.h"
#include "ui/app/audio.h"
#include "ui/kit/buttons.h"
#include "ui/kit/file_dialogs.h"
#include "ui/app/post.h"
#include "ui/settings/settings_form.h"
#include "ui/settings/settings_page.h"

namespace ui {

using namespace detail;
namespace fs = std::filesystem;

namespace {

// The only option of a device select that lists no device.
constexpr const char* kNoAudioBackend = "音频后端不可用";
// Stands in the selects while the device layer is not ready; the list that the task of
// refreshDevices posts later replaces it.
constexpr const char* kAudioStarting = "音频初始化中…";
constexpr const char* kNoAudioDevice = "未检测到音频设备";
// Camera select.
constexpr const char* kCamDefault = "系统默认";
constexpr const char* kCamOff = "禁用（不发送本地视频）";
constexpr const char* kNoCamera = "未检测到摄像头";
constexpr const char* kNoCameraCapture = "此版本不支持摄像头";
constexpr const char* kNoVideoBuild = "此构建未启用视频";
// Label for an empty Log.Dir. The folder itself comes from logDirPath, so the two have to agree.
constexpr const char* kDefaultLogDir = "默认（配置目录/logs）";

// Pause between two looks at a started xdg-open, see watchOpener.
constexpr auto kReapEvery = std::chrono::seconds(1);

// Sets a flag for the life of the guard: the form is being filled.
class Filling {
 public:
  // Keeps a reference, so the flag has to outlive the guard; here it is the page's loadingForm_,
  // which the change handlers test before acting.
  explicit Filling(bool& flag) : flag_(flag) { flag_ = true; }
  // Clears the flag instead of restoring its earlier value. Two guards must therefore not overlap:
  // the end of the inner one would unmute the handlers while the outer fill is still going on.
  ~Filling() { flag_ = false; }
  // A copy would clear the flag at its own end, while the first guard is still alive.
  Filling(const Filling&) = delete;
  Filling& operator=(const Filling&) = delete;

 private:
  bool& flag_;
};

// A select's options and the map from label to identifier.
struct Options {
  // May hold a label that has no entry in ids, such as the text for an empty list. Handlers
  // recognise such a label by the failed lookup and ignore it.
  QStringList labels;
  std::map<std::string, std::string> ids;
};

// The devices' names in enumeration order (with one name twice, the later
// identifier wins); without a device the only option is `emptyText`, which
// maps to nothing.
template <class Device>
Options deviceOptions(const std::vector<Device>& devices, const std::string& emptyText) {
  Options o;
  for (const auto& d : devices) {
    o.labels << q(d.Name);
    // With two devices called "USB" and identifiers a and b, the labels are USB, USB and the map
    // holds USB -> b, so picking either one gives b. A stored a is then not found by labelOfID,
    // and the select falls back to its first option.
    o.ids[d.Name] = d.ID;
  }
  if (devices.empty()) o.labels << q(emptyText);
  return o;
}

// Replaces the options of a select; nothing is selected afterwards.
void setOptions(QComboBox* box, const QStringList& labels) {
  // clear and addItems can both emit currentTextChanged, so callers hold a Filling guard around
  // this.
  box->clear();
  box->addItems(labels);
  box->setCurrentIndex(-1);
}

// The label whose identifier is `id`, empty when none (or `id` is empty).
QString labelOfID(const std::map<std::string, std::string>& ids, const std::string& id) {
  // Searches the map backwards, by value. If two labels share an identifier, the one that sorts
  // first is returned, since a std::map is walked in key order.
  if (id.empty()) return {};
  for (const auto& [label, value] : ids) {
    if (value == id) return q(label);
  }
  return {};
}

// A whole decimal number, optionally signed, that fits an int.
std::optional<int> parseDecimal(const std::string& s) {
  // from_chars accepts a leading minus but not a plus, so a plus is stepped over first.
  std::size_t start = !s.empty() && s[0] == '+' ? 1 : 0;
  int v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data() + start, end, v);
  // The number has to use up the whole text. "8765" gives 8765; "80a" stops at the a, so p != end;
  // "99999999999" is out of range for an int; an empty text or a lone "+" leaves no digits. The
  // last three give nullopt.
  if (ec != std::errc() || p != end || start == s.size()) return std::nullopt;
  return v;
}

}  // namespace

// ---- the rows ----

namespace {

// The placeholder shows while the index is -1, the state setOptions leaves behind.
QComboBox* newSelect(QWidget* parent) {
  auto* box = new QComboBox(parent);
  box->setPlaceholderText("(Select one)");
  return box;
}

}  // namespace

// The box starts unticked and gets its stored value in loadLogConfigIntoForm, whose Filling guard
// keeps saveAutoStart from running for it.
void SettingsPage::buildGeneralSection() {
  QVBoxLayout* box = settingsSection(SettingsSection::General);
  QWidget* sec = box->parentWidget();
  autoStartCheck_ = new QCheckBox("开机自动启动", sec);
  QObject::connect(autoStartCheck_, &QCheckBox::toggled, sec, [this](bool on) { saveAutoStart(on); });
  box->addWidget(autoStartCheck_);
}

// The device selects are made empty and without a change handler: applyDeviceLists fills them and
// connects the handlers, because these need the map from label to identifier of the list being
// shown.
void SettingsPage::buildAudioSection() {
  QVBoxLayout* box = settingsSection(SettingsSection::Audio);
  QWidget* sec = box->parentWidget();
  micSelect_ = newSelect(sec);
  box->addWidget(formItem("麦克风", micSelect_, sec));
  speakerSelect_ = newSelect(sec);
  box->addWidget(formItem("扬声器", speakerSelect_, sec));
  ringSpeakerSelect_ = newSelect(sec);
  box->addWidget(formItem("振铃设备", ringSpeakerSelect_, sec));
  box->addWidget(new QLabel("振铃音专用播放设备，可选其他扬声器", sec));
  refreshDevicesBtn_ = settingsButton("刷新设备", "refresh", sec);
  QObject::connect(refreshDevicesBtn_, &QPushButton::clicked, sec, [this] { refreshDevices(); });
  box->addWidget(refreshDevicesBtn_);
  // The processing switches: a second title inside the section.
  box->addWidget(settingsTitle("音频预处理", sec));
  // Takes the member pointers by reference and assigns them, so one helper makes all three
  // switches with their notes. They share a handler that reads the three boxes together, so it
  // does not matter which one was toggled.
  auto check = [&](QCheckBox*& field, const char* label, QLabel*& desc, const char* text) {
    field = new QCheckBox(label, sec);
    QObject::connect(field, &QCheckBox::toggled, sec, [this](bool on) { onPreprocessChanged(on); });
    box->addWidget(field);
    desc = settingsNote(text, false, sec);
    box->addWidget(desc);
  };
  check(aecCheck_, "回声消除（AEC）", aecDesc_, "用正在播放的声音当参考，消掉麦克风里的扬声器回声（外放时防自激）");
  check(nsCheck_, "降噪（NS）", nsDesc_, "压掉风扇、键盘这类稳态背景噪声");
  check(agcCheck_, "自动增益（AGC）", agcDesc_, "自动调整麦克风音量，与通话面板的手动增益叠加");
  preprocessHint_ = settingsNote(
      "本构建未包含音频预处理（缺 webrtc-audio-processing 静态库，见 scripts/build-audio-libs.sh）。", false, sec);
  // Hidden until applyPreprocessForm finds that audio processing is not available.
  preprocessHint_->hide();
  box->addWidget(preprocessHint_);
}

void SettingsPage::buildVideoSection() {
  QVBoxLayout* box = settingsSection(SettingsSection::Video);
  QWidget* sec = box->parentWidget();
  videoCallCheck_ = new QCheckBox("启用视频通话", sec);
  QObject::connect(videoCallCheck_, &QCheckBox::toggled, sec, [this](bool on) { onVideoCallEnabledChanged(on); });
  box->addWidget(videoCallCheck_);
  camSelect_ = newSelect(sec);
  box->addWidget(formItem("摄像头", camSelect_, sec));
  camHint_ = settingsNote("", false, sec);
  box->addWidget(camHint_);
  refreshCamerasBtn_ = settingsButton("刷新设备", "refresh", sec);
  // The same action as the refresh button of the audio section: one press on either reads cameras
  // and audio devices again.
  QObject::connect(refreshCamerasBtn_, &QPushButton::clicked, sec, [this] { refreshDevices(); });
  box->addWidget(refreshCamerasBtn_);
}

void SettingsPage::buildLogSection() {
  QVBoxLayout* box = settingsSection(SettingsSection::Log);
  QWidget* sec = box->parentWidget();
  // Has no handler on purpose, like the level select below: saveLogConfig reads both when its
  // button is pressed.
  logFileCheck_ = new QCheckBox("记录日志到文件", sec);
  box->addWidget(logFileCheck_);
  sipTraceCheck_ = new QCheckBox("记录 SIP 信令", sec);
  QObject::connect(sipTraceCheck_, &QCheckBox::toggled, sec, [this](bool on) { saveSIPTrace(on); });
  box->addWidget(sipTraceCheck_);
  logLevelSel_ = newSelect(sec);
  // These words are stored as they are in Log.Level and handed to logx::SetLevel, so they are
  // values, not captions to be translated.
  for (const char* level : {"debug", "info", "warn", "error"}) logLevelSel_->addItem(level);
  logLevelSel_->setCurrentIndex(-1);
  box->addWidget(formItem("日志级别", logLevelSel_, sec));
  logDirLabel_ = new QLabel(sec);
  logDirLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->addWidget(formItem("日志目录", logDirLabel_, sec));
  chooseLogDirBtn_ = settingsButton("选择目录...", "folderOpen", sec);
  QObject::connect(chooseLogDirBtn_, &QPushButton::clicked, sec, [this] { chooseLogDir(); });
  box->addWidget(chooseLogDirBtn_);
  saveLogBtn_ = settingsButton("保存日志配置", "confirm", sec);
  QObject::connect(saveLogBtn_, &QPushButton::clicked, sec, [this] { saveLogConfig(); });
  box->addWidget(saveLogBtn_);
  openLogDirBtn_ = settingsButton("打开日志目录", "folder", sec);
  QObject::connect(openLogDirBtn_, &QPushButton::clicked, sec, [this] { openLogDir(); });
  box->addWidget(openLogDirBtn_);
}

void SettingsPage::buildWebSection() {
  QVBoxLayout* box = settingsSection(SettingsSection::Web);
  QWidget* sec = box->parentWidget();
  // W1 applies when it loses the keyboard focus (watchWSPortFocus).
  wsPortEntry_ = newFormEntry(sec);
  box->addWidget(wsPortEntry_);
  wsRemoteCheck_ = new QCheckBox("允许远程连接（只在受信任网络使用）", sec);
  // No loadingForm_ test guards this one; applyWSAllowRemote compares with the stored value
  // instead.
  QObject::connect(wsRemoteCheck_, &QCheckBox::toggled, sec, [this](bool on) { applyWSAllowRemote(on); });
  box->addWidget(wsRemoteCheck_);
  box->addWidget(settingsNote("本地网页控制服务端口（默认 8765，占用时自动 +1；修改后需重启生效）", false, sec));
  // Pages on other machines must send the access token.
  wsTokenLabel_ = settingsNote("", false, sec);
  wsTokenLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  box->addWidget(wsTokenLabel_);
  // Comes last because it fills the three widgets made above.
  loadWSRows();
}

void SettingsPage::loadWSRows() {
  if (!wsPortEntry_ || !wsRemoteCheck_) return;
  // One copy serves the whole method, so port, switch and token belong to the same state of the
  // settings.
  const auto ws = settingsCopy().WS;
  // Equal to the settings, W2's handler writes nothing.
  wsRemoteCheck_->setChecked(ws.AllowRemote);
  // Overwrites the entry, including a port that was typed but not yet applied.
  wsPortEntry_->setText(QString::number(ws.Port));
  if (wsTokenLabel_) {
    wsTokenLabel_->setText(ws.Token.empty() ? QString() : q("远程网页的访问令牌：" + ws.Token));
    // Without a token the row is hidden, not left as an empty line.
    wsTokenLabel_->setVisible(!ws.Token.empty());
  }
}

SettingsPage::DeviceWidgets SettingsPage::deviceWidgets() const {
  // Matched to the members of DeviceWidgets by position, so the order here must follow that
  // struct.
  return {autoStartCheck_,   micSelect_,      speakerSelect_,    ringSpeakerSelect_, refreshDevicesBtn_,
          aecCheck_,         nsCheck_,        agcCheck_,         preprocessHint_,    videoCallCheck_,
          camSelect_,        camHint_,        refreshCamerasBtn_, logFileCheck_,     sipTraceCheck_,
          logLevelSel_,      logDirLabel_,    chooseLogDirBtn_,  saveLogBtn_,        openLogDirBtn_,
          wsPortEntry_,      wsRemoteCheck_,  wsTokenLabel_};
}

// ---- settings access ----

config::Config SettingsPage::settingsCopy() const {
  // With an App, ChangeConfig serves as a reader: the closure copies the settings out and changes
  // nothing, and the false asks for no save. Without one the page's own configuration is copied,
  // and with neither the result is a default Config. The caller gets a snapshot; changing it has
  // no effect on the settings.
  config::Config copy;
  if (svc_.app()) {
    (void)svc_.app()->ChangeConfig([&copy](config::Config& c) { copy = c; }, false);
  } else if (svc_.cfg.get()) {
    copy = *svc_.cfg.get();
  }
  return copy;
}

// Makes the group on first use. The first call has to come from the UI thread, as the pointer is
// set without a lock.
base::TaskGroup& SettingsPage::deviceTasks() {
  if (!deviceTasks_) deviceTasks_ = std::make_unique<base::TaskGroup>("gui-devices");
  return *deviceTasks_;
}

// ---- start-up (G1) ----

void SettingsPage::saveAutoStart(bool on) {
  // Setting the box from code also emits toggled; without this test, filling the form would
  // rewrite the file and the system's start-up entry. For a real change the choice is saved first,
  // so it stays stored even if one of the steps below fails.
  if (loadingForm_) return;
  svc_.persistConfig([on](config::Config& c) { c.AutoStart = on; });
  auto exe = platform::ExecutablePath();
  if (!exe) {
    logx::Warn("获取可执行文件路径失败，自动启动设置未应用", {{"err", exe.error()}});
    return;
  }
  if (on) {
    if (auto st = platform::EnableAutostart(*exe); !st) {
      logx::Warn("注册开机自启失败", {{"err", st.error()}});
      notices_.showError(base::Error::New("注册开机自启失败: " + st.error().Message()));
      return;
    }
    logx::Info("开机自启已启用");
  } else {
    if (auto st = platform::DisableAutostart(); !st) {
      logx::Warn("移除开机自启失败", {{"err", st.error()}});
      notices_.showError(base::Error::New("移除开机自启失败: " + st.error().Message()));
      return;
    }
    logx::Info("开机自启已禁用");
  }
}

// ---- audio devices (D1-D5) ----

void SettingsPage::refreshDevices() {
  // Cameras come first because the audio part returns early when there is no device layer.
  refreshCameras();
  if (!svc_.audio) {
    applyDeviceLists({}, {}, kNoAudioBackend);
    return;
  }
  // While the layer is starting, the selects show the waiting text. If it is ready, the old lists
  // stay until the new ones arrive, so a refresh does not blank them.
  if (!svc_.audio->Ready()) applyDeviceLists({}, {}, kAudioStarting);
  // The enumeration may wait for the sound server.
  deviceTasks().Spawn([this, dev = svc_.audio](std::stop_token) {
    auto lists = dev->Devices();
    posts_.post([this, lists = std::move(lists)] { applyDeviceLists(lists.first, lists.second, kNoAudioDevice); });
  });
}

// Rebuilds the three selects in a fixed order: options, then handlers with the new maps, then the
// stored selection, all under one guard so that nothing is saved. Speaker and ring select share
// one list but keep separate choices.
void SettingsPage::applyDeviceLists(const std::vector<core::AudioDevice>& mics, const std::vector<core::AudioDevice>& speakers,
                           const std::string& emptyText) {
  if (!micSelect_ || !speakerSelect_ || !ringSpeakerSelect_) return;
  auto mic = deviceOptions(mics, emptyText);
  auto spk = deviceOptions(speakers, emptyText);
  const auto saved = settingsCopy().Audio;
  Filling filling(loadingForm_);
  // The option lists change under the flag: the toolkit reports the new
  // current option as a change.
  setOptions(micSelect_, mic.labels);
  setOptions(speakerSelect_, spk.labels);
  setOptions(ringSpeakerSelect_, spk.labels);
  auto install = [this](QComboBox* box, QMetaObject::Connection& conn, std::map<std::string, std::string> ids,
                        void (SettingsPage::*choose)(const std::string&)) {
    // Drops the handler of the previous list. Left connected, it would run beside the new one, so
    // one choice would be applied and saved twice, the first time with identifiers from the
    // outdated map. On the first call the connection is empty and disconnect just returns false.
    QObject::disconnect(conn);
    conn = QObject::connect(box, &QComboBox::currentTextChanged, box,
                            [this, ids = std::move(ids), choose](const QString& label) {
                              if (loadingForm_) return;
                              auto it = ids.find(label.toStdString());
                              if (it == ids.end()) return;  // the empty text
                              (this->*choose)(it->second);
                            });
  };
  install(micSelect_, micChanged_, mic.ids, &SettingsPage::chooseMic);
  install(speakerSelect_, speakerChanged_, spk.ids, &SettingsPage::chooseSpeaker);
  install(ringSpeakerSelect_, ringSpeakerChanged_, spk.ids, &SettingsPage::chooseRingSpeaker);
  // A stored device that is gone (or none stored) leaves the first option.
  micSelect_->setCurrentIndex(0);
  speakerSelect_->setCurrentIndex(0);
  // When the stored device is missing, labelOfID returns an empty label and the first option stays
  // shown. The settings keep the old identifier, because the guard mutes chooseMic, so the device
  // is selected again once it is back and the lists are refreshed.
  selectOption(micSelect_, labelOfID(mic.ids, saved.MicID));
  selectOption(speakerSelect_, labelOfID(spk.ids, saved.SpeakerID));
  ringSpeakerSelect_->setCurrentIndex(0);
  selectOption(ringSpeakerSelect_, labelOfID(spk.ids, saved.RingSpeakerID));
}

// Switches the running audio first, then saves. Without a device layer the choice is still stored.
// The closure refers to id, so it has to run before this method returns; the same holds for the
// two methods below.
void SettingsPage::chooseMic(const std::string& id) {
  if (svc_.audio) svc_.audio->SetMic(id);
  svc_.persistConfig([&id](config::Config& c) { c.Audio.MicID = id; });
}

void SettingsPage::chooseSpeaker(const std::string& id) {
  if (svc_.audio) svc_.audio->SetSpeaker(id);
  svc_.persistConfig([&id](config::Config& c) { c.Audio.SpeakerID = id; });
}

// Changes the device for the ring tone alone; the speaker used for calls is set by chooseSpeaker.
void SettingsPage::chooseRingSpeaker(const std::string& id) {
  if (svc_.audio) svc_.audio->SetRingSpeaker(id);
  svc_.persistConfig([&id](config::Config& c) { c.Audio.RingSpeakerID = id; });
}

// ---- audio processing (P1-P7) ----

void SettingsPage::applyPreprocessForm() {
  // Shows the stored switches and whether this build can act on them. Call it after
  // buildAudioSection; before that there is nothing to fill.
  if (!aecCheck_) return;
  const auto saved = settingsCopy().Audio;
  {
    // The guard covers the three setChecked calls. Without it, the first box to change would run
    // onPreprocessChanged, which would save the other two as they were before being filled.
    Filling filling(loadingForm_);
    aecCheck_->setChecked(saved.AEC);
    if (nsCheck_) nsCheck_->setChecked(saved.NS);
    if (agcCheck_) agcCheck_->setChecked(saved.AGC);
  }
  // Without the device layer the build has no audio processing either.
  const bool available = svc_.audio && svc_.audio->PreprocessSupported();
  // Unavailable switches are greyed but keep showing the stored values, and the settings are not
  // changed.
  for (QCheckBox* c : {aecCheck_, nsCheck_, agcCheck_}) {
    if (c) c->setEnabled(available);
  }
  if (preprocessHint_) preprocessHint_->setVisible(!available);
}

// The argument is ignored because the three switches are passed on as a set: with AEC and NS
// ticked, ticking AGC sends true, true, true. The running audio gets the set first, then the file
// is saved.
void SettingsPage::onPreprocessChanged(bool) {
  if (loadingForm_ || !aecCheck_) return;
  core::AudioPreprocess p;
  p.AEC = aecCheck_->isChecked();
  p.NS = nsCheck_ && nsCheck_->isChecked();
  p.AGC = agcCheck_ && agcCheck_->isChecked();
  if (svc_.audio) svc_.audio->SetPreprocess(p);
  svc_.persistConfig([&p](config::Config& c) {
    c.Audio.AEC = p.AEC;
    c.Audio.NS = p.NS;
    c.Audio.AGC = p.AGC;
  });
  logx::Info("音频预处理开关已更新", {{"回声消除", p.AEC}, {"降噪", p.NS}, {"自动增益", p.AGC}});
}

// ---- video (V1-V4) ----

void SettingsPage::refreshCameras() {
  // Three cases follow: capture is supported, so the cameras are listed by a task; video without
  // capture; and no video at all. The last two get a fixed text at once and need no task.
  if (!camSelect_) return;
  // Also false without an App, so later calls in the branches where it is true can use svc_.app()
  // untested.
  const bool video = svc_.app() && svc_.app()->VideoSupported();
  if (videoCallCheck_) {
    const bool disabled = settingsCopy().Video.Disabled;
    {
      // The guard sits in a block of its own so that it has ended before applyCameraList, called
      // further down, sets up another on the same flag.
      Filling filling(loadingForm_);
      videoCallCheck_->setChecked(!disabled);
    }
    videoCallCheck_->setEnabled(video);
  }
  auto setHint = [this](const char* text) {
    if (camHint_) camHint_->setText(text);
  };
  if (video && svc_.app()->CameraSupported()) {
    if (svc_.app()->VideoCallEnabled()) {
      camSelect_->setEnabled(true);
      setHint("");
    } else {
      // With video calls switched off the select is disabled, but the list is still read below, so
      // the greyed select shows the stored camera.
      camSelect_->setEnabled(false);
      setHint("视频通话已关闭：勾选上方「启用视频通话」后可用");
    }
    // Opening the camera list may take a while.
    deviceTasks().Spawn([this, core = svc_.core](std::stop_token) {
      // May block, so it runs in the task on a copied core handle; the list is applied on the UI
      // thread.
      auto cams = core->VideoDevices();
      posts_.post([this, cams = std::move(cams)] { applyCameraList(cams, kNoCamera); });
    });
  } else if (video) {
    camSelect_->setEnabled(false);
    applyCameraList({}, kNoCameraCapture);
    setHint("本版本不支持摄像头采集：视频通话只能看对方，不发送本地画面");
  } else {
    camSelect_->setEnabled(false);
    applyCameraList({}, kNoVideoBuild);
    setHint("");
  }
}

// Lists the system default, the cameras and the off entry, in that order, then selects the stored
// choice under the guard. Called straight from refreshCameras with an empty list, or from the
// closure its task posts.
void SettingsPage::applyCameraList(const std::vector<core::VideoDevice>& cams, const std::string& emptyText) {
  if (!camSelect_) return;
  Options o;
  o.labels << kCamDefault;
  o.ids[kCamDefault] = "";
  for (const auto& c : cams) {
    o.labels << q(c.Name);
    o.ids[c.Name] = c.ID;
  }
  o.labels << kCamOff;
  o.ids[kCamOff] = std::string(config::kCameraDisabledID);
  // Added as a third option behind the two fixed ones when no camera was found. It has no entry in
  // ids, so choosing it makes onCameraChosen return without saving.
  if (cams.empty() && !emptyText.empty()) o.labels << q(emptyText);
  camIDs_ = o.ids;
  const auto saved = settingsCopy().Video;
  Filling filling(loadingForm_);
  setOptions(camSelect_, o.labels);
  // As with the audio selects, the handler for the previous list has to go before the new one is
  // connected, or a single choice would be handled twice.
  QObject::disconnect(camChanged_);
  camChanged_ = QObject::connect(camSelect_, &QComboBox::currentTextChanged, camSelect_,
                                 [this, ids = o.ids](const QString& label) { onCameraChosen(ids, label); });
  // The selection goes by the stored name: identifiers of some cameras
  // change between starts.
  QString want = kCamDefault;
  // Off is recognised by its identifier, a camera by an exact match of its stored name. A camera
  // that is not in the list shows as the system default, but the stored choice is left as it is,
  // since the handler is muted.
  if (saved.CameraID == config::kCameraDisabledID) {
    want = kCamOff;
  } else if (!saved.CameraID.empty() && !saved.CameraName.empty() && camSelect_->findText(q(saved.CameraName)) >= 0) {
    want = q(saved.CameraName);
  }
  selectOption(camSelect_, want);
}

// Translates the label into the identifier and name to store: the default gives two empty strings,
// off gives the disabled identifier with an empty name, a camera gives both.
void SettingsPage::onCameraChosen(const std::map<std::string, std::string>& ids, const QString& label) {
  if (loadingForm_) return;
  std::string id, name;
  // The two fixed labels are tested before the map because ids contains them too; found through
  // the map, their captions would be stored as the name of a camera.
  if (label == kCamDefault) {
    // the system's default camera: both empty
  } else if (label == kCamOff) {
    id = config::kCameraDisabledID;
  } else if (auto it = ids.find(label.toStdString()); it != ids.end()) {
    id = it->second;
    name = it->first;
  } else {
    return;  // the empty text
  }
  // The result is dropped on purpose: the choice is saved whether or not the App could switch to
  // the camera now.
  if (svc_.app()) (void)svc_.app()->SetCamera(id);
  svc_.persistConfig([&](config::Config& c) {
    c.Video.CameraID = id;
    c.Video.CameraName = name;
  });
}

void SettingsPage::onVideoCallEnabledChanged(bool on) {
  if (loadingForm_) return;
  if (svc_.app()) {
    if (auto st = svc_.app()->SetVideoCallEnabled(on); !st) logx::Warn("切换视频通话总开关失败", {{"err", st.error()}});
  }
  // The setting is stored the other way round: ticking the box (on = true) writes Disabled =
  // false. It is saved even if the App reported a failure above.
  svc_.persistConfig([on](config::Config& c) { c.Video.Disabled = !on; });
  // Has to come after the save, because refreshCameras sets the box from the stored Disabled
  // field; run earlier, it would put the box back to its old state.
  applyVideoFeatureUI();
}

void SettingsPage::applyVideoFeatureUI() {
  // Tells the subscribers first, then brings this page's own rows up to date.
  state_.videoFeatureChanged.publish();
  refreshCameras();
}

// ---- log (L1-L7) ----

void SettingsPage::loadLogConfigIntoForm() {
  // Also fills the start-up box of the general section. The guard matters for the two boxes with
  // handlers: without it, filling them would run saveSIPTrace and saveAutoStart.
  const auto saved = settingsCopy();
  Filling filling(loadingForm_);
  if (logFileCheck_) logFileCheck_->setChecked(saved.Log.File);
  if (sipTraceCheck_) sipTraceCheck_->setChecked(saved.Log.SIPTrace);
  if (logLevelSel_) selectOption(logLevelSel_, q(saved.Log.Level));
  if (autoStartCheck_) autoStartCheck_->setChecked(saved.AutoStart);
  if (logDirLabel_) logDirLabel_->setText(saved.Log.Dir.empty() ? QString(kDefaultLogDir) : q(saved.Log.Dir));
}

// Saved first, then passed to the App, so tracing starts or stops without a restart; without an
// App the stored value is all that changes.
void SettingsPage::saveSIPTrace(bool on) {
  if (loadingForm_) return;
  svc_.persistConfig([on](config::Config& c) { c.Log.SIPTrace = on; });
  if (svc_.app()) svc_.app()->SetTraceEnabled(on);
}

void SettingsPage::saveLogConfig() {
  const bool file = logFileCheck_ && logFileCheck_->isChecked();
  // With no level selected, the empty string is what gets stored and what SetLevel receives below.
  const std::string level = logLevelSel_ && logLevelSel_->currentIndex() >= 0
                                ? logLevelSel_->currentText().toStdString()
                                : std::string();
  // The folder is not set here: applyLogDir has already put it into the settings, so this save
  // writes it along with the two fields.
  svc_.persistConfig([&](config::Config& c) {
    c.Log.File = file;
    c.Log.Level = level;
  });
  logx::SetLevel(level);
  notices_.showInfo("已保存", "日志配置已保存。级别已即时生效；\n文件开关与目录将在重启后生效。");
}

void SettingsPage::chooseLogDir() {
  // Worked out on the UI thread and handed over as a string, so the task does not need to read the
  // settings.
  const std::string start = logDirPath().string();
  // The dialog blocks its caller until it closes.
  deviceTasks().Spawn([this, start](std::stop_token stop) {
    auto out = showSystemFolderDialog("选择日志目录", start, stop);
    // A chosen folder is applied. If the system dialog could not be shown, Qt's own takes over,
    // unless the group is being stopped, when no new window should appear. Any other outcome, such
    // as the user closing the dialog, changes nothing. Both follow-ups touch widgets and are
    // therefore posted.
    if (out.result == kFileDialogOK && !out.path.empty()) {
      posts_.post([this, path = out.path] { applyLogDir(path); });
    } else if (out.result == kFileDialogFailed && !stop.stop_requested()) {
      posts_.post([this] { chooseLogDirFallback(); });
    }
  });
}

// Needs the UI thread. The dialog belongs to the main window and deletes itself on closing, so no
// pointer to it is kept.
void SettingsPage::chooseLogDirFallback() {
  auto* dlg = new QFileDialog(pages_.mainWindow(), "选择日志目录", q(logDirPath().string()));
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setFileMode(QFileDialog::Directory);
  dlg->setOption(QFileDialog::ShowDirsOnly);
  // Has Qt draw the dialog itself, since this path is taken after the system's dialog has failed.
  dlg->setOption(QFileDialog::DontUseNativeDialog);
  QObject::connect(dlg, &QFileDialog::fileSelected, dlg, [this](const QString& dir) {
    if (!dir.isEmpty()) applyLogDir(dir.toStdString());
  });
  // open returns at once; the choice arrives later through fileSelected, and a cancelled dialog
  // emits nothing.
  dlg->open();
}

void SettingsPage::applyLogDir(const std::string& path) {
  // Written with the next save of the settings; the logger takes it at the
  // next start.
  if (svc_.app()) {
    (void)svc_.app()->ChangeConfig([&path](config::Config& c) { c.Log.Dir = path; }, false);
  } else if (svc_.cfg.get()) {
    // Without an App the page's own configuration is changed directly, the same object
    // settingsCopy reads in that case, so logDirPath sees the new folder at once.
    svc_.cfg.get()->Log.Dir = path;
  }
  if (logDirLabel_) logDirLabel_->setText(q(path));
}

// The stored folder wins; otherwise it is "logs" beside the settings file. For a file
// /home/u/.config/x/config.yaml that gives /home/u/.config/x/logs.
fs::path SettingsPage::logDirPath() const {
  if (auto dir = settingsCopy().Log.Dir; !dir.empty()) return dir;
  return fs::path(svc_.cfgPath).parent_path() / "logs";
}

// The folder is created before it is opened, because it may not exist yet, for instance when no
// log has been written to it.
void SettingsPage::openLogDir() {
  const fs::path dir = logDirPath();
  // Log folders are private to the user, as the logger makes them.
  if (auto st = platform::MkdirAll(dir, 0700); !st) {
    notices_.showInfo("提示", "日志目录不可用：\n" + dir.string());
    return;
  }
  if (auto st = openInFileManager(dir); !st) {
    logx::Warn("打开日志目录失败", {{"dir", dir.string()}, {"err", st.error()}});
    notices_.showInfo("提示", "打开日志目录失败：\n" + st.error().Message());
  }
}

// Reports whether xdg-open could be started, not whether a folder window appeared; that is learnt
// later, in watchOpener.
base::Status SettingsPage::openInFileManager(const fs::path& dir) {
  std::error_code ec;
  // A relative path would depend on the working directory of whoever resolves it. If it cannot be
  // made absolute, it is passed on as it was given.
  fs::path abs = fs::absolute(dir, ec);
  if (ec) abs = dir;
  auto pid = platform::StartHelper("xdg-open", {abs.string()}, STDERR_FILENO);
  if (!pid) return base::Fail(pid.error());
  // The child has to be waited for by this process, or it would remain as a zombie after it ends.
  watchOpener(*pid, abs);
  return base::Ok();
}

// xdg-open hands the folder to a file manager and ends with 0; with none to
// hand it to it ends with a code of its own, which is told as the failure it
// is.
void SettingsPage::watchOpener(pid_t pid, const fs::path& dir) {
  // Looks once per kReapEvery instead of waiting in the task, so a long-running xdg-open does not
  // hold a thread. The process identifier stays valid until waitpid has collected the child, so
  // nothing else may wait for it.
  deviceTasks().After(kReapEvery, [this, pid, dir](std::stop_token) {
    int status = 0;
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    // With WNOHANG, 0 means that the child is still running, so another look is scheduled. This
    // call comes from a task of the group, so the group exists and deviceTasks only hands it back.
    if (got == 0) {
      watchOpener(pid, dir);
      return;
    }
    // Ends quietly if waitpid failed (it returns -1) or if the exit code was 0. Exit code 3, say,
    // goes on to the notice as 3; a child killed by a signal has no exit code and is told as -1.
    if (got != pid || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) return;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Notices belong to the UI thread. The closure takes the folder and the code by value, as this
    // task is over by the time it runs.
    posts_.post([this, dir, code] {
      const std::string why = fmt::format("没有可打开文件夹的程序（xdg-open 退出码 {}）", code);
      logx::Warn("打开日志目录失败", {{"dir", dir.string()}, {"err", why}});
      notices_.showInfo("提示", "打开日志目录失败：\n" + why);
    });
  });
}

// ---- web access (W1-W3) ----

void SettingsPage::watchWSPortFocus() {
  // A second call would connect a second handler, so an existing connection is kept.
  if (wsFocusWatch_) return;
  // The toolkit reports every focus move, so the check runs on each instead
  // of on a ticker. What counts is the main window's own focus: the window
  // losing the activation keeps it on the entry.
  wsFocusWatch_ = QObject::connect(qApp, &QApplication::focusChanged, posts_.context(), [this](QWidget*, QWidget*) {
    if (!wsPortEntry_) return;
    // focusWidget gives the widget that has, or would regain, the focus inside its window, so
    // switching to another program does not count as leaving the entry.
    const bool focused = wsPortEntry_->window()->focusWidget() == wsPortEntry_;
    // Acts on the change from focused to not focused. Moving from the entry to another field gives
    // true then false and applies the port once; the next move gives false then false and does
    // nothing.
    const bool lost = wsPortFocused_ && !focused;
    // Stored before applyWSPort is called: the question it opens can move the focus and bring this
    // handler in again, which must then not see the loss a second time.
    wsPortFocused_ = focused;
    if (lost) applyWSPort();
  });
}

void SettingsPage::applyWSPort() {
  if (!wsPortEntry_) return;
  const int stored = settingsCopy().WS.Port;
  auto port = parseDecimal(wsPortEntry_->text().trimmed().toStdString());
  // Text that is no port puts the stored number back without a message: "abc" does not parse,
  // while 0 and 70000 parse but lie outside 1 to 65535. " 8766 " is accepted, as the spaces were
  // trimmed.
  if (!port || *port < 1 || *port > 65535) {
    wsPortEntry_->setText(QString::number(stored));
    return;
  }
  // Leaving the entry without changing the port must neither write the file nor ask for a restart.
  if (*port == stored) return;
  const int p = *port;
  svc_.persistConfig([p](config::Config& c) { c.WS.Port = p; });
  logx::Info("WS 端口已修改", {{"port", p}});
  // The port is already saved here. Declining the question leaves it stored for the next start,
  // and the running service is not touched.
  notices_.showConfirm("重启", fmt::format("WS 端口已修改为 {}，重启后生效。是否立即重启？", p), [this](bool ok) {
    if (ok) svc_.restart();
  });
}

void SettingsPage::applyWSAllowRemote(bool allow) {
  // Stops the call that loadWSRows causes by setting the box to the stored value, so opening the
  // page neither saves nor asks anything. A user's click differs from the stored value and goes
  // on.
  if (allow == settingsCopy().WS.AllowRemote) return;
  svc_.persistConfig([allow](config::Config& c) { c.WS.AllowRemote = allow; });
  logx::Info("网页接入：允许远程连接已修改", {{"allowRemote", allow}});
  const std::string text =
      allow ? "已开启「允许远程连接」：网页服务将监听 0.0.0.0，同网段的设备须携带访问令牌，持有令牌即可控制本机软电话（重启、更新、端口与日志目录仍仅限本机）。重启后生效。"
            : "已关闭「允许远程连接」：只监听 127.0.0.1。重启后生效。";
  // As with the port, the new value is in the settings before the question appears, so the answer
  // decides when it takes effect, not whether.
  notices_.showConfirm("重启", text + "是否立即重启？", [this](bool ok) {
    if (ok) svc_.restart();
  });
}

}  // namespace ui
