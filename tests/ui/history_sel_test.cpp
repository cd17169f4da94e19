// The history page's selection, row menu and deletions, driven with real
// pointer events against a real App with the call-log and address-book
// stores in a temporary folder (offscreen platform).

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "calllog/store.h"
#include "contacts/store.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/errors.h"
#include "qt_env.h"
#include "seen.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/lists/list_pages.h"
#include "ui/lists/list_widgets.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Drives the history page through pointer events on an offscreen app and checks the selection, the
// row menu and the deletions against real stores. The free helpers find dialogs among the
// top-level widgets by exact window title, and menu items and buttons by exact text, so a changed
// caption breaks them. Each test calls start() first: it fills the log, shows the page and sets
// st, through which the tests then read the page's state. Menus and dialogs are handled in the
// order a user meets them: open, read, answer, then pump events until the page has settled.
QDialog* dialogTitled(const QString& title) {
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible() && d->windowTitle() == title) return d;
  return nullptr;
}

// Waits for the dialog, then joins its non-empty labels without a separator, so an exact
// comparison also fails when an extra label has text. A dialog that never comes yields "<no
// dialog>", which shows up in the failed comparison.
std::string dialogText(const QString& title) {
  QDialog* d = nullptr;
  if (!uitest::PumpUntil([&] { return (d = dialogTitled(title)) != nullptr; })) return "<no dialog>";
  std::string out;
  for (auto* l : d->findChildren<QLabel*>())
    if (!l->text().isEmpty()) out += l->text().toStdString();
  return out;
}

// Does not wait: the dialog must already be visible, which a preceding dialogText() ensures. A
// failed ASSERT leaves only this helper, and the calling test goes on.
void answer(const QString& title, const QString& button) {
  QDialog* d = dialogTitled(title);
  ASSERT_TRUE(d) << title.toStdString();
  for (auto* b : d->findChildren<QPushButton*>())
    if (b->text() == button) return b->click();
  ADD_FAILURE() << "no button " << button.toStdString();
}

// A null menu gives an empty list, so "no menu opened" can be compared with {} like any other
// result.
std::vector<std::string> items(QMenu* m) {
  std::vector<std::string> out;
  if (m)
    for (auto* a : m->actions()) out.push_back(a->text().toStdString());
  return out;
}

void trigger(QMenu* m, const std::string& text) {
  ASSERT_TRUE(m);
  for (auto* a : m->actions())
    if (a->text().toStdString() == text) {
      // Triggering an action from code does not close the popup as a click on it would, so it is
      // closed by hand first.
      m->close();
      a->trigger();
      return;
    }
  ADD_FAILURE() << "no item " << text;
}

void closeDialogs() {
  // Rejecting rather than accepting means that no pending question is confirmed on the way out.
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
  QApplication::processEvents();
}

class HistorySelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    // The process id separates parallel test runs, the counter the tests within one process, so no
    // test opens another's databases.
    dir = fs::temp_directory_path() / fmt::format("history-sel-{}-{}", ::getpid(), counter++);
    fs::create_directories(dir);
    auto l = calllog::Store::Open((dir / "calllog.db").string());
    ASSERT_TRUE(l) << l.error().Message();
    log = *l;
    auto b = contacts::Store::Open((dir / "contacts.db").string());
    ASSERT_TRUE(b) << b.error().Message();
    book = *b;
    // Makes 2001 the only known number, so row 1 alone gets the contact items in its menu.
    ASSERT_TRUE(book->Merge({{"2001", "张三", "", false, {}}}));
    cfg = std::make_shared<config::Config>(config::Default());
    core = std::shared_ptr<core::App>(core::New(cfg, core::NewBus()));
    core->SetContacts(book);
    gui = ui::App::New(core, nullptr, cfg, "", nullptr);
  }
  // The order matters: the GUI goes before the stores it works on, and the stores are closed
  // before their folder is removed. The closes are explicit because the fixture's own pointers
  // outlive this method.
  void TearDown() override {
    closeDialogs();
    gui.reset();
    for (auto* w : QApplication::topLevelWidgets()) delete w;
    (void)log->Close();
    (void)book->Close();
    fs::remove_all(dir);
  }
  // Ten records, newest first as rows 0..9: row i calls 2000+i, row 3 has
  // no number; 2001 is a contact.
  void start(bool withLog = true) {
    auto now = core::Clock::now();
    for (int i = 0; i < 10; ++i) {
      core::CallRecord r;
      r.CallID = "c" + std::to_string(i);
      r.Direction = i % 2 ? "incoming" : "outgoing";
      r.Remote = i == 3 ? "" : std::to_string(2000 + i);
      // Each record is a minute older than the one before: c0 started one minute ago, c9 ten.
      // Newest first, the row index therefore equals the number in the CallID.
      r.StartedAt = now - std::chrono::minutes(i + 1);
      log->Start(r);
    }
    if (withLog) core->SetCallLog(log);
    gui->Start();
    gui->main().mainWindow()->resize(320, 620);
    gui->main().showMain();
    gui->lists().showHistory();
    st = gui->lists().history();
    if (withLog) {
      // Rows arrive asynchronously, so both the end of loading and the ten row widgets are
      // awaited. Without a log the ten rows never come, hence the condition around this wait.
      ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && st->view->count() == 10; }));
    }
  }
  // Translates the page's set of CallIDs into row indexes. An id left in the set with no matching
  // row would not show here.
  std::set<int> selected() const {
    std::set<int> out;
    for (std::size_t i = 0; i < st->rows.size(); ++i)
      if (st->sel.count(st->rows[i].CallID)) out.insert(static_cast<int>(i));
    return out;
  }
  // Reads the highlight from the row widgets instead of the page's set, so a selection that
  // changed without its rows being updated is noticed.
  std::set<int> shownSelected() const {
    std::set<int> out;
    for (int i = 0; i < st->view->count(); ++i)
      if (static_cast<ui::ListRow*>(st->view->rowAt(i))->selected()) out.insert(i);
    return out;
  }
  static QPoint at(int y) { return QPoint(60, y); }
  // Rows are 46 px high and the point lies 20 px into the row: row 2 covers 92 to 137 and is hit
  // at 112.
  static int rowY(int i) { return 46 * i + 20; }
  void drag(int fromY, int toY) {
    QWidget* v = st->view;
    QTest::mousePress(v, Qt::LeftButton, {}, at(fromY));
    // Two moves: a short one of 10 px towards the target, then the target itself. From row 3 to
    // row 7 that is a press at 158, moves to 168 and 342, and a release at 342.
    for (int y : {fromY + (toY > fromY ? 10 : -10), toY}) {
      QMouseEvent move(QEvent::MouseMove, QPointF(at(y)), v->mapToGlobal(QPointF(at(y))), Qt::NoButton,
                       Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(v, &move);
    }
    QTest::mouseRelease(v, Qt::LeftButton, {}, at(toY));
  }
  // A right click at y; the menu it opened (closed again), if any.
  std::vector<std::string> rightClick(int y) {
    // The page must open its menu without blocking, or this call would not return and the menu
    // could not be read.
    QTest::mouseClick(st->view, Qt::RightButton, {}, at(y));
    auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    auto out = items(m);
    if (m) m->close();
    QApplication::processEvents();
    return out;
  }

  static inline int counter = 0;
  fs::path dir;
  std::shared_ptr<calllog::Store> log;
  std::shared_ptr<contacts::Store> book;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::App> core;
  std::shared_ptr<ui::App> gui;
  // Null until start() has run; borrowed from the page, so not to be used after the GUI is gone.
  ui::historyState* st = nullptr;
};

TEST_F(HistorySelTest, ClickShiftDragAndRightClickSelect) {
  start();
  enum Kind { Click, Shift, Drag, Right };
  // 468, which is 8 px under the end of the tenth row at 460.
  const int below = 46 * 10 + 8;
  // The steps share one page and run in order, so each expected set builds on the step before: the
  // first Shift gives {1, 5} only because row 1 was just clicked. Inserting or moving a step
  // changes the later results.
  struct Step {
    Kind kind;
    int y, toY;
    std::set<int> want;
    std::vector<std::string> menu;  // right clicks only
  } steps[] = {
      {Click, rowY(2), 0, {2}, {}},
      {Click, rowY(2), 0, {}, {}},  // the only selected row: cleared
      {Click, rowY(4), 0, {4}, {}},
      {Click, rowY(1), 0, {1}, {}},
      {Shift, rowY(5), 0, {1, 5}, {}},
      {Shift, rowY(6), 0, {1, 5, 6}, {}},
      {Shift, rowY(5), 0, {1, 6}, {}},  // toggled off, no range
      {Drag, rowY(3), rowY(7), {3, 4, 5, 6, 7}, {}},
      {Drag, rowY(7), rowY(3), {3, 4, 5, 6, 7}, {}},
      {Drag, rowY(2), -40, {0, 1, 2}, {}},        // above the list
      {Drag, rowY(7), below + 200, {7, 8, 9}, {}},  // past the end
      {Right, rowY(8), 0, {7, 8, 9}, {"删除选中的 3 条记录"}},
      {Right, rowY(0), 0, {0}, {"添加到通信录", "删除这条记录"}},
      {Right, rowY(1), 0, {1}, {"编辑联系人", "删除联系人", "删除这条记录"}},
      {Right, rowY(3), 0, {3}, {"删除这条记录"}},  // no number
      {Right, below, 0, {3}, {}},                   // no menu, nothing changes
      {Click, below, 0, {}, {}},
  };
  int n = 0;
  for (const auto& s : steps) {
    ++n;
    std::vector<std::string> menu;
    switch (s.kind) {
      case Click: QTest::mouseClick(st->view, Qt::LeftButton, {}, at(s.y)); break;
      case Shift: QTest::mouseClick(st->view, Qt::LeftButton, Qt::ShiftModifier, at(s.y)); break;
      case Drag: drag(s.y, s.toY); break;
      case Right: menu = rightClick(s.y); break;
    }
    EXPECT_EQ(selected(), s.want) << "step " << n;
    EXPECT_EQ(shownSelected(), s.want) << "step " << n;
    // Steps other than right clicks leave both lists empty, so the same check serves them all.
    EXPECT_EQ(menu, s.menu) << "step " << n;
    // Also covers drags released outside the rows, after which the drag must have ended too.
    EXPECT_FALSE(st->dragging) << "step " << n;
  }
  // A click on a row's call button selects its row as well.
  auto* call = st->view->rowAt(5)->findChild<QWidget*>("call");
  ASSERT_TRUE(call);
  // The click goes to the button itself, in its own coordinates, not to the view as in the steps
  // above.
  QTest::mouseClick(call, Qt::LeftButton, {}, call->rect().center());
  EXPECT_EQ(selected(), std::set<int>{5});
  closeDialogs();
  drag(rowY(1), rowY(4));
  uitest::Shot(gui->main().mainWindow(), "history_selected");
  QTest::mouseClick(st->view, Qt::RightButton, {}, at(rowY(2)));
  if (auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
    uitest::Shot(m, "history_menu_several");
    m->close();
  }
  // A reload empties the selection.
  st->reload();
  // Read without pumping events: the selection has to be emptied within the reload() call, not
  // when the new rows arrive.
  EXPECT_TRUE(st->sel.empty());
}

TEST_F(HistorySelTest, DeleteSelectedRecordsAndClear) {
  start();
  drag(rowY(0), rowY(2));
  QTest::mouseClick(st->view, Qt::RightButton, {}, at(rowY(1)));
  auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  trigger(m, "删除选中的 3 条记录");
  EXPECT_EQ(dialogText("删除通话记录"), "删除 3 条通话记录？此操作不可恢复。");
  answer("删除通话记录", "取消");
  // Cancelling produces nothing to wait for, so a fixed pause gives a deletion started by mistake
  // time to show.
  uitest::PumpFor(50ms);
  EXPECT_EQ(st->rows.size(), 10u);
  // The cancelled question left the selection alone, so selectedIDs() still yields c0, c1 and c2.
  // The dialog must be visible when this call returns, since answer() does not wait.
  st->confirmDelete(st->selectedIDs());
  answer("删除通话记录", "确定");
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && st->rows.size() == 7; }));
  EXPECT_EQ(st->rows[0].CallID, "c3");
  EXPECT_TRUE(st->sel.empty());
  // Asks the store itself, because the page could drop its rows while the records stayed on disk.
  auto left = log->Query({"", 50, 0});
  ASSERT_TRUE(left);
  EXPECT_EQ(left->Total, 7);

  static_cast<QAbstractButton*>(uitest::HistoryPage(*gui)->findChild<QWidget*>("historyClear"))->click();
  EXPECT_EQ(dialogText("清空通话记录"), "确定清空全部通话记录？此操作不可恢复。");
  uitest::Shot(dialogTitled("清空通话记录"), "history_confirm_clear");
  answer("清空通话记录", "确定");
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && !st->emptyLabel->isHidden(); }));
  EXPECT_EQ(st->emptyLabel->text().toStdString(), "暂无通话记录");
  EXPECT_EQ(log->Query({"", 50, 0})->Total, 0);
}

TEST_F(HistorySelTest, ContactItemsOpenTheDialogOrDeleteTheContact) {
  start();
  // Adding the caller of row 0: the add dialog with its number; the page
  // reloads after the save.
  QTest::mouseClick(st->view, Qt::RightButton, {}, at(rowY(0)));
  trigger(qobject_cast<QMenu*>(QApplication::activePopupWidget()), "添加到通信录");
  QDialog* add = dialogTitled("新增联系人");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->findChild<QLineEdit*>("contactNumberEntry")->text(), "2000");
  add->findChild<QLineEdit*>("contactNameEntry")->setText("新客户");
  uitest::Shot(add, "history_add_contact");
  // The page already has ten rows and is not loading, so those conditions alone would hold at
  // once. A higher gen shows that a new load has begun since the save.
  std::uint64_t gen = st->gen;
  QTest::keyClick(add->findChild<QLineEdit*>("contactNameEntry"), Qt::Key_Return);
  ASSERT_TRUE(uitest::PumpUntil([&] { return st->gen > gen && !st->loading && st->view->count() == 10; }));
  EXPECT_EQ(core->LookupContact("2000")->Name, "新客户");
  // The contact of row 1, deleted after the question.
  QTest::mouseClick(st->view, Qt::RightButton, {}, at(rowY(1)));
  trigger(qobject_cast<QMenu*>(QApplication::activePopupWidget()), "删除联系人");
  EXPECT_EQ(dialogText("删除联系人"), "从通信录中删除「张三」？此操作不可恢复。");
  answer("删除联系人", "确定");
  ASSERT_TRUE(uitest::PumpUntil([&] { return !core->LookupContact("2001"); }));
  // The page reloads; the records stay.
  ASSERT_TRUE(uitest::PumpUntil([&] { return !st->loading && st->rows.size() == 10; }));
}

TEST_F(HistorySelTest, WithoutACallLogDeletionsShowTheError) {
  start(false);
  // Called directly, since without a log there are no rows to select or right-click.
  st->deleteIDs({"c1"});
  EXPECT_EQ(dialogText("错误"), core::ErrCallLogUnavailable().Message());
}

}  // namespace
