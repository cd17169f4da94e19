// The updater's own HTTP client against a local https update site (the
// test's CA trusted through SSL_CERT_FILE): a real download and what a
// server can do wrong on the wire.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/bus.h"
#include "support/wait.h"
#include "update_site.h"
#include "updater/updater.h"
#include "support/read_file.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

class SiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a literal.
    char tmpl[] = "/tmp/update-certs-XXXXXX";
    certs_ = new fs::path(::mkdtemp(tmpl));
    ASSERT_TRUE(testsite::MakeCerts(*certs_));
  }
  static void TearDownTestSuite() {
    fs::remove_all(*certs_);
    delete certs_;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/update-site-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    exe_ = dir_ / "sip-phone";
    // An update replaces the file it is pointed at, so the test works on a copy. OWN_EXE itself
    // stays as it is and also serves as the downloaded build.
    fs::copy_file(OWN_EXE, exe_);
    own_ = *updater::FileSHA256(OWN_EXE);
    site_ = std::make_unique<testsite::Site>(dir_, "site", *certs_);
    // Subscribed before make() creates the updater, so that its first status is already caught.
    events_ = bus_->Subscribe();
  }
  void TearDown() override {
    // The order matters: the updater goes while its site still answers, and the site's process is
    // killed and reaped before the folder holding its routes and log is removed.
    upd_.reset();
    site_.reset();
    std::error_code ec;
    // With an error code given, a removal that fails does not throw out of the teardown.
    fs::remove_all(dir_, ec);
  }
  // `idle` is how long the client bears a silent server. A test of a stalled transfer passes a
  // short one so that it ends soon.
  void make(std::chrono::milliseconds idle = 5s) {
    updater::Options o;
    o.Bus = bus_;
    o.ExePath = exe_.string();
    o.HTTPClient = updater::NewHTTPClient({idle});
    o.Restart = [this]() -> base::Status {
      // The restart is only noted down. The flag is atomic because the test polls it while the
      // updater is at work.
      restarted_ = true;
      return base::Ok();
    };
    upd_ = updater::Updater::New(o);
  }
  // Offers OWN_EXE at `path` with the route `route` and waits for the end.
  core::UpdateStatus fetch(const std::string& path, json route) {
    // `route` is a copy, so the file can be added to whatever fault keys the caller chose.
    route["file"] = OWN_EXE;
    site_->Routes(json{{path, route}});
    // The hash offered is that of the whole OWN_EXE, so only a complete and unchanged body can
    // pass.
    EXPECT_TRUE(upd_->Notify({"2.0.0", site_->Base() + path, own_, "", "", "", false}).has_value());
    EXPECT_TRUE(upd_->Download().has_value());
    core::UpdateStatus last;
    // Each poll empties the queue and keeps the newest status. If no end comes within 20 s, the
    // last status seen is returned and the caller's check on the phase shows how far it got.
    testsupport::WaitFor([&] {
      while (auto ev = events_->TryPop())
        if (const auto* st = ev->As<core::UpdateStatus>()) last = *st;
      return last.Phase == "ready" || last.Phase == "failed";
    }, 20s);
    return last;
  }

  static fs::path* certs_;
  fs::path dir_, exe_;
  std::string own_;
  std::unique_ptr<testsite::Site> site_;
  std::shared_ptr<core::Bus> bus_ = core::NewBus();
  core::Subscription events_;
  std::shared_ptr<updater::Updater> upd_;
  std::atomic<bool> restarted_{false};
};
fs::path* SiteTest::certs_ = nullptr;

TEST_F(SiteTest, DownloadsOverVerifiedHTTPSAndInstalls) {
  // Set before make() and kept until the test returns, so it covers the client's creation as well
  // as its connections.
  testsite::TrustCA trust(*certs_ / "ca.pem");
  make();
  auto st = fetch("/dl/sip-phone", json::object());
  ASSERT_EQ(st.Phase, "ready") << st.Error;
  EXPECT_EQ(st.Total, static_cast<std::int64_t>(fs::file_size(OWN_EXE)));
  // "ready" is reported before the swap is done. The restart comes after it, so the files are
  // looked at only once the flag is set.
  ASSERT_TRUE(testsupport::WaitFor([&] { return restarted_.load(); }));
  EXPECT_EQ(*updater::FileSHA256(exe_.string()), own_);
  EXPECT_TRUE(fs::exists(exe_.string() + ".old"));
  auto reqs = site_->Requests();
  ASSERT_FALSE(reqs.empty());
  // The agent carries the running version, 1.0.0, which is also why the offered 2.0.0 counts as
  // newer.
  EXPECT_EQ(reqs.back()["ua"], "zuro-dad-eroza/1.0.0");
}

TEST_F(SiteTest, WithoutAnnouncedLengthTheTotalIsUnknown) {
  testsite::TrustCA trust(*certs_ / "ca.pem");
  make();
  auto st = fetch("/dl/nolength", json{{"no_length", true}});
  ASSERT_EQ(st.Phase, "ready") << st.Error;
  // -1 stands for an unknown size. No share can be worked out from it while bytes arrive, yet a
  // finished download still reports 100.
  EXPECT_EQ(st.Total, -1);
  EXPECT_EQ(st.Progress, 100);
}

TEST_F(SiteTest, ServerFaultsAreRefusedAndTheProgramStays) {
  testsite::TrustCA trust(*certs_ / "ca.pem");
  // The stalled case has to run into this timeout well within the 20 s that fetch() waits.
  make(/*idle=*/700ms);
  const std::string before = testsupport::ReadFileText(exe_);
  struct Case {
    const char* name;
    json route;
    const char* want;
  } cases[] = {
      {"truncated", {{"truncate", 10000}}, "无法连接更新服务器，请重试"},
      {"stalled", {{"stall_after", 10000}}, "连接更新服务器超时，请重试"},
      {"redirect to http", {{"redirect", "http://10.255.255.1/sip-phone"}}, "下载失败：拒绝重定向到 http 地址"},
      {"not found", {{"status", 404}, {"reason", "Not Found"}}, "服务器返回 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto route = c.route;
    // fetch() would register the path it asks for. Here only /other is registered, so the site
    // itself answers 404 for /missing; the route's status and reason serve only to pick this
    // branch.
    if (c.route.contains("status")) {
      site_->Routes(json{{"/other", json::object()}});
      ASSERT_TRUE(upd_->Notify({"2.0.0", site_->Base() + "/missing", own_, "", "", "", false}).has_value());
      ASSERT_TRUE(upd_->Download().has_value());
      core::UpdateStatus last;
      testsupport::WaitFor([&] {
        while (auto ev = events_->TryPop())
          if (const auto* st = ev->As<core::UpdateStatus>()) last = *st;
        return last.Phase == "failed";
      });
      EXPECT_EQ(last.Error, c.want) << c.name;
      continue;
    }
    auto st = fetch("/dl/sip-phone", route);
    EXPECT_EQ(st.Phase, "failed") << c.name;
    EXPECT_EQ(st.Error, c.want) << c.name;
    EXPECT_FALSE(fs::exists(exe_.string() + ".new.tmp")) << c.name;
    // Compared by content, since a program half overwritten would still exist under its name.
    EXPECT_EQ(testsupport::ReadFileText(exe_), before) << c.name;
  }
  // One updater runs through all the cases, so this covers each of them.
  EXPECT_FALSE(restarted_);
}

TEST_F(SiteTest, UntrustedCertificateIsRefused) {
  make();  // the system's store does not know the test's CA
  auto st = fetch("/dl/sip-phone", json::object());
  EXPECT_EQ(st.Phase, "failed");
  // Only the start is compared; the detail after it is left open and printed on a mismatch.
  EXPECT_TRUE(st.Error.starts_with("服务器证书校验失败")) << st.Error;
  EXPECT_FALSE(restarted_);
}

TEST_F(SiteTest, ReleaseCheckOverHTTPS) {
  testsite::TrustCA trust(*certs_ / "ca.pem");
  make();
  const std::string path = "/api/v1/apps/sip-phone/check";
  auto check = [&](const json& answer) {
    // A JSON string is sent as the raw body, so a test can write the answer's text by hand; other
    // values are serialised first.
    site_->Routes(json{{path, {{"body", answer.is_string() ? answer.get<std::string>() : answer.dump()}}}});
    return upd_->CheckNow(nullptr);
  };
  // The base ends in a slash on purpose: the path logged below must still start with a single one.
  upd_->SetUpdateConfig({site_->Base() + "/", "sip-phone", std::chrono::minutes(5), false});
  auto [r, err] = check(json{{"latestVersion", "2.0.0"},
                             {"updateAvailable", true},
                             {"download", {{"url", site_->Base() + "/dl"}, {"sha256", own_}}}});
  EXPECT_TRUE(err.Empty()) << err.Message();
  EXPECT_TRUE(r.Notified);
  auto reqs = site_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back()["path"], path + "?arch=amd64&os=linux&version=1.0.0");
  auto [r2, err2] = check(json("{\"download\": 5}"));
  EXPECT_EQ(err2.Message(), "更新站点响应解析失败: download 应为对象");
  // A site on another machine must use https.
  upd_->SetUpdateConfig({"http://updates.example", "sip-phone", std::chrono::minutes(5), false});
  EXPECT_EQ(upd_->CheckNow(nullptr).second.Message(), "下载失败：下载地址必须使用 https");
}

}  // namespace

namespace {

// A loopback http site is taken only from a program of this user: another
// user (uid 65534 through setpriv) can listen on any free loopback port and
// answer as the update site. Its http check is refused before a request is
// sent, also when this user's site redirects there; over https with a
// certificate the trust store verifies it is a site like any other.
TEST_F(SiteTest, LoopbackHttpSiteOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve under another user id";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  testsite::TrustCA trust(*certs_ / "ca.pem");
  make();
  // The other user's folder: its script, certificate and files (the source
  // tree and the test's folders may be closed to it).
  const fs::path theirs = dir_ / "theirs";
  fs::create_directories(theirs);
  const fs::path script = theirs / "update_site.py";
  fs::copy_file(UPDATE_SITE_PY, script);
  for (const char* f : {"site.pem", "site.key"}) fs::copy_file(*certs_ / f, theirs / f);
  for (const auto& p : {theirs, script, theirs / "site.pem", theirs / "site.key"})
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
  // mkdtemp made the folder for its owner alone. With execute permission only, the other user can
  // pass through to `theirs` but cannot list what lies beside it.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec, fs::perm_options::replace);
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  testsite::Site theirsHTTP(theirs, "http", {}, nobody, script.string());
  // Its certificate is a copy of the one signed by the test's CA, so the trust store accepts it
  // although another user runs the site.
  testsite::Site theirsHTTPS(theirs, "https", theirs, nobody, script.string());
  testsite::Site mine(dir_, "mine");
  const json upToDate = {{"latestVersion", "1.0.0"}, {"updateAvailable", false}};
  const std::string check = "/api/v1/apps/sip-phone/check";
  // All three give the same answer, so a different result can only come from who serves it and
  // over which scheme.
  for (auto* s : {&theirsHTTP, &theirsHTTPS, &mine}) s->Routes(json{{check, {{"body", upToDate.dump()}}}});
  const std::string refused = fmt::format(
      "本机 http 更新站点 http://127.0.0.1:{} 由本机其他用户（uid 65534）的程序提供，不予使用；请改用 https 站点",
      theirsHTTP.Port());

  struct Case {
    const char* name;
    std::string site;
    std::string err;  // empty: the check succeeds
  };
  const std::vector<Case> cases = {
      {"this user's http site", mine.Base("http"), ""},
      {"another user's http site", theirsHTTP.Base("http"), refused},
      {"another user's https site", theirsHTTPS.Base("https"), ""},
  };
  for (const auto& c : cases) {
    upd_->SetUpdateConfig({c.site, "sip-phone", std::chrono::minutes(5), false});
    auto [r, err] = upd_->CheckNow(nullptr);
    EXPECT_EQ(err.Message(), c.err) << c.name;
    EXPECT_EQ(r.UpToDate, c.err.empty()) << c.name;
  }
  EXPECT_TRUE(theirsHTTP.Requests().empty()) << "nothing was sent to the other user's http site";
  // The counterpart of the check above: a site that is asked does leave entries in its log, so an
  // empty log means something.
  EXPECT_FALSE(theirsHTTPS.Requests().empty());

  // A redirect from this user's site to the other user's http site.
  mine.Routes(json{{check, {{"redirect", theirsHTTP.Base("http") + check}}}});
  upd_->SetUpdateConfig({mine.Base("http"), "sip-phone", std::chrono::minutes(5), false});
  // The text names the port of the redirect's target and not that of the site first asked.
  EXPECT_EQ(upd_->CheckNow(nullptr).second.Message(), refused);
  EXPECT_TRUE(theirsHTTP.Requests().empty());

  // A release offered on it is not downloaded either.
  const std::string dl = theirsHTTP.Base("http") + "/dl/sip-phone";
  theirsHTTP.Routes(json{{"/dl/sip-phone", {{"file", OWN_EXE}}}});
  const std::string before = testsupport::ReadFileText(exe_);
  // The address alone is acceptable to Notify, and Download only starts the work, so both succeed
  // and the refusal arrives later as a failed status.
  ASSERT_TRUE(upd_->Notify({"2.0.0", dl, own_, "", "", "", false}).has_value());
  ASSERT_TRUE(upd_->Download().has_value());
  core::UpdateStatus last;
  testsupport::WaitFor([&] {
    while (auto ev = events_->TryPop())
      if (const auto* st = ev->As<core::UpdateStatus>()) last = *st;
    return last.Phase == "ready" || last.Phase == "failed";
  }, 20s);
  EXPECT_EQ(last.Phase, "failed");
  EXPECT_EQ(last.Error, refused);
  EXPECT_EQ(testsupport::ReadFileText(exe_), before);
  EXPECT_TRUE(theirsHTTP.Requests().empty());
  EXPECT_FALSE(restarted_);
}

}  // namespace
