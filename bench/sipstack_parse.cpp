// Parsing cost of typical SIP messages, reported as messages per second.

#include <benchmark/benchmark.h>

#include <string>

#include "sipstack/parser.h"

namespace {

// A message of headers only. The three Authorization literals join into one long header line, as
// no line break stands between them.
const std::string kRegister =
    "REGISTER sip:pbx.example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.168.1.10:40000;branch=z9hG4bK5f3a9c2e1d;rport\r\n"
    "Max-Forwards: 70\r\n"
    "From: \"Agent 8001\" <sip:8001@pbx.example.com>;tag=8a7b6c5d\r\n"
    "To: \"Agent 8001\" <sip:8001@pbx.example.com>\r\n"
    "Call-ID: 3f2e1d0c9b8a7f6e5d4c3b2a19081726\r\n"
    "CSeq: 2 REGISTER\r\n"
    "Contact: <sip:8001@192.168.1.10:40000;ravu=support>;expires=300\r\n"
    "Expires: 300\r\n"
    "Allow: INVITE, ACK, CANCEL, BYE, NOTIFY, OPTIONS\r\n"
    "User-Agent: softphone v1.0.0\r\n"
    "Authorization: Digest username=\"8001\", realm=\"pbx.example.com\", nonce=\"5f3a9c2e1d0b\", "
    "uri=\"sip:pbx.example.com\", response=\"0123456789abcdef0123456789abcdef\", algorithm=MD5, "
    "cnonce=\"a1b2c3d4\", qop=auth, nc=00000001\r\n"
    "Content-Length: 0\r\n\r\n";

// The body is built first because Content-Length needs its size in bytes. The figure must match
// exactly: on a stream it is what tells where this message ends and the next begins.
std::string Invite() {
  std::string sdp =
      "v=0\r\no=- 3912345678 3912345678 IN IP4 192.168.1.10\r\ns=-\r\nc=IN IP4 192.168.1.10\r\nt=0 0\r\n"
      "m=audio 40002 RTP/AVP 8 0 9 111 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:0 PCMU/8000\r\n"
      "a=rtpmap:9 G722/8000\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 useinbandfec=1\r\n"
      "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-16\r\na=sendrecv\r\n"
      "m=video 40004 RTP/AVP 96 97\r\na=rtpmap:96 H264/90000\r\na=fmtp:96 profile-level-id=42e01f;packetization-mode=1\r\n"
      "a=rtpmap:97 VP8/90000\r\na=sendrecv\r\n";
  return "INVITE sip:1001@pbx.example.com;transport=tcp SIP/2.0\r\n"
         "Via: SIP/2.0/TCP 192.168.1.10:40000;branch=z9hG4bK77aa88bb99;rport\r\n"
         "Max-Forwards: 70\r\n"
         "From: \"座席 8001\" <sip:8001@pbx.example.com>;tag=1a2b3c4d\r\n"
         "To: <sip:1001@pbx.example.com>\r\n"
         "Call-ID: 0a1b2c3d4e5f60718293a4b5c6d7e8f9\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:8001@192.168.1.10:40000;transport=tcp;ravu=support>\r\n"
         "Content-Type: application/sdp\r\n"
         "User-Agent: softphone v1.0.0\r\n"
         "Call-Info: <sip:1001@pbx.example.com>;display-name=%E5%BC%A0%E4%B8%89;call-type=call\r\n"
         "Route: <sip:pbx.example.com:5060;lr>\r\n"
         "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
}

std::string OkWithRoutes() {
  std::string rr;
  for (int i = 0; i < 8; ++i) {
    rr += "Record-Route: <sip:10.0.0." + std::to_string(i) + ";r2=on;lr=on;ftag=1a2b3c4d;did=" + std::to_string(i) +
          "a.b>, <sip:10.0.1." + std::to_string(i) + ";transport=tcp;r2=on;lr=on;ftag=1a2b3c4d>\r\n";
  }
  return "SIP/2.0 200 OK\r\n"
         "Via: SIP/2.0/TCP 192.168.1.10:40000;branch=z9hG4bK77aa88bb99;rport=40000;received=203.0.113.7\r\n" + rr +
         "From: \"座席 8001\" <sip:8001@pbx.example.com>;tag=1a2b3c4d\r\n"
         "To: <sip:1001@pbx.example.com>;tag=as5f6e7d8c\r\n"
         "Call-ID: 0a1b2c3d4e5f60718293a4b5c6d7e8f9\r\n"
         "CSeq: 1 INVITE\r\n"
         "Contact: <sip:1001@10.0.0.9:5060>\r\n"
         "Content-Length: 0\r\n\r\n";
}

// Shared loop of the parse benchmarks. The text is built once by the caller and parsed anew in
// each iteration. With readTyped the routes, the top Via and the first Contact are read as well,
// so comparing the two OkRecordRoutes results shows what typed reading adds.
void Parse(benchmark::State& state, const std::string& text, bool readTyped) {
  for (auto _ : state) {
    auto m = sipstack::ParseDatagram(text);
    if (!m) state.SkipWithError(m.error().Message().c_str());
    if (readTyped) {
      const auto& msg = sipstack::AsMessage(*m);
      auto rr = msg.RecordRoutes();
      auto via = msg.TopVia();
      auto contact = msg.FirstContact();
      // Without these the compiler could drop the typed reads, as nothing else uses their results.
      benchmark::DoNotOptimize(rr);
      benchmark::DoNotOptimize(via);
      benchmark::DoNotOptimize(contact);
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
  // Bytes are reported beside messages because the texts differ much in length, which makes
  // messages per second alone hard to compare.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_ParseRegister(benchmark::State& s) { Parse(s, kRegister, false); }
// The temporary string lives until Parse returns, so the reference held there stays valid for the
// whole run.
void BM_ParseInviteSdp(benchmark::State& s) { Parse(s, Invite(), false); }
void BM_ParseOkRecordRoutes(benchmark::State& s) { Parse(s, OkWithRoutes(), false); }
void BM_ParseOkRecordRoutesTyped(benchmark::State& s) { Parse(s, OkWithRoutes(), true); }

void BM_FramerInviteStream(benchmark::State& state) {
  // Ten INVITEs per batch, fed in 1400-byte reads as from a TCP socket.
  std::string stream;
  for (int i = 0; i < 10; ++i) stream += Invite();
  for (auto _ : state) {
    // A new framer per batch, so no bytes or state carry over from the previous iteration.
    sipstack::StreamFramer f;
    int got = 0;
    // Reads are cut by size, not at message ends, so the framer has to keep a partial message
    // until later reads complete it. substr shortens the last read to what is left.
    for (std::size_t i = 0; i < stream.size(); i += 1400) {
      (void)f.Feed(std::string_view(stream).substr(i, 1400));
      // One read may complete more than one message, so Next is called until it has none to give.
      // An error ends this loop too, and then shows up as a count other than 10 below.
      for (;;) {
        auto r = f.Next();
        if (!r || !*r) break;
        ++got;
      }
    }
    if (got != 10) state.SkipWithError("framer lost messages");
  }
  // Each iteration handles ten messages, so the rate is per message and can be set beside the
  // other benchmarks.
  state.SetItemsProcessed(state.iterations() * 10);
}

void BM_SerialiseInvite(benchmark::State& state) {
  // Parsed once outside the loop, so only turning the message back into text is timed.
  auto m = sipstack::ParseRequest(Invite());
  for (auto _ : state) {
    auto wire = m->String();
    benchmark::DoNotOptimize(wire);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ParseRegister);
BENCHMARK(BM_ParseInviteSdp);
BENCHMARK(BM_ParseOkRecordRoutes);
BENCHMARK(BM_ParseOkRecordRoutesTyped);
BENCHMARK(BM_FramerInviteStream);
BENCHMARK(BM_SerialiseInvite);

}  // namespace
