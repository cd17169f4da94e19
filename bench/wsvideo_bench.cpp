// Video frames for web pages at 640x480, measured from plain Beast clients
// on loopback:
//   - the coding step alone: 640x480 RGBA to JPEG (quality 75), and 1280x720
//     scaled into 640x640 first, frames per second on one thread;
//   - a remote picture at 25 or 30 fps (a call's rates) pushed to one and to
//     five subscribed pages (equal parameters: one JPEG per frame shared by
//     the pages; and five different sizes: five codings per frame): frames
//     per second each page receives and the CPU of the whole process (cores,
//     and milliseconds per frame delivered to a page) while it runs. Pages
//     ask for 30 fps; a 30 fps source meets the throttle's edge, so timing
//     jitter drops some frames there;
//   - a page that subscribes and never reads while a 25 fps picture goes on
//     for 60 s: the process's resident memory sampled every second (growth
//     and peak over the start), and when the page was given up.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/fakes.h"
#include "logx/log.h"
#include "wsapi/server.h"
#include "wsapi/video_hub.h"
#include "ws_rig.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A moving colour pattern, so that each frame codes like camera content.
std::vector<core::RGBAImagePtr> Pattern(int w, int h, int count) {
  std::vector<core::RGBAImagePtr> out;
  for (int k = 0; k < count; ++k) {
    auto img = std::make_shared<core::RGBAImage>();
    img->Width = w;
    img->Height = h;
    img->Stride = w * 4;
    img->Pix.resize(static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        auto* p = img->Pix.data() + static_cast<std::size_t>(y * img->Stride + x * 4);
        p[0] = static_cast<std::uint8_t>(x + k * 4);
        p[1] = static_cast<std::uint8_t>(y * 2 - k * 3);
        p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin((x + y + k * 8) / 23.0));
        p[3] = 255;
      }
    }
    out.push_back(img);
  }
  return out;
}

double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_EncodeFrame(benchmark::State& st) {
  const int w = static_cast<int>(st.range(0)), h = static_cast<int>(st.range(1));
  auto frames = Pattern(w, h, 8);
  const wsapi::videoParams p = wsapi::videoParams{640, 640, 30, 75}.clamp();
  std::size_t i = 0, bytes = 0;
  for (auto _ : st) {
    auto enc = wsapi::encodeFrame(*frames[i++ % frames.size()], p);
    if (!enc) st.SkipWithError("encode failed");
    bytes += enc->jpeg->size();
    benchmark::DoNotOptimize(enc);
  }
  st.counters["fps"] = benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
  st.counters["jpeg_kB"] = static_cast<double>(bytes) / static_cast<double>(st.iterations()) / 1000.0;
}
BENCHMARK(BM_EncodeFrame)->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMillisecond)->UseRealTime();

// An App over the test telephony (video usable) with its web server.
struct Rig : benchrig::WsRig {
  explicit Rig(std::shared_ptr<coretest::FakeTelephony> t = std::make_shared<coretest::FakeTelephony>())
      : benchrig::WsRig(t), tel(std::move(t)) {
    tel->sink = app.get();
  }
  std::shared_ptr<coretest::FakeTelephony> tel;
};

// A subscribed page that counts the frames it reads on a thread of its own.
struct Page {
  Page(int port, int maxWidth) : ws(ioc) {
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    ws.text(true);
    ws.write(net::buffer(nlohmann::json{{"id", 1},
                                        {"method", "video.subscribe"},
                                        {"params", {{"remote", {{"maxWidth", maxWidth}, {"maxHeight", maxWidth}}}}}}
                             .dump()));
    reader = std::thread([this] {
      beast::flat_buffer buf;
      beast::error_code ec;
      while (!ec) {
        ws.read(buf, ec);
        if (!ec && !ws.got_text()) frames.fetch_add(1);
        buf.clear();
      }
    });
  }
  ~Page() {
    beast::error_code ec;
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    reader.join();
  }
  net::io_context ioc;
  websocket::stream<tcp::socket> ws;
  std::atomic<long> frames{0};
  std::thread reader;
};

// range(0): pages; range(1): 1 when every page asks for its own size;
// range(2): the source's frames per second.
void BM_FramesToPages(benchmark::State& st) {
  const int pages = static_cast<int>(st.range(0));
  const bool ownSizes = st.range(1) != 0;
  const auto period = std::chrono::microseconds(1'000'000 / st.range(2));
  Rig rig;
  std::vector<std::unique_ptr<Page>> list;
  for (int i = 0; i < pages; ++i) list.push_back(std::make_unique<Page>(rig.port, ownSizes ? 640 - i * 16 : 640));
  while (rig.app->WebVideoState().Viewers < pages) std::this_thread::sleep_for(1ms);
  auto frames = Pattern(640, 480, 30);
  auto sink = rig.app->VideoFrameSink();
  constexpr auto kWindow = 5s;

  double perPage = 0, cores = 0;
  for (auto _ : st) {
    std::vector<long> before;
    for (auto& p : list) before.push_back(p->frames.load());
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    auto next = t0;
    for (std::size_t i = 0; Clock::now() - t0 < kWindow; ++i) {
      // The decoder's pace.
      sink->OnVideoFrame("bench", false, frames[i % frames.size()]);
      next += period;
      std::this_thread::sleep_until(next);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    long got = 0;
    for (std::size_t i = 0; i < list.size(); ++i) got += list[i]->frames.load() - before[i];
    perPage = static_cast<double>(got) / pages / secs;
    cores = (cpuSeconds() - cpu0) / secs;
  }
  st.counters["fps_each_page"] = perPage;
  st.counters["cpu_cores"] = cores;
  st.counters["cpu_ms_per_page_frame"] = perPage > 0 ? cores * 1000.0 / (perPage * pages) : 0;
}
BENCHMARK(BM_FramesToPages)
    ->Args({1, 0, 25})
    ->Args({5, 0, 25})
    ->Args({5, 1, 25})
    ->Args({1, 0, 30})
    ->Args({5, 0, 30})
    ->ArgNames({"pages", "own_sizes", "source_fps"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

long residentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * ::sysconf(_SC_PAGESIZE);
}

void BM_NeverReadingPage(benchmark::State& st) {
  Rig rig;
  net::io_context ioc;
  websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(rig.port)));
  ws.handshake("127.0.0.1:" + std::to_string(rig.port), "/ws");
  ws.text(true);
  ws.write(net::buffer(std::string(R"({"id":1,"method":"video.subscribe","params":{}})")));
  while (rig.app->WebVideoState().Viewers < 1) std::this_thread::sleep_for(1ms);
  auto frames = Pattern(640, 480, 30);
  auto sink = rig.app->VideoFrameSink();
  double growth = 0, dropAfter = -1;
  for (auto _ : st) {
    const long start = residentBytes();
    long peak = start, last = start;
    const auto t0 = Clock::now();
    auto next = t0, sample = t0 + 1s;
    for (std::size_t i = 0; Clock::now() - t0 < 60s; ++i) {
      sink->OnVideoFrame("bench", false, frames[i % frames.size()]);
      next += std::chrono::microseconds(40'000);
      std::this_thread::sleep_until(next);
      if (Clock::now() >= sample) {
        sample += 1s;
        last = residentBytes();
        peak = std::max(peak, last);
        if (dropAfter < 0 && rig.app->WebVideoState().Viewers == 0)
          dropAfter = std::chrono::duration<double>(Clock::now() - t0).count();
      }
    }
    growth = static_cast<double>(last - start);
    st.counters["rss_peak_over_start_kB"] = static_cast<double>(peak - start) / 1024.0;
  }
  st.counters["rss_growth_kB"] = growth / 1024.0;
  st.counters["page_dropped_after_s"] = dropAfter;
}
BENCHMARK(BM_NeverReadingPage)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
