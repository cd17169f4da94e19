/*
 * Asks an update site for a release, downloads it beside the executable, checks its SHA-256 and
 * swaps it in. A check answer goes through parseCheck to Notify, which makes a release
 * "available"; Download then runs a task that ends in "ready", "failed" or, when cancelled,
 * "available" again, and from "ready" goes straight on to Apply. Apply installs at once or polls
 * until the call is over. Site settings and loop state are guarded by checkMu_, phase and progress
 * by mu_; the two are never held together, and status snapshots are taken under mu_ but published
 * after it is released.
 */
#include "updater/updater.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_nesting.h"
#include "base/text.h"
#include "config/normalize.h"
#include "core/app.h"
#include "core/errors.h"
#include "logx/log.h"
#include "platform/exe_format.h"
#include "platform/process.h"
#include "updater/version.h"

namespace updater {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr std::int64_t kMaxDownload = 268'435'456;  // 256 MiB
constexpr std::size_t kChunk = 65'536;
// Reading a check answer stops at this size; a longer body is cut here and goes to the parser as
// it is.
constexpr std::size_t kMaxCheckBody = 1'048'576;
constexpr auto kCheckTimeout = 10s;
constexpr auto kDefaultDownloadTimeout = 10min;
constexpr auto kDefaultWaitInterval = 2s;
// The least gap between two progress messages, unless the progress moved by a full point sooner;
// see setProgress.
constexpr auto kPublishEvery = 200ms;
constexpr std::size_t kDetailBytes = 40;

std::string userAgent() { return std::string("zuro-dad-eroza/") + core::ProgramVersion(); }

std::string errText(const std::error_code& ec) { return ec.message(); }

std::string hex(const unsigned char* p, unsigned n) {
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", p[i]);
  return out;
}

// A streamed SHA-256.
class Digest {
 public:
  Digest() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx_); }
  // A copy would hold the same ctx_, and both destructors would free it.
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void Add(const char* p, std::size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  // Finishes the digest, so it is called once, after the last Add: the context takes no more data
  // afterwards.
  std::string Hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, md.data(), &n);
    return hex(md.data(), n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

// Cuts the text after `n` bytes; a character cut in two becomes U+FFFD, so
// the text stays valid UTF-8 wherever it is written (JSON, the log).
std::string cutBytes(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  std::string out = s.substr(0, n);
  // Steps back over continuation bytes (10xxxxxx) until `lead` is one past the last byte that
  // starts a character. With n = 40 and three-byte characters, 13 of them fill 39 bytes and byte
  // 40 starts the next, so `lead` stays 40.
  std::size_t lead = out.size();
  while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead > 0) {
    const auto c = static_cast<unsigned char>(out[lead - 1]);
    // The first byte of a UTF-8 character tells its length. In the example it asks for 3 bytes and
    // only 1 is there, so the text is cut back to 39 bytes and U+FFFD is added.
    const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (want > 1 && out.size() - (lead - 1) < want) out = out.substr(0, lead - 1) + "\xEF\xBF\xBD";
  }
  // The marks come on top of the limit: the example ends up as 39 + 3 + 3 = 45 bytes.
  return out + "…";
}

bool isHex64(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// A slash is escaped too, so the id stays one segment of the path: "a/b c" becomes "a%2Fb%20c".
std::string pathEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.~$&+,:;=@", c) != nullptr) out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Form style: a space becomes '+', so a real '+' has to be escaped. The version "1.2.0+5" is sent
// as "1.2.0%2B5".
std::string queryEscape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.~", c) != nullptr) out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The check answer's fields; a present key of the wrong type is an error.
struct CheckPayload {
  std::string latestVersion;
  bool updateAvailable = false;
  std::string notes;
  // Set when the object is present, even if its url is empty; querySite tests the url as well.
  bool hasDownload = false;
  std::string url, sha256;
};

base::Result<CheckPayload> parseCheck(const std::string& body) {
  auto bad = [](const std::string& why) {
    auto cause = base::Error::New(why);
    return base::Fail(base::Wrapf(cause, "更新站点响应解析失败: {}", why));
  };
  // The depth is tested on the raw text, before a JSON tree is built from it.
  if (!base::JSONNestingWithin(body)) return bad("嵌套层数过多");
  // With exceptions off, a syntax error comes back as a discarded value instead of a throw.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return bad("不是有效的 JSON");
  if (!j.is_object()) return bad("应为 JSON 对象");
  CheckPayload p;
  // An absent or null key leaves `out` at its default and counts as success; only another type
  // gives false.
  auto str = [&](const json& o, const char* key, std::string& out) -> bool {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str(j, "latestVersion", p.latestVersion)) return bad("latestVersion 应为字符串");
  if (!str(j, "notes", p.notes)) return bad("notes 应为字符串");
  if (auto it = j.find("updateAvailable"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return bad("updateAvailable 应为布尔值");
    p.updateAvailable = it->get<bool>();
  }
  if (auto it = j.find("download"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return bad("download 应为对象");
    p.hasDownload = true;
    if (!str(*it, "url", p.url)) return bad("download.url 应为字符串");
    if (!str(*it, "sha256", p.sha256)) return bad("download.sha256 应为字符串");
  }
  return p;
}

// Wraps the sentinel, so callers can still recognise the kind of error with base::Is while the
// text carries the reason.
base::Error invalid(const std::string& what) {
  return base::Wrapf(core::ErrInvalidUpdate(), "{}：{}", core::ErrInvalidUpdate().Message(), what);
}

// Tries three times and sleeps 200 ms after each failure, so a lasting failure blocks for at least
// 600 ms and returns the last error.
base::Status renameWithRetry(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (int attempt = 0; attempt < 3; ++attempt) {
    fs::rename(from, to, ec);
    if (!ec) return base::Ok();
    // A short pause inside the installation, which its caller waits for.
    std::this_thread::sleep_for(200ms);
  }
  return base::Fail(base::Error::New(errText(ec)));
}

// Creates a real file instead of reading permission bits: the later renames need write access to
// the folder, not to the executable itself. The random name with O_EXCL keeps the probe from
// touching an existing file.
base::Status checkWritable(const fs::path& dir) {
  std::random_device rd;
  const fs::path probe = dir / fmt::format(".ravi-update-probe-{}", std::uniform_int_distribution<std::uint64_t>()(rd));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::New("程序目录不可写，请以管理员身份运行或手动更新"));
  ::close(fd);
  ::unlink(probe.c_str());
  return base::Ok();
}

// Keeps two failures apart: the file could not be read, or it was read and is no program for this
// platform.
base::Status checkExecutableMagic(const fs::path& path) {
  auto ok = platform::IsNativeExecutable(path);
  if (!ok) return base::Fail(base::Wrapf(ok.error(), "读取下载文件失败: {}", ok.error().Message()));
  if (!*ok) return base::Fail(base::Error::New("下载内容不是有效的程序文件"));
  return base::Ok();
}

}  // namespace

// Turns an error into text for the user. The kind of error is tested first, then known phrases in
// the message; what is left gets a prefix and is cut to kDetailBytes.
std::string FriendlyError(const base::Error& err) {
  if (err.Empty()) return "";
  if (base::Is(err, base::ErrDeadlineExceeded())) return "下载超时，请重试";
  if (base::Is(err, ErrNetTimeout())) return "连接更新服务器超时，请重试";
  if (base::Is(err, ErrNetwork())) return "无法连接更新服务器，请重试";
  const std::string& text = err.Message();
  // Messages are recognised by these phrases, so they must stay in step with the places that build
  // them. If checkWritable worded its error differently, the text would get the prefix and be cut.
  for (const char* keep : {"下载内容不是有效", "校验失败", "程序目录不可写", "服务器返回", "请改用 https 站点"})
    if (text.find(keep) != std::string::npos) return text;
  return "下载失败：" + cutBytes(text, kDetailBytes);
}

std::string CheckURL(const core::SiteConfigSnapshot& site, const std::string& version) {
  // Trailing slashes are dropped, so a configured address with or without them gives the same
  // request.
  std::string base = site.URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string q = fmt::format("arch={}&os={}", queryEscape(core::ProgramArch()), queryEscape(core::ProgramOS()));
  // Sent only when previews are wanted; otherwise the parameter is left out, not sent as false.
  if (site.Prerelease) q += "&prerelease=true";
  q += "&version=" + queryEscape(version);
  return base + "/api/v1/apps/" + pathEscape(site.AppID) + "/check?" + q;
}

namespace {

// The SHA-256 of what the open file holds, read from its start.
base::Result<std::string> fdSHA256(int fd, const std::string& path) {
  Digest d;
  std::vector<char> buf(kChunk);
  // pread takes its own offset and leaves the file position alone, so download can hash the
  // descriptor it has just written to, whose position is at the end.
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
    // A signal interrupted the read before any data came; the same offset is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Errorf("读取 {} 失败: {}", path, std::strerror(errno)));
    if (n == 0) break;
    d.Add(buf.data(), static_cast<std::size_t>(n));
    off += n;
  }
  return d.Hex();
}

}  // namespace

base::Result<std::string> FileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("打开 {} 失败: {}", path, std::strerror(errno)));
  auto sum = fdSHA256(fd, path);
  ::close(fd);
  return sum;
}

// ---------------------------------------------------------------------------
// Record and release check

std::shared_ptr<Updater> Updater::New(Options opts) { return std::shared_ptr<Updater>(new Updater(std::move(opts))); }

Updater::Updater(Options opts) : opts_(std::move(opts)) {
  exePath_ = opts_.ExePath;
  // If the path cannot be found either, it stays empty: download and replaceExe then return an
  // error and Cleanup does nothing.
  if (exePath_.empty()) {
    if (auto p = platform::ExecutablePath()) exePath_ = p->string();
  }
  if (!exePath_.empty()) {
    // Each slot has file names of its own, so instances sharing one executable don't overwrite
    // each other's downloads. Slot 0 uses ".new" and ".old", slot 2 uses ".new.2" and ".old.2".
    // The temporary prefixes ".new.tmp." and ".new.2.tmp." don't match each other either, which
    // Cleanup relies on.
    const std::string tag = opts_.Slot == 0 ? "" : fmt::format(".{}", opts_.Slot);
    staged_ = exePath_ + ".new" + tag;
    backup_ = exePath_ + ".old" + tag;
    tmpPrefix_ = staged_ + ".tmp.";
  }
  if (!opts_.HTTPClient) opts_.HTTPClient = NewHTTPClient();
  if (opts_.Timeout <= 0ms) opts_.Timeout = kDefaultDownloadTimeout;
  waitInterval_ = opts_.WaitInterval > 0ms ? opts_.WaitInterval : std::chrono::milliseconds(kDefaultWaitInterval);
}

Updater::~Updater() { Close(); }

void Updater::Close() {
  // The functions are copied under the locks and called after them. Ending the loop's context runs
  // the handler set in Start, which takes checkMu_; calling stopLoop with that lock held could
  // deadlock.
  base::CancelFunc stopLoop, cancel, stopWait;
  {
    std::lock_guard lk(checkMu_);
    stopLoop = stopLoop_;
  }
  {
    std::lock_guard lk(mu_);
    cancel = cancel_;
    stopWait = stopWait_;
  }
  if (stopLoop) stopLoop();
  if (cancel) cancel();
  if (stopWait) stopWait();
  kickCv_.notify_all();
  (void)loop_.Stop(5s);
  (void)tasks_.Close(5s);
}

// The caller holds mu_. The copy is what gets published once the lock is gone.
core::UpdateStatus Updater::snapshotLocked() const {
  core::UpdateStatus st;
  st.Phase = phase_;
  st.Info = info_;
  st.Host = host_;
  st.Downloaded = downloaded_;
  st.Total = total_;
  st.Progress = progress_;
  st.WaitingCall = waitingCall_;
  st.Error = errMsg_;
  return st;
}

core::UpdateStatus Updater::Status() {
  std::lock_guard lk(mu_);
  return snapshotLocked();
}

// Called without mu_: a subscriber that ran on this thread and asked for Status would otherwise
// lock it twice. Without a bus nothing is sent.
void Updater::publish(const core::UpdateStatus& st) {
  if (opts_.Bus) opts_.Bus->PublishRecord("system.update", st);
}

void Updater::SetUpdateConfig(const core::SiteConfigSnapshot& site) {
  bool same = false;
  bool kick = false;
  {
    std::lock_guard lk(checkMu_);
    same = site_.URL == site.URL && site_.AppID == site.AppID && site_.Interval == site.Interval &&
           site_.Prerelease == site.Prerelease;
    // Stored even when the four compared fields are equal, as the snapshot is replaced whole.
    site_ = site;
    // Forgotten on every call, also for an unchanged site, so the next check may announce the same
    // release again.
    lastNotified_.clear();
    // Before Start no kick is needed, since the loop's first wait is zero once a site is set. The
    // flag is set under the lock, so a loop busy with a check still sees it at its next wait.
    if (!same && started_) kick = kicked_ = true;
  }
  if (same) return;
  logx::Info("更新检查配置已更新",
             {{"站点", site.URL},
              {"应用", site.AppID},
              {"周期", fmt::format("{}m", std::chrono::duration_cast<std::chrono::minutes>(site.Interval).count())},
              {"接受预览版", site.Prerelease}});
  if (kick) kickCv_.notify_all();
}

void Updater::Start(const base::ContextPtr& ctx) {
  {
    std::lock_guard lk(checkMu_);
    // A second call does nothing; there is one loop for each updater.
    if (started_) return;
    started_ = true;
    // A child context lets Close end the loop without ending the caller's context.
    auto [loopCtx, stop] = base::Context::WithCancel(ctx);
    loopCtx_ = loopCtx;
    stopLoop_ = stop;
  }
  // The loop's waits end with the context as well as with a kick.
  loopCtx_->OnDone([this] {
    { std::lock_guard lk(checkMu_); }
    // Taking and releasing checkMu_ first means a waiter has either not tested its condition yet
    // or is already asleep; without that the wake-up could fall between the two and be lost.
    kickCv_.notify_all();
  });
  loop_.Start([this, c = loopCtx_](std::stop_token) { checkLoop(c); });
}

// Long-lived: waits for its timer, a kick or the end of the context.
void Updater::checkLoop(const base::ContextPtr& ctx) {
  bool first = true;
  while (!ctx->Done()) {
    {
      std::unique_lock lk(checkMu_);
      // With a site the first check runs at once and later ones after the interval. Without a site
      // the loop only idles, and SetUpdateConfig wakes it when one is set.
      const auto delay = site_.URL.empty() ? std::chrono::nanoseconds(24h)
                                           : (first ? std::chrono::nanoseconds(0) : site_.Interval);
      first = false;
      // Returns early only for a kick or the end of the context; a spurious wake-up goes back to
      // waiting. Running into the timeout is the normal path to the next check.
      kickCv_.wait_for(lk, delay, [&] { return kicked_ || ctx->Done(); });
      kicked_ = false;
    }
    if (ctx->Done()) return;
    (void)CheckNow(ctx);
  }
}

std::pair<core::CheckResult, base::Error> Updater::CheckNow(const base::ContextPtr& ctxIn) {
  // A null context is allowed and means no limit from the caller; querySite still sets its own.
  base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::Background();
  core::SiteConfigSnapshot site;
  {
    std::lock_guard lk(checkMu_);
    // Copied so the network request runs without the lock and SetUpdateConfig never waits for it.
    site = site_;
  }
  // No site is not an error: the result is marked as skipped.
  if (site.URL.empty()) {
    core::CheckResult r;
    r.Skipped = true;
    return {r, base::Error()};
  }
  auto [res, err] = querySite(ctx, site);
  if (!err.Empty()) {
    logx::Warn("检查更新失败", {{"站点", site.URL}, {"err", err}});
  } else if (!res.Notified) {
    // A result that was notified is left out here, because querySite has already logged it.
    logx::Debug("检查更新完成", {{"站点", site.URL}, {"最新", res.LatestVersion}, {"结果", res.Text()}});
  }
  return {res, err};
}

std::pair<core::CheckResult, base::Error> Updater::querySite(const base::ContextPtr& parent,
                                                             const core::SiteConfigSnapshot& site) {
  auto failed = [](base::Error e) { return std::pair<core::CheckResult, base::Error>{core::CheckResult{}, e}; };
  auto [ctx, cancel] = base::Context::WithTimeout(parent, kCheckTimeout);
  // Calls cancel on every return path below, so the timeout's context is released as soon as the
  // check ends.
  struct Guard {
    base::CancelFunc fn;
    ~Guard() { fn(); }
  } guard{cancel};
  const std::string url = CheckURL(site, core::ProgramVersion());
  if (auto u = URL::Parse(url); !u) return failed(u.error());
  auto resp = opts_.HTTPClient->Get(ctx, url, userAgent());
  if (!resp) {
    // An invalid address keeps its exact text, which tells the user what to correct; other errors
    // are put into general words.
    const bool malformed = resp.error().Message().starts_with("下载地址无效");
    return failed(malformed ? resp.error() : base::Error::New(FriendlyError(resp.error())));
  }
  std::string body;
  std::vector<char> buf(kChunk);
  // Each read is limited to the room left below the cap, so the body never grows past it.
  while (body.size() < kMaxCheckBody) {
    auto n = (*resp)->Read(buf.data(), std::min(buf.size(), kMaxCheckBody - body.size()));
    if (!n) return failed(base::Error::New(FriendlyError(n.error())));
    if (*n == 0) break;
    body.append(buf.data(), *n);
  }
  // The status is judged after the body was read; the body of a failed answer is not parsed.
  const int code = (*resp)->Status();
  if (code == 404) return failed(base::Error::New("更新站点没有该应用（HTTP 404）"));
  if (code != 200) return failed(base::Errorf("更新站点返回 HTTP {}", code));
  auto p = parseCheck(body);
  if (!p) return failed(p.error());

  core::CheckResult r;
  r.LatestVersion = p->latestVersion;
  if (!p->updateAvailable) {
    r.UpToDate = true;
    r.Reason = "up_to_date";
    return {r, base::Error()};
  }
  // An update without an address can't be fetched, so it is reported as up to date, with a reason
  // of its own.
  if (!p->hasDownload || std::string(base::Trim(p->url)).empty()) {
    r.UpToDate = true;
    r.Reason = "no_download";
    return {r, base::Error()};
  }
  // Version and hash together: a build published again under the same version with another hash
  // counts as new, while a change of letter case in the hash does not.
  const std::string key = p->latestVersion + "|" + base::AsciiLower(p->sha256);
  {
    std::lock_guard lk(checkMu_);
    if (key == lastNotified_) {
      r.Reason = "already_notified";
      return {r, base::Error()};
    }
  }
  core::UpdateInfo info;
  info.Version = p->latestVersion;
  info.URL = p->url;
  info.SHA256 = p->sha256;
  info.Notes = p->notes;
  if (auto st = Notify(info); !st) {
    // An expected outcome, not a failure: the site offered something that is not newer than this
    // build.
    if (base::Is(st.error(), core::ErrNotNewer())) {
      r.Reason = "not_newer";
      return {r, base::Error()};
    }
    r.Reason = "notify_failed";
    r.Err = st.error();
    return {r, st.error()};
  }
  {
    std::lock_guard lk(checkMu_);
    // Remembered only after Notify accepted it, so a refused release is tried again at the next
    // check. Notify also accepts a repeat of the version already downloading or ready.
    lastNotified_ = key;
  }
  logx::Info("检查到新版本", {{"版本", info.Version}, {"站点", site.URL}});
  r.Notified = true;
  return {r, base::Error()};
}

base::Status Updater::Notify(const core::UpdateInfo& in) {
  core::UpdateInfo info = in;
  // Trimmed before the tests below, so a field of blanks counts as empty and stray spaces don't
  // spoil a comparison.
  info.Version = std::string(base::Trim(info.Version));
  info.URL = std::string(base::Trim(info.URL));
  info.OS = std::string(base::Trim(info.OS));
  info.Arch = std::string(base::Trim(info.Arch));
  info.SHA256 = base::AsciiLower(base::Trim(info.SHA256));
  if (info.Version.empty() || info.URL.empty()) return base::Fail(invalid("版本号与下载地址不能为空"));
  auto u = URL::Parse(info.URL);
  if (!u) return base::Fail(invalid("下载地址无效（仅支持 http/https）"));
  // Downloads travel over https; plain http only from this machine.
  if (u->scheme != "https" && !config::IsLoopbackHost(u->host)) return base::Fail(invalid("下载地址必须使用 https"));
  // Every release is checked against its SHA-256 before it may run.
  if (info.SHA256.empty()) return base::Fail(invalid("缺少 sha256 校验值"));
  if (!isHex64(info.SHA256)) return base::Fail(invalid("sha256 校验值格式错误"));
  // Platform and architecture are compared only when given. querySite leaves both empty, as its
  // request already named them.
  if (!info.OS.empty() && info.OS != core::ProgramOS())
    return base::Fail(invalid(fmt::format("目标平台 {} 与当前 {} 不符", info.OS, core::ProgramOS())));
  if (!info.Arch.empty() && info.Arch != core::ProgramArch())
    return base::Fail(invalid(fmt::format("目标架构 {} 与当前 {} 不符", info.Arch, core::ProgramArch())));
  const std::string current = core::ProgramVersion();
  // Only a release known to be newer is taken, unless the user picked one
  // by hand (Force); a version that cannot be read is not known to be newer.
  if (!info.Force) {
    auto c = CompareVersions(info.Version, current);
    if (!c)
      return base::Fail(base::Wrapf(core::ErrNotNewer(), "{}：无法识别版本号 {}（当前 {}）", core::ErrNotNewer().Message(),
                                    info.Version, current));
    // Equal versions are refused too: 1.4.0 offered to a running 1.4.0 compares as 0.
    if (*c <= 0)
      return base::Fail(base::Wrapf(core::ErrNotNewer(), "{}：当前 {}，收到 {}", core::ErrNotNewer().Message(), current,
                                    info.Version));
  }
  core::UpdateStatus snap;
  {
    std::lock_guard lk(mu_);
    // A download under way or finished must keep the info_ it belongs to, since the installation
    // checks the staged file against that hash. A repeat of its version is accepted quietly,
    // another version is refused as busy; in other phases the new notice replaces the old.
    if (phase_ == "downloading" || phase_ == "ready") {
      if (info.Version == info_.Version) {
        logx::Debug("重复的更新通知，已忽略", {{"version", info.Version}});
        return base::Ok();
      }
      return base::Fail(core::ErrUpdateBusy());
    }
    phase_ = "available";
    info_ = info;
    host_ = u->host;
    downloaded_ = total_ = 0;
    progress_ = lastProgress_ = 0;
    waitingCall_ = false;
    errMsg_.clear();
    snap = snapshotLocked();
  }
  logx::Info("收到新版本通知",
             {{"version", info.Version}, {"host", u->host}, {"current", current}, {"强制推送", info.Force}});
  publish(snap);
  return base::Ok();
}

// ---------------------------------------------------------------------------
// Download

base::Status Updater::Download() {
  core::UpdateInfo info;
  base::ContextPtr ctx;
  core::UpdateStatus snap;
  {
    std::lock_guard lk(mu_);
    if (phase_ == "downloading") return base::Fail(core::ErrUpdateBusy());
    // "failed" is allowed, so the user can try again with the same info_.
    if (phase_ != "available" && phase_ != "failed") return base::Fail(core::ErrNoUpdateToDownload());
    info = info_;
    // Based on the background context: the download outlives this call and ends by its time limit
    // or through cancel_.
    auto [c, cancel] = base::Context::WithTimeout(base::Context::Background(), opts_.Timeout);
    ctx = c;
    cancel_ = cancel;
    // Changed under the same lock as the test above, so two callers can't both start a download.
    phase_ = "downloading";
    downloaded_ = total_ = 0;
    progress_ = lastProgress_ = 0;
    // The zero time makes the first progress message go out at once.
    lastPublish_ = {};
    waitingCall_ = false;
    errMsg_.clear();
    snap = snapshotLocked();
  }
  logx::Info("开始下载更新", {{"version", info.Version}, {"url", info.URL}});
  publish(snap);
  // If no task starts, fail moves the phase on to "failed"; left at "downloading", every later
  // call would be refused as busy.
  if (!tasks_.Spawn([this, ctx, info](std::stop_token) { runDownload(ctx, info); })) {
    fail("下载失败：" + cutBytes("无法启动下载任务", kDetailBytes));
    return base::Fail(base::Error::New("无法启动下载任务"));
  }
  return base::Ok();
}

void Updater::runDownload(const base::ContextPtr& ctx, const core::UpdateInfo& info) {
  auto st = download(ctx, info);
  core::UpdateStatus snap;
  base::CancelFunc release;
  {
    std::lock_guard lk(mu_);
    // Taken out under the lock, so a later Cancel finds nothing to cancel.
    release = std::exchange(cancel_, nullptr);
    // Cancelling leads back to "available" with no error shown. A timeout is a different error and
    // ends in "failed".
    if (!st && base::Is(st.error(), base::ErrCanceled())) {
      phase_ = "available";
      downloaded_ = 0;
      progress_ = 0;
      errMsg_.clear();
    } else if (!st) {
      phase_ = "failed";
      errMsg_ = FriendlyError(st.error());
    } else {
      phase_ = "ready";
      progress_ = 100;
    }
    snap = snapshotLocked();
  }
  if (release) release();  // the download's time limit ends with it
  if (!st && base::Is(st.error(), base::ErrCanceled())) {
    logx::Info("更新下载已取消", {{"version", info.Version}});
    publish(snap);
    return;
  }
  if (!st) {
    logx::Warn("更新下载失败", {{"version", info.Version}, {"err", st.error()}});
    publish(snap);
    return;
  }
  logx::Info("更新下载完成", {{"version", info.Version}, {"bytes", snap.Total}});
  publish(snap);
  // Runs on the download task itself: a finished download goes on to installation without another
  // request.
  if (auto a = Apply(); !a) logx::Error("重启安装失败", {{"err", a.error()}});
}

base::Status Updater::download(const base::ContextPtr& ctx, const core::UpdateInfo& info) {
  const fs::path exe = exePath_;
  if (exe.empty()) return base::Fail(base::Error::New("无法确定当前可执行文件路径"));
  // Tested before anything is fetched, so a folder without write access doesn't cost a whole
  // download.
  if (auto st = checkWritable(exe.parent_path()); !st) return st;
  std::random_device rd;
  // Lies in the executable's folder, so the later renames stay inside one file system.
  const fs::path tmp = tmpPrefix_ + fmt::format("{:016x}", std::uniform_int_distribution<std::uint64_t>()(rd));
  // A name of our own, made here: never an existing file or a link to one.
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    auto cause = base::Error::New(std::strerror(errno));
    return base::Fail(base::Wrapf(cause, "创建临时文件失败: {}", cause.Message()));
  }
  // Tells failWith whether the descriptor is still its to close; every failure below goes through
  // failWith, which also deletes the temporary file.
  bool open = true;
  auto failWith = [&](base::Error e) -> base::Status {
    if (open) ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  {
    // 0700 whatever the umask says; then checked: our own new plain file.
    (void)::fchmod(fd, 0700);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        (st.st_mode & 07777) != 0700)
      return failWith(base::Error::New("创建临时文件失败: 文件属性异常"));
  }

  auto resp = opts_.HTTPClient->Get(ctx, info.URL, userAgent());
  if (!resp) return failWith(resp.error());
  auto& r = **resp;
  if (r.Status() != 200) return failWith(base::Errorf("服务器返回 {}", r.StatusLine()));
  // Refuses early when the server states the size. The length may be absent, so the loop below
  // counts the real bytes as well.
  if (auto len = r.Length(); len && *len > kMaxDownload)
    return failWith(base::Errorf("文件大小 {} MB 超过上限", *len / 1'048'576));
  {
    std::lock_guard lk(mu_);
    // -1 stands for an unknown length; setProgress then leaves the percentage at 0.
    total_ = r.Length().value_or(-1);
  }
  std::vector<char> buf(kChunk);
  std::int64_t sum = 0;
  for (;;) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) return failWith(n.error());
    if (*n == 0) break;
    sum += static_cast<std::int64_t>(*n);
    if (sum > kMaxDownload) return failWith(base::Errorf("文件超过 {} MB 上限", kMaxDownload / 1'048'576));
    // write may take fewer bytes than asked, so the rest is written from `off` until the whole
    // chunk is out.
    for (std::size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        auto cause = base::Error::New(std::strerror(errno));
        return failWith(base::Wrapf(cause, "写入文件失败（磁盘空间不足？）: {}", cause.Message()));
      }
      off += static_cast<std::size_t>(w);
    }
    setProgress(sum);
  }
  // The verified file replaces the executable later and must be runnable.
  (void)::fchmod(fd, 0755);
  // The data is flushed before the file gets its final name, so a crash can't leave that name on
  // contents not yet written.
  if (::fsync(fd) != 0) {
    auto cause = base::Error::New(std::strerror(errno));
    return failWith(base::Wrapf(cause, "写入文件失败: {}", cause.Message()));
  }
  // The digest is of the file as it now lies on the disk, not of the bytes
  // as they came in.
  auto digest = fdSHA256(fd, tmp.string());
  // Cleared before the call: even when close reports an error the descriptor must not be closed
  // again.
  open = false;
  if (::close(fd) != 0) {
    auto cause = base::Error::New(std::strerror(errno));
    return failWith(base::Wrapf(cause, "写入文件失败: {}", cause.Message()));
  }
  if (!digest) return failWith(digest.error());
  // Tested before the hash, so an empty answer gets its own message and not the one for a
  // mismatch.
  if (sum == 0) return failWith(base::Error::New("下载内容为空"));
  if (base::AsciiLower(*digest) != base::AsciiLower(info.SHA256))
    return failWith(base::Error::New("下载内容校验失败（sha256 不匹配），请重试"));
  if (auto st = checkExecutableMagic(tmp); !st) return failWith(st.error());
  std::error_code ec;
  // The staged name appears only here, after hash and format passed, and replaces an earlier
  // staged file in one step.
  fs::rename(tmp, staged_, ec);
  if (ec) {
    auto cause = base::Error::New(errText(ec));
    return failWith(base::Wrapf(cause, "保存更新文件失败: {}", cause.Message()));
  }
  return base::Ok();
}

void Updater::setProgress(std::int64_t downloaded) {
  core::UpdateStatus snap;
  bool publishNow = false;
  {
    std::lock_guard lk(mu_);
    downloaded_ = downloaded;
    if (total_ > 0) progress_ = static_cast<double>(downloaded) * 100.0 / static_cast<double>(total_);
    const auto now = std::chrono::steady_clock::now();
    // Publishes on the first call, after 200 ms, or when a full point was gained since the last
    // message. With a total of 256 MiB a full 65,536-byte chunk adds about 0.024 points, so it
    // takes 41 of them to gain one.
    if (lastPublish_ == std::chrono::steady_clock::time_point{} || now - lastPublish_ >= kPublishEvery ||
        (total_ > 0 && progress_ - lastProgress_ >= 1)) {
      publishNow = true;
      lastPublish_ = now;
      lastProgress_ = progress_;
    }
    snap = snapshotLocked();
  }
  if (publishNow) {
    logx::Debug("更新下载进度", {{"downloaded", snap.Downloaded}, {"total", snap.Total}, {"progress", snap.Progress}});
    publish(snap);
  }
}

// ---------------------------------------------------------------------------
// Installation

base::Status Updater::Apply() {
  {
    std::lock_guard lk(mu_);
    if (phase_ != "ready") return base::Fail(base::Error::New("更新尚未下载完成"));
  }
  // Asked without mu_ held, so the callback may query the updater.
  if (opts_.IsBusy && opts_.IsBusy()) {
    core::UpdateStatus snap;
    base::ContextPtr stop;
    {
      std::lock_guard lk(mu_);
      // A second request while waiting or installing succeeds without starting another poll.
      if (waitingCall_ || applying_) return base::Ok();
      waitingCall_ = true;
      auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
      stop = c;
      stopWait_ = cancel;
      snap = snapshotLocked();
    }
    logx::Info("下载完成，等待通话结束后重启安装");
    publish(snap);
    if (!tasks_.After(waitInterval_, [this, stop](std::stop_token) { pollIdle(stop); }))
      logx::Warn("等待通话结束的任务未能启动");
    return base::Ok();
  }
  return applyNow();
}

// One poll of the wait for the end of the call: again after the interval
// while a call is active.
void Updater::pollIdle(const base::ContextPtr& stop) {
  if (stop->Done()) return;
  if (opts_.IsBusy && opts_.IsBusy()) {
    (void)tasks_.After(waitInterval_, [this, stop](std::stop_token) { pollIdle(stop); });
    return;
  }
  core::UpdateStatus snap;
  {
    std::lock_guard lk(mu_);
    // Tested again under the lock: Cancel may have come after the first test, and it must win.
    if (stop->Done() || phase_ != "ready" || !waitingCall_) return;
    waitingCall_ = false;
    if (auto c = std::exchange(stopWait_, nullptr)) c();
    snap = snapshotLocked();
  }
  publish(snap);
  if (auto st = applyNow(); !st) logx::Error("自动重启安装失败", {{"err", st.error()}});
}

base::Status Updater::applyNow() {
  core::UpdateInfo info;
  {
    std::lock_guard lk(mu_);
    // applying_ stays set after a success, so later requests don't install a second time while the
    // restart is on its way; fail clears it.
    if (applying_) return base::Ok();
    applying_ = true;
    info = info_;
  }
  if (auto st = replaceExe(info); !st) {
    fail(FriendlyError(st.error()));
    return st;
  }
  // Called once the new build is in place and before the restart, which may end this process.
  if (opts_.OnInstalled) opts_.OnInstalled(info);
  logx::Info("更新已应用，正在重启", {{"version", info.Version}});
  if (opts_.Restart) {
    if (auto st = opts_.Restart(); !st) {
      // The new build stays in place here; only the restart has failed.
      fail("重启失败：" + st.error().Message());
      return st;
    }
  }
  return base::Ok();
}

base::Status Updater::replaceExe(const core::UpdateInfo& info) {
  if (exePath_.empty()) return base::Fail(base::Error::New("无法确定当前可执行文件路径"));
  const fs::path exe = exePath_, next = staged_, old = backup_;
  auto step = [this](const char* name) {
    if (opts_.SwapStep) opts_.SwapStep(name);
  };
  // The staged file is checked again as it lies now: it may have waited
  // for the end of a call for hours.
  {
    // O_NOFOLLOW makes the open fail if a symbolic link now lies under the staged name. Hash and
    // attributes are both read from this one descriptor.
    int fd = ::open(next.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      auto cause = base::Error::New(std::strerror(errno));
      return base::Fail(base::Wrapf(cause, "更新文件不存在，请重新下载: {}", cause.Message()));
    }
    struct stat st {};
    const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    // A file that is not a plain file of this user is not hashed; the empty string only fills the
    // place and `own` decides below.
    auto digest = own ? fdSHA256(fd, next.string()) : base::Result<std::string>(std::string());
    ::close(fd);
    // A read error leaves the staged file where it is, while a mismatch deletes it so it can't be
    // tried again.
    if (!digest) return base::Fail(digest.error());
    if (!own || base::AsciiLower(*digest) != base::AsciiLower(info.SHA256)) {
      ::unlink(next.c_str());
      return base::Fail(base::Error::New("下载内容校验失败（sha256 不匹配），请重试"));
    }
  }
  // link fails if the target exists, so the last backup goes first. None being there is normal for
  // a first update.
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
    auto cause = base::Error::New(std::strerror(errno));
    return base::Fail(base::Wrapf(cause, "无法删除旧的备份文件（{}）: {}", old.string(), cause.Message()));
  }
  // The backup is made beside E, which stays in place: a hard link, or a
  // copy where the file system has none.
  if (::link(exe.c_str(), old.c_str()) != 0) {
    std::error_code ec;
    fs::copy_file(exe, old, fs::copy_options::overwrite_existing, ec);
    // An unfinished copy is removed, so no broken backup stays behind.
    if (ec) {
      ::unlink(old.c_str());
      auto cause = base::Error::New(errText(ec));
      return base::Fail(base::Wrapf(cause, "无法备份当前程序（可能被杀毒软件占用，请关闭后重试）: {}", cause.Message()));
    }
  }
  step("backed-up");
  // One rename puts the new build at E: E is the old build or the new one,
  // whenever the process stops.
  if (auto st = renameWithRetry(next, exe); !st)
    return base::Fail(base::Wrapf(st.error(), "替换程序文件失败: {}", st.error().Message()));
  step("replaced");
  return base::Ok();
}

void Updater::fail(const std::string& userText) {
  core::UpdateStatus snap;
  {
    std::lock_guard lk(mu_);
    // Opens the way for another installation, and with "failed" the user can start Download again;
    // Apply needs "ready" first.
    applying_ = false;
    phase_ = "failed";
    errMsg_ = userText;
    waitingCall_ = false;
    snap = snapshotLocked();
  }
  logx::Warn("更新失败", {{"err", userText}});
  publish(snap);
}

void Updater::Cleanup() {
  if (exePath_.empty()) return;
  // The staged file goes as well, so this must not run while a finished download of this slot
  // waits to be installed.
  std::vector<std::string> paths = {backup_, staged_};
  // An earlier build kept one download file for every slot; slot 0 takes it.
  if (opts_.Slot == 0) paths.push_back(exePath_ + ".new.tmp");
  const fs::path dir = fs::path(exePath_).parent_path();
  std::error_code ec;
  // Names are gathered first and deleted afterwards, so the folder doesn't change during the walk.
  // An error ends the walk, and what was found until then is still removed.
  for (fs::directory_iterator it(dir.empty() ? fs::path(".") : dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Built again from `dir` so it has the form of tmpPrefix_: for a bare program name the walk
    // yields "./name", which would not match.
    const std::string name = (dir / it->path().filename()).string();
    if (name.starts_with(tmpPrefix_)) paths.push_back(name);
  }
  for (const auto& path : paths) {
    if (::unlink(path.c_str()) == 0) {
      logx::Info("已清理更新残留文件", {{"path", path}});
    } else if (errno != ENOENT) {
      logx::Warn("清理更新残留文件失败", {{"path", path}, {"err", std::strerror(errno)}});
    }
  }
}

void Updater::Cancel() {
  base::CancelFunc cancel, stopWait;
  bool wasWaiting = false;
  {
    std::lock_guard lk(mu_);
    // Only copied: runDownload clears cancel_ itself when the download ends.
    cancel = cancel_;
    // The phase is left at "ready", so the verified file is kept and Apply can be called later.
    wasWaiting = std::exchange(waitingCall_, false);
    stopWait = std::exchange(stopWait_, nullptr);
  }
  if (stopWait) stopWait();
  if (cancel) cancel();
  // Only the wait is reported here; a cancelled download publishes its own status from its task.
  if (wasWaiting) {
    logx::Info("用户取消等待重启，更新保持就绪");
    publishStatus();
  }
}

}  // namespace updater
