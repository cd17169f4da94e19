#pragma once
// SDES-SRTP of one call engine: the local keys and their a=crypto lines,
// the choice among the remote side's lines, the outcome of every pairing of
// policy and remote offer or answer, and the per-packet protect and
// unprotect steps.
//
// Threads: the SIP user agent's tasks run setPolicy, offerLines and the two
// apply operations (mu for writing); the send paths (device thread, DTMF
// tasks, RTCP report task) protect and the receive tasks unprotect at the
// same time. The stream in use is taken under mu and used after mu is
// released; its txMu and rxMu serialise each direction's libsrtp context
// (contexts are not thread-safe), so sending never waits for receiving.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "media/engine.h"
#include "media/srtp_policy.h"

namespace media {

// "对端未提供可接受的 SRTP 加密参数，而本机要求媒体必须加密"; returned alone
// or wrapped around a cause, tested with base::Is.
const base::Error& ErrSRTPRequired();

struct cryptoSuite {
  std::string name;
  int profile = 0;  // index into the suite table (1..6), the libsrtp policy pair
  std::size_t keyLen = 0;
  std::size_t saltLen = 0;
};

// The six SDES suites in offer order (tags 1 to 6).
const std::vector<cryptoSuite>& cryptoSuites();
// The table entry whose name equals name ignoring case.
const cryptoSuite* suiteByName(std::string_view name);

struct cryptoKey {
  int tag = 0;
  cryptoSuite suite;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> salt;
  // "<tag> <suite> inline:<base64 key||salt>".
  std::string line() const;
};

struct peerCrypto {
  int tag = 0;
  cryptoSuite suite;
  std::vector<std::uint8_t> key;
  std::vector<std::uint8_t> salt;
  std::string raw;
};

// A fresh key from the system's secure random source.
// Error: "生成 SRTP 密钥失败: %w".
base::Result<cryptoKey> newCryptoKey(int tag, const cryptoSuite& suite);
std::vector<std::string> cryptoKeyLines(const std::vector<cryptoKey>& keys);
// Standard Base64; with padded false, a text without "=" padding.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text, bool padded);
std::string encodeBase64(std::span<const std::uint8_t> data);
// One remote a=crypto value, or nothing when it is refused.
std::optional<peerCrypto> parseCryptoAttr(std::string_view value);
// The first accepted line, in the remote side's order.
std::optional<peerCrypto> selectPeerCrypto(const std::vector<std::string>& lines);

// The RTCP common header as the crypto layer needs it.
struct rtcpCommonHeader {
  std::uint8_t count = 0;
  std::uint8_t type = 0;
  std::uint16_t length = 0;  // in 32-bit words minus one
};
// At least 4 bytes and version 2.
std::optional<rtcpCommonHeader> parseRTCPCommonHeader(std::span<const std::uint8_t> pkt);

struct srtpContext;  // one libsrtp session

// The agreed protection: one sending and one receiving context.
class srtpStream {
 public:
  ~srtpStream();
  cryptoSuite suite;

  std::optional<std::vector<std::uint8_t>> protectRTP(std::span<const std::uint8_t> pkt, base::Error* err);
  std::optional<std::vector<std::uint8_t>> unprotectRTP(std::span<const std::uint8_t> pkt, base::Error* err);
  std::optional<std::vector<std::uint8_t>> protectRTCP(std::span<const std::uint8_t> pkt, base::Error* err);
  std::optional<std::vector<std::uint8_t>> unprotectRTCP(std::span<const std::uint8_t> pkt, base::Error* err);
  // RTP into out (capacity kept by the caller); false when refused.
  bool protectRTPTo(std::span<const std::uint8_t> pkt, std::vector<std::uint8_t>& out, base::Error* err);
  bool unprotectRTPTo(std::span<const std::uint8_t> pkt, std::vector<std::uint8_t>& out, base::Error* err);
  // A fresh receiving context from the remote key; the old one stays when
  // that fails.
  void resetRx();

 private:
  friend base::Result<std::shared_ptr<srtpStream>> newSRTPStream(const cryptoSuite&, const cryptoKey&,
                                                                 const peerCrypto&);
  std::mutex txMu;
  std::unique_ptr<srtpContext> tx;
  std::vector<std::uint8_t> txKey, txSalt;
  std::mutex rxMu;
  std::unique_ptr<srtpContext> rx;
  std::vector<std::uint8_t> rxKey, rxSalt;
};

base::Result<std::shared_ptr<srtpStream>> newSRTPStream(const cryptoSuite& suite, const cryptoKey& local,
                                                        const peerCrypto& remote);

class cryptoState final : public mediaCrypto {
 public:
  void setPolicy(SRTPPolicy p) override;
  SRTPPolicy policy() const;
  bool active() override;
  std::string suiteName() override;
  std::vector<std::string> offerLines() override;
  std::vector<std::string> answerLines() override;
  base::Status applyRemoteOffer(const std::vector<std::string>& lines) override;
  base::Status applyRemoteAnswer(const std::vector<std::string>& lines) override;
  void resetRx() override;

  std::optional<std::vector<std::uint8_t>> protectRTP(std::span<const std::uint8_t> pkt, const rtpHeader& h) override;
  std::optional<std::vector<std::uint8_t>> unprotectRTP(std::span<const std::uint8_t> pkt,
                                                        const rtpHeader& h) override;
  std::optional<bool> protectRTPTo(std::span<const std::uint8_t> pkt, const rtpHeader& h,
                                   std::vector<std::uint8_t>& out) override;
  std::optional<bool> unprotectRTPTo(std::span<const std::uint8_t> pkt, const rtpHeader& h,
                                     std::vector<std::uint8_t>& out) override;
  std::optional<std::vector<std::uint8_t>> protectRTCP(std::span<const std::uint8_t> pkt, const rtcpCommonHeader& h);
  std::optional<std::vector<std::uint8_t>> unprotectRTCP(std::span<const std::uint8_t> pkt,
                                                         const rtcpCommonHeader& h);
  std::optional<std::vector<std::uint8_t>> protectRTCPPkt(std::span<const std::uint8_t> pkt) override;
  std::optional<std::vector<std::uint8_t>> unprotectRTCPPkt(std::span<const std::uint8_t> pkt) override;

  // Protect and unprotect failures so far, all four kinds together.
  std::uint64_t errCount() const { return errs.load(); }

 private:
  void clearLocked();
  base::Result<cryptoKey> localForKeyLocked(const peerCrypto& pc);
  std::shared_ptr<srtpStream> streamRef() const;
  void logCryptoErr(std::string_view text, const base::Error& err);
  // An RTP protect or unprotect of the stream in force into out.
  std::optional<bool> runRTPTo(bool (srtpStream::*fn)(std::span<const std::uint8_t>, std::vector<std::uint8_t>&,
                                                      base::Error*),
                               std::string_view failText, std::span<const std::uint8_t> pkt,
                               std::vector<std::uint8_t>& out);

  mutable std::shared_mutex mu;
  SRTPPolicy pol = SRTPPolicy::Off;
  std::vector<cryptoKey> local;
  std::optional<peerCrypto> peer;
  std::shared_ptr<srtpStream> stream;
  bool answered = false;
  std::atomic<std::uint64_t> errs{0};
};

}  // namespace media
