#pragma once
// STUN Binding (RFC 5389) for the public address in the Contact: the
// request, the reading of an answer and the client that asks one server.
//
//   auto ip = sip::stunDiscoverCtx(ctx, "stun.example.net:3478");  // "203.0.113.7"
//
// Only XOR-MAPPED-ADDRESS is read; MAPPED-ADDRESS is not. Anything that is
// not a well-formed answer to the transaction asked (another transaction id,
// a truncated or oversized datagram, a bad attribute) is no answer and is
// ignored while the client waits.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace sip {

namespace stun {

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;
inline constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kAttrErrorCode = 0x0009;
// Larger datagrams are no answer of ours (a Binding answer is well below
// any path MTU).
inline constexpr std::size_t kMaxMessage = 1280;
// Port of a STUN server given without one.
inline constexpr int kDefaultPort = 3478;

using TxID = std::array<std::uint8_t, 12>;

// A transaction id from the system's random source.
TxID NewTxID();
// The 20-byte Binding Request of transaction `id` (no attributes).
std::string BindingRequest(const TxID& id);

struct Answer {
  bool success = false;      // Binding Success; else Binding Error
  std::string mapped;        // XOR-MAPPED-ADDRESS as an IP text; empty when absent
  std::uint16_t mappedPort = 0;
  int errorCode = 0;         // ERROR-CODE of an error answer (0 when absent)
  std::string errorReason;
};

// Reads `datagram` as the answer to transaction `id`; nothing when it is
// none (see the top of this file).
std::optional<Answer> ParseAnswer(std::string_view datagram, const TxID& id);

}  // namespace stun

// Asks the STUN server ("host:port" as configured; port 3478 when none is
// given) for the address this host is seen from, over IPv4, within 3 s or
// the earlier deadline of `ctx`. Gives the address text. Errors:
// "连接 STUN 服务器失败: %w", "STUN 请求失败: %w", "STUN 响应缺少映射地址".
base::Result<std::string> stunDiscoverCtx(const base::ContextPtr& ctx, const std::string& server);

}  // namespace sip
