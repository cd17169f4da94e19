// The App's relays to the self-updater, the audio device layer and the
// call-history store. Front ends reach those services only through these
// operations; each forwards as it is (a history filter with the numbers of
// the contacts it finds added), answers for a missing service, and
// returns the service's own errors unchanged. No lock of the App is held
// while a service is called or an event published.

#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/app.h"

namespace core {

using nlohmann::json;

// ---- self-updater ----

base::Status App::NotifyUpdate(const UpdateInfo& info) {
  auto upd = Updater();
  if (!upd) return base::Fail(ErrUpdaterUnavailable());
  return upd->Notify(info);
}

base::Status App::StartUpdate() {
  auto upd = Updater();
  if (!upd) return base::Fail(ErrUpdaterUnavailable());
  return upd->Download();
}

void App::CancelUpdate() {
  if (auto upd = Updater()) upd->Cancel();
}

base::Status App::ApplyUpdate() {
  auto upd = Updater();
  if (!upd) return base::Fail(ErrUpdaterUnavailable());
  return upd->Apply();
}

core::UpdateStatus App::UpdateStatus() const {
  auto upd = Updater();
  if (!upd) return core::UpdateStatus{};
  return upd->Status();
}

std::pair<CheckResult, base::Error> App::CheckUpdateNow(const base::ContextPtr& ctx) {
  auto upd = Updater();
  if (!upd) return {CheckResult{}, ErrUpdaterUnavailable()};
  return upd->CheckNow(ctx ? ctx : base::Context::Background());
}

// ---- audio devices ----

bool App::AudioReady() const {
  auto audio = Audio();
  return audio && audio->Ready();
}

bool App::AudioPreprocessSupported() const {
  auto audio = Audio();
  return audio && audio->PreprocessSupported();
}

std::pair<std::vector<AudioDevice>, std::vector<AudioDevice>> App::AudioDevices() const {
  auto audio = Audio();
  if (!audio) return {};
  return audio->Devices();
}

void App::NotifyAudioReady() { bus_->Publish("audio.ready", json{{"ready", AudioReady()}}); }

// ---- call history ----

base::Result<CallLogPage> App::QueryCallLog(const CallLogFilter& filter) {
  auto log = CallLog();
  if (!log) return base::Fail(ErrCallLogUnavailable());
  if (filter.Remote.empty()) return log->Query(filter);
  CallLogFilter f = filter;
  std::set<std::string> keys(f.Keys.begin(), f.Keys.end());
  for (const auto& c : SearchContacts(filter.Remote).Contacts) {
    if (auto key = ContactKey(c.Number); !key.empty() && keys.insert(key).second) f.Keys.push_back(std::move(key));
  }
  return log->Query(f);
}

base::Result<int> App::DeleteCallLogRecords(const std::vector<std::string>& callIds) {
  auto log = CallLog();
  if (!log) return base::Fail(ErrCallLogUnavailable());
  return log->Delete(callIds);
}

base::Result<int> App::ClearCallLog() {
  auto log = CallLog();
  if (!log) return base::Fail(ErrCallLogUnavailable());
  return log->Clear();
}

void App::PublishCallLogChanged(const std::string& action, int deleted) {
  bus_->Publish("calllog.changed", json{{"action", action}, {"deleted", deleted}});
}

// ---- build time ----

std::string BuildTimeText(const std::string& stamp, std::optional<TimePoint> exeModified) {
  if (!stamp.empty()) {
    std::string text = stamp;
    if (auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
    return text;
  }
  if (!exeModified) return "未知";
  std::time_t secs = Clock::to_time_t(*exeModified);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return "未知";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string BuildTimeText() {
  std::optional<TimePoint> modified;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto ft = std::filesystem::last_write_time(exe, ec);
    if (!ec) {
      modified = std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(ft));
    }
  }
  return BuildTimeText(BuildTimeStamp(), modified);
}

}  // namespace core
