// The contacts page over 100,000 contacts on Qt's offscreen platform: the
// time from a search key (Enter, which reloads and filters at once; or the
// filter run the 300 ms search delay ends in) to the list shown (rows built,
// laid out and painted), and one scroll step that renders the next 50 rows.
// Reports the median and p99 over the run.

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/config.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/interfaces.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/lists/list_pages.h"
#include "ui/lists/list_widgets.h"

namespace {

using Clock = std::chrono::steady_clock;

// QApplication keeps references to argc and argv, so both are static and outlive this call. The
// platform is set before the constructor reads it, and the last argument 0 leaves a value already
// in the environment alone. The application is never deleted, so it still exists when the static
// Rig is destroyed at exit.
QApplication* qtApp() {
  static int argc = 1;
  static char arg0[] = "gui_lists_bench";
  static char* argv[] = {arg0, nullptr};
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  static auto* app = new QApplication(argc, argv);
  return app;
}

class BookStore : public core::ContactStore {
 public:
  std::vector<core::Contact> list;
  base::Result<int> Clear() override { return 0; }
  base::Status Close() override { return {}; }
  base::Result<int> Delete(const std::vector<std::string>&) override { return 0; }
  // Returns a copy of the whole vector, so a reload through the store pays for copying all the
  // rows.
  base::Result<std::vector<core::Contact>> List() override { return list; }
  base::Result<std::pair<int, int>> Merge(const std::vector<core::Contact>&) override { return std::pair{0, 0}; }
  base::Status Save(const std::string&, const core::Contact&) override { return {}; }
  base::Result<int> SetStarred(const std::vector<std::string>&, bool) override { return 0; }
};

// 100,000 contacts with two- and three-character Chinese names.
std::vector<core::Contact> book() {
  static const char* family[] = {"张", "王", "李", "赵", "刘", "陈", "杨", "黄", "周", "吴"};
  static const char* given[] = {"伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "军", "洋",
                                "勇", "艳", "杰", "娟", "涛", "明", "超", "秀", "霞", "平"};
  std::vector<core::Contact> out;
  out.reserve(100000);
  for (int i = 0; i < 100000; ++i) {
    // The digits of i pick the name: i = 1234 takes family[4] 刘 and given[123 % 20 = 3] 敏, and
    // since 1234 % 3 is 1 it adds given[1234 / 200 = 6] 强, giving 刘敏强. Multiples of 3 keep two
    // characters.
    std::string name = std::string(family[i % 10]) + given[(i / 10) % 20];
    if (i % 3) name += given[(i / 200) % 20];
    char num[16];
    // Always 11 digits and unique per row: i = 1234 gives 13800001234, which fits the 16 bytes
    // with its terminator.
    std::snprintf(num, sizeof num, "138%08d", i);
    // Multiples of 50 carry the text 大客户, 2,000 rows in all, and it is also one of the search
    // queries.
    out.push_back({num, name, i % 50 ? "" : "大客户", i % 100 == 0, {}});
  }
  return out;
}

// Holds the running application and the contacts page under test. The store is filled before the
// core gets it, and st is taken only after the page was opened. Members are destroyed in reverse
// order, so this reference to the gui goes before those to the core, bus and config.
struct Rig {
  Rig() {
    qtApp();
    cfg = std::make_shared<config::Config>(config::Default());
    bus = core::NewBus();
    core = std::shared_ptr<core::App>(core::New(cfg, bus));
    auto store = std::make_shared<BookStore>();
    store->list = book();
    core->SetContacts(store);
    gui = ui::App::New(core, nullptr, cfg, "", nullptr);
    gui->Start();
    gui->lists().showContacts();
    st = gui->lists().contacts();
    st->setTab(false);
    QApplication::processEvents();
  }
  // Lays out and paints what changed.
  void shown() {
    QApplication::processEvents();
    // repaint() paints at once where update() would only schedule it, so the painting falls inside
    // the measured span.
    gui->main().mainWindow()->repaint();
  }
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::shared_ptr<core::App> core;
  std::shared_ptr<ui::App> gui;
  ui::contactsState* st = nullptr;
};

// Built on first use and shared by the three benchmarks, so the query and filter one of them
// leaves behind are still there for the next.
Rig& rig() {
  static Rig r;
  return r;
}

// Ten entries, so 100 iterations run each one ten times. The digits 13800012 begin the 1,000
// numbers made from i = 12000 to 12999.
const char* kQueries[] = {"zw", "zhangw", "wang", "13800012", "大客户", "lij", "", "chenm", "9999", "yang"};

// Sorts the samples in place and picks by index: 200 samples give us[100] as median and us[198] as
// p99, while 100 samples give us[99], the slowest one.
void report(benchmark::State& state, std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_ContactsSearchEnter(benchmark::State& state) {
  auto& r = rig();
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    const char* q = kQueries[n++ % std::size(kQueries)];
    r.st->search->setText(q);
    // Text and query are both set before the clock starts, so the span covers only the key and
    // what it sets off.
    r.st->query = q;
    auto t0 = Clock::now();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    // sendEvent delivers synchronously, so the key has been handled when it returns and the event
    // can live on the stack.
    QApplication::sendEvent(r.st->search, &press);
    r.shown();
    double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  report(state, us);
}
BENCHMARK(BM_ContactsSearchEnter)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_ContactsSearchDelayed(benchmark::State& state) {
  auto& r = rig();
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    const char* q = kQueries[n++ % std::size(kQueries)];
    r.st->scheduleSearch(q);
    auto t0 = Clock::now();
    // Stopped so that the delay cannot expire while shown() pumps events and run the filter a
    // second time.
    r.st->searchTimer->stop();
    r.st->applyFilter();  // what the expired delay runs
    r.shown();
    double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  report(state, us);
}
BENCHMARK(BM_ContactsSearchDelayed)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_ContactsScrollStep(benchmark::State& state) {
  auto& r = rig();
  // The search benchmarks leave their last query on the shared page, so it is cleared to scroll
  // through the whole book.
  r.st->query.clear();
  r.st->applyFilter();
  r.shown();
  std::vector<double> us;
  for (auto _ : state) {
    // Starts the list over once every row is rendered or more than 2000 are, so that a step still
    // has rows to add and the page does not keep growing. This happens before t0 and so stays out
    // of the reported time.
    if (r.st->shown >= r.st->rows.size() || r.st->shown > 2000) {
      state.PauseTiming();
      r.st->applyFilter();
      r.shown();
      state.ResumeTiming();
    }
    auto* bar = r.st->scroll->verticalScrollBar();
    auto t0 = Clock::now();
    bar->setValue(bar->maximum());  // within 184 px of the end: the next 50 rows
    r.shown();
    double d = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    us.push_back(d);
    state.SetIterationTime(d / 1e6);
  }
  report(state, us);
}
BENCHMARK(BM_ContactsScrollStep)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
