// Registration against a scripted registrar of our own stack on 127.0.0.1
// that challenges every REGISTER first, as kamailio does: registrars that
// want a longer expiry (423 Interval Too Brief with Min-Expires, RFC 3261
// 10.2.8), and a Contact that changes under a registration (the old binding
// removed, the REGISTER's own Contact in the log).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "sip/phone.h"
#include "sipstack/digest.h"
#include "sipstack/ua.h"
#include "support/event_recorder.h"
#include "support/log_file.h"
#include "support/wait.h"

using namespace std::chrono_literals;

namespace sip {
// The STUN address as the network watcher would set it, and its call for a
// REGISTER at once.
struct PhoneTestPeer {
  static void SetSTUNAddress(Phone& p, const std::string& ip) {
    std::lock_guard l(p.reg_->mu_);
    p.reg_->publicIP_ = ip;
  }
  static bool Reregister(Phone& p, const std::string& reason) { return p.reg_->Reregister(reason); }
};
}  // namespace sip

namespace {

using sip::PhoneTestPeer;
using testsupport::WaitFor;

using Sink = testsupport::EventRecorder;

// Answers each authenticated REGISTER with what `answer` gives for its
// Expires value: a status and an optional Min-Expires text. A 200 keeps the
// bindings (each Contact for its own expires parameter, else the Expires
// header; with `perContact` off only the header counts, as some registrars
// do) and lists them all. `onRegister` sees each authenticated REGISTER
// before it is answered.
struct Registrar {
  struct Answer {
    int code;
    std::optional<std::string> minExpires;
  };
  explicit Registrar(std::function<Answer(int expires)> answer, bool perContact = true,
                     std::function<void(const sipstack::Request&)> onRegister = nullptr)
      : answer_(std::move(answer)), perContact_(perContact), onRegister_(std::move(onRegister)) {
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
      if (onRegister_) onRegister_(req);
      const int expires = req.Get("Expires") ? std::atoi(req.Get("Expires")->c_str()) : -1;
      auto r = sipstack::NewResponse(req, 200);
      {
        std::lock_guard l(mu_);
        expires_.push_back(expires);
        contacts_.push_back(req.Values("Contact"));
        const Answer a = answer_(expires);
        r = sipstack::NewResponse(req, a.code);
        if (a.minExpires) r.Add("Min-Expires", *a.minExpires);
        if (a.code == 200) {
          for (const auto& c : req.Values("Contact")) {
            auto na = sipstack::NameAddr::Parse(c);
            if (!na) continue;
            const auto own = perContact_ ? na->params.Get("expires") : std::nullopt;
            const int e = own ? std::atoi(own->c_str()) : expires;
            if (e > 0)
              bindings_[na->uri.String()] = e;
            else
              bindings_.erase(na->uri.String());
          }
          for (const auto& [uri, e] : bindings_) r.Add("Contact", fmt::format("<{}>;expires={}", uri, e));
        }
        cv_.notify_all();
      }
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

  // The Contact values of every authenticated REGISTER so far, once there are `n`.
  std::vector<std::vector<std::string>> Contacts(std::size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 5s, [&] { return contacts_.size() >= n; });
    return contacts_;
  }
  // The URIs bound now.
  std::vector<std::string> Bindings() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& [uri, e] : bindings_) out.push_back(uri);
    return out;
  }

  std::uint16_t port = 0;

 private:
  std::function<Answer(int)> answer_;
  const bool perContact_;
  std::function<void(const sipstack::Request&)> onRegister_;
  std::map<std::string, int> bindings_;                // guarded by mu_
  std::vector<std::vector<std::string>> contacts_;      // guarded by mu_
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

// The Contact moves to a new address (a new STUN mapping): the REGISTER
// that carries the new one removes the old one, so the registrar holds one
// binding of ours. A registrar that heeds only the Expires header still
// lists the old one in its 200: the phone removes it with a REGISTER of its
// own. An Unregister after a further move, before any REGISTER carried it,
// removes the registered binding too.
TEST(ContactChange, OldBindingIsRemoved) {
  const std::string first = "sip:1001@127.0.0.1;ravu=support", second = "sip:1001@127.0.0.2;ravu=support";
  for (bool perContact : {true, false}) {
    SCOPED_TRACE(perContact ? "per-Contact expires" : "Expires header only");
    testsupport::LogFile log("info");
    Registrar reg([](int) { return Registrar::Answer{200, std::nullopt}; }, perContact);
    Phone p({});
    p.Register(reg.port);
    ASSERT_TRUE(p.sink->WaitState("registered"));
    ASSERT_EQ(reg.Bindings(), std::vector<std::string>{first});

    PhoneTestPeer::SetSTUNAddress(*p.phone, "127.0.0.2");
    ASSERT_TRUE(PhoneTestPeer::Reregister(*p.phone, "STUN 公网地址就绪"));
    const std::size_t requests = perContact ? 2 : 3;
    auto contacts = reg.Contacts(requests);
    ASSERT_EQ(contacts.size(), requests);
    EXPECT_EQ(contacts[1], (std::vector<std::string>{"<" + second + ">;expires=300", "<" + first + ">;expires=0"}));
    if (!perContact) {
      EXPECT_EQ(contacts[2], std::vector<std::string>{"<" + first + ">;expires=0"});
    }
    EXPECT_TRUE(WaitFor([&] { return reg.Bindings() == std::vector<std::string>{second}; })) << log.Text();
    // The loop is done with that REGISTER once it reports it.
    ASSERT_TRUE(WaitFor([&] {
      auto st = p.sink->States();
      return std::count(st.begin(), st.end(), std::pair<std::string, std::string>{"registered", ""}) >= 2;
    }));
    EXPECT_EQ(log.Lines("注册服务器仍保留旧联系地址，单独注销").size(), perContact ? 0u : 1u) << log.Text();
    EXPECT_TRUE(log.Lines("旧联系地址仍未注销，下次注册时再试").empty()) << log.Text();

    PhoneTestPeer::SetSTUNAddress(*p.phone, "127.0.0.3");
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 3s);
    ASSERT_TRUE(p.phone->Unregister(ctx).has_value());
    cancel();
    EXPECT_TRUE(reg.Bindings().empty()) << log.Text();
  }
}

// The address changes while a REGISTER is on its way: "注册成功" names the
// Contact that REGISTER carried, the one the registrar bound.
TEST(ContactChange, SuccessNamesTheContactTheRegisterCarried) {
  testsupport::LogFile log("info");
  std::atomic<sip::Phone*> phone{nullptr};
  Registrar reg([](int) { return Registrar::Answer{200, std::nullopt}; }, true, [&](const sipstack::Request&) {
    if (auto* p = phone.load()) PhoneTestPeer::SetSTUNAddress(*p, "127.0.0.2");
  });
  Phone p({});
  phone = p.phone.get();
  p.Register(reg.port);
  ASSERT_TRUE(p.sink->WaitState("registered"));
  ASSERT_EQ(reg.Bindings(), std::vector<std::string>{"sip:1001@127.0.0.1;ravu=support"});
  ASSERT_TRUE(WaitFor([&] { return !log.Lines("注册成功").empty(); })) << log.Text();
  const auto line = log.Lines("注册成功").at(0);
  EXPECT_NE(line.find("contact=\"sip:1001@127.0.0.1;ravu=support\""), std::string::npos) << line;
}

}  // namespace
