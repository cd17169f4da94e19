#include <gtest/gtest.h>

#include "core/errors.h"
#include "wsapi/protocol.h"

namespace {

using nlohmann::json;
using wsapi::codeOf;

TEST(CodeOf, SentinelsWrappedOrNotMapToTheirFixedCodes) {
  struct Case {
    const base::Error& err;
    const char* code;
  };
  const Case cases[] = {
      {core::ErrNoTelephony(), "not_ready"},
      {core::ErrCallNotFound(), "call_not_found"},
      {core::ErrVideoUnsupported(), "video_unsupported"},
      {core::ErrVideoCallsOff(), "video_unsupported"},
      {core::ErrNotNewer(), "update_not_newer"},
      {core::ErrInvalidUpdate(), "invalid_params"},
      {core::ErrContactsUnavailable(), "contacts_unavailable"},
      {core::ErrContactExists(), "invalid_params"},
      {core::ErrEmptyNumber(), "invalid_params"},
      {core::ErrUpdateBusy(), "internal"},
      {core::ErrCallLogUnavailable(), "calllog_unavailable"},
      {core::ErrAudioUnavailable(), "audio_unavailable"},
      {core::ErrConfigUnavailable(), "config_unavailable"},
      {core::ErrInvalidConfig(), "invalid_params"},
      {core::ErrCTIBusy(), "cti_busy"},
      {wsapi::ErrCTITimeout(), "cti_timeout"},
      {core::ErrCTIUnsupported(), "internal"},
      {core::ErrUpdaterUnavailable(), "internal"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codeOf(c.err), c.code) << c.err.Message();
    auto wrapped = base::Error::Step("外层", base::Error::Step("步骤", c.err));
    EXPECT_EQ(codeOf(wrapped), c.code) << wrapped.Message();
  }
  EXPECT_EQ(codeOf(base::Error::New("已有通话进行中，无法发起新的呼叫")), "internal");
  EXPECT_EQ(codeOf(base::Error()), "internal");
}

TEST(Envelope, ResponseAndEventFormsKeepMemberOrderAndOmitEmpty) {
  auto ok = wsapi::okMessage(json(7), json{{"callId", "c1"}});
  EXPECT_EQ(wsapi::Encode(ok), R"({"id":7,"type":"response","ok":true,"data":{"callId":"c1"}})");
  auto err = wsapi::errMessage(std::nullopt, "invalid_params", base::Error::Step("配置项非法", base::Error::New("x")));
  EXPECT_EQ(wsapi::Encode(err),
            R"({"type":"response","ok":false,"error":{"code":"invalid_params","message":"配置项非法: x"}})");
  auto unknown = wsapi::errMessage(json("a"), "internal", base::Error());
  EXPECT_EQ(wsapi::ToJSON(unknown)["error"]["message"], "未知错误");
  auto ev = wsapi::eventMessage("call.incoming", json{{"id", "c"}});
  EXPECT_EQ(wsapi::Encode(ev), R"({"type":"event","data":{"id":"c"},"event":"call.incoming"})");
}

TEST(Envelope, DecodeRejectsNonObjectsAndMistypedKnownMembers) {
  for (const char* bad : {"abc", "[]", "1", R"({"method":5})", R"({"ok":"yes"})", R"({"type":1})",
                          R"({"error":"x"})", R"({"event":{}})"})
    EXPECT_FALSE(wsapi::Decode(bad).has_value()) << bad;
  auto m = wsapi::Decode(R"({"id":{"k":[1]},"method":"call.dial","params":null,"extra":1})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->method, "call.dial");
  EXPECT_EQ(*m->id, (json{{"k", {1}}}));
  ASSERT_TRUE(m->params.has_value());  // present as null: differs from absent
  EXPECT_TRUE(m->params->is_null());
  auto noParams = wsapi::Decode(R"({"method":"x"})");
  ASSERT_TRUE(noParams);
  EXPECT_FALSE(noParams->params.has_value());
}

// Deep nesting would overflow the stack of the parser and of every later
// copy; it is refused before parsing. Brackets inside strings do not count.
TEST(Envelope, DecodeRefusesNestingDeeperThanTheLimit) {
  auto framed = [](int depth, const std::string& where) {
    std::string v = std::string(depth, '[') + std::string(depth, ']');
    return where == "id" ? R"({"method":"m","id":)" + v + "}" : R"({"method":"m","params":{"a":)" + v + "}}";
  };
  const int limit = wsapi::kMaxNesting;
  EXPECT_TRUE(wsapi::Decode(framed(limit - 1, "id")));  // the envelope is one level
  EXPECT_FALSE(wsapi::Decode(framed(limit, "id")));
  EXPECT_TRUE(wsapi::Decode(framed(limit - 2, "params")));
  EXPECT_FALSE(wsapi::Decode(framed(limit - 1, "params")));
  EXPECT_FALSE(wsapi::Decode(framed(1'000'000, "id")));
  std::string brackets(100'000, '[');
  auto inString = wsapi::Decode(R"({"method":"m","id":")" + brackets + R"(\"]]"})");
  ASSERT_TRUE(inString);
  EXPECT_EQ(*inString->id, brackets + "\"]]");
}

}  // namespace
