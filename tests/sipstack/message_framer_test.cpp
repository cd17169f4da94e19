// Stream framing for TCP/TLS: Content-Length framing, keepalives, limits.
#include <gtest/gtest.h>

#include "sipstack/parser.h"

namespace sipstack {
namespace {

// Builds one message with the library's own writer. No Content-Length is added here because
// String() writes it from the body, and the framer depends on it. The number goes into both CSeq
// and Via branch, so tests can tell messages apart and check their order.
std::string Msg(const std::string& method, int cseq, const std::string& body) {
  Request r(method, *Uri::Parse("sip:a@b.example"));
  r.Add("Via", "SIP/2.0/TCP h.example;branch=z9hG4bK" + std::to_string(cseq));
  r.Add("From", "<sip:x@y.example>;tag=1");
  r.Add("To", "<sip:a@b.example>");
  r.Add("Call-ID", "c");
  r.Add("CSeq", std::to_string(cseq) + " " + method);
  r.SetBody(body);
  return r.String();
}

// Collects every message the framer gives after feeding `chunks`.
std::vector<Request> Drain(StreamFramer& f) {
  std::vector<Request> out;
  for (;;) {
    // Next has three outcomes: an error, success holding nothing when more bytes are needed, and
    // success holding a message. Only the last one continues the loop.
    auto m = f.Next();
    EXPECT_TRUE(m) << m.error().Message();
    if (!m || !*m) break;
    // std::get by type fits only requests, so streams given to this helper must not hold
    // responses.
    out.push_back(std::get<Request>(**m));
  }
  return out;
}

TEST(Framer, SplitsMessagesAtAnyChunkBoundary) {
  // Four leading CRLF bytes make one ping, the single CRLF after the first message makes none, and
  // the eight bytes before the third make two. The blank line inside the second body must not be
  // taken for the end of a header.
  std::string stream = "\r\n\r\n" + Msg("OPTIONS", 1, "") + "\r\n" + Msg("MESSAGE", 2, "hello\r\n\r\nworld") +
                       "\r\n\r\n\r\n\r\n" + Msg("MESSAGE", 3, "x");
  // Size 1 cuts every CRLF in half, 3 and 7 drift against the four-byte pings, and the last size
  // delivers everything in one call.
  for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7), std::size_t(64),
                            stream.size()}) {
    SCOPED_TRACE(chunk);
    StreamFramer f;
    std::vector<Request> got;
    for (std::size_t i = 0; i < stream.size(); i += chunk) {
      ASSERT_TRUE(f.Feed(std::string_view(stream).substr(i, chunk)));
      for (auto& r : Drain(f)) got.push_back(std::move(r));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].method, "OPTIONS");
    EXPECT_EQ(got[1].Body(), "hello\r\n\r\nworld");
    EXPECT_EQ(got[2].GetCSeq()->seq, 3u);
    EXPECT_EQ(f.Buffered(), 0u);
    // CRLFCRLF pings: one before the first message, two before the third.
    EXPECT_EQ(f.TakePings(), 3u);
    // Taking the pings resets the counter, so each ping is answered once.
    EXPECT_EQ(f.TakePings(), 0u);
  }
}

TEST(Framer, WaitsForTheWholeBody) {
  StreamFramer f;
  auto m = Msg("MESSAGE", 1, "0123456789");
  // All but the last body byte arrive. An incomplete message is success with an empty value, not
  // an error, so a caller just feeds more.
  ASSERT_TRUE(f.Feed(m.substr(0, m.size() - 1)));
  auto r = f.Next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  ASSERT_TRUE(f.Feed(m.substr(m.size() - 1)));
  r = f.Next();
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(std::get<Request>(**r).Body(), "0123456789");
}

// The length 4 stands on a continuation line. Sending the message twice proves that it was used: a
// wrong length would misplace the start of the second copy.
TEST(Framer, FoldedContentLength) {
  StreamFramer f;
  std::string m =
      "MESSAGE sip:a@b.example SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\nFrom: <sip:x@y>;tag=1\r\n"
      "To: <sip:a@b.example>\r\nCall-ID: c\r\nCSeq: 1 MESSAGE\r\nContent-Length:\r\n 4\r\n\r\nbody";
  ASSERT_TRUE(f.Feed(m + m));
  auto got = Drain(f);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Body(), "body");
}

TEST(Framer, OnlyKeepalivesGiveNothing) {
  StreamFramer f;
  ASSERT_TRUE(f.Feed("\r\n\r\n\r\n"));
  auto r = f.Next();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Six bytes hold one full CRLFCRLF; the CRLF left over does not count as a second ping.
  EXPECT_EQ(f.TakePings(), 1u);
  EXPECT_TRUE(IsKeepalive("\r\n"));
  EXPECT_TRUE(IsKeepalive("\r\n\r\n"));
  EXPECT_FALSE(IsKeepalive("\r\nX"));
}

// Without a reliable length nobody can tell where the next message starts, so these errors end the
// stream instead of skipping one message.
TEST(Framer, LostFramingIsFatal) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // This text stops after the CSeq line without the blank line, so each case can add its own
  // length header and ending.
  std::string head =
      "OPTIONS sip:a@b.example SIP/2.0\r\nVia: SIP/2.0/TCP h;branch=z9hG4bK1\r\nFrom: <sip:x@y>;tag=1\r\n"
      "To: <sip:a@b.example>\r\nCall-ID: c\r\nCSeq: 1 OPTIONS\r\n";
  const Case cases[] = {
      {"no Content-Length", head + "\r\n"},
      {"bad Content-Length", head + "Content-Length: ten\r\n\r\n"},
      {"negative Content-Length", head + "Content-Length: -5\r\n\r\n"},
      {"contradicting", head + "Content-Length: 1\r\nl: 2\r\n\r\nab"},
      {"body over limit", head + "Content-Length: 999999\r\n\r\n"},
      {"headers over limit", head + std::string(300 * 1024, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamFramer f;
    // Feed in pieces as a socket would.
    base::Status fed = base::Ok();
    base::Result<std::optional<AnyMessage>> r = std::optional<AnyMessage>();
    // Stops at the first failure or the first message. The header that never ends, 300 KiB long,
    // needs up to 19 pieces of 16384 bytes, and the limit may trip at any of them.
    for (std::size_t i = 0; i < c.bytes.size() && fed && r && !*r; i += 16384) {
      fed = f.Feed(std::string_view(c.bytes).substr(i, 16384));
      if (fed) r = f.Next();
    }
    ASSERT_FALSE(fed && r) << "accepted";
    // Either call may report the loss. If Feed failed, r still holds the earlier success and has
    // no error to read, so fed is tested first.
    const base::Error& err = fed ? r.error() : fed.error();
    EXPECT_TRUE(base::Is(err, ErrFramingLost())) << err.Message();
    EXPECT_TRUE(f.Broken());
    // Stays broken; later bytes are refused.
    EXPECT_FALSE(f.Feed(Msg("OPTIONS", 2, "")));
    EXPECT_FALSE(f.Next());
  }
}

TEST(Framer, UnparsableMessageIsSkippedNotFatal) {
  StreamFramer f;
  // The start line is unreadable but the length of 3 is not, so the framer knows that the junk
  // ends after "abc" and can go on with the next message.
  std::string junk = "GARBAGE LINE\r\nContent-Length: 3\r\n\r\nabc";
  ASSERT_TRUE(f.Feed(junk + Msg("OPTIONS", 5, "")));
  auto r = f.Next();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrMalformed()));
  EXPECT_FALSE(base::Is(r.error(), ErrFramingLost()));
  EXPECT_FALSE(f.Broken());
  auto next = Drain(f);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(next[0].GetCSeq()->seq, 5u);
}

TEST(Framer, NextFrameGivesRawBytes) {
  StreamFramer f;
  auto m = Msg("MESSAGE", 9, "body");
  ASSERT_TRUE(f.Feed(m + m));
  auto a = f.NextFrame();
  ASSERT_TRUE(a && *a);
  // NextFrame hands out the text as it arrived, without parsing it, so the bytes must match
  // exactly.
  EXPECT_EQ(**a, m);
  auto b = f.NextFrame();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(**b, m);
  auto c = f.NextFrame();
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
}

TEST(Framer, ManySmallMessagesInOneBuffer) {
  // Exercises compaction of the read buffer across many frames.
  StreamFramer f;
  std::string all;
  // Bodies run from 0 to 49 bytes, so message 50 has none again. The varying sizes make the
  // 1000-byte pieces below cut messages at different places.
  for (int i = 1; i <= 500; ++i) all += Msg("MESSAGE", i, std::string(static_cast<std::size_t>(i % 50), 'b'));
  std::size_t count = 0;
  for (std::size_t i = 0; i < all.size(); i += 1000) {
    ASSERT_TRUE(f.Feed(std::string_view(all).substr(i, 1000)));
    for (auto& r : Drain(f)) {
      ++count;
      // The count was raised just before, so a lost, repeated or reordered message fails at once.
      ASSERT_EQ(r.GetCSeq()->seq, count);
    }
  }
  EXPECT_EQ(count, 500u);
}

}  // namespace
}  // namespace sipstack
