/*
 * Checks the wsapi message layer on plain values, with no server or socket. Errors go through
 * codeOf to the fixed codes a page sees, messages are built and encoded to exact text, and request
 * text is decoded and its params read back as integers. Encoded text is compared as strings, so
 * member order and left-out members count as part of the contract. Decoding yields an empty result
 * for text it refuses, and that is why the tests assert the result before they look inside it.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "core/errors.h"
#include "wsapi/params.h"
#include "wsapi/protocol.h"

namespace {

using nlohmann::json;
using wsapi::codeOf;

// Each sentinel is tried bare and then under two Step layers, so codeOf has to look through the
// whole chain rather than at the outermost error. Several sentinels share one code, for example
// ErrEmptyNumber and ErrBadNumber both give invalid_params.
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
      {core::ErrUpdateBusy(), "update_busy"},
      {core::ErrNoUpdateToDownload(), "update_not_available"},
      {core::ErrNoContactsToImport(), "invalid_params"},
      {core::ErrCallWithoutVideo(), "call_no_video"},
      {core::ErrBadNumber(), "invalid_params"},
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
  // An error with text but no sentinel, and an empty error, both fall back to internal.
  EXPECT_EQ(codeOf(base::Error::New("已有通话进行中，无法发起新的呼叫")), "internal");
  EXPECT_EQ(codeOf(base::Error()), "internal");
}

TEST(Envelope, ResponseAndEventFormsKeepMemberOrderAndOmitEmpty) {
  auto ok = wsapi::okMessage(json(7), json{{"callId", "c1"}});
  EXPECT_EQ(wsapi::Encode(ok), R"({"id":7,"type":"response","ok":true,"data":{"callId":"c1"}})");
  // With no id the member is left out rather than written as null. The message joins the step and
  // its cause with a colon.
  auto err = wsapi::errMessage(std::nullopt, "invalid_params", base::Error::Step("配置项非法", base::Error::New("x")));
  EXPECT_EQ(wsapi::Encode(err),
            R"({"type":"response","ok":false,"error":{"code":"invalid_params","message":"配置项非法: x"}})");
  // An empty error has no text of its own, so the page gets a fixed fallback message.
  auto unknown = wsapi::errMessage(json("a"), "internal", base::Error());
  EXPECT_EQ(wsapi::ToJSON(unknown)["error"]["message"], "未知错误");
  auto ev = wsapi::eventMessage("call.incoming", json{{"id", "c"}});
  EXPECT_EQ(wsapi::Encode(ev), R"({"type":"event","data":{"id":"c"},"event":"call.incoming"})");
}

TEST(Envelope, DecodeRejectsNonObjectsAndMistypedKnownMembers) {
  // The first is not JSON, the next two are JSON but not objects, and the rest give a known member
  // the wrong type.
  for (const char* bad : {"abc", "[]", "1", R"({"method":5})", R"({"ok":"yes"})", R"({"type":1})",
                          R"({"error":"x"})", R"({"event":{}})"})
    EXPECT_FALSE(wsapi::Decode(bad).has_value()) << bad;
  // The id may be a whole object, and the unknown member "extra" does not make the message fail.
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

// A response carries the request's id as the same JSON value, null
// included; a request without id gets a response without one.
TEST(Envelope, ResponseEchoesTheRequestIdAsWritten) {
  // The list holds values that a truth test or a string-only id would lose, such as null, 0, false
  // and the empty string.
  for (const char* id : {"null", "0", "-1", "1.5", R"("")", R"("a")", "false", "{}", "[]", R"({"k":[1,null]})"}) {
    auto m = wsapi::Decode(std::string(R"({"id":)") + id + R"(,"method":"m"})");
    ASSERT_TRUE(m) << id;
    EXPECT_EQ(wsapi::Encode(wsapi::okMessage(m->id)), std::string(R"({"id":)") + id + R"(,"type":"response","ok":true})");
    // The error form must echo the id too; it is compared as parsed JSON here, so only the value
    // matters.
    EXPECT_EQ(wsapi::ToJSON(wsapi::errText(m->id, "internal", "x")).at("id"), json::parse(id)) << id;
  }
  auto none = wsapi::Decode(R"({"method":"m"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(wsapi::Encode(wsapi::okMessage(none->id)), R"({"type":"response","ok":true})");
  EXPECT_FALSE(wsapi::ToJSON(wsapi::okMessage(none->id)).contains("id"));
}

// Integer members take a number written as an integer within 64 bits and
// nothing else: a page that sends 50.0 or 1e2 gets a decode error.
TEST(Params, IntegerMembersTakeOnlyIntegersAsWritten) {
  struct Case {
    const char* text;  // the member's value as the page wrote it
    bool ok;
    // Compared only when ok is true; the empty value in the refused rows is a filler, while in the
    // null row it is the expected result.
    std::optional<long long> value;
  };
  const Case cases[] = {
      {"50", true, 50},
      {"0", true, 0},
      {"-0", true, 0},
      {"-1", true, -1},
      {"9223372036854775807", true, 9223372036854775807LL},
      {"-9223372036854775808", true, std::numeric_limits<long long>::min()},
      {"null", true, std::nullopt},
      {"50.0", false, std::nullopt},
      {"1e2", false, std::nullopt},
      {"1E2", false, std::nullopt},
      {"1.5", false, std::nullopt},
      {"-0.0", false, std::nullopt},
      {"9223372036854775808", false, std::nullopt},   // above the signed range
      {"18446744073709551615", false, std::nullopt},  // would wrap to -1
      {"18446744073709551616", false, std::nullopt},  // kept as a float
      {R"("50")", false, std::nullopt},
      {"true", false, std::nullopt},
      {"[50]", false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The value is spliced in as text so that its spelling reaches the parser: 1e2 and 100 are the
    // same number but must be told apart.
    auto m = wsapi::Decode(std::string(R"({"method":"m","params":{"n":)") + c.text + "}}");
    ASSERT_TRUE(m) << c.text;
    wsapi::Params opt(m->params);
    std::optional<long long> got;
    opt.optInt("n", got);
    EXPECT_EQ(opt.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(got, c.value) << c.text;
    }
    // A new reader is made for the second check, so a failure recorded by the first cannot decide
    // its ok().
    wsapi::Params plain(m->params);
    // Starting from 7 shows whether the reader touched n: for null, value_or(7) expects the 7 to
    // be still there.
    long long n = 7;
    plain.integer("n", n);
    EXPECT_EQ(plain.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(n, c.value.value_or(7)) << c.text;  // null keeps the zero value given
    }
  }
}

// Deep nesting would overflow the stack of the parser and of every later
// copy; it is refused before parsing. Brackets inside strings do not count.
TEST(Envelope, DecodeRefusesNestingDeeperThanTheLimit) {
  // Builds depth nested arrays. As "id" they sit inside one object, as a member of "params" inside
  // two, so limit - 1 and limit - 2 are the deepest values that still fit and one more is refused.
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
  // The escaped quote does not end the string. A depth count that took it for the end would treat
  // the text after it as structure and misjudge the message.
  auto inString = wsapi::Decode(R"({"method":"m","id":")" + brackets + R"(\"]]"})");
  ASSERT_TRUE(inString);
  EXPECT_EQ(*inString->id, brackets + "\"]]");
}

}  // namespace
