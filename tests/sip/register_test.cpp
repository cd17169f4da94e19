// Registration with registrars that want a longer expiry: 423 Interval Too
// Brief with Min-Expires (RFC 3261 10.2.8), against a scripted registrar of
// our own stack on 127.0.0.1 that challenges every REGISTER first, as
// kamailio does.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "sip/phone.h"
#include "sipstack/digest.h"
#include "sipstack/ua.h"
#include "support/event_recorder.h"

using namespace std::chrono_literals;

namespace {

using Sink = testsupport::EventRecorder;

// Answers each authenticated REGISTER with what `answer` gives for its
// Expires value: a status and an optional Min-Expires text.
struct Registrar {
  struct Answer {
    int code;
    std::optional<std::string> minExpires;
  };
  explicit Registrar(std::function<Answer(int expires)> answer) : answer_(std::move(answer)) {
    sipstack::UAOptions o;
    o.name = "test-registrar";
    ua_ = *sipstack::UserAgent::New(o);
    server_ = sipstack::Server::New(*ua_);
    server_->OnRequest("REGISTER", [this](const sipstack::Request& req, std::shared_ptr<sipstack::ServerTransaction> tx) {
      bool good = false;
      if (const auto* h = req.Get("Authorization")) {
        auto cr = sipstack::DigestCredentials::Parse(*h);
        good = cr && sipstack::VerifyCredentials(*cr, "secret", "REGISTER");
      }
      if (!good) {
        auto r = sipstack::NewResponse(req, 401, "Unauthorized");
        r.Add("WWW-Authenticate", "Digest realm=\"test\", nonce=\"n0nce\", qop=\"auth\"");
        (void)tx->Respond(std::move(r));
        return;
      }
      const int expires = req.Get("Expires") ? std::atoi(req.Get("Expires")->c_str()) : -1;
      Answer a;
      {
        std::lock_guard l(mu_);
        expires_.push_back(expires);
        a = answer_(expires);
        cv_.notify_all();
      }
      auto r = sipstack::NewResponse(req, a.code);
      if (a.minExpires) r.Add("Min-Expires", *a.minExpires);
      if (a.code == 200)
        if (const auto* c = req.Get("Contact")) r.Add("Contact", *c);
      (void)tx->Respond(std::move(r));
    });
    auto fd = sipstack::BindUDP("127.0.0.1:0");
    EXPECT_TRUE(fd.has_value());
    port = sipstack::LocalPortOf(*fd);
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    stop_ = cancel;
    serving_ = std::thread([this, c, f = *fd] { (void)ua_->ServeUDP(c, f); });
  }
  ~Registrar() {
    stop_();
    serving_.join();
    ua_->Close();
  }
  // The Expires of every authenticated REGISTER so far, once there are `n`.
  std::vector<int> Expires(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 5s, [&] { return expires_.size() >= n; });
    return expires_;
  }

  std::uint16_t port = 0;

 private:
  std::function<Answer(int)> answer_;
  std::shared_ptr<sipstack::UserAgent> ua_;
  std::shared_ptr<sipstack::Server> server_;
  std::thread serving_;
  base::CancelFunc stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> expires_;
};

// The waits a registration loop computes, in order.
struct Waits {
  sip::Tuning Tune() {
    sip::Tuning t;
    t.second = 5ms;
    t.onWait = [this](const std::string&, std::string_view kind, std::int64_t s) {
      std::lock_guard l(mu);
      items.emplace_back(std::string(kind), s);
      cv.notify_all();
    };
    return t;
  }
  std::optional<std::pair<std::string, std::int64_t>> First() {
    std::unique_lock l(mu);
    cv.wait_for(l, 5s, [&] { return !items.empty(); });
    if (items.empty()) return std::nullopt;
    return items.front();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::int64_t>> items;
};

struct Phone {
  explicit Phone(sip::Tuning t) {
    sink = std::make_shared<Sink>();
    phone = *sip::NewPhone(sink, nullptr, true, std::move(t));
  }
  ~Phone() { phone->Close(); }
  void Register(std::uint16_t port) {
    config::Account a;
    a.Server = "127.0.0.1";
    a.Port = port;
    a.Account_ = "1001";
    a.Password = "secret";
    a.Expires = 300;
    (void)phone->Register(base::Context::Background(), a);
  }
  std::shared_ptr<Sink> sink;
  std::shared_ptr<sip::Phone> phone;
};

TEST(IntervalTooBrief, RetriesAtOnceWithTheRegistrarsMinimum) {
  Registrar reg([](int expires) {
    return expires < 3600 ? Registrar::Answer{423, "3600"} : Registrar::Answer{200, std::nullopt};
  });
  Waits waits;
  Phone p(waits.Tune());
  p.Register(reg.port);
  ASSERT_TRUE(p.sink->WaitState("registered", ""));
  // No backoff in between: the first wait of the loop is the refresh of the
  // granted 3600 s.
  EXPECT_EQ(reg.Expires(2), (std::vector<int>{300, 3600}));
  EXPECT_EQ(waits.First(), (std::pair<std::string, std::int64_t>{"refresh", 2520}));
}

TEST(IntervalTooBrief, RejectionWhenTheRetryCannotHelp) {
  struct Case {
    const char* name;
    std::optional<std::string> minExpires;
    std::vector<int> attempt;  // the Expires values of one attempt
  } cases[] = {
      // Once only, even when the registrar moves its minimum up again.
      {"minimum raised again", "raise", {300, 3600}},
      {"no Min-Expires", std::nullopt, {300}},
      {"Min-Expires not a number", "soon", {300}},
      {"Min-Expires not above the request", "300", {300}},
      {"Min-Expires 0", "0", {300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registrar reg([&c](int expires) {
      if (c.minExpires == "raise") return Registrar::Answer{423, std::to_string(expires * 12)};
      return Registrar::Answer{423, c.minExpires};
    });
    Waits waits;
    Phone p(waits.Tune());
    p.Register(reg.port);
    ASSERT_TRUE(p.sink->WaitState("failed", "注册被拒绝: 423 Interval Too Brief"));
    EXPECT_EQ(waits.First(), (std::pair<std::string, std::int64_t>{"retry", 1}));
    // The next attempt after the backoff starts again from the setting.
    auto seen = reg.Expires(2 * c.attempt.size());
    ASSERT_GE(seen.size(), 2 * c.attempt.size());
    std::vector<int> twice = c.attempt;
    twice.insert(twice.end(), c.attempt.begin(), c.attempt.end());
    EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + static_cast<long>(twice.size())), twice);
  }
}

}  // namespace
