/*
 * Covers the storage form of passwords, from the Base64 layer up to sealing and opening. The
 * Base64 test stands alone, while the others use the fixture, whose simulated machine identifier
 * feeds the key. Sealed text is taken apart with base64Decode, altered, and encoded again to
 * provoke each kind of opening error.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include "config/password.h"
#include "testutil.h"

namespace {

using configtest::ConfigFixture;

std::vector<std::uint8_t> bytesOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST(Base64, StandardVectorsAndStrictDecoding) {
  // The inputs grow from zero to six bytes, so each remainder modulo three occurs: one byte left
  // over gives "==", two give "=", none gives no padding.
  struct { const char* plain; const char* enc; } vec[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto v : vec) {
    EXPECT_EQ(config::base64Encode(bytesOf(v.plain)), v.enc);
    auto d = config::base64Decode(v.enc);
    ASSERT_TRUE(d) << v.enc;
    EXPECT_EQ(*d, v.plain);
  }
  // These two bytes split into the values 62, 63 and 60, which reach the '+' and '/' of the
  // standard alphabet.
  EXPECT_EQ(config::base64Encode(std::vector<std::uint8_t>{0xfb, 0xff}), "+/8=");
  // Line breaks inside the text are skipped, unlike the space in "Zm 9v" below.
  EXPECT_EQ(*config::base64Decode("Zm9v\r\nYmFy\n"), "foobar");
  // Padding must be present, exact and last. "Zh==" is refused because 'h' is 33, binary 100001,
  // and its low four bits belong to no byte and must be zero; "Zg==" is the valid spelling.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v=", "Zh==", "Zm9-", "Zg==Zg==", "Zm 9v", "é"}) {
    auto d = config::base64Decode(bad);
    ASSERT_FALSE(d) << bad;
    EXPECT_TRUE(d.error().Message().starts_with("非法的 Base64 数据")) << d.error().Message();
  }
}

class Password : public ConfigFixture {};

TEST_F(Password, SealsWithFreshNonceAndOpens) {
  for (std::string pw : std::vector<std::string>{"secret", "p@ss;>\"'口令", std::string(1000, 'x')}) {
    auto a = config::encryptPassword(pw);
    auto b = config::encryptPassword(pw);
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    auto raw = config::base64Decode(*a);
    ASSERT_TRUE(raw);
    // The layout is a 12-byte nonce, ciphertext as long as the password, then a 16-byte tag;
    // "secret" thus takes 34 bytes.
    EXPECT_EQ(raw->size(), 12 + pw.size() + 16);
    EXPECT_EQ(*config::decryptPassword(*a), pw);
    EXPECT_EQ(*config::decryptPassword(*b), pw);
  }
}

TEST_F(Password, KeyIsDigestOfLabelThenMachineID) {
  // Label and identifier are joined with no separator. The newline that UseMachine writes after
  // the identifier must not enter the digest.
  std::string material = std::string(config::kDefaultPasswordLabel) + "machine-A";
  std::array<std::uint8_t, 32> want{};
  unsigned len = 0;
  EVP_Digest(material.data(), material.size(), want.data(), &len, EVP_sha256(), nullptr);
  EXPECT_EQ(config::machineID(), "machine-A");
  EXPECT_EQ(config::secretKey(), want);

  // Without a machine identifier: user@host.
  platform::SetMachineIDFiles({dir_ / "absent"});
  EXPECT_EQ(config::machineID(), platform::CurrentUserName() + "@" + platform::HostName());
}

TEST_F(Password, OpeningErrors) {
  auto sealed = config::encryptPassword("secret");
  ASSERT_TRUE(sealed);
  auto raw = *config::base64Decode(*sealed);
  std::string flipped = raw;
  // Byte 14 lies behind the nonce: for "secret" the ciphertext fills bytes 12 to 17 and the tag
  // bytes 18 to 33.
  flipped[14] ^= 0x01;
  std::string tagFlipped = raw;
  tagFlipped.back() ^= 0x80;

  // Eleven bytes cannot hold a nonce and give the length error; twelve pass that check and fail
  // only on opening. A null sentinel means that the message prefix alone is checked.
  struct Case {
    const char* name;
    std::string stored;
    const base::Error* sentinel;
    const char* prefix;
  } cases[] = {
      {"not base64", "***", nullptr, "密文格式错误: 非法的 Base64 数据"},
      {"shorter than nonce", config::base64Encode(bytesOf("0123456789a")), &config::ErrCipherLength(), "密文长度非法"},
      {"nonce only", config::base64Encode(bytesOf("0123456789ab")), &config::ErrDecryptFailed(), "解密失败"},
      {"no tag", config::base64Encode(bytesOf(raw.substr(0, raw.size() - 16))), &config::ErrDecryptFailed(), "解密失败"},
      {"changed ciphertext", config::base64Encode(bytesOf(flipped)), &config::ErrDecryptFailed(), "解密失败"},
      {"changed tag", config::base64Encode(bytesOf(tagFlipped)), &config::ErrDecryptFailed(), "解密失败"},
  };
  for (const auto& c : cases) {
    auto r = config::decryptPassword(c.stored);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().Message().starts_with(c.prefix)) << c.name << ": " << r.error().Message();
    if (c.sentinel) {
      EXPECT_TRUE(base::Is(r.error(), *c.sentinel)) << c.name;
    }
  }
  EXPECT_EQ(config::ErrDecryptFailed().Message(), "解密失败（可能配置文件来自其他机器）");

  UseMachine("machine-B");
  auto other = config::decryptPassword(*sealed);
  ASSERT_FALSE(other);
  EXPECT_TRUE(base::Is(other.error(), config::ErrDecryptFailed()));
  EXPECT_FALSE(config::decryptPassword(*sealed, "another-label"));
  // Returning to the first machine proves that the sealed text was intact and only the key
  // differed. The label is part of the key too, so another label fails even on the right machine.
  UseMachine("machine-A");
  EXPECT_EQ(*config::decryptPassword(*sealed), "secret");
  EXPECT_FALSE(config::decryptPassword(*sealed, "another-label"));
}

}  // namespace
