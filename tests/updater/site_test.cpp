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
    fs::copy_file(OWN_EXE, exe_);
    own_ = *updater::FileSHA256(OWN_EXE);
    site_ = std::make_unique<testsite::Site>(dir_, "site", *certs_);
    events_ = bus_->Subscribe();
  }
  void TearDown() override {
    upd_.reset();
    site_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void make(std::chrono::milliseconds idle = 5s) {
    updater::Options o;
    o.Bus = bus_;
    o.ExePath = exe_.string();
    o.HTTPClient = updater::NewHTTPClient({idle});
    o.Restart = [this]() -> base::Status {
      restarted_ = true;
      return base::Ok();
    };
    upd_ = updater::Updater::New(o);
  }
  // Offers OWN_EXE at `path` with the route `route` and waits for the end.
  core::UpdateStatus fetch(const std::string& path, json route) {
    route["file"] = OWN_EXE;
    site_->Routes(json{{path, route}});
    EXPECT_TRUE(upd_->Notify({"2.0.0", site_->Base() + path, own_, "", "", "", false}).has_value());
    EXPECT_TRUE(upd_->Download().has_value());
    core::UpdateStatus last;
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
  testsite::TrustCA trust(*certs_ / "ca.pem");
  make();
  auto st = fetch("/dl/sip-phone", json::object());
  ASSERT_EQ(st.Phase, "ready") << st.Error;
  EXPECT_EQ(st.Total, static_cast<std::int64_t>(fs::file_size(OWN_EXE)));
  ASSERT_TRUE(testsupport::WaitFor([&] { return restarted_.load(); }));
  EXPECT_EQ(*updater::FileSHA256(exe_.string()), own_);
  EXPECT_TRUE(fs::exists(exe_.string() + ".old"));
  auto reqs = site_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back()["ua"], "zuro-dad-eroza/1.0.0");
}

TEST_F(SiteTest, WithoutAnnouncedLengthTheTotalIsUnknown) {
  testsite::TrustCA trust(*certs_ / "ca.pem");
  make();
  auto st = fetch("/dl/nolength", json{{"no_length", true}});
  ASSERT_EQ(st.Phase, "ready") << st.Error;
  EXPECT_EQ(st.Total, -1);
  EXPECT_EQ(st.Progress, 100);
}

TEST_F(SiteTest, ServerFaultsAreRefusedAndTheProgramStays) {
  testsite::TrustCA trust(*certs_ / "ca.pem");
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
    EXPECT_EQ(testsupport::ReadFileText(exe_), before) << c.name;
  }
  EXPECT_FALSE(restarted_);
}

TEST_F(SiteTest, UntrustedCertificateIsRefused) {
  make();  // the system's store does not know the test's CA
  auto st = fetch("/dl/sip-phone", json::object());
  EXPECT_EQ(st.Phase, "failed");
  EXPECT_TRUE(st.Error.starts_with("服务器证书校验失败")) << st.Error;
  EXPECT_FALSE(restarted_);
}

TEST_F(SiteTest, ReleaseCheckOverHTTPS) {
  testsite::TrustCA trust(*certs_ / "ca.pem");
  make();
  const std::string path = "/api/v1/apps/sip-phone/check";
  auto check = [&](const json& answer) {
    site_->Routes(json{{path, {{"body", answer.is_string() ? answer.get<std::string>() : answer.dump()}}}});
    return upd_->CheckNow(nullptr);
  };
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
