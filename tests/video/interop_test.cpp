// The payload formats against the ffmpeg program, over UDP on 127.0.0.1:
//   - ffmpeg packetizes an elementary stream it encoded (-f rtp); our
//     depacketizers reassemble exactly the stream's frames, which our
//     decoders decode;
//   - our encoders' frames go out through our packetizers; ffmpeg reads
//     them with an SDP file and decodes every frame to the same pictures
//     (-f framemd5) as from a file holding those frames.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "e2e/port_block.h"
#include "support/child_process.h"
#include "support/socket_peer.h"
#include "support/wait.h"
#include "video/codec.h"
#include "video/payload.h"
#include "video_testutil.h"

namespace video {
namespace {

namespace fs = std::filesystem;
using testsupport::Child;

constexpr auto kFfmpegWait = std::chrono::seconds(60);

struct CodecCase {
  const char* name;     // ours
  const char* encoder;  // ffmpeg's
  const char* format;   // elementary stream file format
  const char* ext;
};
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.name; }

const CodecCase kCases[] = {
    {"H264", "libx264", "h264", "h264"},
    {"VP8", "libvpx", "ivf", "ivf"},
    {"VP9", "libvpx-vp9", "ivf", "ivf"},
    {"H263-1998", "h263p", "h263", "h263"},
};

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Bytes ReadBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(b.size()));
}

std::uint32_t LE32(const Bytes& b, std::size_t i) {
  return b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (std::uint32_t{b[i + 3]} << 24);
}

void PutLE(Bytes& b, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The frames of an IVF file.
std::vector<Bytes> ReadIVF(const Bytes& f) {
  std::vector<Bytes> frames;
  if (f.size() < 32) return frames;
  std::size_t i = LE32(f, 4) >> 16;  // header size
  while (f.size() - i >= 12) {
    const std::size_t n = LE32(f, i);
    i += 12;
    if (f.size() - i < n) break;
    frames.emplace_back(f.begin() + static_cast<long>(i), f.begin() + static_cast<long>(i + n));
    i += n;
  }
  return frames;
}

Bytes WriteIVF(const char* fourcc, int w, int h, int fps, const std::vector<Bytes>& frames) {
  Bytes f = {'D', 'K', 'I', 'F'};
  PutLE(f, 0, 2);
  PutLE(f, 32, 2);
  f.insert(f.end(), fourcc, fourcc + 4);
  PutLE(f, static_cast<std::uint64_t>(w), 2);
  PutLE(f, static_cast<std::uint64_t>(h), 2);
  PutLE(f, static_cast<std::uint64_t>(fps), 4);
  PutLE(f, 1, 4);
  PutLE(f, frames.size(), 4);
  PutLE(f, 0, 4);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    PutLE(f, frames[i].size(), 4);
    PutLE(f, i, 8);
    f.insert(f.end(), frames[i].begin(), frames[i].end());
  }
  return f;
}

// The NAL units of an Annex B stream without trailing zeros.
std::vector<Bytes> NALs(ByteView s) {
  std::vector<Bytes> out;
  for (ByteView nal : splitAnnexB(s)) {
    std::size_t n = nal.size();
    while (n > 0 && nal[n - 1] == 0) --n;
    if (n > 0) out.emplace_back(nal.begin(), nal.begin() + static_cast<long>(n));
  }
  return out;
}

// A UDP socket on 127.0.0.1 with a port from the kernel.
class UdpSocket {
 public:
  UdpSocket() {
    fd_ = testsupport::BindLoopback(SOCK_DGRAM);
    int size = 8 << 20;
    // Beyond the usual limit where the process may (root); else the default.
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    port_ = testsupport::LocalPort(fd_);
  }
  ~UdpSocket() { ::close(fd_); }
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  std::uint16_t Port() const { return port_; }

  // One datagram, or nothing after timeoutMs.
  std::optional<Bytes> Receive(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Bytes buf(65536);
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  void SendTo(std::uint16_t port, const Bytes& b) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct RtpPacket {
  bool marker = false;
  std::uint8_t pt = 0;
  std::uint16_t seq = 0;
  std::uint32_t ts = 0;
  Bytes payload;
};

std::optional<RtpPacket> ParseRtp(const Bytes& d) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
  RtpPacket p;
  p.marker = d[1] & 0x80;
  p.pt = d[1] & 0x7F;
  p.seq = static_cast<std::uint16_t>((d[2] << 8) | d[3]);
  p.ts = (std::uint32_t{d[4]} << 24) | (d[5] << 16) | (d[6] << 8) | d[7];
  std::size_t off = 12 + 4 * std::size_t(d[0] & 0x0F);
  if (d[0] & 0x10) {
    if (d.size() < off + 4) return std::nullopt;
    off += 4 + 4 * std::size_t((d[off + 2] << 8) | d[off + 3]);
  }
  std::size_t end = d.size();
  if (d[0] & 0x20) end -= d.back();
  if (off > end) return std::nullopt;
  p.payload.assign(d.begin() + static_cast<long>(off), d.begin() + static_cast<long>(end));
  return p;
}

Bytes MakeRtp(bool marker, std::uint8_t pt, std::uint16_t seq, std::uint32_t ts, std::uint32_t ssrc, const Bytes& pl) {
  Bytes b = {0x80, static_cast<std::uint8_t>((marker ? 0x80 : 0) | pt), static_cast<std::uint8_t>(seq >> 8),
             static_cast<std::uint8_t>(seq), static_cast<std::uint8_t>(ts >> 24), static_cast<std::uint8_t>(ts >> 16),
             static_cast<std::uint8_t>(ts >> 8), static_cast<std::uint8_t>(ts), static_cast<std::uint8_t>(ssrc >> 24),
             static_cast<std::uint8_t>(ssrc >> 16), static_cast<std::uint8_t>(ssrc >> 8),
             static_cast<std::uint8_t>(ssrc)};
  b.insert(b.end(), pl.begin(), pl.end());
  return b;
}

// Runs ffmpeg with `args` to its end; true on exit status 0.
bool RunFfmpeg(const std::vector<std::string>& args, const fs::path& log) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error"};
  argv.insert(argv.end(), args.begin(), args.end());
  Child c;
  if (!c.Start(argv, log)) return false;
  return c.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kFfmpegWait)) == 0;
}

// The picture hashes of a framemd5 file, in order.
std::vector<std::string> FrameHashes(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

// Whether a UDP socket of some process is bound to `port` (read from the
// kernel's table, without touching the port).
bool UdpBound(std::uint16_t port) {
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream ss(line);
      std::string slot, local;
      ss >> slot >> local;
      const auto colon = local.rfind(':');
      if (colon != std::string::npos && std::stoul(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

class VideoInterop : public testing::TestWithParam<CodecCase> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           fmt::format("video-interop-{}-{}-{}", GetParam().ext, ::getpid(),
                       std::chrono::steady_clock::now().time_since_epoch().count());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

// ffmpeg encodes 2 s of its test source at 10 frames per second (a key
// frame every 10) and sends the stream as RTP; we reassemble and decode it.
TEST_P(VideoInterop, FfmpegPacketsReassembleAndDecode) {
  const CodecCase& c = GetParam();
  const fs::path es = dir_ / (std::string("src.") + c.ext);
  std::vector<std::string> enc = {"-f", "lavfi", "-i", "testsrc=size=352x288:rate=10", "-t", "2", "-pix_fmt",
                                  "yuv420p", "-c:v", c.encoder, "-g", "10"};
  if (std::string_view(c.encoder) == "libx264") enc.insert(enc.end(), {"-profile:v", "baseline", "-bf", "0"});
  enc.insert(enc.end(), {"-f", c.format, es.string()});
  ASSERT_TRUE(RunFfmpeg(enc, dir_ / "encode.log")) << ReadText(dir_ / "encode.log");

  UdpSocket rtp, rtcp;
  std::vector<RtpPacket> packets;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    // Reads until ffmpeg has ended and the queue is empty.
    for (;;) {
      auto d = rtp.Receive(50);
      if (d) {
        if (auto p = ParseRtp(*d)) packets.push_back(std::move(*p));
      } else if (done) {
        return;
      }
    }
  });
  const std::string url = fmt::format("rtp://127.0.0.1:{}?rtcpport={}&pkt_size=1200", rtp.Port(), rtcp.Port());
  // ffmpeg calls its VP9 packetizer experimental.
  const bool sent = RunFfmpeg({"-re", "-i", es.string(), "-an", "-c:v", "copy", "-strict", "experimental", "-f", "rtp", url},
                              dir_ / "send.log");
  done = true;
  reader.join();
  ASSERT_TRUE(sent) << ReadText(dir_ / "send.log");
  ASSERT_FALSE(packets.empty());
  for (std::size_t i = 1; i < packets.size(); ++i)
    ASSERT_EQ(static_cast<std::uint16_t>(packets[i - 1].seq + 1), packets[i].seq) << "a datagram was lost";

  // Access units as the receive path makes them: closed by the marker or
  // by the next timestamp.
  auto dep = newVideoDepacketizer(c.name);
  std::vector<Bytes> aus;
  std::vector<bool> keys;
  std::vector<bool> vp9P;  // the P bit of each unit's first packet
  Bytes au;
  bool open = false;
  std::uint32_t ts = 0;
  auto flush = [&] {
    keys.push_back(dep->Keyframe(au));
    aus.push_back(au);
    au.clear();
    open = false;
  };
  for (const RtpPacket& p : packets) {
    ASSERT_LE(p.payload.size(), 1200u);
    if (open && p.ts != ts) flush();
    if (!open) {
      open = true;
      ts = p.ts;
      vp9P.push_back(!p.payload.empty() && (p.payload[0] & 0x40));
    }
    pushResult r = dep->Push(p.payload, p.marker);
    au.insert(au.end(), r.bytes.begin(), r.bytes.end());
    if (r.complete) flush();
  }
  if (open) flush();
  ASSERT_EQ(aus.size(), 20u);

  // Exactly the frames of the elementary stream.
  const Bytes file = ReadBytes(es);
  if (std::string_view(c.format) == "ivf") {
    EXPECT_EQ(aus, ReadIVF(file));
  } else if (std::string_view(c.format) == "h264") {
    Bytes all;
    for (const Bytes& a : aus) all.insert(all.end(), a.begin(), a.end());
    EXPECT_EQ(NALs(all), NALs(file));
  } else {
    Bytes all;
    for (const Bytes& a : aus) all.insert(all.end(), a.begin(), a.end());
    EXPECT_EQ(all, file);
  }
  EXPECT_TRUE(keys[0]);
  EXPECT_TRUE(keys[10]);
  if (std::string_view(c.name) == "VP9") {
    // The P bit decides, and ffmpeg's packetizer never sets it.
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(keys[i], !vp9P[i]) << i;
  } else if (std::string_view(c.name) != "H263-1998") {
    EXPECT_FALSE(keys[5]);
  }

  auto dec = NewDecoder(c.name);
  ASSERT_TRUE(dec.has_value());
  int pictures = 0;
  for (const Bytes& a : aus) {
    auto pic = (*dec)->Decode(a);
    ASSERT_TRUE(pic.has_value()) << pic.error().Message();
    if (*pic) {
      ++pictures;
      EXPECT_EQ((*pic)->W, 352);
      EXPECT_EQ((*pic)->H, 288);
    }
  }
  EXPECT_EQ(pictures, 20);
}

// Our frames over RTP into ffmpeg reading an SDP file: every frame decodes
// to the picture ffmpeg decodes from a file of the same frames.
TEST_P(VideoInterop, OurPacketsDecodeInFfmpeg) {
  const CodecCase& c = GetParam();
  const int w = 352, h = 288, fps = 15, n = 30;
  auto enc = NewEncoder(c.name, w, h, fps, 300000);
  ASSERT_TRUE(enc.has_value()) << enc.error().Message();
  // One frame more than ffmpeg is asked for: its H.264 and H.263 parsers
  // close a frame when the next one begins.
  std::vector<Bytes> frames;
  for (int i = 0; frames.size() < n + 1 && i < 3 * n; ++i) {
    auto f = (*enc)->Encode(videotest::MovingPicture(w, h, i), i == 0 || i == 15);
    ASSERT_TRUE(f.has_value()) << f.error().Message();
    if (!f->bytes.empty()) frames.push_back(std::move(f->bytes));
  }
  ASSERT_EQ(frames.size(), std::size_t{n + 1});

  const fs::path ref = dir_ / (std::string("ref.") + c.ext);
  if (std::string_view(c.format) == "ivf") {
    WriteBytes(ref, WriteIVF(std::string_view(c.name) == "VP8" ? "VP80" : "VP90", w, h, fps, frames));
  } else {
    Bytes all;
    for (const Bytes& f : frames) all.insert(all.end(), f.begin(), f.end());
    WriteBytes(ref, all);
  }
  ASSERT_TRUE(RunFfmpeg({"-i", ref.string(), "-frames:v", std::to_string(n), "-f", "framemd5", (dir_ / "ref.md5").string()},
                        dir_ / "ref.log"))
      << ReadText(dir_ / "ref.log");
  const auto want = FrameHashes(dir_ / "ref.md5");
  ASSERT_EQ(want.size(), std::size_t{n});

  const std::uint16_t port = testports::Ports(2, true);
  ASSERT_NE(port, 0);
  const std::string rtpmap = std::string_view(c.name) == "H263-1998" ? "H263-1998/90000" : std::string(c.name) + "/90000";
  std::ofstream(dir_ / "in.sdp") << "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                                 << "m=video " << port << " RTP/AVP 96\r\na=rtpmap:96 " << rtpmap << "\r\n"
                                 << (std::string_view(c.name) == "H264" ? "a=fmtp:96 packetization-mode=1\r\n" : "");
  Child ff;
  ASSERT_TRUE(ff.Start({"ffmpeg", "-hide_banner", "-nostdin", "-y", "-loglevel", "error", "-protocol_whitelist",
                        "file,udp,rtp", "-threads", "1", "-flags", "low_delay", "-i", (dir_ / "in.sdp").string(),
                        "-frames:v", std::to_string(n), "-f", "framemd5", (dir_ / "rtp.md5").string()},
                       dir_ / "rtp.log"));
  ASSERT_TRUE(testsupport::WaitFor([&] { return UdpBound(port) || ff.Exited(); }, testsupport::kWait))
      << "ffmpeg did not open its RTP port";
  ASSERT_NE(ff.Pid(), -1) << ReadText(dir_ / "rtp.log");

  UdpSocket out;
  auto pay = newVideoPacketizer(c.name);
  std::mt19937 rng(std::random_device{}());
  const std::uint32_t ssrc = rng();
  std::uint16_t seq = static_cast<std::uint16_t>(rng());
  std::uint32_t ts = rng();
  for (const Bytes& f : frames) {
    auto payloads = pay->Payloads(f, kMaxRTPPayload);
    for (std::size_t k = 0; k < payloads.size(); ++k)
      out.SendTo(port, MakeRtp(k + 1 == payloads.size(), 96, seq++, ts, ssrc, payloads[k]));
    ts += 90000 / fps;
  }
  ASSERT_EQ(ff.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kFfmpegWait)), 0)
      << ReadText(dir_ / "rtp.log");
  EXPECT_EQ(FrameHashes(dir_ / "rtp.md5"), want);
  EXPECT_EQ(ReadText(dir_ / "rtp.log"), "") << "ffmpeg reported errors";
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoInterop, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CodecCase>& i) { std::string n = i.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace video
