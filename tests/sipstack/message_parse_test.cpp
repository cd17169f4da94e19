// Parsing, header access and serialisation of whole messages.
#include <gtest/gtest.h>

#include <set>

#include "sipstack/parser.h"

namespace sipstack {
namespace {

// Each newline becomes CRLF whatever stands before it, so text that already holds CRLF must stay
// out of this call; it would come out as CR CR LF.
std::string Crlf(std::string s) {
  // Test texts are written with \n; the wire uses CRLF.
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

// The body is added after Crlf has run because it already uses CRLF. Its two lines are 5 and 16
// bytes, which makes the Content-Length of 21; change both together.
const std::string kInvite = Crlf(
    "INVITE sip:1001@10.0.0.5:5060;transport=tcp SIP/2.0\n"
    "Via: SIP/2.0/TCP 192.168.1.10:40000;branch=z9hG4bK776asdhds;rport\n"
    "Max-Forwards: 70\n"
    "To: <sip:1001@10.0.0.5>\n"
    "From: \"张三\" <sip:8001@10.0.0.5>;tag=1928301774\n"
    "Call-ID: a84b4c76e66710@pc33.example.com\n"
    "CSeq: 314159 INVITE\n"
    "Contact: <sip:8001@192.168.1.10:40000;transport=tcp;ravu=support>\n"
    "Call-Info: <sip:1001@10.0.0.5>;display-name=%E5%BC%A0;call-type=call, <http://x.example/a,b>;purpose=icon\n"
    "Call-Info: <sip:x@y.z>;answer-after=0\n"
    "Content-Type: application/sdp\n"
    "Content-Length: 21\n"
    "\n") + "v=0\r\no=- 1 1 IN IP4\r\n";

TEST(Parse, RequestFieldsAndAccessors) {
  auto m = ParseRequest(kInvite);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->method, "INVITE");
  EXPECT_EQ(m->uri.user, "1001");
  // The URI parameter keeps its small letters while the Via transport below keeps its capitals, so
  // code that compares the two has to ignore case.
  EXPECT_EQ(m->uri.Transport(), "tcp");
  EXPECT_EQ(m->Body(), "v=0\r\no=- 1 1 IN IP4\r\n");
  auto via = m->TopVia();
  ASSERT_TRUE(via);
  EXPECT_EQ(via->transport, "TCP");
  EXPECT_EQ(via->host, "192.168.1.10");
  EXPECT_EQ(via->port, 40000);
  EXPECT_EQ(via->Branch(), "z9hG4bK776asdhds");
  EXPECT_TRUE(via->params.Has("rport"));
  EXPECT_FALSE(via->RPort());  // asked for, not yet filled in
  auto from = m->From();
  ASSERT_TRUE(from);
  // The quotes around the display name are syntax and are not part of the value.
  EXPECT_EQ(from->displayName, "张三");
  EXPECT_EQ(from->uri.user, "8001");
  EXPECT_EQ(m->FromTag(), "1928301774");
  // A missing tag reads as empty text and not as an error; a request that opens a dialog has no To
  // tag yet.
  EXPECT_EQ(m->ToTag(), "");
  EXPECT_EQ(m->CallID(), "a84b4c76e66710@pc33.example.com");
  auto cseq = m->GetCSeq();
  ASSERT_TRUE(cseq);
  EXPECT_EQ(cseq->seq, 314159u);
  EXPECT_EQ(cseq->method, "INVITE");
  EXPECT_EQ(m->MaxForwards(), 70u);
  EXPECT_EQ(m->ContentType(), "application/sdp");
  auto infos = m->CallInfos();
  // Two header lines give three values, as the first line holds two. The comma in a,b stands
  // inside angle brackets and does not split, and the percent escapes stay undecoded.
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(infos[0], "<sip:1001@10.0.0.5>;display-name=%E5%BC%A0;call-type=call");
  EXPECT_EQ(infos[1], "<http://x.example/a,b>;purpose=icon");
  EXPECT_EQ(infos[2], "<sip:x@y.z>;answer-after=0");
  auto contact = m->FirstContact();
  ASSERT_TRUE(contact);
  // The parameter stands inside the angle brackets, so it belongs to the URI and not to the
  // Contact header.
  EXPECT_EQ(contact->uri.params.Get("ravu"), "support");
}

TEST(Parse, ResponseWithManyRecordRoutesAndContacts) {
  auto text = Crlf(
      "SIP/2.0 200 OK\n"
      "v: SIP/2.0/UDP 192.168.1.10:40000;branch=z9hG4bKabc;rport=40000;received=1.2.3.4, SIP/2.0/UDP p.example;branch=z9hG4bKp\n"
      "Record-Route: <sip:10.0.0.5;r2=on;lr=on>, <sip:10.0.0.5;transport=tcp;r2=on;lr=on>\n"
      "Record-Route: <sip:edge.example;lr>\n"
      "f: <sip:8001@10.0.0.5>;tag=a\n"
      "t: \"Agent\" <sip:1001@10.0.0.5>;tag=b\n"
      "i: cid-1\n"
      "CSeq: 2 REGISTER\n"
      "m: <sip:8001@1.2.3.4:40000>;expires=120, <sip:8001@5.6.7.8:40000>;expires=3600\n"
      "Expires: 3600\n"
      "l: 0\n"
      "\n");
  auto m = ParseResponse(text);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->statusCode, 200);
  EXPECT_EQ(m->reason, "OK");
  auto vias = m->Vias();
  ASSERT_TRUE(vias);
  // One compact v line holds two Via entries. The first has received and rport filled in; the
  // second has neither, which reads as empty text and as no value.
  ASSERT_EQ(vias->size(), 2u);
  EXPECT_EQ((*vias)[0].Received(), "1.2.3.4");
  EXPECT_EQ((*vias)[0].RPort(), 40000);
  EXPECT_EQ((*vias)[1].Received(), "");
  EXPECT_FALSE((*vias)[1].RPort());
  EXPECT_EQ((*vias)[1].host, "p.example");
  auto rr = m->RecordRoutes();
  ASSERT_TRUE(rr);
  // Two entries on the first line and one on the second give three, in wire order. Route sets
  // depend on that order.
  ASSERT_EQ(rr->size(), 3u);
  EXPECT_EQ((*rr)[1].uri.String(), "sip:10.0.0.5;transport=tcp;r2=on;lr=on");
  EXPECT_EQ((*rr)[2].uri.host, "edge.example");
  auto contacts = m->Contacts();
  ASSERT_TRUE(contacts);
  ASSERT_EQ(contacts->size(), 2u);
  // Each contact has its own lifetime: 120 here comes from the contact's parameter, while the
  // Expires header of the same message says 3600.
  EXPECT_EQ(m->FirstContact()->params.Get("expires"), "120");
  EXPECT_EQ(m->Expires(), 3600u);
  EXPECT_EQ(m->ToTag(), "b");
  EXPECT_EQ(m->To()->displayName, "Agent");
  EXPECT_EQ(m->CallID(), "cid-1");
  // The message writes back byte for byte (compact names kept, order kept).
  EXPECT_EQ(m->String(), text);
}

TEST(Parse, CompactFormsMeanLongNames) {
  const std::pair<const char*, const char*> pairs[] = {
      {"i", "Call-ID"},      {"f", "From"},           {"t", "To"},          {"v", "Via"},
      {"m", "Contact"},      {"l", "Content-Length"}, {"c", "Content-Type"}, {"e", "Content-Encoding"},
      {"k", "Supported"},    {"s", "Subject"},        {"o", "Event"},       {"u", "Allow-Events"},
      {"r", "Refer-To"},     {"b", "Referred-By"},    {"x", "Session-Expires"},
  };
  for (auto [c, name] : pairs) {
    EXPECT_TRUE(SameHeaderName(c, name)) << c;
    std::string lower(name);
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and char may be signed.
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Subtracting 32 turns a small ASCII letter into its capital, so i (105) becomes I (73). This
    // checks the compact and the long name in the opposite case.
    EXPECT_TRUE(SameHeaderName(std::string(1, static_cast<char>(c[0] - 32)), lower)) << c;
  }
  // An unknown letter matches nothing, and a name that merely starts like another one is a
  // different header.
  EXPECT_FALSE(SameHeaderName("z", "Via"));
  EXPECT_FALSE(SameHeaderName("Vias", "Via"));
}

TEST(Parse, EventIsLastOccurrenceAnyCase) {
  auto text = Crlf(
      "NOTIFY sip:8001@1.2.3.4 SIP/2.0\n"
      "Via: SIP/2.0/UDP 10.0.0.5;branch=z9hG4bK1\n"
      "From: <sip:srv@10.0.0.5>;tag=1\n"
      "To: <sip:8001@10.0.0.5>\n"
      "Call-ID: n1\n"
      "CSeq: 1 NOTIFY\n"
      "Event: first\n"
      "o: middle\n"
      "EVENT:  RAVU_EVENT_x ;id=3 \n"
      "Content-Length: 0\n"
      "\n");
  auto m = ParseRequest(text);
  ASSERT_TRUE(m) << m.error().Message();
  // The last of three lines wins, whether written long, compact or in capitals. Blanks around the
  // value are trimmed but the one before the semicolon stays, so a caller that wants only the
  // event name has to trim again.
  EXPECT_EQ(m->Event(), "RAVU_EVENT_x ;id=3");
  // Removing by name takes out every spelling, including the compact o; otherwise an earlier value
  // would show up now.
  m->Remove("event");
  EXPECT_FALSE(m->Event());
}

TEST(Parse, FoldedHeadersAndBareLF) {
  auto text = std::string(
      "OPTIONS sip:a@b.example SIP/2.0\n"
      "Via: SIP/2.0/UDP h.example;branch=z9hG4bK1\n"
      "Subject: first\n"
      "   second\n"
      "\tthird\n"
      "From: <sip:x@y.example>;tag=1\n"
      "To: <sip:a@b.example>\n"
      "Call-ID: c\n"
      "CSeq: 1 OPTIONS\n"
      "\n");
  auto m = ParseRequest(text);
  ASSERT_TRUE(m) << m.error().Message();
  // Each line break together with the blanks or the tab after it becomes one space, and lines
  // ending in a bare LF are accepted.
  EXPECT_EQ(*m->Get("subject"), "first second third");
}

TEST(Parse, DatagramBodyAndContentLength) {
  // The text ends after the CSeq line with no blank line, so each case below decides how the
  // headers end and what length they claim.
  auto head = Crlf(
      "MESSAGE sip:a@b.example SIP/2.0\n"
      "Via: SIP/2.0/UDP h.example;branch=z9hG4bK1\n"
      "From: <sip:x@y.example>;tag=1\n"
      "To: <sip:a@b.example>\n"
      "Call-ID: c\n"
      "CSeq: 1 MESSAGE\n");
  // Longer datagram than Content-Length: cut to it.
  auto m = ParseRequest(head + "Content-Length: 3\r\n\r\nabcdef");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body(), "abc");
  // No Content-Length: the rest of the datagram.
  m = ParseRequest(head + "\r\nhello");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Body(), "hello");
  // Ends after the last header without the blank line.
  m = ParseRequest(head);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Body(), "");
  // Content-Length beyond the end, unreadable, or contradicting: refused.
  for (const char* cl : {"Content-Length: 10\r\n\r\nabc", "Content-Length: -1\r\n\r\n", "Content-Length: 1x\r\n\r\nabc",
                         "Content-Length: 99999999999999999999\r\n\r\n", "Content-Length: 1\r\nl: 2\r\n\r\nab"}) {
    SCOPED_TRACE(cl);
    auto bad = ParseDatagram(head + cl);
    ASSERT_FALSE(bad);
    // The five are 10 for a 3-byte body, a negative number, trailing junk after a digit, a number
    // too large for 64 bits, and two headers that disagree. They have their own error kind, apart
    // from ErrMalformed.
    EXPECT_TRUE(base::Is(bad.error(), ErrBadContentLength()));
  }
}

TEST(Parse, RefusesGarbageWithClearErrors) {
  // These headers are complete and end with the blank line, so where they are appended the refusal
  // comes from the line in front of them.
  const std::string valid = Crlf(
      "Via: SIP/2.0/UDP h.example;branch=z9hG4bK1\n"
      "From: <sip:x@y.example>;tag=1\n"
      "To: <sip:a@b.example>\n"
      "Call-ID: c\n"
      "CSeq: 1 OPTIONS\n\n");
  // The text with the zero byte is built with an explicit length of 8, as a plain C string would
  // end at the zero and lose the part under test.
  const std::string bad[] = {
      "",
      "\r\n\r\n",
      "hello world",
      "OPTIONS sip:a@b.example\r\n" + valid,            // no version
      "OPTIONS  sip:a@b.example SIP/2.0\r\n" + valid,   // two spaces
      "OPTIONS sip:a@b.example HTTP/1.1\r\n" + valid,   // not SIP
      "OPTIONS tel:+1234 SIP/2.0\r\n" + valid,          // unsupported Request-URI scheme
      "SIP/2.0 20 OK\r\n" + valid,                      // short code
      "SIP/2.0 700 Weird\r\n" + valid,                  // out of range
      "SIP/2.0 abc OK\r\n" + valid,
      "OPTIONS sip:a@b.example SIP/2.0\r\n no-name-line\r\n" + valid,
      "OPTIONS sip:a@b.example SIP/2.0\r\nBad Name: x\r\n" + valid,
      "OPTIONS sip:a@b.example SIP/2.0\r\nNoColon\r\n" + valid,
      "OPTIONS sip:a@b.example SIP/2.0\r\n" + std::string("X: a\0b\r\n", 8) + valid,
      "OPTIONS sip:a@b.example SIP/2.0\r\nX: a\rVia: SIP/2.0/UDP evil\r\n" + valid,  // bare CR
  };
  for (const auto& s : bad) {
    SCOPED_TRACE(s.substr(0, 50));
    auto m = ParseDatagram(s);
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), ErrMalformed())) << m.error().Message();
    EXPECT_FALSE(m.error().Message().empty());
  }
}

TEST(Parse, ValidationOfRequiredHeaders) {
  // A variable named base does not get in the way of base::Is below, since lookup of a name before
  // :: ignores variables.
  auto base = Crlf(
      "BYE sip:a@b.example SIP/2.0\n"
      "Via: SIP/2.0/UDP h.example;branch=z9hG4bK1\n"
      "From: <sip:x@y.example>;tag=1\n"
      "To: <sip:a@b.example>;tag=2\n"
      "Call-ID: c\n"
      "CSeq: 7 BYE\n"
      "\n");
  ASSERT_TRUE(ParseRequest(base));
  auto without = [&](const std::string& line) {
    auto s = base;
    // The two extra characters are the line's CRLF. Left behind, they would form a blank line and
    // end the headers early.
    s.erase(s.find(line), line.size() + 2);
    return s;
  };
  for (const char* line : {"Via: SIP/2.0/UDP h.example;branch=z9hG4bK1", "From: <sip:x@y.example>;tag=1",
                           "To: <sip:a@b.example>;tag=2", "Call-ID: c", "CSeq: 7 BYE"}) {
    SCOPED_TRACE(line);
    auto m = ParseRequest(without(line));
    ASSERT_FALSE(m);
    EXPECT_TRUE(base::Is(m.error(), ErrMalformed()));
    // Without validation the message is still readable for a 400 answer.
    ParseLimits lax;
    // Turning validation off drops the check for required headers, not the parsing itself.
    lax.validate = false;
    EXPECT_TRUE(ParseRequest(without(line), lax));
  }
  auto mismatch = base;
  // Both methods are three letters long, so only the CSeq method changes. It then contradicts the
  // BYE in the request line, which has to be refused.
  mismatch.replace(mismatch.find("7 BYE"), 5, "7 ACK");
  EXPECT_FALSE(ParseRequest(mismatch));
}

TEST(Parse, LimitsOnSizeAndHeaderCount) {
  std::string many = "OPTIONS sip:a@b.example SIP/2.0\r\n";
  for (int i = 0; i < 300; ++i) many += "X-H: 1\r\n";
  many += "\r\n";
  auto m = ParseDatagram(many);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrMalformed()));
  ParseLimits small;
  small.maxMessageBytes = 100;
  // One byte over the limit of 100. The text is no SIP message either, yet the error is
  // ErrTooLarge, so size is judged before content.
  m = ParseDatagram(std::string(101, 'A'), small);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), ErrTooLarge()));
}

TEST(Build, RequestSerialisesWithContentLength) {
  Request r("REGISTER", *Uri::Parse("sip:10.0.0.5"));
  r.Add("Via", "SIP/2.0/UDP 192.168.1.10:40000;branch=" + NewBranch());
  NameAddr from;
  // The name contains quotes and non-ASCII text, so writing it has to escape the quotes and
  // reading it has to undo that; the comparison further down checks both.
  from.displayName = "座席 \"一\"";
  from.uri.user = "8001";
  from.uri.host = "10.0.0.5";
  from.SetTag(NewTag());
  r.Add("From", from.String());
  r.Add("To", "<sip:8001@10.0.0.5>");
  r.Add("Call-ID", NewCallID());
  r.Add("CSeq", CSeq{1, "REGISTER"}.String());
  r.Add("Contact", "<sip:8001@192.168.1.10:40000;ravu=support>;expires=300");
  r.Add("Expires", "300");
  r.Add("l", "999");  // stale value: rewritten from the body
  r.SetBody("application/json", "{\"a\":1}");
  auto wire = r.String();
  EXPECT_EQ(wire.substr(0, wire.find("\r\n")), "REGISTER sip:10.0.0.5 SIP/2.0");
  // The JSON body is 7 bytes. The length goes into the existing compact header under its own name,
  // and no second long header may appear beside it, since two lengths could contradict.
  EXPECT_NE(wire.find("\r\nl: 7\r\n"), std::string::npos);
  EXPECT_EQ(wire.find("Content-Length"), std::string::npos);
  auto back = ParseRequest(wire);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->From()->displayName, "座席 \"一\"");
  EXPECT_EQ(back->FromTag(), from.Tag());
  EXPECT_EQ(back->Body(), "{\"a\":1}");
  EXPECT_EQ(back->ContentType(), "application/json");
  auto expected = r.Headers();
  // Index 7 is the l header, the eighth one added. It is the one value allowed to differ on the
  // wire; names, order and all other values must match.
  expected[7].value = "7";
  EXPECT_EQ(back->Headers(), expected);

  Request empty("OPTIONS", *Uri::Parse("sip:a@b.example"));
  // Even without a body the length is written, because a stream receiver could not find the end
  // otherwise.
  EXPECT_EQ(empty.String(), "OPTIONS sip:a@b.example SIP/2.0\r\nContent-Length: 0\r\n\r\n");
}

TEST(Build, HeaderValuesCannotInjectLines) {
  Request r("OPTIONS", *Uri::Parse("sip:a@b.example"));
  r.Add("Subject", "x\r\nVia: SIP/2.0/UDP evil");
  auto wire = r.String();
  // CR and LF each become a space, hence the two blanks before Via. The text stays inside the
  // Subject value and never starts a line of its own.
  EXPECT_EQ(wire, "OPTIONS sip:a@b.example SIP/2.0\r\nSubject: x  Via: SIP/2.0/UDP evil\r\nContent-Length: 0\r\n\r\n");
}

TEST(Build, HeaderEditingKeepsOrder) {
  Request r("INVITE", *Uri::Parse("sip:a@b.example"));
  r.Add("Via", "SIP/2.0/UDP one;branch=z9hG4bK1");
  r.Add("Record-Route", "<sip:p1;lr>, <sip:p2;lr>");
  r.Add("From", "<sip:f@x.example>;tag=1");
  r.Add("rEcOrD-rOuTe", "<sip:p3;lr>");
  r.Prepend("Via", "SIP/2.0/UDP zero;branch=z9hG4bK0");
  EXPECT_EQ(r.Headers()[0].value, "SIP/2.0/UDP zero;branch=z9hG4bK0");
  // Values gathers both lines, whatever their case, and splits the first at its comma, which gives
  // one list of three.
  EXPECT_EQ(r.Values("record-route"), (std::vector<std::string>{"<sip:p1;lr>", "<sip:p2;lr>", "<sip:p3;lr>"}));
  r.SetValues("Record-Route", {"<sip:p2;lr>"});
  // The four are the two Via lines, one Record-Route and From. The new list takes the place of the
  // first old Record-Route line and the later one disappears.
  ASSERT_EQ(r.Headers().size(), 4u);
  EXPECT_EQ(r.Headers()[2].name, "Record-Route");
  EXPECT_EQ(r.Headers()[3].name, "From");
  EXPECT_EQ(r.Remove("RECORD-ROUTE"), 1u);
  r.Prepend("Max-Forwards", "70");  // no such header yet: goes to the top
  EXPECT_EQ(r.Headers()[0].name, "Max-Forwards");
  // Set replaces the existing line although the case differs, so one value remains.
  r.Set("max-forwards", "69");
  EXPECT_EQ(r.MaxForwards(), 69u);
  EXPECT_EQ(r.GetAll("Max-Forwards").size(), 1u);
}

TEST(Build, NewResponseCopiesTransactionHeaders) {
  auto req = ParseRequest(kInvite);
  ASSERT_TRUE(req);
  // Source and transport are plain fields and not headers. They are filled in here to show that
  // the response takes them over and so knows where to go.
  req->source = "10.0.0.5:5060";
  req->transport = "TCP";
  auto resp = NewResponse(*req, 486);
  EXPECT_EQ(resp.reason, "Busy Here");
  EXPECT_EQ(resp.source, "10.0.0.5:5060");
  EXPECT_EQ(resp.transport, "TCP");
  std::vector<std::string> names;
  for (const auto& h : resp.Headers()) names.push_back(h.name);
  // Only these five are copied, in the order of the request; Max-Forwards, Contact, Call-Info and
  // the body stay behind.
  EXPECT_EQ(names, (std::vector<std::string>{"Via", "To", "From", "Call-ID", "CSeq"}));
  EXPECT_EQ(resp.CallID(), req->CallID());
  EXPECT_EQ(resp.StartLine(), "SIP/2.0 486 Busy Here");
  auto back = ParseResponse(resp.String());
  ASSERT_TRUE(back) << back.error().Message();
  // A response has no method of its own, so its CSeq must keep the one of the request for
  // matching.
  EXPECT_EQ(back->GetCSeq()->method, "INVITE");
}

TEST(Ids, ShapesAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto tag = NewTag();
    ASSERT_EQ(tag.size(), 8u);
    for (char c : tag) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << tag;
    seen.insert(tag);
  }
  // The set drops duplicates, so a single repeated tag among the 2000 would make it smaller.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(NewTag(16).size(), 16u);
  auto branch = NewBranch();
  // This prefix is the RFC 3261 mark for a branch that is unique and can identify the transaction
  // by itself. The next check wants at least nine more characters after its seven.
  EXPECT_EQ(branch.substr(0, 7), "z9hG4bK");
  EXPECT_GT(branch.size(), 7u + 8u);
  EXPECT_NE(NewCallID(), NewCallID());
}

TEST(Split, QuotesAndAnglesProtectCommas) {
  // Commas inside angle brackets or quotes do not split, the empty item between two commas is
  // dropped, and blanks around each value are trimmed.
  EXPECT_EQ(SplitHeaderValues(" <sip:a,b@x>;p=\"1,2\" , \"Q, R\" <sip:c@y>,,  sip:d@z "),
            (std::vector<std::string>{"<sip:a,b@x>;p=\"1,2\"", "\"Q, R\" <sip:c@y>", "sip:d@z"}));
  // The escaped quote does not close the string, so the comma after it is still protected and one
  // value comes out.
  EXPECT_EQ(SplitHeaderValues("\"a\\\",b\" <sip:x@y>"), (std::vector<std::string>{"\"a\\\",b\" <sip:x@y>"}));
}

}  // namespace
}  // namespace sipstack
