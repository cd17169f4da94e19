// One UDP datagram: parse it, read every typed header the stack offers,
// write it out again and read that back.
#include <cstddef>
#include <cstdint>
#include <string_view>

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
  auto wire = msg.String();
  (void)ParseDatagram(wire, lax);
  return 0;
}
