// "call.incoming" published on the Bus to the GUI's switch to the incoming
// state on the UI thread (event pump, posting, dispatch and the call panel),
// on Qt's offscreen platform. Reports the median and p99 over the run.
//
// The dial suggestions over an address book of 100,000 contacts: a key typed
// into the focused dial entry to the suggestion list laid out (recent dials
// and contacts looked up, the rows rebuilt), per kind of query, and the
// first keystroke after the address book changed (the walk's copy made).

#include <QApplication>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/interfaces.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/main/dial_suggest.h"
#include "ui/seen.h"

namespace {

using Clock = std::chrono::steady_clock;

QApplication* qtApp() {
  static int argc = 1;
  static char arg0[] = "gui_bench";
  static char* argv[] = {arg0, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static auto* app = new QApplication(argc, argv);
  return app;
}

void pumpUntil(const bool& done) {
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
}

void BM_IncomingToStateSwitch(benchmark::State& state) {
  qtApp();
  auto cfg = std::make_shared<config::Config>(config::Default());
  auto bus = core::NewBus();
  auto core = std::shared_ptr<core::App>(core::New(cfg, bus));
  auto gui = ui::App::New(core, nullptr, cfg, "", nullptr);
  gui->Start();
  bool switched = false;
  Clock::time_point at;
  gui->state().callSwitched.subscribe([&](int) {
    const int s = gui->state().call().state;
    if (s == ui::kIncoming) at = Clock::now();
    switched = true;
  });
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    core::Call c;
    c.ID = "bench" + std::to_string(++n);
    c.Remote = "1002";
    c.Direction = core::kDirIncoming;
    switched = false;
    auto t0 = Clock::now();
    bus->Publish("call.incoming", nlohmann::json{{"callId", c.ID}, {"call", c}});
    pumpUntil(switched);
    double d = std::chrono::duration<double, std::micro>(at - t0).count();
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
    switched = false;
    bus->Publish("call.terminated", nlohmann::json{{"callId", c.ID}, {"reason", "remote_cancel"}});
    pumpUntil(switched);
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_IncomingToStateSwitch)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// ---- dial suggestions ----

class ListStore : public core::ContactStore {
 public:
  explicit ListStore(std::vector<core::Contact> rows) : rows_(std::move(rows)) {}
  base::Result<int> Clear() override { return 0; }
  base::Status Close() override { return base::Ok(); }
  base::Result<int> Delete(const std::vector<std::string>&) override { return 0; }
  base::Result<std::vector<core::Contact>> List() override { return rows_; }
  base::Result<std::pair<int, int>> Merge(const std::vector<core::Contact>&) override { return std::pair{0, 0}; }
  base::Status Save(const std::string&, const core::Contact&) override { return base::Ok(); }
  base::Result<int> SetStarred(const std::vector<std::string>&, bool) override { return 0; }

 private:
  std::vector<core::Contact> rows_;
};

std::vector<core::Contact> book(int n) {
  static const char* const family[] = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周", "徐", "孙", "欧阳"};
  static const char* const given[] = {"伟", "芳", "娜", "敏", "静", "强", "磊", "军", "洋", "杰", "涛", "明", "华", "国"};
  std::mt19937 rng(29);
  std::vector<core::Contact> out(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    auto& c = out[static_cast<std::size_t>(i)];
    c.Name = std::string(family[rng() % std::size(family)]) + given[rng() % std::size(given)];
    if (rng() % 2) c.Name += given[rng() % std::size(given)];
    c.Number = "13" + std::to_string(100000000 + i);
    if (i % 9 == 0) c.Note = "客户 " + std::to_string(i);
  }
  return out;
}

struct SuggestRig {
  SuggestRig() {
    qtApp();
    cfg = std::make_shared<config::Config>(config::Default());
    core = std::shared_ptr<core::App>(core::New(cfg, core::NewBus()));
    core->SetContacts(std::make_shared<ListStore>(book(100000)));
    for (const char* n : {"13800138000", "1001", "2002", "13912345678", "4008"}) core->AddRecentDial(n);
    gui = ui::App::New(core, nullptr, cfg, "", nullptr);
    gui->Start();
    QApplication::setActiveWindow(gui->main().mainWindow());
    uitest::DialInput(*gui)->setFocus();
    QCoreApplication::processEvents();
  }
  // One key typed into the entry; the list is laid out when it returns.
  double type(const QString& before, QChar key) {
    uitest::DialInput(*gui)->blockSignals(true);
    uitest::DialInput(*gui)->setText(before);
    uitest::DialInput(*gui)->blockSignals(false);
    QKeyEvent e(QEvent::KeyPress, 0, Qt::NoModifier, QString(key));
    auto t0 = Clock::now();
    QApplication::sendEvent(uitest::DialInput(*gui), &e);
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  }
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::App> core;
  std::shared_ptr<ui::App> gui;
};

SuggestRig& suggestRig() {
  static auto* rig = new SuggestRig();
  return *rig;
}

void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

// The last key of each query: before, key.
struct Keystroke {
  const char* before;
  char key;
};
const Keystroke kDigits[] = {{"", '1'}, {"1", '3'}, {"13", '8'}, {"1381", '0'}};  // many matches: stops at 6
const Keystroke kInitials[] = {{"", 'w'}, {"w", 'w'}, {"zh", 'w'}, {"ouy", 'w'}};  // names by initials and readings
const Keystroke kNoMatch[] = {{"qqq", 'x'}, {"vvv", 'q'}, {"zzz", 'v'}};          // the whole book walked

template <std::size_t N>
void typing(benchmark::State& state, const Keystroke (&keys)[N]) {
  auto& rig = suggestRig();
  std::vector<double> us;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& k = keys[i++ % N];
    double d = rig.type(QString::fromUtf8(k.before), QChar(k.key));
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  state.counters["shown"] = uitest::Suggestions(*rig.gui)->shown() ? 1 : 0;
  report(state, us);
}

void BM_DialSuggestDigits(benchmark::State& state) { typing(state, kDigits); }
void BM_DialSuggestInitials(benchmark::State& state) { typing(state, kInitials); }
void BM_DialSuggestNoMatch(benchmark::State& state) { typing(state, kNoMatch); }

// A key typed right after an address-book change, while the new copy is
// still being made on a task (the old one serves meanwhile).
void BM_DialSuggestAfterBookChange(benchmark::State& state) {
  auto& rig = suggestRig();
  std::vector<double> us;
  for (auto _ : state) {
    rig.core->Bus()->Publish("contact.changed", nlohmann::json{{"action", "bench"}});
    auto seen = Clock::now() + std::chrono::milliseconds(5);  // the event reaches the UI thread
    while (Clock::now() < seen) QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    double d = rig.type("", '1');
    // The new copy arrives.
    auto until = Clock::now() + std::chrono::milliseconds(20);
    while (Clock::now() < until) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  report(state, us);
}

BENCHMARK(BM_DialSuggestDigits)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DialSuggestInitials)->UseManualTime()->Iterations(400)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DialSuggestNoMatch)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DialSuggestAfterBookChange)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

}  // namespace
