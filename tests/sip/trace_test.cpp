// The SIP message trace: which bytes count as SIP messages, the header of
// a block, and the blocks the log gets through the stack's transport hook.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "logx/log.h"
#include "sip/trace.h"
#include "sipstack/trace.h"

namespace fs = std::filesystem;

namespace sip {
namespace {

TEST(SIPTrace, WhatCountsAsASIPMessage) {
  struct Case {
    std::string_view bytes;
    bool sip;
  };
  const Case cases[] = {
      {"SIP/2.0 200 OK\r\n", true},
      {"SIP/2.0", true},
      {"SIP/2.", false},
      {"REGISTER sip:a SIP/2.0\r\n", true},
      {"ACK sip:a SIP/2.0", true},
      {"BYE ", true},
      {"INFO x", true},
      {"PRACK x", true},
      {"REFER x", true},
      {"CANCEL x", true},
      {"INVITE x", true},
      {"NOTIFY x", true},
      {"UPDATE x", true},
      {"MESSAGE x", true},
      {"OPTIONS x", true},
      {"PUBLISH x", true},
      {"SERVICE x", true},
      {"SUBSCRIBE x", true},
      {"\r\n\r\n", false},  // TCP/TLS keepalive
      {"\r\n", false},      // UDP keepalive
      {"", false},
      {"invite sip:a SIP/2.0", false},
      {"INVITEX sip:a", false},
      {"INVIT sip:a", false},
      {" INVITE sip:a", false},
      {"INVITE", false},
      {"GET / HTTP/1.1", false},
      {"Content-Length: 0\r\n\r\n", false},  // a chunk from the middle of a message
      {"v=0\r\no=- 1 1 IN IP4 1.2.3.4", false},
      {"ABCDEFGHIJKLMNOPQ x", false},  // first space beyond position 16
  };
  for (const auto& c : cases) EXPECT_EQ(detail::isSIPPayload(c.bytes), c.sip) << "[" << c.bytes << "]";
}

TEST(SIPTrace, HeaderRunsFromTheLocalToTheRemoteAddress) {
  EXPECT_EQ(detail::traceDir("发出", "UDP", "10.0.0.2:40000", "10.0.0.1:5060"), "发出 UDP 10.0.0.2:40000 → 10.0.0.1:5060");
  EXPECT_EQ(detail::traceDir("收到", "TLS", "10.0.0.2:40001", "10.0.0.1:5061"), "收到 TLS 10.0.0.2:40001 → 10.0.0.1:5061");
  EXPECT_EQ(detail::traceDir("收到", "", "", ""), "收到");
  EXPECT_EQ(detail::traceDir("发出", "TCP", "", ""), "发出 TCP  → ");
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size()) ++n;
  return n;
}

TEST(SIPTrace, WritesMaskedBlocksWhateverTheLevelWhileSwitchedOn) {
  std::string tmpl = (fs::temp_directory_path() / "sip-trace-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  ASSERT_TRUE(logx::Init("error", dir.string(), true, false));

  const std::string reg =
      "REGISTER sip:pbx.example SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 10.0.0.2:40000;branch=z9hG4bK1\r\n"
      "From: <sip:1001@pbx.example>;tag=1\r\nTo: <sip:1001@pbx.example>\r\nCall-ID: c1\r\nCSeq: 2 REGISTER\r\n"
      "Authorization: Digest username=\"1001\", realm=\"pbx.example\", nonce=\"n1\", uri=\"sip:pbx.example\", "
      "response=\"6629fae49393a05397450978507c4ef1\", qop=auth, nc=00000001, cnonce=\"c\"\r\n"
      "Content-Length: 0\r\n\r\n";
  // A launch link inside a message body, with a password holding ';' and '@'.
  const std::string link = "sip://1001:pa;ss@word1@pbx.example:5060?instance=1&password=hunter2";
  const std::string msg = "MESSAGE sip:1001@10.0.0.2 SIP/2.0\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(link.size()) + "\r\n\r\n" + link;

  SetTraceEnabled(true);
  sipstack::TraceWrite("UDP", "10.0.0.2:40000", "10.0.0.1:5060", reg);
  sipstack::TraceRead("UDP", "10.0.0.2:40000", "10.0.0.1:5060", "SIP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n");
  sipstack::TraceRead("TCP", "10.0.0.2:40000", "10.0.0.1:5060", msg);
  sipstack::TraceWrite("TCP", "10.0.0.2:40000", "10.0.0.1:5060", "\r\n\r\n");
  sipstack::TraceWrite("UDP", "10.0.0.2:40000", "10.0.0.1:5060", "\r\n");
  SetTraceEnabled(false);
  sipstack::TraceWrite("UDP", "10.0.0.2:40000", "10.0.0.1:5060", "OPTIONS sip:while-off SIP/2.0\r\n\r\n");
  SetTraceEnabled(true);
  SetTraceEnabled(true);  // twice changes nothing
  sipstack::TraceWrite("UDP", "10.0.0.2:40000", "10.0.0.1:5060", "OPTIONS sip:on-again SIP/2.0\r\n\r\n");
  SetTraceEnabled(false);
  logx::Close();

  const std::string log = readAll(dir / "sip-phone.log");
  EXPECT_EQ(count(log, "[SIP "), 4u) << log;
  EXPECT_NE(log.find("[SIP 发出 UDP 10.0.0.2:40000 → 10.0.0.1:5060]\nREGISTER sip:pbx.example SIP/2.0"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[SIP 收到 UDP 10.0.0.2:40000 → 10.0.0.1:5060]\nSIP/2.0 200 OK"), std::string::npos) << log;
  EXPECT_NE(log.find("[SIP 收到 TCP 10.0.0.2:40000 → 10.0.0.1:5060]\nMESSAGE "), std::string::npos) << log;
  EXPECT_NE(log.find("Authorization: ***脱敏***"), std::string::npos) << log;
  for (std::string_view secret : {"6629fae49393a05397450978507c4ef1", "response=", "pa;ss", "word1", "hunter2"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  EXPECT_NE(log.find("pbx.example:5060?instance=1"), std::string::npos) << log;  // the rest of the link stays
  EXPECT_EQ(log.find("while-off"), std::string::npos) << log;
  EXPECT_NE(log.find("[SIP 发出 UDP 10.0.0.2:40000 → 10.0.0.1:5060]\nOPTIONS sip:on-again"), std::string::npos) << log;
  // The level hides the switch's own info line, never the blocks.
  EXPECT_EQ(log.find("SIP 信令跟踪已开启"), std::string::npos) << log;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(SIPTrace, SwitchingOnIsLoggedAtInfo) {
  std::string tmpl = (fs::temp_directory_path() / "sip-trace-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  ASSERT_TRUE(logx::Init("info", dir.string(), true, false));
  SetTraceEnabled(true);
  EXPECT_TRUE(sipstack::TransportTraceEnabled());
  SetTraceEnabled(false);
  EXPECT_FALSE(sipstack::TransportTraceEnabled());
  logx::Close();
  const std::string log = readAll(dir / "sip-phone.log");
  EXPECT_NE(log.find("msg=\"SIP 信令跟踪已开启（不受日志级别影响，敏感信息脱敏）\""), std::string::npos) << log;
  EXPECT_EQ(log.find("SIP 信令跟踪已关闭"), std::string::npos) << log;  // debug
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace sip
