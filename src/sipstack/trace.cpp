/*
 * Hands transport bytes to one process-wide tracer. The atomic flag is tested first, so an
 * untraced read or write costs one load and no lock.
 */
#include "sipstack/trace.h"

#include <atomic>
#include <mutex>

namespace sipstack {
namespace {

std::atomic<bool> gTraceOn{false};
std::mutex gTracerMu;
std::shared_ptr<Tracer> gTracer;  // guarded by gTracerMu

// Returns a copy so the tracer is called outside gTracerMu: it may itself call SetTracer, and one
// replaced meanwhile lives until its call returns.
std::shared_ptr<Tracer> currentTracer() {
  std::lock_guard lk(gTracerMu);
  return gTracer;
}

}  // namespace

void SetTransportTrace(bool on) { gTraceOn.store(on, std::memory_order_release); }
bool TransportTraceEnabled() { return gTraceOn.load(std::memory_order_acquire); }

void SetTracer(std::shared_ptr<Tracer> tracer) {
  std::lock_guard lk(gTracerMu);
  gTracer = std::move(tracer);
}

void TraceRead(std::string_view transport, std::string_view local, std::string_view remote, std::string_view bytes) {
  if (!TransportTraceEnabled()) return;
  if (auto t = currentTracer()) t->SIPTraceRead(transport, local, remote, bytes);
}

void TraceWrite(std::string_view transport, std::string_view local, std::string_view remote, std::string_view bytes) {
  if (!TransportTraceEnabled()) return;
  if (auto t = currentTracer()) t->SIPTraceWrite(transport, local, remote, bytes);
}

}  // namespace sipstack
