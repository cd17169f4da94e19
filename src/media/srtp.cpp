/*
 * Negotiates media encryption keys through SDP crypto attributes and then encrypts and decrypts
 * RTP and RTCP packets with libsrtp. Crypto text is parsed into suite, tag, key and salt, and
 * applyRemoteOffer or applyRemoteAnswer turns an acceptable line plus a local key into an
 * srtpStream holding one context per direction. cryptoState keeps policy, local keys, peer key and
 * stream under one lock. Packet calls take a reference to the current stream and work outside that
 * lock, and with no stream they pass media through as plaintext. As caller, offerLines has to run
 * before applyRemoteAnswer, which matches against the keys it stored.
 */
#include "media/srtp.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include <fmt/format.h>
#include <openssl/rand.h>
#include <srtp2/srtp.h>

#include "base/text.h"
#include "logx/log.h"

namespace media {

// ---- policy ---------------------------------------------------------------

std::string String(SRTPPolicy p) {
  switch (p) {
    case SRTPPolicy::Off: return "关闭";
    case SRTPPolicy::Supported: return "支持";
    case SRTPPolicy::Preferred: return "建议";
    case SRTPPolicy::Required: return "必要";
  }
  return "未知";
}
// Supported is left out on purpose of the rule: under it SRTP is accepted when the peer asks, but
// offerLines returns nothing.
bool offersSRTP(SRTPPolicy p) { return p == SRTPPolicy::Preferred || p == SRTPPolicy::Required; }
bool acceptsSRTP(SRTPPolicy p) { return p != SRTPPolicy::Off; }
bool requiresSRTP(SRTPPolicy p) { return p == SRTPPolicy::Required; }
// The match is exact and case-sensitive; any other word, the empty one included, gives Supported.
SRTPPolicy SRTPPolicyFromConfig(std::string_view w) {
  if (w == "off") return SRTPPolicy::Off;
  if (w == "preferred") return SRTPPolicy::Preferred;
  if (w == "required") return SRTPPolicy::Required;
  return SRTPPolicy::Supported;
}

const base::Error& ErrSRTPRequired() {
  static const base::Error e = base::Error::New("对端未提供可接受的 SRTP 加密参数，而本机要求媒体必须加密");
  return e;
}

namespace {

// Keeps ErrSRTPRequired as the wrapped error while adding the cause's text to the message, so the
// refusal and its concrete reason travel together.
base::Error requiredWith(const base::Error& cause) {
  return base::Wrapf(ErrSRTPRequired(), "{}: {}", ErrSRTPRequired().Message(), cause.Message());
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for everything outside the alphabet, '=' included, so padding left in the middle of a
// text makes decodeBase64 refuse it.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string errText(srtp_err_status_t st) {
  switch (st) {
    case srtp_err_status_auth_fail: return "认证失败";
    case srtp_err_status_replay_fail: return "重放包";
    case srtp_err_status_replay_old: return "包序号落后于重放窗口";
    case srtp_err_status_bad_param: return "参数非法";
    default: return fmt::format("libsrtp 错误 {}", static_cast<int>(st));
  }
}

// srtp_init must run before any context is created. call_once makes simultaneous first calls of
// newSRTPContext wait for a single initialisation.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { srtp_init(); });
}

}  // namespace

// ---- suites and keys ------------------------------------------------------

const std::vector<cryptoSuite>& cryptoSuites() {
  // Each row is name, profile number for setProfile, key length and salt length in bytes. Row
  // order matters: offerLines numbers its tags 1 to 6 along it, so it is also the order in which
  // suites are offered. The vector is never freed, which keeps references and the pointers from
  // suiteByName valid even during static destruction.
  static const auto* t = new std::vector<cryptoSuite>{
      {"AES_CM_128_HMAC_SHA1_80", 1, 16, 14}, {"AES_256_CM_HMAC_SHA1_80", 2, 32, 14},
      {"AES_CM_128_HMAC_SHA1_32", 3, 16, 14}, {"AES_256_CM_HMAC_SHA1_32", 4, 32, 14},
      {"AEAD_AES_128_GCM", 5, 16, 12},        {"AEAD_AES_256_GCM", 6, 32, 12},
  };
  return *t;
}

// Matches the name ignoring ASCII case; the returned pointer refers into the static table and is
// null for an unknown suite.
const cryptoSuite* suiteByName(std::string_view name) {
  for (const auto& s : cryptoSuites()) {
    if (base::AsciiIEquals(s.name, name)) return &s;
  }
  return nullptr;
}

std::string encodeBase64(std::span<const std::uint8_t> d) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{d[i]} << 16) | (std::uint32_t{d[i + 1]} << 8) | d[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left over gives two characters and "==", two bytes give three characters and "=". A
  // 46-byte key and salt therefore ends in "==", while a 30-byte one needs no padding.
  if (d.size() - i == 1) {
    std::uint32_t v = std::uint32_t{d[i]} << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (d.size() - i == 2) {
    std::uint32_t v = (std::uint32_t{d[i]} << 16) | (std::uint32_t{d[i + 1]} << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict decoder: with padded set the length must be a multiple of four and up to two '=' are
// stripped; without it, '=' is an illegal character. Empty text decodes to an empty vector, not to
// nullopt.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view t, bool padded) {
  std::size_t pad = 0;
  if (padded) {
    if (t.size() % 4 != 0) return std::nullopt;
    while (pad < 2 && pad < t.size() && t[t.size() - 1 - pad] == '=') ++pad;
    t.remove_suffix(pad);
  } else if (t.size() % 4 == 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  out.reserve(t.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : t) {
    int v = b64Value(c);
    if (v < 0) return std::nullopt;
    // acc holds the bits not yet written out, and bits counts them. For "QUI=" the values are 16,
    // 20, 8: after two characters acc is 1044 with 12 bits, giving byte 65 and remainder 4; the
    // third makes 264 with 10 bits, giving byte 66 and remainder 0. "QUJ=" would leave remainder 1
    // and is refused below.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Leftover bits of a final partial group must be zero (canonical form).
  if (acc != 0) return std::nullopt;
  return out;
}

// The inline value is the base64 of key followed directly by salt, the same layout parseCryptoAttr
// splits again by the suite's lengths.
std::string cryptoKey::line() const {
  std::vector<std::uint8_t> ks(key);
  ks.insert(ks.end(), salt.begin(), salt.end());
  return fmt::format("{} {} inline:{}", tag, suite.name, encodeBase64(ks));
}

std::vector<std::string> cryptoKeyLines(const std::vector<cryptoKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(k.line());
  return out;
}

// Draws key and salt in one request of keyLen + saltLen random bytes and cuts it at keyLen, for
// example 16 and 14 out of 30. A failing random source gives an error, never a partly filled key.
base::Result<cryptoKey> newCryptoKey(int tag, const cryptoSuite& suite) {
  std::vector<std::uint8_t> buf(suite.keyLen + suite.saltLen);
  if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) {
    auto cause = base::Error::New("系统随机源不可用");
    return base::Fail(base::Wrapf(cause, "生成 SRTP 密钥失败: {}", cause.Message()));
  }
  cryptoKey k;
  k.tag = tag;
  k.suite = suite;
  k.key.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(suite.keyLen));
  k.salt.assign(buf.begin() + static_cast<std::ptrdiff_t>(suite.keyLen), buf.end());
  return k;
}

// Accepts exactly "<tag> <suite> inline:<base64>" separated by white space. Anything else gives
// nullopt, so selectPeerCrypto moves on to the next line.
std::optional<peerCrypto> parseCryptoAttr(std::string_view value) {
  std::vector<std::string_view> f;
  std::size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    std::size_t s = i;
    while (i < value.size() && !std::isspace(static_cast<unsigned char>(value[i]))) ++i;
    if (i > s) f.push_back(value.substr(s, i - s));
  }
  // A fourth field, such as session parameters, makes the line unacceptable, because nothing here
  // would apply them.
  if (f.size() != 3) return std::nullopt;
  int tag = 0;
  // Nine digits at most keep the tag below 1000000000, so the multiplication below cannot overflow
  // an int.
  if (f[0].empty() || f[0].size() > 9) return std::nullopt;
  for (char c : f[0]) {
    if (c < '0' || c > '9') return std::nullopt;
    tag = tag * 10 + (c - '0');
  }
  if (tag <= 0) return std::nullopt;
  const cryptoSuite* suite = suiteByName(f[1]);
  if (!suite) return std::nullopt;
  if (!base::AsciiIStartsWith(f[2], "inline:")) return std::nullopt;
  std::string_view b64 = f[2].substr(7);
  // A '|' introduces a lifetime or MKI, which the contexts built here do not use, so such a key is
  // not taken.
  if (b64.find('|') != std::string_view::npos) return std::nullopt;
  auto raw = decodeBase64(b64, true);
  // Second attempt for peers that omit or miscount the padding: all trailing '=' are dropped and
  // the rest decoded bare. A 46-byte key sent as 62 characters fails the multiple-of-four test
  // above but passes here.
  if (!raw) {
    std::string_view bare = b64;
    while (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);
    raw = decodeBase64(bare, false);
  }
  // The length must fit the suite exactly; this is what makes the split into key and salt below
  // stay in range.
  if (!raw || raw->size() != suite->keyLen + suite->saltLen) return std::nullopt;
  peerCrypto pc;
  pc.tag = tag;
  pc.suite = *suite;
  pc.key.assign(raw->begin(), raw->begin() + static_cast<std::ptrdiff_t>(suite->keyLen));
  pc.salt.assign(raw->begin() + static_cast<std::ptrdiff_t>(suite->keyLen), raw->end());
  pc.raw = std::string(value);
  return pc;
}

// The peer's order decides: the first line that parses wins, even if a later one names a stronger
// suite.
std::optional<peerCrypto> selectPeerCrypto(const std::vector<std::string>& lines) {
  for (const auto& l : lines) {
    if (auto pc = parseCryptoAttr(l)) return pc;
  }
  return std::nullopt;
}

// Needs four bytes and version 2 in the top two bits. The bytes 81 C9 00 07 give count 1, packet
// type 201 and length 7, the length being read in network byte order.
std::optional<rtcpCommonHeader> parseRTCPCommonHeader(std::span<const std::uint8_t> p) {
  if (p.size() < 4 || (p[0] >> 6) != 2) return std::nullopt;
  return rtcpCommonHeader{static_cast<std::uint8_t>(p[0] & 0x1f), p[1],
                          static_cast<std::uint16_t>((p[2] << 8) | p[3])};
}

// ---- libsrtp contexts -----------------------------------------------------

struct srtpContext {
  srtp_t ctx = nullptr;
  ~srtpContext() {
    if (ctx) srtp_dealloc(ctx);
  }
};

namespace {

// Maps the profile column of cryptoSuites to libsrtp policies for RTP and RTCP. A new table row
// needs a case here too, since an unlisted number leaves both policies as the caller set them.
void setProfile(int profile, srtp_policy_t& p) {
  switch (profile) {
    case 1:
      srtp_crypto_policy_set_rtp_default(&p.rtp);
      srtp_crypto_policy_set_rtcp_default(&p.rtcp);
      break;
    case 2:
      srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&p.rtp);
      srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&p.rtcp);
      break;
    case 3:
      // SRTCP always carries the 80-bit tag (RFC 4568 6.2.1).
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_32(&p.rtp);
      srtp_crypto_policy_set_rtcp_default(&p.rtcp);
      break;
    case 4:
      srtp_crypto_policy_set_aes_cm_256_hmac_sha1_32(&p.rtp);
      srtp_crypto_policy_set_aes_cm_256_hmac_sha1_80(&p.rtcp);
      break;
    case 5:
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&p.rtcp);
      break;
    case 6:
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&p.rtp);
      srtp_crypto_policy_set_aes_gcm_256_16_auth(&p.rtcp);
      break;
  }
}

// Builds a context for one direction; a libsrtp session made for any outbound SSRC protects, one
// for any inbound SSRC unprotects.
base::Result<std::unique_ptr<srtpContext>> newSRTPContext(const cryptoSuite& suite, std::span<const std::uint8_t> key,
                                                          std::span<const std::uint8_t> salt, bool outbound) {
  initLibrary();
  // libsrtp gets only a bare pointer to the key and reads as many bytes as the cipher needs, so a
  // short key has to be stopped here. This check also catches the empty key that applyRemoteOffer
  // passes on after key generation failed.
  if (key.size() != suite.keyLen || salt.size() != suite.saltLen) {
    return base::Fail(base::Errorf("SRTP 密钥长度非法（{} 字节密钥，{} 字节盐）", key.size(), salt.size()));
  }
  // libsrtp expects the master key and salt as one contiguous block.
  std::vector<unsigned char> ks(key.begin(), key.end());
  ks.insert(ks.end(), salt.begin(), salt.end());
  srtp_policy_t p;
  std::memset(&p, 0, sizeof p);
  setProfile(suite.profile, p);
  p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  p.key = ks.data();
  // Inbound packets more than 64 behind the highest index seen are refused as too old, and repeats
  // inside the window as replays.
  p.window_size = 64;
  // Protecting the same sequence number twice is an error rather than a resend.
  p.allow_repeat_tx = 0;
  p.next = nullptr;
  auto c = std::make_unique<srtpContext>();
  srtp_err_status_t st = srtp_create(&c->ctx, &p);
  // The context has derived its own key material by now, so the temporary copy is wiped whether
  // creation succeeded or not.
  std::fill(ks.begin(), ks.end(), 0);
  if (st != srtp_err_status_ok) {
    // Keeps the destructor from releasing a handle that the failed srtp_create may have left
    // behind.
    c->ctx = nullptr;
    return base::Fail(base::Errorf("创建 SRTP 上下文失败: {}", errText(st)));
  }
  return c;
}

using srtpFn = srtp_err_status_t (*)(srtp_t, void*, int*);

// Runs fn over a copy of pkt in out, with spare bytes of room for what
// protection appends; out keeps its capacity, so a reused buffer costs no
// allocation.
bool runSRTPTo(srtpFn fn, srtpContext& c, std::span<const std::uint8_t> pkt, std::size_t spare,
               std::vector<std::uint8_t>& out, base::Error* err) {
  if (pkt.size() > 65535) {
    if (err) *err = base::Error::New("包过长");
    return false;
  }
  // libsrtp works in place and does not know the buffer's size, so the room for the tag has to
  // exist before the call.
  out.resize(pkt.size() + spare);
  if (!pkt.empty()) std::memcpy(out.data(), pkt.data(), pkt.size());
  int len = static_cast<int>(pkt.size());
  srtp_err_status_t st = fn(c.ctx, out.data(), &len);
  if (st != srtp_err_status_ok) {
    if (err) *err = base::Error::New(errText(st));
    return false;
  }
  // len now holds the resulting size: larger than pkt after protecting, smaller after
  // unprotecting.
  out.resize(static_cast<std::size_t>(len));
  return true;
}

std::optional<std::vector<std::uint8_t>> runSRTP(srtpFn fn, srtpContext& c, std::span<const std::uint8_t> pkt,
                                                 std::size_t spare, base::Error* err) {
  std::vector<std::uint8_t> buf;
  if (!runSRTPTo(fn, c, pkt, spare, buf, err)) return std::nullopt;
  return buf;
}

}  // namespace

// Defined here because the unique_ptr members need the complete srtpContext to destroy it.
srtpStream::~srtpStream() = default;

// The local key encrypts what is sent and the peer's key decrypts what arrives. Both contexts must
// succeed before a stream exists, so there is no stream with only one working direction.
base::Result<std::shared_ptr<srtpStream>> newSRTPStream(const cryptoSuite& suite, const cryptoKey& local,
                                                        const peerCrypto& remote) {
  auto tx = newSRTPContext(suite, local.key, local.salt, true);
  if (!tx) return base::Fail(tx.error());
  auto rx = newSRTPContext(suite, remote.key, remote.salt, false);
  if (!rx) return base::Fail(rx.error());
  auto s = std::make_shared<srtpStream>();
  s->suite = suite;
  s->tx = std::move(*tx);
  s->txKey = local.key;
  s->txSalt = local.salt;
  s->rx = std::move(*rx);
  s->rxKey = remote.key;
  s->rxSalt = remote.salt;
  return s;
}

std::optional<std::vector<std::uint8_t>> srtpStream::protectRTP(std::span<const std::uint8_t> pkt, base::Error* err) {
  // RTP and RTCP of one direction share a context and therefore this mutex; sending and receiving
  // use different ones and do not block each other.
  std::lock_guard lk(txMu);
  return runSRTP(srtp_protect, *tx, pkt, SRTP_MAX_TRAILER_LEN, err);
}
std::optional<std::vector<std::uint8_t>> srtpStream::unprotectRTP(std::span<const std::uint8_t> pkt,
                                                                  base::Error* err) {
  std::lock_guard lk(rxMu);
  return runSRTP(srtp_unprotect, *rx, pkt, 0, err);
}
bool srtpStream::protectRTPTo(std::span<const std::uint8_t> pkt, std::vector<std::uint8_t>& out, base::Error* err) {
  std::lock_guard lk(txMu);
  return runSRTPTo(srtp_protect, *tx, pkt, SRTP_MAX_TRAILER_LEN, out, err);
}
bool srtpStream::unprotectRTPTo(std::span<const std::uint8_t> pkt, std::vector<std::uint8_t>& out,
                                base::Error* err) {
  std::lock_guard lk(rxMu);
  return runSRTPTo(srtp_unprotect, *rx, pkt, 0, out, err);
}
std::optional<std::vector<std::uint8_t>> srtpStream::protectRTCP(std::span<const std::uint8_t> pkt,
                                                                 base::Error* err) {
  std::lock_guard lk(txMu);
  return runSRTP(srtp_protect_rtcp, *tx, pkt, SRTP_MAX_TRAILER_LEN + 4 /* SRTCP index */, err);
}
std::optional<std::vector<std::uint8_t>> srtpStream::unprotectRTCP(std::span<const std::uint8_t> pkt,
                                                                   base::Error* err) {
  std::lock_guard lk(rxMu);
  return runSRTP(srtp_unprotect_rtcp, *rx, pkt, 0, err);
}

// Rebuilds the inbound context from the stored key, which forgets the replay window and rollover
// count, so a source restarting its sequence numbers is accepted again. The sending side is
// untouched, and if rebuilding fails the old context stays in use.
void srtpStream::resetRx() {
  std::lock_guard lk(rxMu);
  auto fresh = newSRTPContext(suite, rxKey, rxSalt, false);
  if (fresh) rx = std::move(*fresh);
}

// ---- cryptoState ----------------------------------------------------------

void cryptoState::setPolicy(SRTPPolicy p) {
  std::unique_lock lk(mu);
  pol = p;
}
SRTPPolicy cryptoState::policy() const {
  std::shared_lock lk(mu);
  return pol;
}
bool cryptoState::active() {
  std::shared_lock lk(mu);
  return stream != nullptr;
}
std::string cryptoState::suiteName() {
  std::shared_lock lk(mu);
  return stream ? stream->suite.name : std::string();
}

// The caller holds mu exclusively. local is kept, so a later offerLines repeats the same keys
// instead of making new ones.
void cryptoState::clearLocked() {
  peer.reset();
  stream.reset();
  answered = false;
}

// Returns a counted reference, so a packet being processed keeps its stream alive while a
// renegotiation replaces or clears it.
std::shared_ptr<srtpStream> cryptoState::streamRef() const {
  std::shared_lock lk(mu);
  return stream;
}

// Creates one key per suite on first use and repeats them afterwards. Once a session is agreed,
// local holds only the chosen key, so later offers list just that one.
std::vector<std::string> cryptoState::offerLines() {
  std::unique_lock lk(mu);
  if (!offersSRTP(pol)) return {};
  if (local.empty()) {
    std::vector<cryptoKey> keys;
    int tag = 1;
    for (const auto& s : cryptoSuites()) {
      auto k = newCryptoKey(tag++, s);
      if (!k) {
        logx::Warn("生成 SRTP 密钥失败，本次不加密", {{"err", k.error()}});
        // The keys made so far are dropped and local stays empty, so the next call starts over.
        return {};
      }
      keys.push_back(std::move(*k));
    }
    local = std::move(keys);
  }
  return cryptoKeyLines(local);
}

// Empty unless a peer key has been accepted; then local has been narrowed to one key and the
// result is a single line.
std::vector<std::string> cryptoState::answerLines() {
  std::shared_lock lk(mu);
  if (!answered) return {};
  return cryptoKeyLines(local);
}

namespace {
// Compares what determines the stream and leaves out raw, so a mere difference in spelling does
// not count as a new key.
bool samePeer(const peerCrypto& a, const peerCrypto& b) {
  return a.tag == b.tag && a.suite.name == b.suite.name && a.key == b.key && a.salt == b.salt;
}
}  // namespace

// Reuses a local key only if tag and suite both match, which keeps our key stable when the peer
// changes only its own. Otherwise it makes a new one under the peer's tag, since an answer has to
// repeat the tag it accepts. If local holds tag 2 with AES_256_CM_HMAC_SHA1_80 and the peer offers
// tag 2 with AES_CM_128_HMAC_SHA1_32, a new key with tag 2 results.
base::Result<cryptoKey> cryptoState::localForKeyLocked(const peerCrypto& pc) {
  for (const auto& k : local) {
    if (k.tag == pc.tag) {
      if (k.suite.name == pc.suite.name) return k;
      break;
    }
  }
  return newCryptoKey(pc.tag, pc.suite);
}

// Called side: picks a peer key, pairs it with a local one and replaces the stream. An error is
// returned only under Required and leaves the earlier state as it was; under other policies
// failure means plaintext and Ok.
base::Status cryptoState::applyRemoteOffer(const std::vector<std::string>& lines) {
  std::unique_lock lk(mu);
  std::optional<peerCrypto> sel;
  if (acceptsSRTP(pol)) sel = selectPeerCrypto(lines);
  if (sel) {
    // A repeated offer with unchanged keys must keep the running stream; a new one would lose its
    // sequence and replay state in the middle of the call.
    if (stream && peer && samePeer(*sel, *peer)) return base::Ok();
    cryptoKey lk2;
    if (auto k = localForKeyLocked(*sel)) {
      lk2 = std::move(*k);
    } else {
      logx::Warn("生成 SRTP 密钥失败", {{"err", k.error()}});
      // The key stays empty here, so newSRTPStream fails on its length check and the policy
      // decides below between refusal and plaintext.
      lk2.tag = sel->tag;
      lk2.suite = sel->suite;
    }
    auto s = newSRTPStream(sel->suite, lk2, *sel);
    if (!s) {
      if (requiresSRTP(pol)) return base::Fail(requiredWith(s.error()));
      logx::Warn("建立 SRTP 上下文失败，本次通话为明文", {{"err", s.error()}});
      clearLocked();
      return base::Ok();
    }
    // Committed only after the stream exists, so local, peer, stream and answered always describe
    // the same agreement.
    local = {lk2};
    peer = std::move(*sel);
    stream = std::move(*s);
    answered = true;
    logx::Info("媒体加密已启用（本端被叫）", {{"套件", stream->suite.name}, {"tag", peer->tag}});
    return base::Ok();
  }
  const auto n = static_cast<std::int64_t>(lines.size());
  if (requiresSRTP(pol)) {
    logx::Warn("对端 offer 未提供可接受的 SRTP 参数，本机要求加密，拒绝本次呼叫",
               {{"策略", String(pol)}, {"对端 crypto 行", n}});
    return base::Fail(ErrSRTPRequired());
  }
  // The branches differ only in the warning; without crypto lines it appears only if a running
  // stream is being given up. All of them end in plaintext.
  if (lines.empty()) {
    if (stream) logx::Warn("对端在重协商中取消了媒体加密，本次通话降级为明文");
  } else if (pol == SRTPPolicy::Off) {
    logx::Warn("对端要求媒体加密，但本机媒体加密已关闭，本次通话为明文（对端可能因此拒接）", {{"对端 crypto 行", n}});
  } else {
    logx::Warn("对端要求媒体加密，但本端不支持其加密套件，本次通话为明文", {{"对端 crypto 行", n}});
  }
  clearLocked();
  return base::Ok();
}

// Calling side: unlike for an offer, no key may be created here, because the peer already holds
// the one we offered and will decrypt with it. The answer must name an offered tag with the same
// suite.
base::Status cryptoState::applyRemoteAnswer(const std::vector<std::string>& lines) {
  std::unique_lock lk(mu);
  std::optional<peerCrypto> sel;
  if (acceptsSRTP(pol)) sel = selectPeerCrypto(lines);
  if (sel) {
    if (stream && peer && samePeer(*sel, *peer)) return base::Ok();
    const cryptoKey* match = nullptr;
    for (const auto& k : local) {
      if (k.tag == sel->tag) {
        match = &k;
        break;
      }
    }
    // An unknown tag, or a known tag with another suite, cannot be tied to any key we sent. Tag 1
    // answered with AEAD_AES_128_GCM fails this way after a full offer, where tag 1 is
    // AES_CM_128_HMAC_SHA1_80.
    if (!match || match->suite.name != sel->suite.name) {
      if (requiresSRTP(pol)) {
        logx::Warn("对端 answer 的 crypto 与本端 offer 不匹配，本机要求加密，本次呼叫失败",
                   {{"对端 tag", sel->tag}, {"套件", sel->suite.name}});
        return base::Fail(ErrSRTPRequired());
      }
      logx::Warn("对端 answer 的 crypto 与本端 offer 不匹配，本次通话为明文",
                 {{"对端 tag", sel->tag}, {"套件", sel->suite.name}});
      clearLocked();
      return base::Ok();
    }
    // Copied because match points into local, which is replaced below.
    cryptoKey key = *match;
    auto s = newSRTPStream(sel->suite, key, *sel);
    if (!s) {
      if (requiresSRTP(pol)) return base::Fail(requiredWith(s.error()));
      logx::Warn("建立 SRTP 上下文失败，本次通话为明文", {{"err", s.error()}});
      clearLocked();
      return base::Ok();
    }
    local = {key};
    peer = std::move(*sel);
    stream = std::move(*s);
    answered = true;
    logx::Info("媒体加密已启用（本端主叫）", {{"套件", stream->suite.name}, {"tag", peer->tag}});
    return base::Ok();
  }
  if (requiresSRTP(pol)) {
    logx::Warn("对端 answer 未接受 SRTP，本机要求加密，本次呼叫失败", {{"策略", String(pol)}});
    return base::Fail(ErrSRTPRequired());
  }
  if (!lines.empty()) {
    logx::Warn("对端 answer 的 SRTP 参数本端不支持，本次通话为明文",
               {{"对端 crypto 行", static_cast<std::int64_t>(lines.size())}});
  } else if (stream) {
    logx::Warn("对端在重协商的 answer 中取消了媒体加密，本次通话降级为明文");
  }
  clearLocked();
  return base::Ok();
}

void cryptoState::resetRx() {
  if (auto s = streamRef()) s->resetRx();
}

// Logs only every tenth failure, at 10, 20 and so on, so a stream of bad packets does not flood
// the log. The counter is shared by RTP and RTCP in both directions.
void cryptoState::logCryptoErr(std::string_view text, const base::Error& err) {
  const std::uint64_t n = errs.fetch_add(1) + 1;
  if (n % 10 == 0) logx::Warn(fmt::format("{}（媒体加密）", text), {{"err", err}, {"累计失败", n}});
}

// Without a stream the result is a plain copy of the packet. With one, a failure gives nullopt and
// never the unencrypted bytes, so the caller can tell the two apart.
std::optional<std::vector<std::uint8_t>> cryptoState::protectRTP(std::span<const std::uint8_t> pkt,
                                                                 const rtpHeader&) {
  auto s = streamRef();
  if (!s) return std::vector<std::uint8_t>(pkt.begin(), pkt.end());
  base::Error err;
  auto out = s->protectRTP(pkt, &err);
  if (!out) logCryptoErr("RTP 加密失败", err);
  return out;
}

std::optional<std::vector<std::uint8_t>> cryptoState::unprotectRTP(std::span<const std::uint8_t> pkt,
                                                                   const rtpHeader&) {
  auto s = streamRef();
  if (!s) return std::vector<std::uint8_t>(pkt.begin(), pkt.end());
  base::Error err;
  auto out = s->unprotectRTP(pkt, &err);
  if (!out) logCryptoErr("RTP 解密失败", err);
  return out;
}

// Three results: true means out holds the processed packet, false means there is no stream and out
// was not touched, so the caller uses pkt itself, and nullopt means processing failed. Testing the
// optional alone does not separate true from false.
std::optional<bool> cryptoState::runRTPTo(bool (srtpStream::*fn)(std::span<const std::uint8_t>,
                                                                 std::vector<std::uint8_t>&, base::Error*),
                                          std::string_view failText, std::span<const std::uint8_t> pkt,
                                          std::vector<std::uint8_t>& out) {
  auto s = streamRef();
  if (!s) return false;
  base::Error err;
  if (!((*s).*fn)(pkt, out, &err)) {
    logCryptoErr(failText, err);
    return std::nullopt;
  }
  return true;
}

std::optional<bool> cryptoState::protectRTPTo(std::span<const std::uint8_t> pkt, const rtpHeader&,
                                              std::vector<std::uint8_t>& out) {
  return runRTPTo(&srtpStream::protectRTPTo, "RTP 加密失败", pkt, out);
}

std::optional<bool> cryptoState::unprotectRTPTo(std::span<const std::uint8_t> pkt, const rtpHeader&,
                                                std::vector<std::uint8_t>& out) {
  return runRTPTo(&srtpStream::unprotectRTPTo, "RTP 解密失败", pkt, out);
}

std::optional<std::vector<std::uint8_t>> cryptoState::protectRTCP(std::span<const std::uint8_t> pkt,
                                                                  const rtcpCommonHeader&) {
  auto s = streamRef();
  if (!s) return std::vector<std::uint8_t>(pkt.begin(), pkt.end());
  base::Error err;
  auto out = s->protectRTCP(pkt, &err);
  if (!out) logCryptoErr("RTCP 加密失败", err);
  return out;
}

std::optional<std::vector<std::uint8_t>> cryptoState::unprotectRTCP(std::span<const std::uint8_t> pkt,
                                                                    const rtcpCommonHeader&) {
  auto s = streamRef();
  if (!s) return std::vector<std::uint8_t>(pkt.begin(), pkt.end());
  base::Error err;
  auto out = s->unprotectRTCP(pkt, &err);
  if (!out) logCryptoErr("RTCP 解密失败", err);
  return out;
}

// Checks the RTCP header first, so data shorter than four bytes or not version 2 gives nullopt
// even when no stream is active.
std::optional<std::vector<std::uint8_t>> cryptoState::protectRTCPPkt(std::span<const std::uint8_t> pkt) {
  auto h = parseRTCPCommonHeader(pkt);
  if (!h) return std::nullopt;
  return protectRTCP(pkt, *h);
}

// The first bytes of an SRTCP packet stay unencrypted, which is why the header can be checked
// before decryption.
std::optional<std::vector<std::uint8_t>> cryptoState::unprotectRTCPPkt(std::span<const std::uint8_t> pkt) {
  auto h = parseRTCPCommonHeader(pkt);
  if (!h) return std::nullopt;
  return unprotectRTCP(pkt, *h);
}

}  // namespace media
