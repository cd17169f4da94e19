#pragma once
// Machine-bound protection of the stored SIP password.
//
// The key is SHA-256(label ‖ machineID()); the stored form is standard
// Base64 (with padding) of nonce(12) ‖ ciphertext ‖ tag(16), AES-256-GCM
// without additional data. This binds the password to the computer; it is
// no secret against code running on the same machine. The label is the
// setting account.passwordLabel (default kDefaultPasswordLabel).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace config {

// "密文长度非法": the decoded text is shorter than the nonce.
const base::Error& ErrCipherLength();
// "解密失败（可能配置文件来自其他机器）": wrong key, changed text or missing tag.
const base::Error& ErrDecryptFailed();

// The platform machine identifier; without one "user@host" (host may be
// empty); "unknown" when the user cannot be determined.
std::string machineID();
// SHA-256 over the label's bytes followed by machineID().
std::array<std::uint8_t, 32> secretKey(std::string_view label = kDefaultPasswordLabel);

// Seals the password with a fresh random nonce.
base::Result<std::string> encryptPassword(std::string_view plain,
                                          std::string_view label = kDefaultPasswordLabel);
// Opens a stored form. Errors: "密文格式错误: <decoder>", ErrCipherLength,
// ErrDecryptFailed.
base::Result<std::string> decryptPassword(std::string_view stored,
                                          std::string_view label = kDefaultPasswordLabel);

// Standard Base64 (RFC 4648, padded). The decoder skips CR and LF and
// reports "非法的 Base64 数据（第 N 字节）" for anything else out of place.
std::string base64Encode(std::span<const std::uint8_t> data);
base::Result<std::string> base64Decode(std::string_view text);

}  // namespace config
