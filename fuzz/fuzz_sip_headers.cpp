// The user agent's own header readers on arbitrary header lines: the input
// is the header section of an INVITE (Call-Info: display name, call type
// and answer-after) and of a REGISTER answer (Expires and the Contact's
// expires parameter). The readers must not crash and must keep their
// ranges: answer-after is -1 or 0..999999999 seconds, a granted expiry is
// positive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sip/phone.h"
#include "sipstack/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view headers(reinterpret_cast<const char*>(data), size);
  sipstack::ParseLimits lax;
  lax.validate = false;
  const std::string invite = "INVITE sip:8001@127.0.0.1 SIP/2.0\r\n" + std::string(headers) + "\r\n\r\n";
  if (auto req = sipstack::ParseRequest(invite, lax)) {
    int after = sip::parseAnswerAfter(*req);
    if (after < -1 || after > 999'999'999) std::abort();
    (void)sip::parseCallInfo(*req);
  }
  const std::string answer = "SIP/2.0 200 OK\r\n" + std::string(headers) + "\r\n\r\n";
  if (auto resp = sipstack::ParseResponse(answer, lax)) {
    for (int requested : {300, 1}) {
      if (sip::parseRegisterExpires(*resp, requested) <= 0) std::abort();
    }
  }
  return 0;
}
