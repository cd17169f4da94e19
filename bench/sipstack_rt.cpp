// REGISTER transaction round trip on loopback: Client -> transport ->
// server transaction -> handler thread -> 200 -> client transaction.

#include <benchmark/benchmark.h>

#include <thread>

#include "sipstack/ua.h"

namespace {

using namespace sipstack;

// A registrar on loopback that answers each REGISTER with 200 and echoes its Contact. The serving
// threads hold this pointer, so the object must stay where it was built until they are joined.
struct Registrar {
  Registrar() {
    ua = *UserAgent::New({});
    server = Server::New(*ua);
    server->OnRequest("REGISTER", [](const Request& req, std::shared_ptr<ServerTransaction> tx) {
      Response r = NewResponse(req, 200, "OK");
      if (auto* c = req.Get("Contact")) r.Add("Contact", *c);
      tx->Respond(std::move(r));
    });
    auto [c, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    stop = cancel;
    auto u = BindUDP("127.0.0.1:0");
    port = LocalPortOf(*u);
    // UDP bound port 0 and got a free port from the system; TCP then asks for the same number, so
    // one port serves both transports. If that bind fails, only UDP is served.
    auto t = BindTCP(fmt::format("127.0.0.1:{}", port));
    threads.emplace_back([this, fd = *u] { ua->ServeUDP(ctx, fd); });
    if (t) threads.emplace_back([this, fd = *t] { ua->ServeTCP(ctx, fd); });
  }
  ~Registrar() {
    // Cancelling comes first, since the joins would otherwise wait on threads still serving. The
    // agent is closed only when no thread uses it any more.
    stop();
    for (auto& t : threads) t.join();
    ua->Close();
  }
  std::shared_ptr<UserAgent> ua;
  std::shared_ptr<Server> server;
  base::ContextPtr ctx;
  base::CancelFunc stop;
  std::vector<std::thread> threads;
  std::uint16_t port = 0;
};

void roundTrip(benchmark::State& state, const std::string& transport) {
  // Declared first and so destroyed last, which keeps the server running until the client side is
  // gone.
  Registrar reg;
  auto ua = *UserAgent::New({});
  Client client(*ua);
  auto uri = *Uri::Parse(fmt::format("sip:127.0.0.1:{}", reg.port));
  for (auto _ : state) {
    Request r("REGISTER", uri);
    r.Add("From", "<sip:1001@127.0.0.1>");
    r.Add("To", "<sip:1001@127.0.0.1>");
    r.Add("Contact", "<sip:1001@127.0.0.1:5999>;expires=60");
    // The URI names no transport, so the request itself carries the choice.
    r.transport = transport;
    auto tx = client.TransactionRequest(base::Context::Background(), std::move(r));
    if (!tx) {
      state.SkipWithError(tx.error().Message().c_str());
      break;
    }
    auto ev = (*tx)->Wait(nullptr, std::chrono::seconds(5));
    if (ev.kind != TxEvent::Response || ev.response->statusCode != 200) {
      state.SkipWithError("no 200");
      break;
    }
    (*tx)->Terminate();
  }
  ua->Close();
}

void BM_RegisterRoundTripUDP(benchmark::State& state) { roundTrip(state, "UDP"); }
void BM_RegisterRoundTripTCP(benchmark::State& state) { roundTrip(state, "TCP"); }
// Real time, because the calling thread mostly waits while other threads do the work, and its own
// CPU time would miss that.
BENCHMARK(BM_RegisterRoundTripUDP)->UseRealTime();
BENCHMARK(BM_RegisterRoundTripTCP)->UseRealTime();

}  // namespace
