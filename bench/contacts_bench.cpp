// Contact search and exchange at address-book scale: 100,000 contacts with
// generated Chinese names. Run on one core:
//   taskset -c 0 build/bench/contacts_bench
// The search figures are per search over the whole book; p50_ms and p99_ms
// are taken over every search the benchmark ran (goal: p99 < 5 ms).

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "contacts/store.h"
#include "core/app.h"
#include "core/contact_formats.h"
#include "search/search.h"
#include "contact_book.h"

namespace {

using benchbook::generate;
using benchbook::kContacts;
using benchbook::kQueries;

// An App over a real store in a temporary folder.
struct Book {
  Book() {
    char tmpl[] = "/tmp/contacts-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    store = *contacts::Store::Open(dir + "/contacts.db");
    app = core::New(std::make_shared<config::Config>(config::Default()), core::NewBus());
    app->SetContacts(store);
  }
  ~Book() {
    app.reset();
    (void)store->Close();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::shared_ptr<contacts::Store> store;
  std::unique_ptr<core::App> app;
};

const std::vector<core::Contact>& contactsList() {
  static const auto list = generate();
  return list;
}

const std::string& csvText() {
  static const std::string text = *core::MarshalContactsCSV(contactsList());
  return text;
}

Book& filledBook() {
  static Book* b = [] {
    auto* book = new Book;
    auto [res, st] = book->app->ImportContactsCSV(csvText());
    if (!st || res.Added != kContacts) abort();
    return book;
  }();
  return *b;
}


void reportPercentiles(benchmark::State& st, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  st.counters["p50_ms"] = ms[ms.size() / 2];
  st.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  st.counters["max_ms"] = ms.back();
}

// App::SearchContacts with the search index in place (what every query
// after the first one of a reload costs).
void BM_SearchContacts(benchmark::State& st) {
  auto& app = *filledBook().app;
  (void)app.SearchContacts("");  // builds the index
  std::vector<double> ms;
  std::size_t i = 0, hits = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = app.SearchContacts(kQueries[i++ % std::size(kQueries)]);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    hits += r.Contacts.size();
    benchmark::DoNotOptimize(r);
  }
  st.counters["hits_per_search"] = static_cast<double>(hits) / static_cast<double>(std::max<std::size_t>(1, i));
  reportPercentiles(st, ms);
}
BENCHMARK(BM_SearchContacts)->Unit(benchmark::kMillisecond)->Iterations(1700);

// The same per query, to see which kind costs what.
void BM_SearchOneQuery(benchmark::State& st) {
  auto& app = *filledBook().app;
  (void)app.SearchContacts("");
  const char* q = kQueries[st.range(0)];
  std::size_t hits = 0;
  for (auto _ : st) hits = app.SearchContacts(q).Contacts.size();
  st.SetLabel(q);
  st.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SearchOneQuery)->DenseRange(0, std::size(kQueries) - 1)->Unit(benchmark::kMillisecond);

// The first search after a change: the index of 100,000 names rebuilt.
void BM_SearchAfterReload(benchmark::State& st) {
  auto& app = *filledBook().app;
  std::vector<double> ms;
  for (auto _ : st) {
    st.PauseTiming();
    (void)app.ReloadContacts();
    st.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(app.SearchContacts("zw"));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  reportPercentiles(st, ms);
}
BENCHMARK(BM_SearchAfterReload)->Unit(benchmark::kMillisecond)->Iterations(20);

// Matching alone over prepared indexes (search::Query over search::Index).
void BM_MatchPrepared(benchmark::State& st) {
  const auto& list = contactsList();
  struct E {
    search::Index idx;
    std::string number, note, digits;
  };
  std::vector<E> entries;
  entries.reserve(list.size());
  for (const auto& c : list) {
    entries.push_back({search::NewIndex(c.Name), search::Lower(c.Number), search::Lower(c.Note),
                       search::DigitsOnly(c.Number)});
  }
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : st) {
    auto t0 = std::chrono::steady_clock::now();
    search::Query q(kQueries[i++ % std::size(kQueries)]);
    std::size_t n = 0;
    for (const auto& e : entries) n += q.MatchPrepared(e.idx, e.number, e.note, e.digits);
    benchmark::DoNotOptimize(n);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  reportPercentiles(st, ms);
}
BENCHMARK(BM_MatchPrepared)->Unit(benchmark::kMillisecond)->Iterations(1700);

// One index per contact per search, then the match (a front end that keeps
// no index between searches).
void BM_IndexAndMatchEverySearch(benchmark::State& st) {
  const auto& list = contactsList();
  std::size_t i = 0;
  for (auto _ : st) {
    const char* q = kQueries[i++ % std::size(kQueries)];
    std::size_t n = 0;
    for (const auto& c : list) n += search::Match(search::NewIndex(c.Name), c.Number, c.Note, q);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_IndexAndMatchEverySearch)->Unit(benchmark::kMillisecond)->Iterations(17);

// 100,000 CSV rows into an empty store (parse, one transaction, reload).
void BM_ImportCSV(benchmark::State& st) {
  const auto& text = csvText();
  for (auto _ : st) {
    st.PauseTiming();
    auto book = std::make_unique<Book>();
    st.ResumeTiming();
    auto [res, status] = book->app->ImportContactsCSV(text);
    if (!status || res.Added != kContacts) st.SkipWithError("import failed");
    st.PauseTiming();
    book.reset();
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
  st.counters["rows"] = kContacts;
}
BENCHMARK(BM_ImportCSV)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same rows again over a full store: every row an update.
void BM_ImportCSVOverFullBook(benchmark::State& st) {
  auto& app = *filledBook().app;
  for (auto _ : st) {
    auto [res, status] = app.ImportContactsCSV(csvText());
    if (!status || res.Updated != kContacts) st.SkipWithError("import failed");
  }
  st.counters["rows"] = kContacts;
}
BENCHMARK(BM_ImportCSVOverFullBook)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ImportJSON(benchmark::State& st) {
  auto text = *core::MarshalContactsJSON(contactsList());
  for (auto _ : st) {
    st.PauseTiming();
    auto book = std::make_unique<Book>();
    st.ResumeTiming();
    auto [res, status] = book->app->ImportContactsJSON(text);
    if (!status || res.Added != kContacts) st.SkipWithError("import failed");
    st.PauseTiming();
    book.reset();
    st.ResumeTiming();
  }
  st.counters["rows"] = kContacts;
}
BENCHMARK(BM_ImportJSON)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ExportCSV(benchmark::State& st) {
  auto& app = *filledBook().app;
  for (auto _ : st) benchmark::DoNotOptimize(app.ExportContactsCSV());
  st.counters["rows"] = kContacts;
}
BENCHMARK(BM_ExportCSV)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ExportJSON(benchmark::State& st) {
  auto& app = *filledBook().app;
  for (auto _ : st) benchmark::DoNotOptimize(app.ExportContactsJSON());
  st.counters["rows"] = kContacts;
}
BENCHMARK(BM_ExportJSON)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
