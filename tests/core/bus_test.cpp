/*
 * Checks how the bus hands events to its subscribers, and how the core errors keep their identity.
 * Each subscriber reads from a bounded queue of its own, and Publish puts the same shared payload
 * into all of them, so one slow reader loses events without holding up the others. Unsubscribe
 * closes the queue, which ends a blocking Pop. The errors are told apart by identity and not by
 * text, also through layers of wrapping.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/bus.h"
#include "core/errors.h"
#include "core/records.h"

namespace {

using core::Bus;
using nlohmann::json;

TEST(Bus, SlowSubscriberDropsOnlyItsOwnEventsWithWarning) {
  Bus bus;
  auto slow = bus.Subscribe();
  auto fast = bus.Subscribe();
  std::vector<int> fastGot;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 70; ++i) {
    bus.Publish("call.audio", json{{"n", i}});
    // Popping after each Publish keeps this queue at one event at most, so it never fills, while
    // the slow one stops at 64.
    auto ev = fast->TryPop();
    ASSERT_TRUE(ev);
    fastGot.push_back(ev->Data->at("n").get<int>());
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(fastGot.size(), 70u);
  EXPECT_EQ(slow->Size(), 64u);
  // The first 64 in order; the last six were dropped for this subscriber.
  for (int i = 0; i < 64; ++i) EXPECT_EQ(slow->TryPop()->Data->at("n").get<int>(), i);
  EXPECT_FALSE(slow->TryPop());
  std::size_t warnings = 0;
  for (auto pos = err.find("事件订阅者消费过慢，丢弃事件"); pos != std::string::npos;
       pos = err.find("事件订阅者消费过慢，丢弃事件", pos + 1)) {
    ++warnings;
  }
  // Events 64 to 69 found the queue full, and each drop logs its own warning: 70 - 64 = 6.
  EXPECT_EQ(warnings, 6u);
  EXPECT_THAT(err, testing::HasSubstr("call.audio"));
}

TEST(Bus, NoSubscribersLogsNothing) {
  Bus bus;
  testing::internal::CaptureStderr();
  bus.Publish("system.ready", json{{"version", "1"}});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Bus, UnsubscribeWakesBlockedReaderAndStopsDelivery) {
  Bus bus;
  auto q = bus.Subscribe();
  // Starts out holding an event, so that an empty value after the join can only come from Pop.
  std::optional<core::Event> got{core::Event{}};
  // The reader may reach Pop before or after Unsubscribe closes the queue. Both orders must give
  // an empty result, so the test needs no delay.
  std::jthread reader([&] { got = q->Pop(); });
  // The reader blocks until the queue is closed.
  bus.Unsubscribe(q);
  reader.join();
  EXPECT_FALSE(got.has_value());
  bus.Publish("call.audio", json::object());
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_TRUE(q->Closed());
}

TEST(Bus, SharedPayloadAndTypedRecords) {
  Bus bus;
  auto a = bus.Subscribe();
  auto b = bus.Subscribe();
  bus.Publish("call.muted", json{{"callId", "x"}, {"muted", true}});
  bus.PublishRecord("system.autoAnswer", core::AutoAnswerState{true});
  auto a1 = a->TryPop(), b1 = b->TryPop();
  ASSERT_TRUE(a1 && b1);
  EXPECT_EQ(a1->Data.get(), b1->Data.get());  // one immutable payload for all
  // This event was published as plain JSON, so it has no typed record to return, only fields to
  // read by name.
  EXPECT_EQ(a1->As<core::AutoAnswerState>(), nullptr);
  EXPECT_EQ(a1->Value<bool>("muted", false), true);
  auto a2 = a->TryPop();
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->Name, "system.autoAnswer");
  ASSERT_NE(a2->As<core::AutoAnswerState>(), nullptr);
  EXPECT_TRUE(a2->As<core::AutoAnswerState>()->Enabled);
  // Asking for a record type other than the published one gives null, not a conversion.
  EXPECT_EQ(a2->As<core::UpdateStatus>(), nullptr);
  EXPECT_EQ(*a2->Data, (json{{"enabled", true}}));
}

TEST(Errors, FixedTextsIdentityAndWrapping) {
  struct Case {
    // A reference, because the loop below compares addresses to skip an error's own entry. The
    // accessors must therefore return the same object on each call.
    const base::Error& err;
    const char* text;
  };
  const Case cases[] = {
      {core::ErrNoTelephony(), "电话能力尚未接入"},
      {core::ErrCallNotFound(), "通话不存在"},
      {core::ErrCTIBusy(), "已有 CTI 指令在途，请稍候"},
      {core::ErrCTIUnsupported(), "服务端不支持 CTI NOTIFY"},
      {core::ErrVideoUnsupported(), "当前构建未启用视频支持"},
      {core::ErrVideoCallsOff(), "视频通话已关闭"},
      {core::ErrCallLogUnavailable(), "通话记录不可用"},
      {core::ErrContactsUnavailable(), "通信录不可用"},
      {core::ErrContactExists(), "该号码已在通信录中"},
      {core::ErrEmptyNumber(), "号码不能为空"},
      {core::ErrInvalidConfig(), "配置项非法"},
      {core::ErrAudioUnavailable(), "音频设备不可用"},
      {core::ErrConfigUnavailable(), "该配置能力未接入"},
      {core::ErrUpdaterUnavailable(), "更新能力不可用"},
      {core::ErrNotNewer(), "版本不高于当前版本"},
      {core::ErrUpdateBusy(), "更新正在进行中"},
      {core::ErrInvalidUpdate(), "更新参数无效"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    for (const auto& other : cases) {
      if (&other.err != &c.err) {
        EXPECT_FALSE(base::Is(c.err, other.err)) << c.text;
      }
    }
    auto wrapped = base::Wrapf(c.err, "外层: {}", c.err.Message());
    auto twice = base::Error::Step("再外层", wrapped);
    EXPECT_TRUE(base::Is(twice, c.err)) << c.text;
  }
  // Same text, different identity.
  EXPECT_FALSE(base::Is(base::Error::New("号码不能为空"), core::ErrEmptyNumber()));
}

}  // namespace
