/*
 * Measures three costs of logging: masking secrets in a SIP message, formatting one line, and
 * writing lines to a rotating file. The first two run on fixed input held in memory. The third
 * formats its line once and then times only the writes, in a temporary directory that it removes
 * at the end.
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "logx/log.h"
#include "logx/rotating.h"

namespace {

// Mixes ordinary headers with a digest response and an SDP crypto key, so the masking has both a
// header and a body line to deal with.
const std::string kInvite =
    "INVITE sip:1002@10.0.0.2 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK776asdhds\r\n"
    "From: <sip:1001@reg.example.com>;tag=1928301774\r\n"
    "To: <sip:1002@reg.example.com>\r\n"
    "Call-ID: a84b4c76e66710@10.0.0.1\r\nCSeq: 314159 INVITE\r\n"
    "Proxy-Authorization: Digest username=\"1001\", realm=\"r\", nonce=\"abc\", response=\"def\"\r\n"
    "Content-Type: application/sdp\r\nContent-Length: 300\r\n\r\n"
    "v=0\r\no=- 1 1 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/SAVP 0 8 101\r\n"
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz|2^20|1:4\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n";

void BM_MaskInvite(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(logx::MaskSecrets(kInvite));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kInvite.size()));
}
BENCHMARK(BM_MaskInvite);

void BM_FormatLine(benchmark::State& st) {
  // Taken once, so reading the clock is not part of the measured cost.
  auto now = std::chrono::system_clock::now();
  for (auto _ : st) {
    benchmark::DoNotOptimize(logx::FormatLine(now, logx::Level::Info, "来电振铃",
                                              {{"callId", "a84b4c76e66710@10.0.0.1"}, {"from", "1001"}, {"n", 3}}));
  }
}
BENCHMARK(BM_FormatLine);

// Lines through a file that rotates every 10 MiB: the writer never waits for
// the gzip work on the archive thread.
void BM_RotatingWrite(benchmark::State& st) {
  // The process id keeps two runs at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("logx-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    logx::RotatingFile f((dir / "sip-phone.log").string());
    std::string line = logx::FormatLine(std::chrono::system_clock::now(), logx::Level::Info, "来电振铃",
                                        {{"callId", "a84b4c76e66710@10.0.0.1"}});
    for (auto _ : st) benchmark::DoNotOptimize(f.Write(line));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * line.size()));
    // Runs after the timed loop, giving the archive thread up to 30 seconds to finish before the
    // file object goes out of scope and the directory is deleted.
    logx::testing::WaitArchiveIdle(std::chrono::seconds(30));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RotatingWrite);

}  // namespace
