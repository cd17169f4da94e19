// The updater against an HTTP client of the test's own: the release check's
// answers, the download's checks and the installation beside a copy of a
// real executable in a scratch folder.

#include <gtest/gtest.h>

#include <elf.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <cstring>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/error.h"
#include "core/bus.h"
#include "core/errors.h"
#include "platform/exe_format.h"
#include "support/wait.h"
#include "updater/updater.h"
#include "support/read_file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Drives the updater without a network: FakeClient looks up a canned answer by address and
// FakeResponse plays it back in stages, so a test decides when a body pauses, breaks off or ends.
// The fixture points the updater at a copy of a real executable and supplies hooks for the busy
// state, the installation and the restart. A test offers a release with Notify(), starts
// Download() and follows the phases through bus events or Status(); the swap then follows by
// itself once no call is active. The tests without the fixture check the message texts, the check
// address and the executable format on their own.
void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

std::string sha256(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  // Two digits for each byte keep leading zeros: 0x0a gives "0a", and the 32 bytes of a SHA-256
  // give 64 characters.
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

// One canned answer per address.
struct Canned {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  // When false, the response's length is left at its default, and the updater reports the total as
  // -1.
  bool announce = true;          // Content-Length
  std::int64_t announced = -1;   // overrides the body's length when ≥ 0
  base::Error err;               // Get fails with it
  base::Error readErr;           // the body ends with it after `body`
  bool hold = false;             // the body waits for the request's end
  // Shared, because a Canned is copied into the client's map and again into each response, which a
  // plain future would not allow.
  std::shared_future<void> gate; // when valid, `rest` follows `body` once it is ready
  std::string rest;
  // Produced on the fly, so a body of hundreds of megabytes needs no string of that size.
  std::int64_t filler = 0;       // bytes of 'x' after `body`

  static Canned Answer(int status, std::string reason, std::string body) {
    Canned c;
    c.status = status;
    c.reason = std::move(reason);
    c.body = std::move(body);
    return c;
  }
  // The modifiers work on a temporary and pass it on by move, so a row in a table of cases can
  // chain them, as in answer(...).Announcing(n).
  Canned Announcing(std::int64_t n) && {
    announced = n;
    return std::move(*this);
  }
  // The request fails before there is any response, as with a refused connection or redirect.
  Canned FailingGet(base::Error e) && {
    err = std::move(e);
    return std::move(*this);
  }
  // The response starts normally and delivers its body; the error takes the place of the end.
  Canned EndingWith(base::Error e) && {
    readErr = std::move(e);
    return std::move(*this);
  }
};
Canned answer(int status, std::string reason, std::string body) {
  return Canned::Answer(status, std::move(reason), std::move(body));
}

class FakeResponse final : public updater::Response {
 public:
  // Keeps its own copy of the answer, so a later Set() for the same address does not change a
  // transfer that is already running.
  FakeResponse(const Canned& c, base::ContextPtr ctx) : c_(c), ctx_(std::move(ctx)) {
    status_ = c.status;
    reason_ = c.reason;
    // An announced length of 0 or more wins, so a body of "x" can claim 300 MB. Otherwise the
    // length is that of `body` alone, without `rest` or `filler`.
    if (c.announce) length_ = c.announced >= 0 ? c.announced : static_cast<std::int64_t>(c.body.size());
  }
  base::Result<std::size_t> Read(char* buf, std::size_t n) override {
    // Each call serves one stage and returns at most n bytes. The next stage begins only when the
    // one before is used up: body, rest, filler, then hold, error or end.
    if (off_ < c_.body.size()) {
      std::size_t k = std::min(n, c_.body.size() - off_);
      std::memcpy(buf, c_.body.data() + off_, k);
      off_ += k;
      return k;
    }
    if (c_.gate.valid() && restOff_ < c_.rest.size()) {
      // This wait does not look at the context, so cancelling the request does not end it. Whoever
      // holds the promise must fulfil it, or the download's thread stays here.
      c_.gate.wait();
      std::size_t k = std::min(n, c_.rest.size() - restOff_);
      std::memcpy(buf, c_.rest.data() + restOff_, k);
      restOff_ += k;
      return k;
    }
    if (filled_ < c_.filler) {
      std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), c_.filler - filled_));
      std::memset(buf, 'x', k);
      filled_ += static_cast<std::int64_t>(k);
      return k;
    }
    if (c_.hold) {
      // Blocks until the request is cancelled or times out, then fails with the context's own
      // error, as a broken-off transfer would.
      ctx_->Wait();
      return base::Fail(ctx_->Err());
    }
    // Reached only after all the bytes were delivered, so the updater has a partial file when the
    // error comes.
    if (!c_.readErr.Empty()) return base::Fail(c_.readErr);
    // Zero bytes mean the regular end of the body.
    return 0;
  }

 private:
  Canned c_;
  base::ContextPtr ctx_;
  std::size_t off_ = 0, restOff_ = 0;
  std::int64_t filled_ = 0;
};

class FakeClient final : public updater::HTTPClient {
 public:
  base::Result<std::unique_ptr<updater::Response>> Get(const base::ContextPtr& ctx, const std::string& url,
                                                       const std::string& ua) override {
    // The updater calls this from its own thread while the test may be setting answers or counting
    // the addresses asked for.
    std::lock_guard lk(mu);
    // Noted before the lookup, so addresses without an answer are recorded as well.
    urls.push_back(url);
    agents.push_back(ua);
    auto it = answers.find(url);
    if (it == answers.end()) return base::Fail(base::Wrapf(updater::ErrNetwork(), "连接服务器失败: refused"));
    if (!it->second.err.Empty()) return base::Fail(it->second.err);
    // The lock covers only the lookup. Reading happens later on the response's own copy, so a held
    // body does not block requests for other addresses.
    return std::unique_ptr<updater::Response>(std::make_unique<FakeResponse>(it->second, ctx));
  }
  void Set(const std::string& url, Canned c) {
    std::lock_guard lk(mu);
    answers[url] = std::move(c);
  }
  std::mutex mu;
  std::map<std::string, Canned> answers;
  std::vector<std::string> urls, agents;
};

constexpr const char* kDL = "https://updates.example/dl/sip-phone";

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/updater-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    exe_ = dir_ / "sip-phone";
    fs::copy_file(OWN_EXE, exe_);
    // Kept for later comparison. Bytes appended to an ELF file leave its headers valid, so the new
    // build below passes the format check and still runs, but has another hash.
    oldExe_ = testsupport::ReadFileText(exe_);
    // The new build: our executable with a changed tail.
    newExe_ = oldExe_ + "new build";
    events_ = bus_->Subscribe();
  }
  void TearDown() override {
    // The updater goes before the folder it works in is removed.
    upd_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void make(bool busyAtFirst = false) {
    // Set before the updater exists, so its first look at the busy state already sees the wanted
    // value.
    busy_ = busyAtFirst;
    updater::Options o;
    o.Bus = bus_;
    o.ExePath = exe_.string();
    o.HTTPClient = client_;
    o.IsBusy = [this] { return busy_.load(); };
    o.OnInstalled = [this](const core::UpdateInfo& i) { installed_ = i.Version; };
    o.Restart = [this]() -> base::Status {
      // Counted before the outcome is chosen, so a restart that fails is counted too.
      restarts_++;
      if (restartFails_) return base::Fail(base::Error::New("no restart"));
      return base::Ok();
    };
    // The pause between two looks at the busy state. It is kept short so that the 200 ms sleeps in
    // the tests span several looks.
    o.WaitInterval = 50ms;
    upd_ = updater::Updater::New(o);
  }
  core::UpdateInfo offer(const std::string& body, const std::string& hash = "") {
    Canned c;
    c.body = body;
    client_->Set(kDL, c);
    // With no hash given, the offer carries the body's real one and passes the check; a hash
    // passed in lets a test offer one that does not match. Version 2.0.0 is above the running
    // 1.0.0.
    return core::UpdateInfo{"2.0.0", kDL, hash.empty() ? sha256(body) : hash, "", "", "", false};
  }
  // The last "system.update" that matches, waited for.
  std::optional<core::UpdateStatus> waitStatus(const std::function<bool(const core::UpdateStatus&)>& pred) {
    auto until = std::chrono::steady_clock::now() + 10s;
    // Takes events in order, drops those that do not match and returns the first that does.
    // Successive calls therefore follow the phases one after another, but a status already passed
    // over cannot be waited for again.
    while (std::chrono::steady_clock::now() < until) {
      // The short wait lets the loop come back to its 10 s deadline even when no event arrives.
      auto ev = events_->PopFor(100ms);
      if (!ev || ev->Name != "system.update") continue;
      const auto* st = ev->As<core::UpdateStatus>();
      if (st && pred(*st)) return *st;
    }
    return std::nullopt;
  }
  bool exists(const std::string& suffix) const { return fs::exists(exe_.string() + suffix); }
  // The names of the folder's files that start with the executable's name
  // and `prefix` (".new": a download's files), sorted.
  std::vector<std::string> files(const std::string& prefix) const {
    std::vector<std::string> out;
    const std::string start = exe_.filename().string() + prefix;
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().starts_with(start)) out.push_back(e.path().filename().string());
    // A directory is listed in no particular order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  bool downloadFiles() const { return !files(".new").empty(); }

  fs::path dir_, exe_;
  std::string oldExe_, newExe_;
  std::shared_ptr<core::Bus> bus_ = core::NewBus();
  core::Subscription events_;
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  // The test changes it while the updater reads it through the IsBusy hook.
  std::atomic<bool> busy_{false};
  std::atomic<int> restarts_{0};
  bool restartFails_ = false;
  std::string installed_;
  std::shared_ptr<updater::Updater> upd_;
};

TEST(FriendlyError, MapsFailuresToUserTexts) {
  using updater::FriendlyError;
  // No error gives no text, so callers need not test for it first.
  EXPECT_EQ(FriendlyError(base::Error()), "");
  // Known kinds are recognised through the wrapping and not by their text: the "x" does not show
  // up in the result.
  EXPECT_EQ(FriendlyError(base::Wrapf(base::ErrDeadlineExceeded(), "x")), "下载超时，请重试");
  EXPECT_EQ(FriendlyError(base::Wrapf(updater::ErrNetTimeout(), "读取响应超时")), "连接更新服务器超时，请重试");
  EXPECT_EQ(FriendlyError(base::Wrapf(updater::ErrNetwork(), "连接服务器失败: refused")), "无法连接更新服务器，请重试");
  // Texts about the server's answer pass unchanged, while other unknown errors get the prefix seen
  // in the next check.
  EXPECT_EQ(FriendlyError(base::Error::New("服务器返回 500 Internal")), "服务器返回 500 Internal");
  EXPECT_EQ(FriendlyError(base::Error::New("下载内容为空")), "下载失败：下载内容为空");
  // 40 bytes: the cut may fall inside a character, which becomes U+FFFD.
  EXPECT_EQ(FriendlyError(base::Error::New("更新文件不存在，请重新下载: no such file")),
            "下载失败：更新文件不存在，请重新下载:…");
  // The six characters, the bracket and six more take 13 × 3 = 39 bytes. Byte 40 is the first of
  // the three bytes of the question mark, and this lone byte turns into U+FFFD. In the check
  // above, 13 characters and the colon make exactly 40 bytes, so nothing is split.
  EXPECT_EQ(FriendlyError(base::Error::New("写入文件失败（磁盘空间不足？）: EIO")),
            "下载失败：写入文件失败（磁盘空间不足\xEF\xBF\xBD…");
}

TEST(CheckURL, TrailingSlashesAndEscaping) {
  core::SiteConfigSnapshot a{"https://u.example/updates/", "sip phone/x", std::chrono::minutes(5), false};
  core::SiteConfigSnapshot b{"https://u.example/updates", "sip phone/x", std::chrono::minutes(5), true};
  // The base's trailing slash is not doubled. The application's name is escaped as one path
  // segment: a space gives %20 and the slash %2F, so it cannot add a level to the path.
  EXPECT_EQ(updater::CheckURL(a, "1.0.0"),
            "https://u.example/updates/api/v1/apps/sip%20phone%2Fx/check?arch=amd64&os=linux&version=1.0.0");
  // In the query a space becomes "+" and not %20 as in the path. The prerelease parameter appears
  // only when it is switched on.
  EXPECT_EQ(updater::CheckURL(b, "1.0 rc"),
            "https://u.example/updates/api/v1/apps/sip%20phone%2Fx/check?arch=amd64&os=linux&prerelease=true&version=1.0+rc");
}

TEST(ExecutableFormat, AcceptsOwnBuildRefusesOthers) {
  char tmpl[] = "/tmp/elf-test-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  std::string own = testsupport::ReadFileText(OWN_EXE);
  auto check = [&](const std::string& name, const std::string& content) {
    writeFile(dir / name, content);
    auto r = platform::IsNativeExecutable(dir / name);
    EXPECT_TRUE(r.has_value()) << name;
    // A read error counts as "accepted" here, so a check that expects a refusal fails instead of
    // passing for the wrong reason.
    return r.value_or(true);
  };
  EXPECT_TRUE(check("own", own));
  // One byte less than the 64 of an ELF64 header.
  EXPECT_FALSE(check("short", own.substr(0, 63)));
  // Padded beyond 64 bytes, so it is refused for its content and not for its length.
  EXPECT_FALSE(check("text", "#!/bin/sh\necho not a program\n" + std::string(64, ' ')));
  EXPECT_FALSE(check("pe", "MZ" + std::string(200, '\0')));
  std::string other = own;
  // Only this field changes and the rest stays a valid executable, so the refusal must come from
  // the machine type. The next two cases change the class and the file type in the same way.
  reinterpret_cast<Elf64_Ehdr*>(other.data())->e_machine = EM_AARCH64;
  EXPECT_FALSE(check("other-arch", other));
  std::string elf32 = own;
  elf32[EI_CLASS] = ELFCLASS32;
  EXPECT_FALSE(check("elf32", elf32));
  std::string object = own;
  reinterpret_cast<Elf64_Ehdr*>(object.data())->e_type = ET_REL;
  EXPECT_FALSE(check("object", object));
  // Program headers past the end: the header of a cut-off file.
  EXPECT_FALSE(check("cut", own.substr(0, 64)));
  // A file that cannot be read is an error, which is different from the answer "not an
  // executable".
  EXPECT_FALSE(platform::IsNativeExecutable(dir / "missing").has_value());
  fs::remove_all(dir);
}

TEST_F(UpdaterTest, NotifyValidatesOffers) {
  make();
  // Has the form of a SHA-256 without belonging to any file, which is enough because nothing is
  // downloaded here.
  const std::string h(64, 'a');
  struct Case {
    // The values are in order: version, address, hash, a text left empty here, platform,
    // architecture and a flag. The flag lets a version through that is not newer, as the row with
    // 0.9 against 1.0.0 shows.
    core::UpdateInfo info;
    const char* want;  // message; nullptr: accepted
  } cases[] = {
      {{"", kDL, h, "", "", "", false}, "更新参数无效：版本号与下载地址不能为空"},
      {{"2.0.0", "ftp://x/y", h, "", "", "", false}, "更新参数无效：下载地址无效（仅支持 http/https）"},
      {{"2.0.0", "http://updates.example/x", h, "", "", "", false}, "更新参数无效：下载地址必须使用 https"},
      {{"2.0.0", kDL, "", "", "", "", false}, "更新参数无效：缺少 sha256 校验值"},
      {{"2.0.0", kDL, "abc", "", "", "", false}, "更新参数无效：sha256 校验值格式错误"},
      {{"2.0.0", kDL, h, "", "windows", "", false}, "更新参数无效：目标平台 windows 与当前 linux 不符"},
      {{"2.0.0", kDL, h, "", "linux", "arm64", false}, "更新参数无效：目标架构 arm64 与当前 amd64 不符"},
      {{"1.0.0", kDL, h, "", "", "", false}, "版本不高于当前版本：当前 1.0.0，收到 1.0.0"},
      {{"0.9.9", kDL, h, "", "", "", false}, "版本不高于当前版本：当前 1.0.0，收到 0.9.9"},
      // Not known to be newer: a version that cannot be read.
      {{"latest", kDL, h, "", "", "", false}, "版本不高于当前版本：无法识别版本号 latest（当前 1.0.0）"},
      {{"2.0.0.final", kDL, h, "", "", "", false}, "版本不高于当前版本：无法识别版本号 2.0.0.final（当前 1.0.0）"},
      {{"0.9", kDL, h, "", "", "", true}, nullptr},
      {{"2.0.0", "http://127.0.0.1:1/x", std::string(64, 'A'), "", "linux", "amd64", false}, nullptr},
  };
  for (const auto& c : cases) {
    auto st = upd_->Notify(c.info);
    if (!c.want) {
      EXPECT_TRUE(st.has_value()) << c.info.URL;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.want;
    EXPECT_EQ(st.error().Message(), c.want);
  }
  // Shows the offer accepted last, so the row with the loopback address has to stay at the end of
  // the table.
  auto s = upd_->Status();
  EXPECT_EQ(s.Phase, "available");
  EXPECT_EQ(s.Host, "127.0.0.1");
  EXPECT_EQ(s.Info.SHA256, std::string(64, 'a'));  // lower-cased
}

TEST_F(UpdaterTest, DownloadVerifiesInstallsAndRestarts) {
  make();
  ASSERT_TRUE(upd_->Notify(offer(newExe_)).has_value());
  ASSERT_TRUE(upd_->Download().has_value());
  auto ready = waitStatus([](const auto& s) { return s.Phase == "ready"; });
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Progress, 100);
  // The restart is the last step, so after it the installed version, the program and its backup
  // can be checked without further waiting.
  ASSERT_TRUE(testsupport::WaitFor([&] { return restarts_ == 1; }));
  EXPECT_EQ(installed_, "2.0.0");
  EXPECT_EQ(testsupport::ReadFileText(exe_), newExe_);
  EXPECT_EQ(testsupport::ReadFileText(exe_.string() + ".old"), oldExe_);
  EXPECT_EQ(fs::status(exe_).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(downloadFiles());
  // The agent names the version that is running, not the one being fetched.
  EXPECT_EQ(client_->agents.at(0), "zuro-dad-eroza/1.0.0");
  // A second installation is refused until a new download completes.
  EXPECT_TRUE(upd_->Apply().has_value());  // already applying: nothing more
  EXPECT_EQ(restarts_, 1);
  // The next start removes the backup.
  upd_->Cleanup();
  EXPECT_FALSE(exists(".old"));
  EXPECT_EQ(testsupport::ReadFileText(exe_), newExe_);
}

TEST_F(UpdaterTest, BadDownloadsAreRefusedAndTheProgramStays) {
  std::string own = testsupport::ReadFileText(OWN_EXE);
  std::string otherArch = own;
  // Everything but the machine type stays valid, so the hash matches and only the format check can
  // refuse it.
  reinterpret_cast<Elf64_Ehdr*>(otherArch.data())->e_machine = EM_AARCH64;
  struct Case {
    const char* name;
    Canned answer;
    // With the body's own hash, the hash check cannot be what refuses the row. "cut header" thus
    // has 100 bytes that match their hash and hold a full ELF header, but its program headers lie
    // beyond the end.
    std::string hash;  // empty: the body's own
    const char* want;
  } cases[] = {
      {"tampered", answer(200, "OK", own + "x"), sha256(own), "下载内容校验失败（sha256 不匹配），请重试"},
      {"not an executable", answer(200, "OK", "<html>oops</html>" + std::string(100, ' ')), "", "下载内容不是有效的程序文件"},
      {"other architecture", answer(200, "OK", otherArch), "", "下载内容不是有效的程序文件"},
      {"cut header", answer(200, "OK", own.substr(0, 100)), "", "下载内容不是有效的程序文件"},
      {"empty", answer(200, "OK", ""), "", "下载失败：下载内容为空"},
      {"status", answer(503, "Service Unavailable", "busy"), "", "服务器返回 503 Service Unavailable"},
      {"announced too large", answer(200, "OK", "x").Announcing(300LL * 1048576), "", "下载失败：文件大小 300 MB 超过上限"},
      {"broken off",
       answer(200, "OK", own.substr(0, 5000)).EndingWith(base::Wrapf(updater::ErrNetwork(), "读取响应失败: 连接提前断开")),
       sha256(own), "无法连接更新服务器，请重试"},
      {"stalled", answer(200, "OK", "").EndingWith(base::Wrapf(updater::ErrNetTimeout(), "读取响应超时")), sha256(own),
       "连接更新服务器超时，请重试"},
      {"redirect to http",
       answer(200, "OK", "").FailingGet(base::Error::New("拒绝重定向到 http 地址")),
       sha256(own), "下载失败：拒绝重定向到 http 地址"},
  };
  make();
  for (const auto& c : cases) {
    // Replaces the answer of the round before. The same updater goes through all the rows, so a
    // failed phase must also accept a new offer.
    client_->Set(kDL, c.answer);
    core::UpdateInfo info{"2.0.0", kDL, c.hash.empty() ? sha256(c.answer.body) : c.hash, "", "", "", false};
    ASSERT_TRUE(upd_->Notify(info).has_value()) << c.name;
    ASSERT_TRUE(upd_->Download().has_value()) << c.name;
    auto failed = waitStatus([](const auto& s) { return s.Phase == "failed"; });
    ASSERT_TRUE(failed) << c.name;
    EXPECT_EQ(failed->Error, c.want) << c.name;
    // Whatever part of the body was written must be gone by the time the failure is reported.
    EXPECT_FALSE(downloadFiles()) << c.name;
    EXPECT_EQ(testsupport::ReadFileText(exe_), oldExe_) << c.name;
  }
  EXPECT_EQ(restarts_, 0);
  // The failed release stays on offer and may be fetched again.
  EXPECT_TRUE(upd_->Download().has_value());
}

TEST_F(UpdaterTest, ReceivedBeyondTheLimitFails) {
  make();
  Canned big;
  // 268,435,456 is 256 × 1,048,576, the limit itself, so this is the smallest body that exceeds
  // it.
  big.filler = 268'435'456 + 1;
  // Without an announced length the size cannot be refused in advance, so the updater has to count
  // the bytes as they arrive. The offered hash of zeros plays no part, as the limit ends the
  // download first.
  big.announce = false;
  client_->Set(kDL, big);
  ASSERT_TRUE(upd_->Notify({"2.0.0", kDL, std::string(64, '0'), "", "", "", false}).has_value());
  ASSERT_TRUE(upd_->Download().has_value());
  auto failed = waitStatus([](const auto& s) { return s.Phase == "failed"; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, "下载失败：文件超过 256 MB 上限");
  EXPECT_EQ(failed->Total, -1);
  EXPECT_FALSE(downloadFiles());
}

TEST_F(UpdaterTest, ActiveCallDelaysTheSwapAndCancelKeepsReady) {
  make(/*busy=*/true);
  ASSERT_TRUE(upd_->Notify(offer(newExe_)).has_value());
  ASSERT_TRUE(upd_->Download().has_value());
  // The download is complete and staged, and only the swap waits for the call to end.
  auto waiting = waitStatus([](const auto& s) { return s.Phase == "ready" && s.WaitingCall; });
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(upd_->Apply().has_value());  // a second request while waiting does nothing
  // Four of the 50 ms intervals, enough for a swap that ignored the call to show.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(testsupport::ReadFileText(exe_), oldExe_);
  EXPECT_TRUE(exists(".new"));
  // In this state it ends only the wait: the staged build stays and the phase remains "ready".
  upd_->Cancel();
  auto cancelled = waitStatus([](const auto& s) { return s.Phase == "ready" && !s.WaitingCall; });
  ASSERT_TRUE(cancelled);
  // The call ends after the cancel, so a wait that was still alive would now install and be
  // counted.
  busy_ = false;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(restarts_, 0);  // the cancelled wait installs nothing
  // Asked again while the call goes on, it installs once the call ends.
  busy_ = true;
  ASSERT_TRUE(upd_->Apply().has_value());
  // Confirms that the updater is waiting before the call ends; otherwise the swap might go ahead
  // without having waited at all.
  ASSERT_TRUE(waitStatus([](const auto& s) { return s.WaitingCall; }));
  busy_ = false;
  ASSERT_TRUE(testsupport::WaitFor([&] { return restarts_ == 1; }));
  EXPECT_EQ(testsupport::ReadFileText(exe_), newExe_);
}

TEST_F(UpdaterTest, CancelDuringDownloadReturnsToAvailable) {
  make();
  Canned slow;
  slow.body = "partial";
  // The seven bytes of "partial" arrive, then the read blocks until Cancel() ends the request's
  // context.
  slow.hold = true;
  client_->Set(kDL, slow);
  ASSERT_TRUE(upd_->Notify({"2.0.0", kDL, std::string(64, '0'), "", "", "", false}).has_value());
  ASSERT_TRUE(upd_->Download().has_value());
  // Waits for the first bytes, so the calls below surely meet a running download.
  ASSERT_TRUE(waitStatus([](const auto& s) { return s.Phase == "downloading" && s.Downloaded > 0; }));
  EXPECT_EQ(upd_->Download().error().Message(), "更新正在进行中");
  // Even a newer version is turned away while a download runs, so the release being fetched cannot
  // change under it.
  EXPECT_TRUE(base::Is(upd_->Notify({"3.0.0", kDL, std::string(64, '0'), "", "", "", false}).error(),
                       core::ErrUpdateBusy()));
  upd_->Cancel();
  // The "available" that came from Notify was already dropped by the wait above, so this one is
  // the result of the cancel.
  auto back = waitStatus([](const auto& s) { return s.Phase == "available"; });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Downloaded, 0);
  EXPECT_EQ(back->Error, "");
  EXPECT_FALSE(downloadFiles());
}

TEST_F(UpdaterTest, FailedSwapRollsBackAndFailedRestartIsReported) {
  make();
  ASSERT_TRUE(upd_->Notify(offer(newExe_)).has_value());
  // The backup's place is taken by a folder that cannot be removed as a file.
  fs::create_directories(exe_.string() + ".old/keep");
  ASSERT_TRUE(upd_->Download().has_value());
  // The download itself succeeds, so a "ready" comes first and is passed over here.
  auto failed = waitStatus([](const auto& s) { return s.Phase == "failed"; });
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->Error.starts_with("下载失败：无法删除旧的备份文件")) << failed->Error;
  EXPECT_EQ(testsupport::ReadFileText(exe_), oldExe_);
  // After a failed swap there is nothing left to apply, and the release has to be downloaded
  // again, as is done below.
  EXPECT_EQ(upd_->Apply().error().Message(), "更新尚未下载完成");
  fs::remove_all(exe_.string() + ".old");

  restartFails_ = true;
  ASSERT_TRUE(upd_->Download().has_value());
  auto restartFailed = waitStatus([](const auto& s) { return s.Phase == "failed"; });
  ASSERT_TRUE(restartFailed);
  EXPECT_EQ(restartFailed->Error, "重启失败：no restart");
  EXPECT_EQ(testsupport::ReadFileText(exe_), newExe_);  // already in place
}

// Two slots of one executable download at once while a third starts up:
// each keeps its own files (the download 0700 under a name of its own) and
// installs its own build; each start-up removes only its own slot's files.
TEST_F(UpdaterTest, SlotsDownloadingAtOnceKeepTheirOwnFiles) {
  struct Slot {
    int n;
    std::string url, build;
    std::promise<void> gate;
    bool open = false;
    std::atomic<bool> busy{true};
    std::shared_ptr<updater::Updater> upd;
    void Open() {
      // A promise may be fulfilled only once and throws on a second try. The flag makes a repeated
      // call harmless, as each slot is opened in the test and again at its end.
      if (!std::exchange(open, true)) gate.set_value();
    }
  };
  // Has to stand before openAtEnd. Locals are destroyed in reverse order, so the gates open while
  // the slots and their updaters still exist.
  Slot slots[2];
  // On any way out the held bodies go on, so the downloads end.
  struct OpenAtEnd {
    Slot* s;
    ~OpenAtEnd() {
      for (int i = 0; i < 2; ++i) s[i].Open();
    }
  } openAtEnd{slots};
  for (int i = 0; i < 2; ++i) {
    Slot& sl = slots[i];
    sl.n = i;
    sl.url = fmt::format("{}-{}", kDL, i);
    sl.build = oldExe_ + fmt::format("build of slot {}", i);
    Canned c;
    // The first 4096 bytes come at once and the rest only when the gate opens, so both downloads
    // stand still at a known point.
    c.body = sl.build.substr(0, 4096);
    c.rest = sl.build.substr(4096);
    c.gate = sl.gate.get_future().share();
    client_->Set(sl.url, c);
    // No bus is given here, so the progress of these updaters is read through Status().
    updater::Options o;
    o.ExePath = exe_.string();
    o.HTTPClient = client_;
    o.Slot = i;
    o.WaitInterval = 20ms;
    // Refers to the array's element, which outlives the updater it holds.
    o.IsBusy = [&sl] { return sl.busy.load(); };
    sl.upd = updater::Updater::New(o);
    ASSERT_TRUE(sl.upd->Notify({"2.0.0", sl.url, sha256(sl.build), "", "", "", false}).has_value());
    ASSERT_TRUE(sl.upd->Download().has_value());
  }
  for (auto& sl : slots)
    ASSERT_TRUE(testsupport::WaitFor([&] { return sl.upd->Status().Downloaded == 4096; }));
  // Halfway: one file each, new and the owner's alone.
  const auto partial = files(".new");
  ASSERT_EQ(partial.size(), 2u);
  // The names are sorted and "1" comes before "t", so slot 1 is first. Slot 0 carries no number in
  // its files.
  EXPECT_TRUE(partial[0].starts_with("sip-phone.new.1.tmp.")) << partial[0];
  EXPECT_TRUE(partial[1].starts_with("sip-phone.new.tmp.")) << partial[1];
  for (const auto& f : partial) {
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / f).c_str(), &st), 0);
    // The mask takes in the special bits as well, so the mode has to be exactly 0700 with nothing
    // added.
    EXPECT_EQ(st.st_mode & 07777, 0700u) << f;
  }
  // Slot 2 starts meanwhile.
  updater::Options third;
  third.ExePath = exe_.string();
  third.Slot = 2;
  updater::Updater::New(third)->Cleanup();
  EXPECT_EQ(files(".new"), partial);

  for (auto& sl : slots) sl.Open();
  for (auto& sl : slots)
    ASSERT_TRUE(testsupport::WaitFor([&] {
      // Both slots are still busy, so both builds are staged and neither is installed yet.
      auto st = sl.upd->Status();
      return st.Phase == "ready" && st.WaitingCall;
    })) << sl.n << ": " << sl.upd->Status().Error;
  EXPECT_EQ(files(".new"), (std::vector<std::string>{"sip-phone.new", "sip-phone.new.1"}));
  EXPECT_EQ(testsupport::ReadFileText(exe_.string() + ".new"), slots[0].build);
  EXPECT_EQ(testsupport::ReadFileText(exe_.string() + ".new.1"), slots[1].build);

  // Slot 1's call ends first, then slot 0's: each installs its own build.
  slots[1].busy = false;
  // These updaters have no restart hook to count, so the program's content tells when the swap is
  // done.
  ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::ReadFileText(exe_) == slots[1].build; }));
  EXPECT_EQ(testsupport::ReadFileText(exe_.string() + ".old.1"), oldExe_);
  slots[0].busy = false;
  ASSERT_TRUE(testsupport::WaitFor([&] { return testsupport::ReadFileText(exe_) == slots[0].build; }));
  // Slot 1 was installed in the meantime, so slot 0 backs up that build and not the original one.
  EXPECT_EQ(testsupport::ReadFileText(exe_.string() + ".old"), slots[1].build);
  EXPECT_FALSE(downloadFiles());
  // A start-up of slot 1 removes its backup, not slot 0's.
  slots[1].upd->Cleanup();
  EXPECT_FALSE(exists(".old.1"));
  EXPECT_TRUE(exists(".old"));
  slots[0].upd->Cleanup();
  EXPECT_FALSE(exists(".old"));
  for (auto& sl : slots) sl.upd->Close();
}

// The swap stopped after each of its steps, as a crash there would stop it:
// E is always a whole build that runs, the old one until the new one is in.
TEST_F(UpdaterTest, SwapStoppedBetweenItsStepsLeavesARunnableProgram) {
  std::vector<std::string> seen;
  // Really starts the program: the test executable returns 0 at once, so any other result means
  // that it could not run.
  auto runs = [&] { return std::system(("'" + exe_.string() + "'").c_str()) == 0; };
  updater::Options o;
  o.ExePath = exe_.string();
  o.HTTPClient = client_;
  // The hook is called between the steps of the swap, so what it sees on the disk is what a crash
  // at that point would leave.
  o.SwapStep = [&](const std::string& step) {
    seen.push_back(step);
    EXPECT_TRUE(runs()) << step;
    // Compared whole, reported as a yes or no (the builds are binary).
    if (step == "backed-up") {
      // The old build is in both places after the first step, so the backup is not made by moving
      // the program away and its name is not left empty.
      EXPECT_TRUE(testsupport::ReadFileText(exe_) == oldExe_) << "E is not the old build";
      EXPECT_TRUE(testsupport::ReadFileText(exe_.string() + ".old") == oldExe_) << "no backup";
    } else {
      EXPECT_TRUE(testsupport::ReadFileText(exe_) == newExe_) << "E is not the new build";
    }
  };
  int restarts = 0;
  o.Restart = [&]() -> base::Status {
    ++restarts;
    return base::Ok();
  };
  auto upd = updater::Updater::New(o);
  ASSERT_TRUE(upd->Notify(offer(newExe_)).has_value());
  ASSERT_TRUE(upd->Download().has_value());
  // "ready" comes before the swap. Close() lets the work in progress finish, and only then are the
  // recorded steps and the restart count read.
  ASSERT_TRUE(testsupport::WaitFor([&] { return upd->Status().Phase == "ready"; }));
  upd->Close();
  EXPECT_EQ(seen, (std::vector<std::string>{"backed-up", "replaced"}));
  EXPECT_EQ(restarts, 1);
  EXPECT_TRUE(runs());
}

// The staged build is hashed again as it lies on the disk before it goes
// in: one changed while the call lasted is refused and removed.
TEST_F(UpdaterTest, StagedBuildChangedBeforeTheSwapIsNotInstalled) {
  make(/*busy=*/true);
  ASSERT_TRUE(upd_->Notify(offer(newExe_)).has_value());
  ASSERT_TRUE(upd_->Download().has_value());
  ASSERT_TRUE(waitStatus([](const auto& s) { return s.Phase == "ready" && s.WaitingCall; }));
  std::string other = newExe_;
  // Only the last byte changes, from "d" to "!". Length and ELF headers stay the same, so nothing
  // but the hash can tell the two files apart.
  other.back() = '!';
  writeFile(exe_.string() + ".new", other);
  // Ends the wait and lets the swap begin, which has to look at the changed file and not rely on
  // the check made after the download.
  busy_ = false;
  auto failed = waitStatus([](const auto& s) { return s.Phase == "failed"; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->Error, "下载内容校验失败（sha256 不匹配），请重试");
  EXPECT_EQ(testsupport::ReadFileText(exe_), oldExe_);
  EXPECT_FALSE(downloadFiles());
  EXPECT_EQ(restarts_, 0);
}

TEST_F(UpdaterTest, ReleaseCheckAnswers) {
  make();
  const std::string site = "https://u.example/upd/";
  upd_->SetUpdateConfig({"", "sip-phone", std::chrono::minutes(5), false});
  auto [skipped, e0] = upd_->CheckNow(nullptr);
  // Having no site is a result of its own and not a failure.
  EXPECT_TRUE(skipped.Skipped);
  EXPECT_EQ(skipped.Text(), "未配置更新站点，未检查");
  upd_->SetUpdateConfig({site, "sip-phone", std::chrono::minutes(5), false});
  // Built with the function the updater uses, so the canned answer sits at the address that will
  // be asked. The interval plays no part in the address and may stay empty.
  const std::string url = updater::CheckURL({site, "sip-phone", {}, false}, "1.0.0");
  const std::string h = std::string(64, 'B');
  auto serve = [&](int status, const std::string& body) { client_->Set(url, answer(status, "X", body)); };
  struct Case {
    // The last row's body is well-formed JSON and is refused for its length: 2 << 20 gives
    // 2,097,152 characters for the version alone.
    int status;
    std::string body;
    // A row may have both texts: an offer that Notify refuses gives the reason "notify_failed"
    // together with Notify's own message.
    const char* reason;   // for a result
    const char* errText;  // for a failure
    bool notified = false;
  } cases[] = {
      {200, R"({"latestVersion":"1.0.0","updateAvailable":false})", "up_to_date", nullptr},
      {200, R"({"latestVersion":"2.0.0","updateAvailable":true,"download":null})", "no_download", nullptr},
      {200, R"({"latestVersion":"2.0.0","updateAvailable":true,"download":{"url":"  "}})", "no_download", nullptr},
      {200, R"({"latestVersion":"0.5","updateAvailable":true,"download":{"url":"https://u.example/a","sha256":")" + h + R"("}})",
       "not_newer", nullptr},
      {200, R"({"latestVersion":"2.0.0","updateAvailable":true,"download":{"url":"https://u.example/a"}})", "notify_failed",
       "更新参数无效：缺少 sha256 校验值"},
      {200, R"({"latestVersion":"2.0.0","updateAvailable":true,"notes":"n","download":{"url":"https://u.example/a","sha256":")" + h + R"("}})",
       "", nullptr, true},
      {200, R"({"latestVersion":"2.0.0","updateAvailable":true,"notes":"n","download":{"url":"https://u.example/a","sha256":")" + h + R"("}})",
       "already_notified", nullptr},
      {404, "nothing", nullptr, "更新站点没有该应用（HTTP 404）"},
      {500, "{}", nullptr, "更新站点返回 HTTP 500"},
      {200, "[1,2]", nullptr, "更新站点响应解析失败: 应为 JSON 对象"},
      {200, R"({"updateAvailable":"yes"})", nullptr, "更新站点响应解析失败: updateAvailable 应为布尔值"},
      {200, R"({"updateAvailable":true,"download":"https://x"})", nullptr, "更新站点响应解析失败: download 应为对象"},
      {200, R"({"latestVersion":2})", nullptr, "更新站点响应解析失败: latestVersion 应为字符串"},
      {200, "{\"latestVersion\":\"" + std::string(2 << 20, 'x') + "\"}", nullptr,
       "更新站点响应解析失败: 不是有效的 JSON"},
  };
  // The order counts, as one updater serves all the rows: the same release is announced at first
  // and is "already_notified" when the next row repeats it.
  for (const auto& c : cases) {
    serve(c.status, c.body);
    auto [r, err] = upd_->CheckNow(nullptr);
    if (c.errText) {
      EXPECT_EQ(err.Message(), c.errText) << c.body.substr(0, 80);
      // A failed check has no reason to compare, and the null pointer must not reach the
      // comparison below.
      if (!c.reason) continue;
    } else {
      EXPECT_TRUE(err.Empty()) << err.Message();
    }
    EXPECT_EQ(r.Reason, c.reason) << c.body.substr(0, 80);
    EXPECT_EQ(r.Notified, c.notified);
  }
  // The checks that failed after the announcement leave the offer as it was.
  EXPECT_EQ(upd_->Status().Phase, "available");
  EXPECT_EQ(upd_->Status().Info.Notes, "n");
  // The same settings again forget the announcement.
  upd_->SetUpdateConfig({site, "sip-phone", std::chrono::minutes(5), false});
  // Index 5 is the row that was announced. A row inserted before it would shift the number.
  serve(200, cases[5].body);
  EXPECT_TRUE(upd_->CheckNow(nullptr).first.Notified);
  // Failures of the connection become user texts.
  client_->Set(url, answer(200, "OK", "").FailingGet(base::Wrapf(updater::ErrNetwork(), "连接服务器失败: refused")));
  EXPECT_EQ(upd_->CheckNow(nullptr).second.Message(), "无法连接更新服务器，请重试");
}

TEST_F(UpdaterTest, CheckLoopRunsAtStartAndOnAKick) {
  make();
  const std::string site = "https://u.example";
  const std::string url = updater::CheckURL({site, "sip-phone", {}, false}, "1.0.0");
  client_->Set(url, answer(200, "OK", R"({"latestVersion":"1.0.0","updateAvailable":false})"));
  upd_->SetUpdateConfig({"", "sip-phone", std::chrono::minutes(5), false});
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  upd_->Start(ctx);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(client_->urls.empty());  // no site: the loop sleeps
  // The interval is five minutes, so a request that arrives during the wait below can only come
  // from the change of settings waking the loop.
  upd_->SetUpdateConfig({site, "sip-phone", std::chrono::minutes(5), false});
  ASSERT_TRUE(testsupport::WaitFor([&] {
    // The loop's thread adds to this list through Get(), so it is read under the client's lock.
    std::lock_guard lk(client_->mu);
    return client_->urls.size() == 1;
  }));
  // Ends the loop's context first, so that Close() does not meet a loop sleeping until its next
  // check.
  cancel();
  upd_->Close();
}

}  // namespace
