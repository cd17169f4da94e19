// The address book's CSV export and re-import through the file dialog on a
// real X server (Xvfb) with a window manager (openbox): the contacts page's
// toolbar opens the dialog (Qt's own, there being no desktop portal), the
// test types the path with xdotool and presses Enter, and the file written
// comes back into an emptied address-book store. Screenshots of the screen
// go to <build>/tests/e2e/shots.

#include <gtest/gtest.h>

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressDialog>
#include <QScreen>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "contacts/store.h"
#include "core/app.h"
#include "core/bus.h"
#include "support/child_process.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/lists/list_pages.h"
#include "ui/lists/list_widgets.h"
#include "xserver.h"
#include "x_keyboard.h"
#include "ui/seen.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// QApplication keeps references to argc and argv for as long as it lives, so both need static
// storage, and argv ends in a null entry.
int gArgc = 1;
char gArg0[] = "gui_contacts_e2e_test";
char* gArgv[] = {gArg0, nullptr};

// Runs the Qt event loop by hand for at least `d`. The short sleep stops the loop from spinning
// when no events are waiting.
void pump(std::chrono::milliseconds d) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(2ms);
  }
}

// Tests `pred` before the deadline, so a condition that already holds returns true without
// handling any events. `pred` is called repeatedly, and a slow one can overrun `limit`, since the
// clock is read only between calls.
bool pumpUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    pump(20ms);
  }
  return true;
}

// Binary mode keeps line ends as written, which the byte-for-byte CSV comparison needs. A file
// that cannot be opened reads as "".
std::string readFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class GuiContacts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(x.Display().empty()) << "Xvfb did not start";
    dir = fs::temp_directory_path() / fmt::format("gui-contacts-e2e-{}", ::getpid());
    fs::create_directories(dir);
    ::setenv("DISPLAY", x.Display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Qt reads DISPLAY and QT_QPA_PLATFORM while constructing the application, so both have to be
    // set before this.
    app = new QApplication(gArgc, gArgv);
    QFont f("WenQuanYi Micro Hei");
    f.setPixelSize(13);
    app->setFont(f);
    ASSERT_TRUE(wm.Start({"openbox", "--sm-disable"}, dir / "openbox.log"));
    // openbox is up once it frames a window.
    ASSERT_TRUE(pumpUntil([&] { return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
                                       std::string::npos; }))
        << readFile(dir / "openbox.log");
  }
  // The order matters: widgets must be gone before the QApplication, the store is closed once the
  // fixture has let go of the UI, and the window manager stops before its X server.
  void TearDown() override {
    gui.reset();
    for (auto* w : QApplication::topLevelWidgets()) delete w;
    if (store) (void)store->Close();
    delete app;
    wm.Stop();
    x.Stop();
    fs::remove_all(dir);
  }
  // Blocks without handling Qt events, so callers pump afterwards to see the effect of keys sent.
  // A tool that does not start gives ""; otherwise the result is whatever output was written by
  // the end of the wait.
  std::string run(const std::vector<std::string>& argv) {
    fs::path out = dir / "tool.out";
    testsupport::Child c;
    if (!c.Start(argv, out)) return "";
    c.Wait(10s);
    return readFile(out);
  }
  // Window 0 is the whole screen, so the picture includes window frames and every open dialog.
  void screen(const std::string& name) {
    std::string shots = E2E_SHOTS_DIR;
    fs::create_directories(shots);
    QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(shots + "/" + name + ".png"));
  }
  // The visible dialog titled `title`, once it is the active window.
  template <class D = QDialog>
  D* activeDialog(const QString& title) {
    D* found = nullptr;
    // Progress dialogs are skipped because they are QDialogs too and could match the title. On a
    // timeout `found` stays null, so the result of the wait is not needed.
    pumpUntil([&] {
      for (auto* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<D*>(w); d && !qobject_cast<QProgressDialog*>(w) && d->isVisible() &&
                                            d->windowTitle() == title && d->isActiveWindow())
          found = d;
      return found != nullptr;
    });
    return found;
  }
  // Joins the non-empty labels without a separator, so an exact comparison holds only if the
  // message is the dialog's sole label text. An icon label has no text and drops out.
  std::string dialogText(const QString& title) {
    QDialog* d = activeDialog(title);
    if (!d) return "<no dialog>";
    std::string out;
    for (auto* l : d->findChildren<QLabel*>())
      if (!l->text().isEmpty()) out += l->text().toStdString();
    return out;
  }
  // Types `path` into the file dialog's name field and presses Enter (again
  // while a completion list took the first one).
  void choose(QFileDialog* d, const fs::path& path) {
    auto* name = d->findChild<QLineEdit*>("fileNameEdit");
    // A failed ASSERT here leaves only this helper; the test body carries on with its next check.
    ASSERT_TRUE(name);
    ASSERT_TRUE(pumpUntil([&] { return name->hasFocus(); }));
    ASSERT_TRUE(xtest::KeyboardOn(d)) << "the window manager did not give the file dialog the keyboard";
    // Selects the suggested name so that the typed path replaces it.
    run({"xdotool", "key", "ctrl+a"});
    run({"xdotool", "type", "--delay", "5", path.string()});
    // The keys arrive as X events after xdotool has exited. Pressing Enter before the whole path
    // is in would submit a cut-off name.
    ASSERT_TRUE(pumpUntil([&] { return name->text().toStdString() == path.string(); }))
        << name->text().toStdString();
    // Becomes null if closing the dialog deletes it, where `d` would dangle.
    QPointer<QFileDialog> open(d);
    for (int i = 0; i < 3 && open && open->isVisible(); ++i) {
      run({"xdotool", "key", "Return"});
      pumpUntil([&] { return !open || !open->isVisible(); }, 2s);
    }
    ASSERT_TRUE(!open || !open->isVisible());
  }

  XServer x;
  testsupport::Child wm;
  fs::path dir;
  QApplication* app = nullptr;
  std::shared_ptr<contacts::Store> store;
  std::shared_ptr<ui::App> gui;
};

TEST_F(GuiContacts, CsvExportAndReimportThroughTheFileDialog) {
  auto s = contacts::Store::Open((dir / "contacts.db").string());
  ASSERT_TRUE(s) << s.error().Message();
  store = *s;
  // The comma in one name and the quotes in a note force CSV quoting; the last entry has a
  // non-numeric number and empty fields.
  std::vector<core::Contact> book = {
      {"8001", "张三", "大客户", true, {}}, {"8002", "李四, 王", "含\"引号\"", false, {}}, {"sip:8003@pbx", "", "", false, {}}};
  ASSERT_TRUE(store->Merge(book));
  auto cfg = std::make_shared<config::Config>(config::Default());
  auto core = std::shared_ptr<core::App>(core::New(cfg, core::NewBus()));
  core->SetContacts(store);
  gui = ui::App::New(core, nullptr, cfg, "", nullptr);
  gui->Start();  // no tray host: the main window shows
  ASSERT_TRUE(pumpUntil([&] { return gui->main().mainWindow()->isVisible(); }));
  gui->lists().showContacts();
  auto* st = gui->lists().contacts();
  st->setTab(false);
  // Only one of the three contacts is starred, so 3 rows mean the list is not narrowed to starred
  // ones.
  ASSERT_EQ(st->rows.size(), 3u);

  // Export.
  fs::path file = dir / "exported.csv";
  // The click has to return with the dialog still open, because this same thread goes on to drive
  // it.
  static_cast<QAbstractButton*>(uitest::ContactsPage(*gui)->findChild<QWidget*>("contactsExport"))->click();
  auto* save = activeDialog<QFileDialog>("导出通信录");
  ASSERT_TRUE(save);
  EXPECT_EQ(save->acceptMode(), QFileDialog::AcceptSave);
  EXPECT_TRUE(save->findChild<QLineEdit*>("fileNameEdit")->text().startsWith("contacts-"));
  screen("contacts-export-dialog");
  choose(save, file);
  EXPECT_EQ(dialogText("导出完成"), fmt::format("已导出 3 位联系人到：\n{}", file.string()));
  screen("contacts-export-done");
  EXPECT_EQ(readFile(file), *core->ExportContactsCSV());
  activeDialog("导出完成")->accept();

  // Re-import into an emptied book.
  ASSERT_TRUE(core->ClearContacts());
  st->reload();
  ASSERT_TRUE(st->rows.empty());
  static_cast<QAbstractButton*>(uitest::ContactsPage(*gui)->findChild<QWidget*>("contactsImport"))->click();
  auto* open = activeDialog<QFileDialog>("导入通信录");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->acceptMode(), QFileDialog::AcceptOpen);
  choose(open, file);
  // The result shares its title with the file dialog, which `choose` has already seen close. The
  // book was emptied, so all 3 entries count as new and 0 as overwritten.
  EXPECT_EQ(dialogText("导入通信录"), "导入完成：新增 3 条，覆盖 0 条。");
  screen("contacts-import-done");
  auto back = *store->List();
  ASSERT_EQ(back.size(), book.size());
  for (const auto& c : book) {
    auto got = core->LookupContact(c.Number);
    ASSERT_TRUE(got) << c.Number;
    EXPECT_EQ(got->Name, c.Name);
    EXPECT_EQ(got->Note, c.Note);
    EXPECT_EQ(got->Starred, c.Starred);
  }
  // No reload() follows the import, so this shows that the page refreshed its own list.
  EXPECT_EQ(st->all.size(), 3u);
}

}  // namespace
