// The contacts page's actions against a real App and a real address-book
// store in a temporary folder, on the offscreen platform: the row menu, the
// add and edit dialog, deletion and clearing, CSV export and import.

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDate>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "contacts/store.h"
#include "core/app.h"
#include "core/bus.h"
#include "core/errors.h"
#include "core/number.h"
#include "qt_env.h"
#include "seen.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/lists/list_pages.h"
#include "ui/lists/contact_transfer.h"
#include "ui/lists/list_widgets.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The visible dialog titled `title`, if any.
QDialog* dialogTitled(const QString& title) {
  // A QProgressDialog is a QDialog too, so it is passed over: a running progress window must not
  // be taken for the result a test waits for. Hidden dialogs are skipped because a closed one can
  // still be among the top-level widgets.
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w);
        d && !qobject_cast<QProgressDialog*>(w) && d->isVisible() && d->windowTitle() == title)
      return d;
  return nullptr;
}

// The texts of a dialog's labels, joined by "|".
std::string labels(QDialog* d) {
  // Labels without text add nothing, not even a separator, so a dialog with one filled label
  // yields exactly its text and tests can compare it whole. A hidden label that has text is still
  // included.
  std::string out;
  for (auto* l : d->findChildren<QLabel*>()) {
    if (l->text().isEmpty()) continue;
    if (!out.empty()) out += "|";
    out += l->text().toStdString();
  }
  return out;
}

// Clicks the first button with exactly this text. A missing button is recorded as a non-fatal
// failure, so the test goes on and may fail again later. `d` must not be null.
void press(QDialog* d, const QString& button) {
  for (auto* b : d->findChildren<QPushButton*>())
    if (b->text() == button) return b->click();
  ADD_FAILURE() << "no button " << button.toStdString();
}

// Keeps the menu's own order, so comparing with a list checks the order of the entries as well as
// their texts.
std::vector<std::string> items(QMenu* m) {
  std::vector<std::string> out;
  for (auto* a : m->actions()) out.push_back(a->text().toStdString());
  return out;
}

void trigger(QMenu* m, const std::string& text) {
  for (auto* a : m->actions())
    if (a->text().toStdString() == text) {
      // QAction::trigger() runs the action but leaves the popup open, hence the explicit close
      // afterwards.
      a->trigger();
      m->close();
      return;
    }
  ADD_FAILURE() << "no item " << text;
}

// Unlike dialogTitled() this takes progress dialogs as well. Tests call it between two steps that
// open dialogs of the same title, since waitDialog() would otherwise find the earlier one at once
// and compare its old text.
void closeDialogs() {
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
  QApplication::processEvents();
}

// A store whose merges wait until the test lets them go.
class GatedStore : public core::ContactStore {
 public:
  explicit GatedStore(std::shared_ptr<core::ContactStore> inner) : inner_(std::move(inner)) {}
  base::Result<int> Clear() override { return inner_->Clear(); }
  base::Status Close() override { return inner_->Close(); }
  base::Result<int> Delete(const std::vector<std::string>& k) override { return inner_->Delete(k); }
  base::Result<std::vector<core::Contact>> List() override { return inner_->List(); }
  // Blocks the calling thread until open(), so an import through this store has to run off the UI
  // thread or the test would hang. The flags let the test see from outside how far the call has
  // come.
  base::Result<std::pair<int, int>> Merge(const std::vector<core::Contact>& list) override {
    {
      std::unique_lock l(mu_);
      merging_ = true;
      // The wait releases mu_, so merging() and open() can take it meanwhile. The predicate covers
      // spurious wake-ups, and also an open() that came before the merge, which then passes
      // straight through.
      cv_.wait(l, [&] { return open_; });
    }
    // Runs without mu_, so the test can keep polling merging() and merged() during a long write.
    auto out = inner_->Merge(list);
    std::lock_guard l(mu_);
    // Set once the inner store has returned, whether or not it succeeded; the result itself goes
    // to the caller.
    merged_ = true;
    return out;
  }
  base::Status Save(const std::string& p, const core::Contact& c) override { return inner_->Save(p, c); }
  base::Result<int> SetStarred(const std::vector<std::string>& k, bool on) override {
    return inner_->SetStarred(k, on);
  }
  bool merging() {
    std::lock_guard l(mu_);
    return merging_;
  }
  bool merged() {
    std::lock_guard l(mu_);
    return merged_;
  }
  void open() {
    std::lock_guard l(mu_);
    // Never reset: after the first open() later merges pass without waiting.
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::shared_ptr<core::ContactStore> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool merging_ = false, merged_ = false, open_ = false;
};

// SetUp() builds the App and answers its file dialogs from `answer`, but does not start it.
// start() then fills the store, attaches it and shows the contacts page. A test that wants no
// store skips start() and brings the page up itself.
class ContactsEditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    // The process id keeps parallel test processes apart, the counter the tests within one
    // process.
    dir = fs::temp_directory_path() / fmt::format("contacts-edit-{}-{}", ::getpid(), counter++);
    fs::create_directories(dir);
    auto s = contacts::Store::Open((dir / "contacts.db").string());
    ASSERT_TRUE(s) << s.error().Message();
    store = *s;
    cfg = std::make_shared<config::Config>(config::Default());
    core = std::shared_ptr<core::App>(core::New(cfg, core::NewBus()));
    gui = ui::App::New(core, nullptr, cfg, "", nullptr);
    // The hook captures the fixture, so `gui` has to go before the fixture does; TearDown() resets
    // it. Each request is noted under hookMu, the lock Asked() takes to read the list.
    gui->lists().setFileDialogHook([this](bool save, const std::string& title, const std::string& name) {
      std::lock_guard l(hookMu);
      asked.push_back({save, title, name});
      return answer;
    });
  }
  // The order matters: the UI goes before the store it works on, and the store is closed before
  // the folder holding its database is removed.
  void TearDown() override {
    closeDialogs();
    gui.reset();
    for (auto* w : QApplication::topLevelWidgets()) delete w;
    // Null when SetUp() stopped at a failed Open(), as googletest still runs TearDown() then.
    if (store) (void)store->Close();
    fs::remove_all(dir);
  }
  // `list` goes directly into the real store before the App gets any store, so the page opens on a
  // filled book. With a GatedStore as `use` this also keeps the seeding from blocking at the gate.
  void start(std::vector<core::Contact> list, std::shared_ptr<core::ContactStore> use = nullptr) {
    if (!list.empty()) {
      ASSERT_TRUE(store->Merge(list));
    }
    core->SetContacts(use ? use : store);
    gui->Start();
    gui->main().mainWindow()->resize(320, 620);
    gui->main().showMain();
    gui->lists().showContacts();
    st = gui->lists().contacts();
    st->setTab(false);
  }
  // Reads the real store past the App and any gate, so it shows what was really written. It
  // dereferences the result unchecked and needs a List() that succeeds.
  std::vector<core::Contact> stored() { return *store->List(); }
  // Waits for the dialog titled `title` and returns its text.
  std::string waitDialog(const QString& title, std::chrono::milliseconds limit = 10s) {
    QDialog* d = nullptr;
    // On a timeout the placeholder text makes the caller's comparison fail with a readable
    // message. The dialog stays open; closing it is up to the caller.
    if (!uitest::PumpUntil([&] { return (d = dialogTitled(title)) != nullptr; }, limit)) return "<no dialog>";
    return labels(d);
  }
  int row(const std::string& number) {
    // The index is into the rows shown now and can change with every reload, so tests ask again by
    // number instead of keeping it.
    for (std::size_t i = 0; i < st->rows.size(); ++i)
      if (st->rows[i].c.Number == number) return static_cast<int>(i);
    return -1;
  }
  struct Ask {
    bool save;
    std::string title, name;
  };
  // Returns a copy, so callers can index it without holding the lock.
  std::vector<Ask> Asked() {
    std::lock_guard l(hookMu);
    return asked;
  }

  static inline int counter = 0;
  fs::path dir;
  std::shared_ptr<contacts::Store> store;
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::App> core;
  std::shared_ptr<ui::App> gui;
  // Null until start(), or the test itself, fetches it from `gui`; not to be used after `gui` is
  // reset.
  ui::contactsState* st = nullptr;
  std::mutex hookMu;
  std::vector<Ask> asked;
  // What the hook returns for every request until it is changed, so a test sets it before the
  // action that opens the file dialog.
  ui::fileDialogOutcome answer;
};

// Kept in ascending order of number, because the CSV round trip compares it with the store's list
// index by index. 8001, 8004 and 8005 are starred, 8002 and 8003 are not, and 8003 has no name;
// the menu and duplicate cases depend on this mix.
const std::vector<core::Contact> kBook = {
    {"8001", "张三", "", true, {}}, {"8002", "李四", "", false, {}}, {"8003", "", "", false, {}},
    {"8004", "王五", "", true, {}}, {"8005", "赵六", "", true, {}},
};

// A bulk menu offers only star changes that would alter something. 8002, 8003 and 8001 are mixed
// and get both entries; 8002 and 8003 are both unstarred and get only the starring one; 8001, 8004
// and 8005 are all starred and get only the removing one.
TEST_F(ContactsEditTest, RowMenuFollowsTheTargetsAndTheirStars) {
  start(kBook);
  struct Case {
    std::vector<std::string> select;  // numbers; empty: a plain right-click on `at`
    std::string at;
    std::vector<std::string> want;
  } cases[] = {
      {{}, "8001", {"取消常用", "修改", "删除"}},
      {{}, "8002", {"设为常用", "修改", "删除"}},
      {{"8002", "8003", "8001"}, "8002", {"批量设为常用", "批量取消常用", "删除选中的 3 条"}},
      {{"8002", "8003"}, "8003", {"批量设为常用", "删除选中的 2 条"}},
      {{"8001", "8004", "8005"}, "8004", {"批量取消常用", "删除选中的 3 条"}},
      // A right-click outside a selection of several acts on its own row.
      {{"8001", "8004"}, "8002", {"设为常用", "修改", "删除"}},
  };
  for (const auto& c : cases) {
    st->reload();
    // `true` adds the row to the selection, as a click with the modifier held would; `false`
    // further down selects one row alone.
    for (const auto& n : c.select) st->clickSelect(row(n), true);
    int i = row(c.at);
    // Has to come before the menu is built: it makes the row the only target if it lies outside
    // the selection, and keeps a selection that contains it.
    st->ensureSelection(i);
    QMenu* m = st->showRowMenu(i, QPoint(40, 80));
    ASSERT_TRUE(m) << c.at;
    EXPECT_EQ(items(m), c.want) << c.at;
    // Picks the mixed case alone: the three starred contacts are also a selection of three, but
    // their menu has two entries.
    if (c.select.size() == 3 && c.want.size() == 3) uitest::Shot(m, "contacts_menu_mixed");
    m->close();
  }
  // Below the last row: no menu, the selection stays.
  st->clickSelect(row("8001"), false);
  // rows.size() is one past the last valid index, the first position with no contact under it.
  EXPECT_EQ(st->showRowMenu(static_cast<int>(st->rows.size()), QPoint(1, 1)), nullptr);
  EXPECT_EQ(st->selectedKeys(), std::vector<std::string>{"8001"});

  // The right button on a real row opens the menu; starring goes to the store.
  QTest::mouseClick(st->view, Qt::RightButton, {}, QPoint(40, 46 * row("8002") + 10));
  // With 8002 at index 1 the click lands at y = 46 * 1 + 10 = 56, inside the second row of 46
  // pixels. The menu is then found as the application's active popup, since a mouse click returns
  // no pointer to it.
  QMenu* m = nullptr;
  ASSERT_TRUE(uitest::PumpUntil([&] { return (m = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }));
  uitest::Shot(m, "contacts_menu_one");
  trigger(m, "设为常用");
  // The page is polled because the change arrives later. byKey() is tested for null first, as it
  // may find nothing.
  ASSERT_TRUE(uitest::PumpUntil([&] { return st->byKey("8002") && st->byKey("8002")->c.Starred; }));
  EXPECT_TRUE(core->LookupContact("8002")->Starred);
}

// Numbers are compared in normalised form: " sip:8001@pbx " and "8-0-0-1" both come down to 8001
// and collide with 张三. A nameless owner is reported by number alone, without a trailing blank.
TEST_F(ContactsEditTest, EditDialogRefusesBadInputAndSavesNothing) {
  start(kBook);
  struct Case {
    const char* what;
    std::optional<std::string> edit;  // the contact edited; none: adding
    std::string number, name;
    std::string error;
  } cases[] = {
      {"no number", std::nullopt, "  ", "某人", "请输入号码"},
      {"marks only", std::nullopt, "---", "某人", "号码包含非法字符"},
      {"a name for a number", std::nullopt, "xyz", "某人", "号码包含非法字符"},
      {"blanks inside an address", std::nullopt, "sip:80 01@pbx", "某人", "号码包含非法字符"},
      {"blank name", std::nullopt, "9001", "   ", "请填写名称"},
      {"number of 张三", std::nullopt, " sip:8001@pbx ", "新人", "该号码已在通信录中：8001 张三"},
      {"number of a nameless contact", std::nullopt, "8003", "新人", "该号码已在通信录中：8003"},
      {"edited onto another's number", "8002", "8-0-0-1", "李四", "该号码已在通信录中：8001 张三"},
  };
  // The whole list is compared at the end, so a changed field is noticed as well as an added or
  // lost contact.
  auto before = stored();
  for (const auto& c : cases) {
    std::optional<core::Contact> contact;
    if (c.edit) contact = core->LookupContact(*c.edit);
    QDialog* dlg = st->showEditDialog(contact, "", nullptr);
    EXPECT_EQ(dlg->windowTitle().toStdString(), c.edit ? "修改联系人" : "新增联系人");
    dlg->findChild<QLineEdit*>("contactNumberEntry")->setText(QString::fromStdString(c.number));
    dlg->findChild<QLineEdit*>("contactNameEntry")->setText(QString::fromStdString(c.name));
    auto* err = dlg->findChild<QLabel*>("contactError");
    // The error label starts hidden and appears only on submitting, not while the entries are
    // being filled.
    EXPECT_TRUE(err->isHidden());
    // Enter in an entry submits as the button does.
    QTest::keyClick(dlg->findChild<QLineEdit*>("contactNoteEntry"), Qt::Key_Return);
    // Checked with no pumping in between, so the refusal has to happen within the key press
    // itself.
    EXPECT_EQ(err->text().toStdString(), c.error) << c.what;
    EXPECT_FALSE(err->isHidden()) << c.what;
    EXPECT_TRUE(dlg->isVisible()) << c.what;
    if (c.error == "该号码已在通信录中：8001 张三" && !c.edit) uitest::Shot(dlg, "contact_dialog_duplicate");
    dlg->reject();
  }
  // Gives a save that was started by mistake time to reach the store before the comparison.
  uitest::PumpFor(50ms);
  EXPECT_EQ(stored(), before);
}

TEST_F(ContactsEditTest, EditKeepsOrMovesTheKeyAndStoreErrorsShowAfterClosing) {
  start(kBook);
  // Counts the afterSave calls. Waiting for exactly 1 and then 2 ties each wait to its own save.
  int saved = 0;
  // Only the name changes, the number is written another way: same key.
  QDialog* dlg = st->showEditDialog(core->LookupContact("8002"), "", [&] { ++saved; });
  uitest::Shot(dlg, "contact_dialog_edit");
  // "80-02" normalises to 8002, the contact's own key, so it must not be refused as a duplicate.
  dlg->findChild<QLineEdit*>("contactNumberEntry")->setText("80-02");
  dlg->findChild<QLineEdit*>("contactNameEntry")->setText("  李四四 ");
  dlg->findChild<QLineEdit*>("contactNoteEntry")->setText(" 老客户 ");
  dlg->findChild<QCheckBox*>("contactStarred")->setChecked(true);
  press(dlg, "确定");
  // The dialog closes on the click, before the save has reported back; the result is awaited
  // afterwards.
  EXPECT_FALSE(dlg->isVisible());
  ASSERT_TRUE(uitest::PumpUntil([&] { return saved == 1; }));
  auto c = core->LookupContact("8002");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, "李四四");
  EXPECT_EQ(c->Note, "老客户");
  EXPECT_TRUE(c->Starred);
  EXPECT_EQ(stored().size(), kBook.size());
  EXPECT_TRUE(st->byKey("8002"));  // the page reloaded before afterSave
  // A free number moves the contact.
  dlg = st->showEditDialog(core->LookupContact("8004"), "", [&] { ++saved; });
  dlg->findChild<QLineEdit*>("contactNumberEntry")->setText("9004");
  press(dlg, "确定");
  ASSERT_TRUE(uitest::PumpUntil([&] { return saved == 2; }));
  // The old key must be gone and the new one present while the total stays at five; a copy under
  // the new number would make six.
  EXPECT_FALSE(core->LookupContact("8004"));
  EXPECT_EQ(core->LookupContact("9004")->Name, "王五");
  EXPECT_EQ(stored().size(), kBook.size());
  // Adding through the history's opener: the number is filled in.
  st->showContactDialogFor("7001", nullptr);
  // A QPointer turns null if the dialog is deleted after closing, so the later visibility check
  // can allow for both outcomes.
  QPointer<QDialog> add = dialogTitled("新增联系人");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->findChild<QLineEdit*>("contactNumberEntry")->text(), "7001");
  // A store that fails the save: the error comes in its own dialog once the
  // edit dialog is closed.
  core->SetContacts(nullptr);
  add->findChild<QLineEdit*>("contactNameEntry")->setText("新号");
  press(add, "确定");
  EXPECT_EQ(waitDialog("错误"), core::ErrContactsUnavailable().Message());
  EXPECT_TRUE(!add || !add->isVisible());
  // stored() still reaches the real store, although the App no longer has one.
  EXPECT_EQ(stored().size(), kBook.size());
}

TEST_F(ContactsEditTest, DeleteAndClearAskFirst) {
  start(kBook);
  st->confirmDelete({"8001"});
  EXPECT_EQ(waitDialog("删除联系人"), "删除该联系人？此操作不可恢复。");
  press(dialogTitled("删除联系人"), "取消");
  // Leaves time for a deletion that should not happen to show up in the count.
  uitest::PumpFor(50ms);
  EXPECT_EQ(stored().size(), 5u);
  // Four of the five go, which brings up the wording with a count and leaves one contact for
  // clearing.
  st->confirmDelete({"8001", "8002", "8003", "8004"});
  EXPECT_EQ(waitDialog("删除联系人"), "删除 4 位联系人？此操作不可恢复。");
  uitest::Shot(dialogTitled("删除联系人"), "contacts_confirm_delete");
  press(dialogTitled("删除联系人"), "确定");
  ASSERT_TRUE(uitest::PumpUntil([&] { return st->all.size() == 1; }));
  EXPECT_EQ(stored().size(), 1u);
  // The button is looked up by object name as a plain QWidget, and the cast is unchecked: the
  // widget of that name must be a QAbstractButton.
  static_cast<QAbstractButton*>(uitest::ContactsPage(*gui)->findChild<QWidget*>("contactsClear"))->click();
  EXPECT_EQ(waitDialog("清空通信录"), "确定清空全部联系人？此操作不可恢复。");
  press(dialogTitled("清空通信录"), "确定");
  ASSERT_TRUE(uitest::PumpUntil([&] { return st->all.empty(); }));
  EXPECT_TRUE(stored().empty());
}

// start() is not used, so the App never gets a store and each change has to end in the error
// dialog.
TEST_F(ContactsEditTest, WithoutAStoreChangesFailInTheErrorDialog) {
  gui->Start();
  gui->lists().showContacts();
  st = gui->lists().contacts();
  st->setStarred({"8001"}, true);
  EXPECT_EQ(waitDialog("错误"), core::ErrContactsUnavailable().Message());
  closeDialogs();
  st->exportCSV();
  EXPECT_EQ(waitDialog("错误"), core::ErrContactsUnavailable().Message());
  // The export fails before asking for a target, so the user is not made to choose a file for
  // nothing.
  EXPECT_TRUE(Asked().empty());
}

TEST_F(ContactsEditTest, CsvExportAndImportRoundTrip) {
  start(kBook);
  fs::path file = dir / "book.csv";
  answer = {file.string(), ui::kFileDialogOK};
  static_cast<QAbstractButton*>(uitest::ContactsPage(*gui)->findChild<QWidget*>("contactsExport"))->click();
  std::string want = fmt::format("已导出 5 位联系人到：\n{}", file.string());
  EXPECT_EQ(waitDialog("导出完成"), want);
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_TRUE(Asked()[0].save);
  EXPECT_EQ(Asked()[0].title, "导出通信录");
  EXPECT_EQ(Asked()[0].name, "contacts-" + QDate::currentDate().toString("yyyyMMdd").toStdString() + ".csv");
  // The mode must be 0644; the mask drops the special bits outside the ordinary permissions.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  closeDialogs();

  // Back into an emptied book, then once more over the same contacts.
  ASSERT_TRUE(core->ClearContacts());
  // `answer` still holds the path of the export, so the import reads back the very file just
  // written.
  static_cast<QAbstractButton*>(uitest::ContactsPage(*gui)->findChild<QWidget*>("contactsImport"))->click();
  EXPECT_EQ(waitDialog("导入通信录"), "导入完成：新增 5 条，覆盖 0 条。");
  EXPECT_EQ(Asked().back().title, "导入通信录");
  EXPECT_FALSE(Asked().back().save);
  auto back = stored();
  // Fatal on a mismatch, because the loop below indexes both lists.
  ASSERT_EQ(back.size(), kBook.size());
  for (std::size_t i = 0; i < back.size(); ++i) {
    EXPECT_EQ(back[i].Number, kBook[i].Number);
    EXPECT_EQ(back[i].Name, kBook[i].Name);
    EXPECT_EQ(back[i].Starred, kBook[i].Starred);
  }
  EXPECT_EQ(st->all.size(), 5u);
  closeDialogs();
  // The same five numbers are in the book now, so each row replaces its contact: 0 added, 5
  // overwritten.
  st->importCSV();
  EXPECT_EQ(waitDialog("导入通信录"), "导入完成：新增 0 条，覆盖 5 条。");
  closeDialogs();

  // A cancelled dialog does nothing; a failed one opens the toolkit's own.
  answer = {"", ui::kFileDialogCancelled};
  // An unchanged write time shows that the cancelled export left the earlier file alone.
  auto writes = fs::last_write_time(file);
  st->exportCSV();
  // The fourth request: one export, two imports and this export.
  ASSERT_TRUE(uitest::PumpUntil([&] { return Asked().size() == 4; }));
  uitest::PumpFor(100ms);
  EXPECT_FALSE(gui->main().mainWindow()->findChild<QFileDialog*>());
  EXPECT_EQ(fs::last_write_time(file), writes);
  answer = {"", ui::kFileDialogFailed};
  st->exportCSV();
  QFileDialog* fallback = nullptr;
  ASSERT_TRUE(uitest::PumpUntil([&] { return (fallback = gui->main().mainWindow()->findChild<QFileDialog*>()) != nullptr; }));
  EXPECT_EQ(fallback->acceptMode(), QFileDialog::AcceptSave);
  // Without the native dialog the fallback is an ordinary widget that the test can find and
  // reject.
  EXPECT_TRUE(fallback->testOption(QFileDialog::DontUseNativeDialog));
  fallback->reject();
}

TEST_F(ContactsEditTest, CsvEdgeCasesOfExportAndImport) {
  start({});
  // An empty book: no file dialog.
  st->exportCSV();
  EXPECT_EQ(waitDialog("提示"), "通信录为空，没有可导出的联系人");
  EXPECT_TRUE(Asked().empty());
  closeDialogs();
  // The header row does not count as skipped. In the first case "---" leaves no number and the
  // quoted bytes are not valid UTF-8, so 2 rows are skipped. The second case has no header; its
  // middle row has an empty number, giving 2 added and 1 skipped. The third is 8 * 1048576 + 1 =
  // 8388609 bytes.
  struct Case {
    const char* what;
    std::string content;
    std::string want;  // the dialog's title | text
  } cases[] = {
      {"only bad rows", "\xEF\xBB\xBF号码,名称\n---,无号\n\"\xff\xfe\",坏\n",
       "导入通信录|导入完成：新增 0 条，覆盖 0 条。\n跳过 2 行（没有号码或格式不对）。\n没有可导入的联系人。"},
      {"good and bad", "8001,张三\n,空\n8002,李四,备注,是\n",
       "导入通信录|导入完成：新增 2 条，覆盖 0 条。\n跳过 1 行（没有号码或格式不对）。"},
      {"one byte over 8 MiB", std::string((8u << 20) + 1, 'x'), "错误|文件过大（8 MB 以上），请确认是通信录 CSV"},
  };
  for (const auto& c : cases) {
    fs::path f = dir / "in.csv";
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before it is read. Opening it also discards the previous case's content.
    std::ofstream(f, std::ios::binary) << c.content;
    st->readCSVFile(f.string());
    // The part before the first "|" is the title to wait for; joining it again with the dialog's
    // text allows one comparison against `want`.
    std::string title = c.want.substr(0, c.want.find('|'));
    EXPECT_EQ(title + "|" + waitDialog(QString::fromStdString(title)), c.want) << c.what;
    closeDialogs();
  }
  // Only 8001 and 8002 from the second case were stored; the other inputs added nothing.
  EXPECT_EQ(stored().size(), 2u);
  st->readCSVFile((dir / "missing.csv").string());
  EXPECT_EQ(waitDialog("错误"), "读取文件失败：No such file or directory");
}

TEST(ContactsFile, SizeLimitAndProgress) {
  auto dir = fs::temp_directory_path() / fmt::format("contacts-file-{}", ::getpid());
  fs::create_directories(dir);
  // A file of exactly the limit is accepted. With the case of one byte more above, this fixes the
  // boundary from both sides.
  std::string exact(ui::kContactsFileLimit, 'a');
  std::ofstream(dir / "exact.csv", std::ios::binary) << exact;
  std::vector<int> steps;
  auto got = ui::readContactsFile((dir / "exact.csv").string(), [&](int p) { steps.push_back(p); });
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->size(), exact.size());
  ASSERT_GE(steps.size(), 2u);
  // Progress may repeat a value but must not go back, and it has to end at 100.
  EXPECT_TRUE(std::is_sorted(steps.begin(), steps.end()));
  EXPECT_EQ(steps.back(), 100);
  // A device that never ends is cut at the limit as well.
  auto endless = ui::readContactsFile("/dev/zero", nullptr);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().Message(), "文件过大（8 MB 以上），请确认是通信录 CSV");
  fs::remove_all(dir);
}

TEST_F(ContactsEditTest, HundredThousandRowsImportWithProgressWhileTheUiRuns) {
  auto gated = std::make_shared<GatedStore>(store);
  start({}, gated);
  std::string csv = "号码,名称,备注,常用\n";
  // The numbers run from 6000000 to 6099999 without repeats, so all rows count as new. Every fifth
  // row, where i % 5 is 0, is starred.
  for (int i = 0; i < 100000; ++i) csv += fmt::format("6{:06d},客户{},备注{},{}\n", i, i, i % 7, i % 5 ? "否" : "是");
  fs::path f = dir / "big.csv";
  std::ofstream(f, std::ios::binary) << csv;
  answer = {f.string(), ui::kFileDialogOK};
  st->importCSV();
  // While the store takes the records the UI thread keeps running its own
  // timers, and the progress shows the import without an end.
  QPointer<QProgressDialog> bar;
  // All three must hold together: the bar exists, the store is blocked inside Merge() and the
  // maximum is 0, which QProgressDialog shows as a busy indicator. The bar is looked up afresh on
  // each poll.
  ASSERT_TRUE(uitest::PumpUntil([&] {
    bar = gui->main().mainWindow()->findChild<QProgressDialog*>("contactsImportProgress");
    return bar && gated->merging() && bar->maximum() == 0;
  }, 30s));
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->labelText().toStdString(), "正在写入通信录…");
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
  ticker.start(5);
  // The gate is still shut here, so three ticks prove that the event loop runs while the merge is
  // blocked.
  ASSERT_TRUE(uitest::PumpUntil([&] { return ticks >= 3; }));
  uitest::Shot(bar, "contacts_import_progress");
  gated->open();
  EXPECT_EQ(waitDialog("导入通信录", 120s), "导入完成：新增 100000 条，覆盖 0 条。");
  EXPECT_TRUE(!bar || !bar->isVisible());
  EXPECT_EQ(st->all.size(), 100000u);
  // The page knows all 100000 contacts, but the view holds just 50 items, so the cost of showing
  // them does not grow with the book.
  EXPECT_EQ(st->view->count(), 50);
  EXPECT_EQ(core->ContactCount(), 100000);
}

// Quitting while the store takes a large import for longer than the
// controller waits for its tasks: the controller goes only once the import
// has ended, the import is kept whole, and its outcome posts into nothing
// (clean under AddressSanitizer).
TEST_F(ContactsEditTest, QuitDuringALargeImportEndsTheImportFirst) {
  auto gated = std::make_shared<GatedStore>(store);
  start({}, gated);
  std::string csv = "号码,名称,备注,常用\n";
  for (int i = 0; i < 20000; ++i) csv += fmt::format("6{:06d},客户{},,否\n", i, i);
  fs::path f = dir / "big.csv";
  std::ofstream(f, std::ios::binary) << csv;
  answer = {f.string(), ui::kFileDialogOK};
  st->importCSV();
  // Quitting has to begin while the merge is under way; earlier there might be no store task to
  // wait for.
  ASSERT_TRUE(uitest::PumpUntil([&] { return gated->merging(); }, 30s));
  // The store finishes a while after the controller's 5 s wait is over.
  std::jthread slowStore([gated] {
    // 6.5 s is past the 5 s wait, so a controller that gave up at its limit would be gone before
    // the gate opens. The lambda holds its own reference to the gate.
    std::this_thread::sleep_for(6500ms);
    gated->open();
  });
  gui.reset();
  // Read straight after the reset, before anything else can wait: it is true only if destroying
  // the controller lasted until the merge had returned.
  EXPECT_TRUE(gated->merged()) << "the controller went before its task ended";
  slowStore.join();
  // Delivers whatever the ended import may have posted, now that the window and the page are gone.
  uitest::PumpFor(50ms);
  auto rows = store->List();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 20000u);
}

}  // namespace
