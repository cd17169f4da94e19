/*
 * Turns a plain password into text that can sit in the settings, and back again, with a key worked
 * out afresh on each call, so no key is stored. Sealing runs from machineID through secretKey and
 * the cipher to base64Encode; opening starts at base64Decode and ends with the tag check. The
 * functions share only OpenSSL's error queue, which is emptied whenever a cipher call fails.
 */
#include "config/password.h"

#include <memory>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/machine_id.h"

namespace config {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

constexpr std::string_view kB64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Uses the oldest queued OpenSSL error for the text and drops the rest, so a stale entry cannot
// turn up in the message of a later failure. An empty queue gives code 0.
base::Error opensslErr(std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  char buf[256] = {};
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return base::Errorf("{}: {}", what, code != 0 ? buf : "未知错误");
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

int b64Value(char c) {
  auto p = kB64.find(c);
  return p == std::string_view::npos ? -1 : static_cast<int>(p);
}

}  // namespace

const base::Error& ErrCipherLength() {
  static const base::Error e = base::Error::New("密文长度非法");
  return e;
}

const base::Error& ErrDecryptFailed() {
  static const base::Error e = base::Error::New("解密失败（可能配置文件来自其他机器）");
  return e;
}

// The result feeds the key: if it changes, for instance when the host is renamed while the
// fallback is in use, passwords stored earlier fail with ErrDecryptFailed.
std::string machineID() {
  std::string id = platform::MachineID();
  if (!id.empty()) return id;
  std::string user = platform::CurrentUserName();
  if (user.empty()) return "unknown";
  return user + "@" + platform::HostName();
}

// The digest is exactly the 32 bytes that AES-256 takes as a key. Label first, with nothing
// between, is part of the stored format: another order makes existing passwords unreadable.
std::array<std::uint8_t, 32> secretKey(std::string_view label) {
  std::string material(label);
  material += machineID();
  std::array<std::uint8_t, 32> key{};
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), key.data(), &len, EVP_sha256(), nullptr);
  return key;
}

base::Result<std::string> encryptPassword(std::string_view plain, std::string_view label) {
  auto key = secretKey(label);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return base::Fail(opensslErr("创建 AES-GCM 上下文失败"));
  // The cipher is chosen first without key or nonce, because the nonce length has to be set before
  // the second init call supplies the nonce itself.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return base::Fail(opensslErr("初始化 AES-GCM 失败"));
  }
  std::vector<std::uint8_t> out(kNonceSize + plain.size() + kTagSize);
  // Written straight into the front of the output, where the next init reads it. GCM must not meet
  // the same nonce twice under one key, hence a new one per call.
  if (RAND_bytes(out.data(), kNonceSize) != 1) return base::Fail(opensslErr("生成随机数失败"));
  if (EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data()) != 1) {
    return base::Fail(opensslErr("初始化 AES-GCM 失败"));
  }
  int len = 0;
  std::size_t pos = kNonceSize;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), out.data() + pos, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1) {
      return base::Fail(opensslErr("加密失败"));
    }
    pos += static_cast<std::size_t>(len);
  }
  // GCM adds no bytes here, but this call completes the tag, so it has to come before the tag is
  // fetched.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + pos, &len) != 1) return base::Fail(opensslErr("加密失败"));
  pos += static_cast<std::size_t>(len);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + pos) != 1) {
    return base::Fail(opensslErr("加密失败"));
  }
  out.resize(pos + kTagSize);
  return base64Encode(out);
}

base::Result<std::string> decryptPassword(std::string_view stored, std::string_view label) {
  auto raw = base64Decode(stored);
  if (!raw) return base::Fail(base::Wrapf(raw.error(), "密文格式错误: {}", raw.error().Message()));
  auto key = secretKey(label);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return base::Fail(opensslErr("创建 AES-GCM 上下文失败"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1) {
    return base::Fail(opensslErr("初始化 AES-GCM 失败"));
  }
  const std::string& data = *raw;
  // Under 12 bytes is a length error and 12 to 27 a failed decryption. Exactly 28 is a sealed
  // empty password, for which the update step is skipped.
  if (data.size() < kNonceSize) return base::Fail(ErrCipherLength());
  // Too short to hold a tag: the authentication fails like any other forgery.
  if (data.size() < kNonceSize + kTagSize) return base::Fail(ErrDecryptFailed());
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t ctLen = data.size() - kNonceSize - kTagSize;
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes) != 1) {
    return base::Fail(opensslErr("初始化 AES-GCM 失败"));
  }
  std::string plain(ctLen, '\0');
  int len = 0;
  std::size_t pos = 0;
  if (ctLen > 0) {
    if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                          bytes + kNonceSize, static_cast<int>(ctLen)) != 1) {
      ERR_clear_error();
      return base::Fail(ErrDecryptFailed());
    }
    pos = static_cast<std::size_t>(len);
  }
  std::array<unsigned char, kTagSize> tag{};
  std::copy(bytes + kNonceSize + ctLen, bytes + data.size(), tag.begin());
  // The expected tag must be set before the final call, which compares it with the computed one.
  // Until that passes the decrypted bytes are unverified, so they are returned only afterwards.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + pos, &len) != 1) {
    ERR_clear_error();
    return base::Fail(ErrDecryptFailed());
  }
  plain.resize(pos + static_cast<std::size_t>(len));
  return plain;
}

std::string base64Encode(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    unsigned v = unsigned(data[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Gathers four symbols in quad and emits three bytes per full group; the first '=' leads to the
// closing branch, which returns. qpos keeps each symbol's offset for errors, counted from 0 with
// skipped line breaks included. Empty text decodes to an empty string.
base::Result<std::string> base64Decode(std::string_view text) {
  auto bad = [](std::size_t at) {
    return base::Fail(base::Errorf("非法的 Base64 数据（第 {} 字节）", at));
  };
  std::string out;
  unsigned quad[4];
  std::size_t qpos[4];
  int n = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      ++i;
      continue;
    }
    if (c == '=') {
      // Padding completes a group of 2 or 3 symbols and ends the text.
      if (n < 2) return bad(i);
      int need = 4 - n;
      std::size_t j = i;
      while (need > 0 && j < text.size()) {
        if (text[j] == '\r' || text[j] == '\n') {
          ++j;
          continue;
        }
        if (text[j] != '=') return bad(j);
        --need;
        ++j;
      }
      if (need > 0) return bad(text.size());
      while (j < text.size() && (text[j] == '\r' || text[j] == '\n')) ++j;
      if (j != text.size()) return bad(j);
      // Unused low bits must be zero (strict decoding).
      if (n == 2 && (quad[1] & 0x0F) != 0) return bad(qpos[1]);
      if (n == 3 && (quad[2] & 0x03) != 0) return bad(qpos[2]);
      // "TQ==" holds 19 and 16, so 19 << 2 | 16 >> 4 = 77, which is 'M'. "TR==" has been refused
      // above, as 17 leaves a low bit set.
      out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      if (n == 3) out += static_cast<char>(((quad[1] & 0x0F) << 4) | (quad[2] >> 2));
      return out;
    }
    int v = b64Value(c);
    if (v < 0) return bad(i);
    qpos[n] = i;
    quad[n++] = static_cast<unsigned>(v);
    ++i;
    if (n == 4) {
      out += static_cast<char>((quad[0] << 2) | (quad[1] >> 4));
      out += static_cast<char>(((quad[1] & 0x0F) << 4) | (quad[2] >> 2));
      out += static_cast<char>(((quad[2] & 0x03) << 6) | quad[3]);
      n = 0;
    }
  }
  // Text that stops inside a group without padding is refused: "TWE" fails at offset 3.
  if (n != 0) return bad(text.size());
  return out;
}

}  // namespace config
