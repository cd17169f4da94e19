// Torture messages in the manner of RFC 4475: each one is either read
// correctly or refused with an error, and none crashes the parser or the
// stream framer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "sipstack/parser.h"

namespace sipstack {
namespace {

// Binary mode keeps CR and LF as they are in the file, which these messages depend on. The data
// directory is a macro set by the build. A file that cannot be opened is reported here and gives
// an empty string.
std::string Load(const std::string& name) {
  std::ifstream in(std::string(SIPSTACK_TEST_DATA) + "/torture/" + name + ".sip", std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Parse demands a successful read and a stable rewrite, Refuse demands an error, and Either
// accepts both, so such a row only checks that the parser survives.
enum class Want { Parse, Refuse, Either };

struct Case {
  const char* name;
  Want want;
};

const Case kCases[] = {
    {"wsinv", Want::Parse},      {"intmeth", Want::Parse},    {"esc01", Want::Parse},
    {"escnull", Want::Parse},    {"lwsdisp", Want::Parse},    {"longreq", Want::Parse},
    {"dblreq", Want::Parse},     {"semiuri", Want::Parse},    {"transports", Want::Parse},
    {"mpart01", Want::Parse},    {"unreason", Want::Parse},   {"noreason", Want::Parse},
    {"zeromf", Want::Parse},     {"inv2543", Want::Parse},    {"badvers", Want::Parse},
    {"clerr", Want::Refuse},     {"ncl", Want::Refuse},       {"scalar02", Want::Refuse},
    {"scalarlg", Want::Refuse},  {"quotbal", Want::Refuse},   {"ltgtruri", Want::Refuse},
    {"lwsruri", Want::Refuse},   {"lwsstart", Want::Refuse},  {"trws", Want::Refuse},
    {"badaspec", Want::Either},  {"mismatch01", Want::Refuse}, {"mismatch02", Want::Refuse},
    {"bigcode", Want::Refuse},   {"insuf", Want::Refuse},     {"unksm", Want::Refuse},
    {"multi01", Want::Refuse},   {"escruri", Want::Either},   {"badbranch", Want::Either},
};

TEST(Torture, EachIsReadOrRefused) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto data = Load(c.name);
    // An empty text is refused by the parser, so without this stop a missing file would let a
    // Refuse row pass for the wrong reason.
    ASSERT_FALSE(data.empty());
    auto m = ParseDatagram(data);
    if (c.want == Want::Parse) {
      ASSERT_TRUE(m) << m.error().Message();
      // What we read writes out as a message that reads back the same.
      const Message& msg = AsMessage(*m);
      // The second reading is compared with the first, not with the file, because writing may
      // change the form of a message, such as folded lines, while keeping its meaning.
      auto again = ParseDatagram(msg.String());
      ASSERT_TRUE(again) << again.error().Message();
      EXPECT_EQ(AsMessage(*again).Headers(), msg.Headers());
      EXPECT_EQ(AsMessage(*again).Body(), msg.Body());
    } else if (c.want == Want::Refuse) {
      ASSERT_FALSE(m);
      EXPECT_FALSE(m.error().Message().empty());
      // A broken length has an error kind of its own, so either kind counts as a proper refusal.
      EXPECT_TRUE(base::Is(m.error(), ErrMalformed()) || base::Is(m.error(), ErrBadContentLength()))
          << m.error().Message();
    }
  }
}

TEST(Torture, StreamFramerSurvivesEveryCase) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto data = Load(c.name);
    StreamFramer f;
    for (char ch : data) {
      // One byte per call brings the framer to every possible partial state. Nothing checks what
      // it returns; the test passes if it gets through.
      if (!f.Feed(std::string_view(&ch, 1))) break;
      auto r = f.Next();
      // A message that cannot be parsed is no reason to stop, since the framer skips it; only lost
      // framing ends the loop.
      if (!r && f.Broken()) break;
    }
  }
}

TEST(Torture, TortuousButValidDetails) {
  auto wsinv = ParseRequest(Load("wsinv"));
  ASSERT_TRUE(wsinv) << wsinv.error().Message();
  EXPECT_EQ(wsinv->ToTag(), "1918181833n");
  // Without the C++ escaping the value ends in a backslash followed by a quote, so an escaped pair
  // must yield exactly those two characters.
  EXPECT_EQ(wsinv->From()->displayName, "J Rosenberg \\\"");
  EXPECT_EQ(wsinv->FromTag(), "98asjd8");
  EXPECT_EQ(wsinv->MaxForwards(), 68u);
  EXPECT_EQ(wsinv->GetCSeq()->seq, 9u);
  auto vias = wsinv->Vias();
  ASSERT_TRUE(vias) << vias.error().Message();
  ASSERT_EQ(vias->size(), 3u);
  EXPECT_EQ((*vias)[0].host, "192.0.2.2");
  EXPECT_EQ((*vias)[1].transport, "TCP");
  EXPECT_EQ((*vias)[1].Branch(), "z9hG4bK9ikj8");
  EXPECT_EQ((*vias)[2].Branch(), "z9hG4bK30239");
  // The folded lines are joined with single spaces, as in the Subject test for ordinary messages.
  EXPECT_EQ(*wsinv->Get("NewFangledHeader"), "newfangled value continued newfangled value");
  auto contact = wsinv->FirstContact();
  ASSERT_TRUE(contact) << contact.error().Message();
  EXPECT_EQ(contact->displayName, "Quoted string \"\"");
  EXPECT_EQ(contact->params.Get("q"), "0.33");
  EXPECT_EQ(wsinv->Body().size(), 150u);

  auto esc = ParseRequest(Load("esc01"));
  ASSERT_TRUE(esc);
  // The user part is unescaped only after the URI has been split, so the colon and the @ in it
  // cannot be taken for separators.
  EXPECT_EQ(esc->uri.user, "sips:user@example.com");
  EXPECT_EQ(esc->To()->uri.user, "user");
  EXPECT_EQ(esc->From()->uri.user, "I have spaces");
  // The %41 has to stay as text. Decoding the value a second time would turn it into valueA.
  EXPECT_EQ(esc->FirstContact()->uri.params.Get("name"), "value%41");

  auto lws = ParseRequest(Load("lwsdisp"));
  ASSERT_TRUE(lws);
  EXPECT_EQ(lws->From()->displayName, "caller");

  auto dbl = ParseRequest(Load("dblreq"));
  ASSERT_TRUE(dbl);
  EXPECT_EQ(dbl->method, "REGISTER");
  // This datagram holds a second request behind the first. The length of the first cuts it off, so
  // it neither becomes body nor gets read.
  EXPECT_EQ(dbl->Body(), "");

  auto semi = ParseRequest(Load("semiuri"));
  ASSERT_TRUE(semi);
  // The semicolon stands before the host, so it belongs to the user name and starts no URI
  // parameter.
  EXPECT_EQ(semi->uri.user, "user;par=u@example.net");
  EXPECT_EQ(semi->uri.host, "example.com");
  EXPECT_TRUE(semi->uri.params.Empty());

  auto noreason = ParseResponse(Load("noreason"));
  ASSERT_TRUE(noreason);
  EXPECT_EQ(noreason->statusCode, 100);
  // An empty reason phrase is allowed and must not shift or spoil the status code.
  EXPECT_EQ(noreason->reason, "");

  auto longreq = ParseRequest(Load("longreq"));
  ASSERT_TRUE(longreq);
  // The counts check that long lists of Via and Route entries arrive complete, with none cut off
  // by a fixed limit.
  EXPECT_EQ(longreq->Vias()->size(), 40u);
  EXPECT_EQ(longreq->Routes()->size(), 60u);

  auto inv = ParseRequest(Load("inv2543"));
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->TopVia()->Branch(), "");  // RFC 2543 peers send no branch
}

}  // namespace
}  // namespace sipstack
