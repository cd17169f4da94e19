// Digest authentication: known answers and the client flow for 401/407.
#include <gtest/gtest.h>

#include "sipstack/digest.h"
#include "sipstack/parser.h"

namespace sipstack {
namespace {

// Published examples: RFC 2617 §3.5 and RFC 7616 §3.9.1.
TEST(Digest, PublishedKnownAnswers) {
  // The inputs run algorithm, user, realm, password, nonce, nonce count, cnonce, qop, method and
  // URI. Apart from the algorithm they are all text, so two swapped arguments still compile and
  // show up only as a wrong digest.
  EXPECT_EQ(DigestResponse(DigestAlgorithm::MD5, "Mufasa", "testrealm@host.com", "Circle Of Life",
                           "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b", "auth", "GET",
                           "/dir/index.html"),
            "6629fae49393a05397450978507c4ef1");
  // Both RFC 7616 checks share this nonce and cnonce, so they differ only in the hash. The
  // password here is "Circle of Life" with a small "of", unlike the call above; the hash depends
  // on case, so the two spellings must not be unified.
  const char* nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v";
  const char* cnonce = "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ";
  EXPECT_EQ(DigestResponse(DigestAlgorithm::MD5, "Mufasa", "http-auth@example.org", "Circle of Life", nonce,
                           "00000001", cnonce, "auth", "GET", "/dir/index.html"),
            "8ca523f5e9506fed4657c9700eebdbec");
  EXPECT_EQ(DigestResponse(DigestAlgorithm::SHA256, "Mufasa", "http-auth@example.org", "Circle of Life", nonce,
                           "00000001", cnonce, "auth", "GET", "/dir/index.html"),
            "753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1");
}

// Values computed independently (Python hashlib) for the forms that have no
// usable published SIP example: RFC 2069 (no qop; its own example is known
// to be wrong), -sess, auth-int and SHA-512-256.
TEST(Digest, IndependentKnownAnswers) {
  // Empty nc, cnonce and qop select the older form, which hashes only HA1, the nonce and HA2. The
  // other inputs equal those of the first published example, yet the result changes from 6629...
  // to 670f....
  EXPECT_EQ(DigestResponse(DigestAlgorithm::MD5, "Mufasa", "testrealm@host.com", "Circle Of Life",
                           "dcd98b7102dd2f0e8b11d0f600bfb0c093", "", "", "", "GET", "/dir/index.html"),
            "670fd8c2df070c60b045671b8b24ff02");
  // With -sess the user hash is hashed once more with nonce and cnonce, so the cnonce enters the
  // result twice. A count of 00000002 checks that the given nc is used rather than a fixed first
  // value.
  EXPECT_EQ(DigestResponse(DigestAlgorithm::MD5Sess, "8001", "pbx.example", "s3cret", "abc123nonce", "00000002",
                           "xyzcnonce", "auth", "REGISTER", "sip:pbx.example"),
            "c8ec9e9a128849c85b1e8d3d7e8923d4");
  EXPECT_EQ(DigestResponse(DigestAlgorithm::SHA256Sess, "8001", "pbx.example", "s3cret", "abc123nonce", "00000002",
                           "xyzcnonce", "auth", "REGISTER", "sip:pbx.example"),
            "14a3e639cfbd4c2ccca960159b24f39ff295e6b997b019c55889b72e5f7da41c");
  // The extra last argument is the message body. Under auth-int its hash joins method and URI in
  // HA2, so changing "hello body" changes the response.
  EXPECT_EQ(DigestResponse(DigestAlgorithm::MD5, "8001", "pbx.example", "s3cret", "abc123nonce", "00000001",
                           "xyzcnonce", "auth-int", "REGISTER", "sip:pbx.example", "hello body"),
            "1e0f3a8af821e43fca8a839f3fbe7b54");
  // The user name is hashed as UTF-8 bytes. A hex escape in a literal runs on while hex digits
  // follow; here s and n end it, but a following letter from a to f would be swallowed.
  EXPECT_EQ(DigestResponse(DigestAlgorithm::SHA512_256, "J\xC3\xA4s\xC3\xB8n Doe", "api@example.org",
                           "Secret, or not?", "5TbOARIctTtibN7RuugAVZS+67AqXZ75A0GGtZ/IGgwE", "00000001",
                           "NTg6RKcb9boFIAS3KrFK9BGeh+iDa/sm6jUMp2wds69v", "auth", "GET", "/doc/index.html"),
            "93308f41873a77f41ea3d87886878276f1a92271362e72275c3d3a38cf9f5fd6");
}

TEST(Digest, ParsesChallenges) {
  // The nonce "n,1" and the qop list both hold a comma inside quotes, so splitting at every comma
  // would break them. The upper-case TRUE checks that the stale flag is read without regard to
  // case.
  auto ch = Challenge::Parse(
      "Digest realm=\"pbx.example\", nonce=\"n,1\", opaque=\"op\", algorithm=SHA-256-sess, qop=\"auth,auth-int\", "
      "stale=TRUE");
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(ch->realm, "pbx.example");
  EXPECT_EQ(ch->nonce, "n,1");
  EXPECT_EQ(ch->opaque, "op");
  EXPECT_EQ(ch->algorithm, DigestAlgorithm::SHA256Sess);
  EXPECT_EQ(ch->qop, (std::vector<std::string>{"auth", "auth-int"}));
  EXPECT_TRUE(ch->stale);
  // Blanks may stand on either side of the equals sign and the comma, and must not end up in a
  // name or a value.
  auto spaced = Challenge::Parse("Digest realm = \"pbx\" , nonce =\"n2\",qop = auth");
  ASSERT_TRUE(spaced) << spaced.error().Message();
  EXPECT_EQ(spaced->realm, "pbx");
  EXPECT_EQ(spaced->nonce, "n2");
  EXPECT_EQ(spaced->qop, (std::vector<std::string>{"auth"}));
  // The scheme matches in any case and values may come without quotes. With no algorithm given MD5
  // applies, and an empty qop list marks the older form without nc and cnonce.
  auto plain = Challenge::Parse("digest realm=r,nonce=n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->algorithm, DigestAlgorithm::MD5);
  EXPECT_TRUE(plain->qop.empty());
  // In order: another scheme, no nonce, no realm, an unknown algorithm, a quote that never closes,
  // a qop list with nothing usable in it, and empty input. All give the same error kind, so a
  // caller needs only one check.
  for (const char* bad : {"Basic realm=\"x\"", "Digest realm=\"x\"", "Digest nonce=\"x\"",
                          "Digest realm=\"x\", nonce=\"y\", algorithm=SHA-1", "Digest realm=\"x, nonce=y",
                          "Digest realm=r, nonce=n, qop=\"auth-conf\"", ""}) {
    SCOPED_TRACE(bad);
    auto r = Challenge::Parse(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedChallenge()));
  }
}

// Digest hashes the method and Request-URI, here REGISTER and sip:pbx.example, so the checks below
// rely on these exact values. The request is returned by value, so each test can add headers and a
// body to its own copy.
Request MakeRegister() {
  auto r = ParseRequest(
      "REGISTER sip:pbx.example SIP/2.0\r\n"
      "Via: SIP/2.0/UDP 192.168.1.10:40000;branch=z9hG4bKa\r\n"
      "From: <sip:8001@pbx.example>;tag=x\r\n"
      "To: <sip:8001@pbx.example>\r\n"
      "Call-ID: c1\r\n"
      "CSeq: 1 REGISTER\r\n"
      "Content-Length: 0\r\n\r\n");
  EXPECT_TRUE(r);
  return *r;
}

// Each list entry becomes a header line of its own, which lets a test choose between several lines
// and several challenges in one line. Code 407 selects Proxy-Authenticate; other codes get
// WWW-Authenticate.
Response Challenge401(std::initializer_list<const char*> challenges, int code = 401) {
  Response resp(code, std::string(DefaultReason(code)));
  for (const char* c : challenges) resp.Add(code == 407 ? "Proxy-Authenticate" : "WWW-Authenticate", c);
  return resp;
}

// Strength decides, not position: the MD5 challenge comes first but SHA-256 wins. The nonces 1, 2
// and 3 serve only to tell which challenge was picked.
TEST(Digest, PicksStrongestOfSeveral) {
  auto resp = Challenge401({"Digest realm=\"a\", nonce=\"1\", algorithm=MD5, qop=\"auth\"",
                            "Basic realm=\"a\"",
                            "Digest realm=\"a\", nonce=\"2\", algorithm=SHA-256, qop=\"auth\"",
                            "Digest realm=\"a\", nonce=\"3\", algorithm=SHA-1"});
  auto ch = PickChallenge(resp);
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(ch->nonce, "2");
  EXPECT_EQ(ch->algorithm, DigestAlgorithm::SHA256);
  auto all = Challenges(resp);
  ASSERT_TRUE(all);
  // Of four header lines the Basic and SHA-1 ones are left out, which leaves two. An unusable
  // challenge is skipped and does not make the whole call fail.
  EXPECT_EQ(all->size(), 2u);
  // Two challenges in one header line.
  auto one = Challenge401({"Digest realm=\"a\", nonce=\"1\", Digest realm=\"a\", nonce=\"9\", algorithm=SHA-512-256"});
  // Commas separate parameters as well as challenges, so the parser has to notice that a new
  // scheme word follows the comma. The second challenge, nonce 9 with SHA-512-256, beats the
  // first, which falls back to MD5.
  ch = PickChallenge(one);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->nonce, "9");
  // When nothing usable is left the error is ErrNoChallenge, not the ErrUnsupportedChallenge that
  // parsing the same Basic value alone gives.
  auto none = PickChallenge(Challenge401({"Basic realm=\"x\""}));
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoChallenge()));
}

// The whole client flow checked by the server side of this file.
TEST(Digest, AuthorizeAnswersVerifiably) {
  // The header field names where the answer has to appear, and qop is the value expected in it. An
  // empty qop stands for a challenge that offered none.
  struct Case {
    int code;
    const char* challenge;
    const char* header;
    const char* qop;
  };
  const Case cases[] = {
      {401, "Digest realm=\"pbx.example\", nonce=\"abc\", qop=\"auth\", opaque=\"o1\"", "Authorization", "auth"},
      {407, "Digest realm=\"pbx.example\", nonce=\"abc\", algorithm=SHA-256", "Proxy-Authorization", ""},
      {401, "Digest realm=\"pbx.example\", nonce=\"abc\", algorithm=MD5-sess, qop=auth", "Authorization", "auth"},
      {401, "Digest realm=\"pbx.example\", nonce=\"abc\", algorithm=SHA-256-sess, qop=\"auth\"", "Authorization", "auth"},
      {401, "Digest realm=\"pbx.example\", nonce=\"abc\", qop=\"auth-int\"", "Authorization", "auth-int"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    auto req = MakeRegister();
    // The body has to be in place before Authorize runs, because auth-int hashes it; a later
    // change would invalidate the response.
    req.SetBody("text/plain", "body!");
    auto resp = Challenge401({c.challenge}, c.code);
    ASSERT_TRUE(Authorize(req, resp, {"8001", "s3cret", nullptr}));
    const std::string* h = req.Get(c.header);
    ASSERT_NE(h, nullptr);
    // The header is read back from its text, so the check covers quoting and formatting as well as
    // the hash.
    auto cr = DigestCredentials::Parse(*h);
    ASSERT_TRUE(cr) << cr.error().Message();
    EXPECT_EQ(cr->username, "8001");
    EXPECT_EQ(cr->uri, "sip:pbx.example");
    EXPECT_EQ(cr->qop, c.qop);
    // nc and cnonce belong to the qop forms only. Without a session the count is 1, written as
    // eight digits.
    if (*c.qop) {
      EXPECT_EQ(cr->nc, "00000001");
      EXPECT_FALSE(cr->cnonce.empty());
    }
    // User, realm, nonce and the rest come from the parsed header, while password, method and body
    // are supplied here. The wrong password must fail, or a verifier that accepts everything would
    // pass.
    EXPECT_TRUE(VerifyCredentials(*cr, "s3cret", "REGISTER", "body!"));
    EXPECT_FALSE(VerifyCredentials(*cr, "wrong", "REGISTER", "body!"));
    // Only auth-int covers the body, so only there must a different body be refused.
    if (std::string(c.qop) == "auth-int") {
      EXPECT_FALSE(VerifyCredentials(*cr, "s3cret", "REGISTER", "other"));
    }
  }
  auto req = MakeRegister();
  auto resp = Challenge401({"Digest realm=\"r\", nonce=\"n\", opaque=\"keep me\", qop=\"auth\""});
  ASSERT_TRUE(Authorize(req, resp, {"8001", "pw", nullptr}));
  // The opaque value must go back to the server unchanged, including its blank.
  EXPECT_NE(req.Get("Authorization")->find("opaque=\"keep me\""), std::string::npos);
  EXPECT_FALSE(req.Get("Authorization")->find("algorithm") != std::string::npos);  // none offered: none sent
}

TEST(Digest, NonceCountAndReplacement) {
  auto req = MakeRegister();
  // The session carries the count for a nonce from one Authorize call to the next, so it has to
  // outlive both. Two answers to n1 give 00000002, and n2 starts again at 00000001.
  DigestSession session;
  auto resp = Challenge401({"Digest realm=\"r\", nonce=\"n1\", qop=\"auth\""});
  ASSERT_TRUE(Authorize(req, resp, {"u", "p", nullptr}, &session));
  ASSERT_TRUE(Authorize(req, resp, {"u", "p", nullptr}, &session));
  // Same realm: replaced, not stacked; nc counts on for the same nonce.
  ASSERT_EQ(req.GetAll("Authorization").size(), 1u);
  EXPECT_EQ(DigestCredentials::Parse(*req.Get("Authorization"))->nc, "00000002");
  // New nonce (stale): the count starts again.
  auto stale = Challenge401({"Digest realm=\"r\", nonce=\"n2\", qop=\"auth\", stale=true"});
  ASSERT_TRUE(Authorize(req, stale, {"u", "p", nullptr}, &session));
  EXPECT_EQ(DigestCredentials::Parse(*req.Get("Authorization"))->nc, "00000001");
  // A proxy challenge adds its own header beside the registrar's.
  auto proxy = Challenge401({"Digest realm=\"proxy\", nonce=\"p\""}, 407);
  // The registrar's answer must survive this call, as a request may pass a proxy and a registrar
  // that each want their own credentials.
  ASSERT_TRUE(Authorize(req, proxy, {"u", "p", nullptr}));
  EXPECT_EQ(req.GetAll("Authorization").size(), 1u);
  EXPECT_EQ(req.GetAll("Proxy-Authorization").size(), 1u);
  // Not a challenge response.
  Response ok(200, "OK");
  // A 200 carries no challenge, so there is nothing to answer and the call reports failure.
  EXPECT_FALSE(Authorize(req, ok, {"u", "p", nullptr}));
}

TEST(Digest, UserhashSendsHashedName) {
  auto req = MakeRegister();
  auto resp = Challenge401({"Digest realm=\"api@example.org\", nonce=\"n\", algorithm=SHA-512-256, qop=\"auth\", "
                            "userhash=true"});
  // With userhash the user field carries the hash of name and realm, joined by a colon, in place
  // of the readable name.
  ASSERT_TRUE(Authorize(req, resp, {"J\xC3\xA4s\xC3\xB8n Doe", "pw", nullptr}));
  auto cr = DigestCredentials::Parse(*req.Get("Authorization"));
  ASSERT_TRUE(cr);
  // SHA-512-256("Jäsøn Doe:api@example.org"), computed independently.
  EXPECT_EQ(cr->username, "793263caabb707a56211940d90411ea4a575adeccb7e360aeb624ed06ece9b0b");
  // The flag has to be sent back, or the server would take the 64 hex digits for a literal user
  // name.
  EXPECT_NE(req.Get("Authorization")->find("userhash=true"), std::string::npos);
}

}  // namespace
}  // namespace sipstack
