#include "media/dtmf.h"

#include <algorithm>
#include <condition_variable>

#include "logx/log.h"
#include "media/engine.h"

namespace media {

std::optional<std::uint8_t> dtmfEventCode(std::string_view d) {
  if (d.size() != 1) return std::nullopt;
  const char c = d[0];
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c == '*') return std::uint8_t{10};
  if (c == '#') return std::uint8_t{11};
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

bool sleepUnlessStopped(std::stop_token st, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

void dtmfTasks::Start(std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(mu);
  if (closed) return;
  // Finished digits are joined here, so the list stays short.
  for (auto it = tasks.begin(); it != tasks.end();) {
    if (it->done->load()) {
      it->th.join();
      it = tasks.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks.push_back({done, std::jthread([fn = std::move(fn), done](std::stop_token st) {
                     fn(st);
                     done->store(true);
                   })});
}

void dtmfTasks::StopAll() {
  std::list<entry> all;
  {
    std::lock_guard lk(mu);
    closed = true;
    all.swap(tasks);
  }
  for (auto& e : all) e.th.request_stop();
  for (auto& e : all) {
    if (e.th.joinable()) e.th.join();
  }
}

// ---- Engine ---------------------------------------------------------------

void Engine::SendDTMF(std::string_view digit) {
  auto code = dtmfEventCode(digit);
  if (!code) return;
  dtmfSend.Start([this, c = *code, d = std::string(digit)](std::stop_token st) { sendDTMFEvent(st, c, d); });
}

void Engine::sendDTMFEvent(std::stop_token st, std::uint8_t code, std::string digit) {
  std::uint32_t stamp = 0;
  // The format of the negotiation in force when the digit was dialled.
  const auto pt = static_cast<std::uint8_t>(dtmfTxPT.load());
  const int step = std::max(1, dtmfTxRate.load() / 10);
  for (int n = 0; n < 3; ++n) {
    {
      std::lock_guard lk(sndMu);
      std::optional<boost::asio::ip::udp::endpoint> to;
      {
        std::shared_lock rl(remoteMu);
        to = remote;
      }
      if (!to) return;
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
        if (!prot) return;
        wire = *prot;
      }
      boost::system::error_code ec;
      conn.send_to(boost::asio::buffer(wire.data(), wire.size()), *to, 0, ec);
      if (ec) {
        logx::Debug("DTMF 包发送失败", {{"err", ec.message()}});
        return;
      }
    }
    if (!sleepUnlessStopped(st, std::chrono::milliseconds(100))) return;
  }
  logx::Debug("DTMF 已发送", {{"digit", digit}});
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
