// The web control server on loopback, measured from plain Beast clients:
//   - request round trip of "system.getState" (send, dispatch on its task,
//     response written back), median and p99 per request;
//   - events published on the Bus and delivered to 10 connected pages, with
//     at most 48 events outstanding so that no page's queue of 64 overflows:
//     the rate at which every page gets every event;
//   - "contact.list" over an address book of 100,000 contacts, the 17
//     queries of contacts_bench in turn: request to the whole reply read,
//     median and p99 per request.

#include <benchmark/benchmark.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "contacts/store.h"
#include "core/app.h"
#include "core/contact_formats.h"
#include "core/bus.h"
#include "logx/log.h"
#include "wsapi/server.h"
#include "contact_book.h"
#include "ws_rig.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An App without telephony and its web server.
using Rig = benchrig::WsRig;

// A page: one synchronous WebSocket connection with its greeting read.
struct Page {
  explicit Page(int port) : ws(ioc) {
    ws.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws");
    for (int i = 0; i < 3; ++i) read();
  }
  std::string read() {
    buf.clear();
    ws.read(buf);
    return beast::buffers_to_string(buf.data());
  }
  void write(const std::string& text) {
    ws.text(true);
    ws.write(net::buffer(text));
  }
  void close() {
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  }
  net::io_context ioc;
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buf;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_GetStateRoundTrip(benchmark::State& st) {
  Rig rig;
  Page page(rig.port);
  std::vector<double> us;
  us.reserve(100000);
  long id = 0;
  for (auto _ : st) {
    const std::string want = "{\"id\":" + std::to_string(++id) + ",";
    auto t0 = Clock::now();
    page.write(want + "\"method\":\"system.getState\"}");
    // Events (none are published here) would be skipped.
    while (page.read().rfind(want, 0) != 0) {
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  st.counters["p50_us"] = percentile(us, 0.50);
  st.counters["p99_us"] = percentile(us, 0.99);
  page.close();
}
BENCHMARK(BM_GetStateRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_EventsToTenPages(benchmark::State& st) {
  constexpr int kPages = 10;
  constexpr long kWindow = 48;  // below the Bus's 64 per subscriber
  constexpr long kEvents = 5000;
  Rig rig;
  std::vector<std::unique_ptr<Page>> pages;
  for (int i = 0; i < kPages; ++i) pages.push_back(std::make_unique<Page>(rig.port));
  const nlohmann::json payload = {{"callId", "3f2c1d7e-0000-4000-8000-000000000000"}, {"state", "ringing"}};

  double delivered = 0, seconds = 0;
  for (auto _ : st) {
    std::vector<std::atomic<long>> got(kPages);
    std::vector<std::thread> readers;
    for (int i = 0; i < kPages; ++i) {
      readers.emplace_back([&, i] {
        while (got[i].load() < kEvents) {
          if (pages[i]->read().find("\"bench.tick\"") != std::string::npos) got[i].fetch_add(1);
        }
      });
    }
    auto slowest = [&] {
      long m = kEvents;
      for (auto& g : got) m = std::min(m, g.load());
      return m;
    };
    auto t0 = Clock::now();
    for (long n = 0; n < kEvents; ++n) {
      while (n - slowest() >= kWindow) std::this_thread::yield();
      rig.bus->Publish("bench.tick", payload);
    }
    for (auto& r : readers) r.join();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    delivered += static_cast<double>(kEvents) * kPages;
  }
  st.counters["deliveries_per_s"] = delivered / seconds;
  st.counters["events_per_s_each_page"] = delivered / kPages / seconds;
  for (auto& p : pages) p->close();
}
BENCHMARK(BM_EventsToTenPages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The page as the console lists contacts: one request, the whole reply
// read (the reply of a one-letter query holds 26,450 contacts, of "vip 7"
// 55,642).
void BM_ContactListRoundTrip(benchmark::State& st) {
  char tmpl[] = "/tmp/ws-bench-contacts-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  std::vector<double> ms, small;  // small: the lists of at most 3,000 contacts (15 of the 17 queries)
  std::size_t hits = 0, bytes = 0;
  {
    Rig rig;
    auto store = *contacts::Store::Open(dir + "/contacts.db");
    rig.app->SetContacts(store);
    auto [res, status] = rig.app->ImportContactsCSV(*core::MarshalContactsCSV(benchbook::generate()));
    if (!status || res.Added != benchbook::kContacts) {
      st.SkipWithError("import failed");
    } else {
      Page page(rig.port);
      page.ws.read_message_max(64u << 20);
      (void)rig.app->SearchContacts("");  // the search index, as after the first page's list
      long id = 0;
      for (auto _ : st) {
        const char* q = benchbook::kQueries[static_cast<std::size_t>(id) % std::size(benchbook::kQueries)];
        const std::string want = "{\"id\":" + std::to_string(++id) + ",";
        const std::string req =
            want + "\"method\":\"contact.list\",\"params\":" + nlohmann::json{{"query", q}}.dump() + "}";
        auto t0 = Clock::now();
        page.write(req);
        std::string reply;
        while ((reply = page.read()).rfind(want, 0) != 0) {
        }
        const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ms.push_back(took);
        bytes += reply.size();
        const auto count = static_cast<std::size_t>(nlohmann::json::parse(reply)["data"]["count"].get<long>());
        hits += count;
        if (count <= 3000) small.push_back(took);
      }
      page.close();
    }
    rig.app->SetContacts(nullptr);
    (void)store->Close();
  }
  std::filesystem::remove_all(dir);
  const double n = static_cast<double>(std::max<std::size_t>(1, ms.size()));
  st.counters["p50_ms"] = percentile(ms, 0.50);
  st.counters["p99_ms"] = percentile(ms, 0.99);
  st.counters["small_p50_ms"] = percentile(small, 0.50);
  st.counters["small_p99_ms"] = percentile(small, 0.99);
  st.counters["hits_per_list"] = static_cast<double>(hits) / n;
  st.counters["reply_kib"] = static_cast<double>(bytes) / n / 1024;
}
BENCHMARK(BM_ContactListRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(340);

}  // namespace
