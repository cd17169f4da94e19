#pragma once
// Process-wide transport trace hook.
//
// The transports call the installed tracer after every successful read and
// write: one call per UDP datagram and per TCP/TLS plaintext chunk, with the
// transport name ("UDP", "TCP", "TLS"), the local and remote "ip:port" and
// the raw bytes. With the flag off the hook is skipped before anything is
// formatted. The flag and the tracer may be switched at any time from any
// thread; a read or write racing a switch may or may not be traced.

#include <memory>
#include <string_view>

namespace sipstack {

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual void SIPTraceRead(std::string_view transport, std::string_view local, std::string_view remote,
                            std::string_view bytes) = 0;
  virtual void SIPTraceWrite(std::string_view transport, std::string_view local, std::string_view remote,
                             std::string_view bytes) = 0;
};

// Turns transport tracing on or off.
void SetTransportTrace(bool on);
bool TransportTraceEnabled();
// Installs the tracer (nullptr removes it).
void SetTracer(std::shared_ptr<Tracer> tracer);

// Called by the transports.
void TraceRead(std::string_view transport, std::string_view local, std::string_view remote, std::string_view bytes);
void TraceWrite(std::string_view transport, std::string_view local, std::string_view remote, std::string_view bytes);

}  // namespace sipstack
