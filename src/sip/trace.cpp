// The SIP message trace (see trace.h).

#include "sip/trace.h"

#include <array>
#include <memory>

#include "logx/log.h"
#include "sipstack/trace.h"

namespace sip {

namespace {

// Methods recognised as the start of a request, by length.
constexpr std::array<std::string_view, 15> kMethods = {"ACK",     "BYE",     "INFO",    "PRACK",    "REFER",
                                                       "CANCEL",  "INVITE",  "NOTIFY",  "UPDATE",   "MESSAGE",
                                                       "OPTIONS", "PUBLISH", "SERVICE", "REGISTER", "SUBSCRIBE"};

void trace(std::string_view dir, std::string_view transport, std::string_view local, std::string_view remote,
           std::string_view bytes) {
  // The filter runs before the direction text is built, so a dropped chunk costs no string work.
  if (!detail::isSIPPayload(bytes)) return;
  logx::TraceSIP(detail::traceDir(dir, transport, local, remote), bytes);
}

// Holds no state: the stack calls it from many transport tasks at once.
class tracer final : public sipstack::Tracer {
 public:
  void SIPTraceRead(std::string_view transport, std::string_view local, std::string_view remote,
                    std::string_view bytes) override {
    trace("收到", transport, local, remote, bytes);
  }
  void SIPTraceWrite(std::string_view transport, std::string_view local, std::string_view remote,
                     std::string_view bytes) override {
    trace("发出", transport, local, remote, bytes);
  }
};

}  // namespace

namespace detail {

bool isSIPPayload(std::string_view b) {
  // Only the first seven characters are compared, so "SIP/2.0 200 OK" passes whatever follows
  // them; a shorter chunk falls through to the method test.
  if (b.size() >= 7 && b.substr(0, 7) == "SIP/2.0") return true;
  std::size_t sp = b.find(' ');
  // For "INVITE sip:a" sp is 6. A leading space gives 0 and is refused; the limit of 16 leaves
  // room for the longest entry, SUBSCRIBE, at 9.
  if (sp == std::string_view::npos || sp < 1 || sp > 16) return false;
  std::string_view word = b.substr(0, sp);
  for (std::string_view m : kMethods)
    if (word == m) return true;
  return false;
}

std::string traceDir(std::string_view dir, std::string_view transport, std::string_view local,
                     std::string_view remote) {
  std::string out(dir);
  // One non-empty part is enough for the full form; empty parts then leave their separators, as in
  // "收到 UDP  → ".
  if (transport.empty() && local.empty() && remote.empty()) return out;
  out.append(" ").append(transport).append(" ").append(local).append(" → ").append(remote);
  return out;
}

}  // namespace detail

void SetTraceEnabled(bool on) {
  if (on) {
    // The tracer is installed before the transport starts tracing. A repeated call just swaps in a
    // new one, which loses nothing.
    sipstack::SetTracer(std::make_shared<tracer>());
    sipstack::SetTransportTrace(true);
    logx::Info("SIP 信令跟踪已开启（不受日志级别影响，敏感信息脱敏）");
  } else {
    // Reverse order of switching on: tracing stops before its tracer is taken away.
    sipstack::SetTransportTrace(false);
    sipstack::SetTracer(nullptr);
    logx::Debug("SIP 信令跟踪已关闭");
  }
}

}  // namespace sip
