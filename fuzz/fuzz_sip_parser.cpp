// One UDP datagram: parse it, read every typed header the stack offers,
// write it out again and check that it reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "sipstack/digest.h"
#include "sipstack/parser.h"

using namespace sipstack;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)IsKeepalive(in);
  ParseLimits lax;
  lax.validate = false;
  auto m = ParseDatagram(in, lax);
  if (!m) return 0;
  Message& msg = AsMessage(*m);
  (void)ValidateMessage(msg);
  (void)msg.Vias();
  (void)msg.TopVia();
  (void)msg.From();
  (void)msg.To();
  (void)msg.FromTag();
  (void)msg.ToTag();
  (void)msg.GetCSeq();
  (void)msg.Contacts();
  (void)msg.FirstContact();
  (void)msg.Routes();
  (void)msg.RecordRoutes();
  (void)msg.Expires();
  (void)msg.Event();
  (void)msg.CallInfos();
  (void)msg.MaxForwards();
  for (const auto& h : msg.Headers()) {
    (void)Challenge::Parse(h.value);
    (void)DigestCredentials::Parse(h.value);
    (void)NameAddr::Parse(h.value);
  }
  if (auto* resp = std::get_if<Response>(&*m)) {
    auto ch = Challenges(*resp);
    if (ch && !ch->empty()) {
      Request req("REGISTER", Uri{});
      (void)Authorize(req, *resp, {"user", "pw"});
    }
  }
  if (auto* req = std::get_if<Request>(&*m)) {
    (void)req->uri.String();
    (void)NewResponse(*req, 200).String();
  }
  // What we write must read back as the same message (Content-Length
  // aside, which serialising always writes), and the typed values we write
  // back must read the same.
  auto again = ParseDatagram(msg.String(), lax);
  if (!again) std::abort();
  auto strip = [](std::vector<Header> h) {
    std::erase_if(h, [](const Header& x) { return SameHeaderName(x.name, "Content-Length"); });
    return h;
  };
  if (strip(AsMessage(*again).Headers()) != strip(msg.Headers()) || AsMessage(*again).Body() != msg.Body())
    std::abort();
  if (auto f = msg.From()) {
    auto back = NameAddr::Parse(f->String());
    if (!back || !(*back == *f)) std::abort();
  }
  if (auto* req = std::get_if<Request>(&*m)) {
    auto back = Uri::Parse(req->uri.String());
    if (!back || !(*back == req->uri)) std::abort();
  }
  return 0;
}
