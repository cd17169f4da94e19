#include "media/dtmf.h"

#include <algorithm>

#include "logx/log.h"
#include "media/engine.h"

namespace media {

std::optional<std::uint8_t> dtmfEventCode(std::string_view d) {
  if (d.size() != 1) return std::nullopt;
  const char c = d[0];
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c == '*') return std::uint8_t{10};
  if (c == '#') return std::uint8_t{11};
  if (c >= 'A' && c <= 'D') return static_cast<std::uint8_t>(12 + (c - 'A'));
  return std::nullopt;
}

std::optional<std::string> dtmfDigitForEvent(std::uint8_t code) {
  static constexpr char kDigits[] = "0123456789*#ABCD";
  if (code >= 16) return std::nullopt;
  return std::string(1, kDigits[code]);
}

std::array<std::uint8_t, 4> dtmfPayload(std::uint8_t code, int n, int unitsPer100ms) {
  const auto dur = static_cast<std::uint16_t>(n * unitsPer100ms);
  return {code, static_cast<std::uint8_t>((n == 2 ? 0x80 : 0x00) | 10), static_cast<std::uint8_t>(dur >> 8),
          static_cast<std::uint8_t>(dur)};
}

dtmfQueue::dtmfQueue() : tasks("dtmf") {}

bool dtmfQueue::Start(Step digit) {
  std::lock_guard lk(mu);
  if (closed) return false;
  if (pending.size() >= kMaxPending) {
    logx::Warn("DTMF 发送队列已满，丢弃按键", {{"queued", pending.size()}});
    return false;
  }
  pending.push_back(std::make_shared<Step>(std::move(digit)));
  if (!busy) scheduleLocked(std::chrono::milliseconds(0));
  return true;
}

void dtmfQueue::scheduleLocked(std::chrono::milliseconds wait) {
  busy = true;
  auto fn = [this](std::stop_token st) { runStep(st); };
  if (wait.count() > 0 ? tasks.After(wait, fn) : tasks.Spawn(fn)) return;
  busy = false;
  if (closed) return;
  logx::Warn("DTMF 发送任务无法排队，丢弃未发送的按键", {{"dropped", pending.size()}});
  pending.clear();
  nextStep = 0;
}

void dtmfQueue::runStep(std::stop_token st) {
  if (st.stop_requested()) return;
  std::shared_ptr<Step> step;
  int n;
  {
    std::lock_guard lk(mu);
    if (closed || pending.empty()) {
      busy = false;
      return;
    }
    step = pending.front();
    n = nextStep;
  }
  // The step sends on the engine's socket: never under our lock.
  auto wait = (*step)(n);
  std::lock_guard lk(mu);
  if (closed) {
    busy = false;
    return;
  }
  if (wait) {
    nextStep = n + 1;
    scheduleLocked(*wait);
    return;
  }
  pending.pop_front();
  nextStep = 0;
  busy = false;
  if (!pending.empty()) scheduleLocked(std::chrono::milliseconds(0));
}

void dtmfQueue::StopAll() {
  {
    std::lock_guard lk(mu);
    closed = true;
    pending.clear();
  }
  // Steps are short (one send), so the bound is never reached in practice;
  // past it the group's destructor still waits before the queue goes.
  if (!tasks.Close(std::chrono::seconds(2))) logx::Warn("等待 DTMF 发送任务结束超时");
}

// ---- Engine ---------------------------------------------------------------

base::Status Engine::SendDTMF(std::string_view digit) {
  auto code = dtmfEventCode(digit);
  if (!code) return base::Fail(base::Error::New("DTMF 按键无效，只能发送 0-9 * # A-D 中的一个"));
  // The format of the negotiation in force when the digit was dialled.
  const auto pt = static_cast<std::uint8_t>(dtmfTxPT.load());
  const int step = std::max(1, dtmfTxRate.load() / 10);
  if (!dtmfSend.Start([this, c = *code, pt, step, d = std::string(digit), stamp = std::uint32_t{0}](int n) mutable {
        return sendDTMFPacket(n, c, pt, step, stamp, d);
      }))
    return base::Fail(base::Error::New("DTMF 未发送：发送队列已满或通话已结束"));
  return base::Ok();
}

// Packets 0, 1 and 2 of one event 100 ms apart, then 100 ms before the
// next digit. A packet that cannot be sent ends the digit.
std::optional<std::chrono::milliseconds> Engine::sendDTMFPacket(int n, std::uint8_t code, std::uint8_t pt, int step,
                                                                std::uint32_t& stamp, const std::string& digit) {
  if (n > 2) {
    logx::Debug("DTMF 已发送", {{"digit", digit}});
    return std::nullopt;
  }
  std::lock_guard lk(sndMu);
  std::optional<boost::asio::ip::udp::endpoint> to;
  {
    std::shared_lock rl(remoteMu);
    to = remote;
  }
  if (!to) return std::nullopt;
  if (n == 0) stamp = ts;
  rtpHeader h;
  h.payloadType = pt;
  h.marker = n == 0;
  h.seq = seq;
  h.timestamp = stamp;
  h.ssrc = ssrc;
  const auto payload = dtmfPayload(code, n, step);
  std::vector<std::uint8_t> pkt;
  marshalRTP(h, payload, pkt);
  seq = static_cast<std::uint16_t>(seq + 1);
  std::span<const std::uint8_t> wire(pkt);
  std::optional<std::vector<std::uint8_t>> prot;
  if (crypto) {
    prot = crypto->protectRTP(wire, h);
    if (!prot) return std::nullopt;
    wire = *prot;
  }
  const auto ec = sendWire(wire, *to);
  if (ec) {
    logx::Debug("DTMF 包发送失败", {{"err", ec.message()}});
    return std::nullopt;
  }
  return std::chrono::milliseconds(100);
}

// Telephone events are taken out of the audio stream by the receive task,
// so they never reach the decoder; this reports each new event once.
void Engine::handleDTMFEvent(const rtpPacket& pkt) {
  if (pkt.payload.empty()) return;
  auto digit = dtmfDigitForEvent(pkt.payload[0]);
  if (!digit) return;
  // The top bit marks a stored key, so event 0 at timestamp 0 is not taken
  // for a repeat of the engine's initial zero.
  const std::uint64_t key = (1ull << 63) | (std::uint64_t{pkt.payload[0]} << 32) | pkt.header.timestamp;
  if (lastDTMF.exchange(key) == key) return;
  auto fn = dtmfIn.load();
  if (!fn) return;
  logx::Debug("收到对端 DTMF", {{"digit", *digit}, {"ts", pkt.header.timestamp}});
  (*fn)(*digit);
}

}  // namespace media
