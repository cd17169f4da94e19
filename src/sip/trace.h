#pragma once
// The SIP message trace: the switch and the filter between the stack's
// transport hook and the log's SIP trace writer (logx::TraceSIP, which masks
// secrets). Process-wide; off until first switched on.

#include <string>
#include <string_view>

namespace sip {

// On: the stack's transport tracing and a tracer that writes every SIP
// message sent or received to the log, whatever the level. Off: neither.
// Callable at any time, from any thread, any number of times.
void SetTraceEnabled(bool on);

namespace detail {
// Whether `bytes` start like a SIP message: "SIP/2.0" (a response), or a
// known method in upper case followed by a space. Keepalive line breaks and
// chunks starting mid-message are not.
bool isSIPPayload(std::string_view bytes);
// "发出 UDP 10.0.0.2:40000 → 10.0.0.1:5060", or the word alone when the
// transport and both addresses are empty.
std::string traceDir(std::string_view dir, std::string_view transport, std::string_view local,
                     std::string_view remote);
}  // namespace detail

}  // namespace sip
