/*
 * Converts device names to fixed-length hex identifiers and back: encodeDeviceID writes one,
 * parseDeviceID checks and decodes it to 256 bytes, and deviceName cuts those at the first zero. A
 * name survives the round trip if it has at most 256 bytes and no zero byte.
 */
#include "audio/device_id.h"

#include <algorithm>
#include <vector>

namespace audio {

std::string encodeDeviceID(std::string_view name) {
  static const char kHex[] = "0123456789abcdef";
  // Starting from all '0' digits makes the padding: "ab" becomes 6162 followed by 508 zeros.
  std::string out(512, '0');
  std::size_t n = std::min<std::size_t>(name.size(), 256);
  for (std::size_t i = 0; i < n; i++) {
    auto b = static_cast<unsigned char>(name[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  return out;
}

base::Result<std::array<std::uint8_t, 256>> parseDeviceID(std::string_view id) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<std::uint8_t> raw;
  raw.reserve(id.size() / 2);
  // The last digit of an odd-length id is skipped here and rejected below, so a bad digit in a
  // full pair is reported first.
  for (std::size_t i = 0; i + 1 < id.size(); i += 2) {
    int hi = nib(id[i]), lo = nib(id[i + 1]);
    if (hi < 0 || lo < 0) {
      return base::Fail(base::Errorf("十六进制解码失败: 位置 {} 的字符非法", hi < 0 ? i : i + 1));
    }
    raw.push_back(std::uint8_t(hi << 4 | lo));
  }
  if (id.size() % 2 != 0) return base::Fail(base::Error::New("十六进制解码失败: 长度为奇数"));
  if (raw.size() != 256) return base::Fail(base::Errorf("设备 ID 长度非法: {}", raw.size()));
  std::array<std::uint8_t, 256> out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

std::string deviceName(const std::array<std::uint8_t, 256>& raw) {
  auto end = std::find(raw.begin(), raw.end(), std::uint8_t(0));
  return std::string(raw.begin(), end);
}

}  // namespace audio
