// The main window and its dial page against a real App with a fake user
// agent: layout, keyboard and keypad, dialling, dial suggestions from the
// recent dials and the address book, the dialogs, and the status row, title
// and icons following registration and agent state.

#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QPalette>
#include <QDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <QTest>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../core/fakes.h"
#include "core/app.h"
#include "core/bus.h"
#include "qt_env.h"
#include "seen.h"
#include "ui/app/app.h"
#include "ui/main/main_window.h"
#include "ui/panel/cti_controls.h"
#include "ui/lists/list_pages.h"
#include "ui/settings/settings_page.h"
#include "ui/native/native_windows.h"
#include "ui/kit/buttons.h"
#include "ui/main/dial_page.h"
#include "ui/main/dial_suggest.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using coretest::FakeTelephony;

core::Contact contact(std::string number, std::string name, std::string note = "", bool starred = false) {
  core::Contact c;
  c.Number = std::move(number);
  c.Name = std::move(name);
  c.Note = std::move(note);
  c.Starred = starred;
  return c;
}

std::vector<std::string> labels(const std::vector<ui::DialSuggestion>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.label);
  return out;
}

// ---- the pure parts ----

TEST(DialSuggestions, RecentDialsThenMatchingContactsAtMostEight) {
  std::vector<core::Contact> book = {
      contact("1300", "张三", "销售部", true), contact("1301", ""), contact("1302", "Li Si"),
      contact("1303", "王五"), contact("1304", "赵六"), contact("1305", "钱七"),
      contact("1306", "孙八"), contact("2000", "周九", "", true)};
  ui::DialContactTable table(book);
  std::vector<std::string> recent = {"1399", "2001", "1388"};
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      // Blank: the recent dials only, newest first.
      {"", {"1399（最近）", "2001（最近）", "1388（最近）"}},
      {"   ", {"1399（最近）", "2001（最近）", "1388（最近）"}},
      // 13: the recent dials that contain it, then contacts until 8 lines.
      {"13",
       {"1399（最近）", "1388（最近）", "1300 张三 - 销售部 ★", "1301", "1302 Li Si", "1303 王五", "1304 赵六",
        "1305 钱七"}},
      // Initials of a name; a contact offered with its name, note and star.
      {" zs ", {"1300 张三 - 销售部 ★"}},
      {"zj", {"2000 周九 ★"}},
      // The note and the name by letters, case-insensitive.
      {"SI", {"1302 Li Si"}},
      // A reading at the end of the query by its beginning: "li" starts 六 (liu).
      {"li", {"1302 Li Si", "1304 赵六"}},
      {"销售", {"1300 张三 - 销售部 ★"}},
      // A recent dial that is also a contact is offered in both forms.
      {"2001", {"2001（最近）"}},
      {"nothing-matches", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(labels(ui::dialSuggestions(c.text, recent, &table)), c.want) << c.text;
  // Six contacts at most, even with room for more lines.
  auto six = ui::dialSuggestions("130", {}, &table);
  EXPECT_EQ(six.size(), 6u);
  EXPECT_EQ(six.front().number, "1300");
  // Both forms of one number.
  auto both = ui::dialSuggestions("2000", {"2000"}, &table);
  EXPECT_EQ(labels(both), (std::vector<std::string>{"2000（最近）", "2000 周九 ★"}));
  EXPECT_EQ(both[1].number, "2000");
  // Without an address book only the recent dials.
  EXPECT_EQ(labels(ui::dialSuggestions("13", recent, nullptr)),
            (std::vector<std::string>{"1399（最近）", "1388（最近）"}));
  // A line that comes twice (a settings file keeping a recent dial twice) shows once.
  EXPECT_EQ(labels(ui::dialSuggestions("", {"1399", "2001", "1399"}, &table)),
            (std::vector<std::string>{"1399（最近）", "2001（最近）"}));
}

TEST(DialSuggestions, ListOpensBelowTheEntryOrAboveWhenItDoesNotFit) {
  QSize layer(320, 620);
  // Below the entry, at its width.
  EXPECT_EQ(ui::placeDialSuggest(layer, {0, 0}, {8, 80}, 304, 200, 4), QRect(8, 80, 304, 200));
  // Exactly 2 px above the bottom still fits; one more opens above: y - h - 2*inset - 24.
  EXPECT_EQ(ui::placeDialSuggest(layer, {0, 0}, {8, 418}, 304, 200, 4), QRect(8, 418, 304, 200));
  EXPECT_EQ(ui::placeDialSuggest(layer, {0, 0}, {8, 419}, 304, 200, 4), QRect(8, 419 - 200 - 8 - 24, 304, 200));
  // No width, or wider than the layer: the layer's width less 4; never nearer than 2 px to the corner.
  EXPECT_EQ(ui::placeDialSuggest(layer, {0, 0}, {-5, -5}, 0, 50, 4), QRect(2, 2, 316, 50));
  EXPECT_EQ(ui::placeDialSuggest(layer, {10, 20}, {8, 80}, 900, 50, 4), QRect(2, 60, 316, 50));
}

TEST(DialCallRow, ThreeArrangements) {
  QSize video(32, 32);
  // Transfer dial mode: two halves of (W - 4) / 2, 4 px apart.
  auto two = ui::placeDialCallRow(304, 32, true, true, video);
  EXPECT_EQ(two.call, QRect(0, 0, 150, 32));
  EXPECT_EQ(two.second, QRect(154, 0, 150, 32));
  EXPECT_TRUE(two.video.isNull());
  // The video button at the right edge, vertically centred.
  auto withVideo = ui::placeDialCallRow(304, 40, false, true, video);
  EXPECT_EQ(withVideo.call, QRect(0, 0, 268, 40));
  EXPECT_EQ(withVideo.video, QRect(272, 4, 32, 32));
  // Video calls unusable: the call button takes the whole row.
  auto alone = ui::placeDialCallRow(304, 32, false, false, video);
  EXPECT_EQ(alone.call, QRect(0, 0, 304, 32));
  EXPECT_TRUE(alone.video.isNull());
}

// ---- the window ----

// The address book of the tests: a list.
class BookStore : public core::ContactStore {
 public:
  explicit BookStore(std::vector<core::Contact> rows) : rows_(std::move(rows)) {}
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

class Tones : public ui::AudioDevices {
 public:
  void PlayRing() override {}
  void PlayRingback() override {}
  void PlayBusy() override {}
  void PlayHangup() override {}
  void StopRing() override {}
  void PlayDTMF(std::string_view d) override { dtmf += std::string(d); }
  void OnReady(std::function<void()> fn) override { fn(); }
  bool Ready() override { return true; }
  std::string dtmf;  // UI thread only
};

class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    cfg = std::make_shared<config::Config>(config::Default());
    cfg->Account.Account_ = "1001";
    bus = core::NewBus();
    core = std::shared_ptr<core::App>(core::New(cfg, bus));
    tel = std::make_shared<FakeTelephony>();
    tel->sink = core.get();
    core->SetTel(tel);
    core->SetContacts(std::make_shared<BookStore>(std::vector<core::Contact>{
        contact("1300", "张三", "销售部", true), contact("1301", ""), contact("2000", "周九", "", true)}));
    tones = std::make_shared<Tones>();
    gui = ui::App::New(core, tones, cfg, "", nullptr);
    gui->Start();
    ASSERT_TRUE(gui->main().shown());  // no tray on the offscreen platform
    QApplication::setActiveWindow(gui->main().mainWindow());
  }
  void TearDown() override {
    gui.reset();
    for (auto* w : QApplication::topLevelWidgets()) delete w;
    tel->JoinAll();
  }

  // A key typed while no widget holds the focus.
  void key(int k, const QString& text = {}) {
    QKeyEvent e(QEvent::KeyPress, k, Qt::NoModifier, text);
    QApplication::sendEvent(gui->main().mainWindow(), &e);
  }
  std::string entry() { return uitest::DialInput(*gui)->text().toStdString(); }
  // Publishes and waits for the UI thread (a marker behind it on the queue).
  void send(const std::string& name, json payload) {
    bus->Publish(name, std::move(payload));
    settle();
  }
  void settle() {
    bool want = !gui->state().autoAnswer();
    bus->Publish("system.autoAnswer", json{{"enabled", want}});
    ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().autoAnswer() == want; }));
  }
  std::vector<QDialog*> dialogs() {
    std::vector<QDialog*> out;
    for (auto* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) out.push_back(d);
    return out;
  }
  QString dialogText(QDialog* d) {
    QString all;
    for (auto* l : d->findChildren<QLabel*>()) all += l->text();
    return all;
  }
  void focusEntry() {
    uitest::DialInput(*gui)->clearFocus();
    uitest::DialInput(*gui)->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(uitest::PumpUntil([&] { return uitest::DialInput(*gui)->hasFocus(); }, 2s));
  }

  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<core::Bus> bus;
  std::shared_ptr<core::App> core;
  std::shared_ptr<FakeTelephony> tel;
  std::shared_ptr<Tones> tones;
  std::shared_ptr<ui::App> gui;
};

TEST_F(MainWindowTest, FixedWindowWithTheDialPageInSlotZero) {
  QWidget* w = gui->main().mainWindow();
  EXPECT_EQ(w->size(), QSize(320, 620));
  EXPECT_EQ(w->minimumSize(), w->maximumSize());
  EXPECT_EQ(w->windowTitle().toStdString(), "RAVI 软电话");
  EXPECT_EQ(gui->main().currentPage(), uitest::DialPage(*gui));
  EXPECT_EQ(uitest::DialInput(*gui)->placeholderText().toStdString(), "输入号码或名称（支持拼音/首字母）");
  std::string keys;
  for (auto* b : uitest::Keypad(*gui)) keys += b->text().toStdString();
  EXPECT_EQ(keys, "123456789*0#");
  EXPECT_EQ(uitest::CallButton(*gui)->captionColor(), QColor("#FFFFFF"));
  EXPECT_EQ(uitest::CallButton(*gui)->bgFill(), QColor("#2E7D32"));
  EXPECT_FALSE(uitest::SecondCallButton(*gui)->isVisibleTo(w));
  EXPECT_EQ(uitest::VideoCallButton(*gui)->isVisibleTo(w), core->VideoUsable());
  // The history, contacts and settings pages hand in their openers; the
  // roster stays hidden until agent mode.
  EXPECT_TRUE(uitest::PageButton(*gui, "通话记录")->isVisibleTo(w));
  EXPECT_TRUE(uitest::PageButton(*gui, "通信录")->isVisibleTo(w));
  EXPECT_TRUE(uitest::PageButton(*gui, "设置")->isVisibleTo(w));
  EXPECT_FALSE(uitest::RosterIcon(*gui)->isVisibleTo(w));
  bool opened = false;
  gui->main().setPageOpener("history", [&] { opened = true; });
  EXPECT_TRUE(uitest::PageButton(*gui, "通话记录")->isVisibleTo(w));
  uitest::PageButton(*gui, "通话记录")->click();
  EXPECT_TRUE(opened);
  // Every widget inside the window.
  for (QWidget* c : {static_cast<QWidget*>(uitest::DialInput(*gui)), uitest::CallRow(*gui), static_cast<QWidget*>(uitest::CallButton(*gui))}) {
    QRect r(c->mapTo(w, QPoint(0, 0)), c->size());
    EXPECT_TRUE(w->rect().contains(r)) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
  }
  uitest::Shot(w, "main-idle");
}

TEST_F(MainWindowTest, KeyboardKeypadAndTheRestoredNumber) {
  // Idle: digits, * and # edit the entry with a key tone; BackSpace removes one character.
  key(Qt::Key_1, "1");
  key(Qt::Key_0, "0");
  key(Qt::Key_Asterisk, "*");
  key(Qt::Key_NumberSign, "#");
  key(Qt::Key_A, "a");  // not a dial key
  EXPECT_EQ(entry(), "10*#");
  EXPECT_EQ(tones->dtmf, "10*#");
  uitest::DialInput(*gui)->setText("1中");
  key(Qt::Key_Backspace);
  EXPECT_EQ(entry(), "1");
  key(Qt::Key_Backspace);
  key(Qt::Key_Backspace);
  EXPECT_EQ(entry(), "");
  // The keypad's buttons do the same.
  uitest::Keypad(*gui)[1]->click();
  EXPECT_EQ(entry(), "2");
  uitest::Shot(gui->main().mainWindow(), "main-dialling");

  // A call to 1001 from the keyboard: Enter dials and the GUI goes outgoing.
  uitest::DialInput(*gui)->setText("1001");
  key(Qt::Key_Return);
  ASSERT_EQ(gui->state().call().state, ui::kOutgoing);
  ASSERT_EQ(tel->OpsNamed("Dial").size(), 1u);
  EXPECT_EQ(tel->OpsNamed("Dial")[0].arg, "1001");
  EXPECT_FALSE(gui->main().shown());
  EXPECT_FALSE(uitest::DialInput(*gui)->isEnabled());
  // Outgoing: keys do nothing.
  tones->dtmf.clear();
  key(Qt::Key_5, "5");
  EXPECT_EQ(tones->dtmf, "");
  // Talking: digits send DTMF and leave the entry as it is.
  std::string id = gui->state().call().id;
  core->OnEstablished(id);
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kTalking; }));
  key(Qt::Key_7, "7");
  uitest::Keypad(*gui)[8]->click();  // 9
  EXPECT_EQ(tones->dtmf, "79");
  auto dtmf = tel->OpsNamed("SendDTMF");
  ASSERT_EQ(dtmf.size(), 2u);
  EXPECT_EQ(dtmf[0].arg, "7");
  EXPECT_EQ(dtmf[1].arg, "9");
  EXPECT_EQ(entry(), "1001");
  // The call ends: the entry shows 1001 again; the first key replaces it.
  core->OnTerminated(id, core::kReasonRemoteHangup);
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIdle; }));
  EXPECT_EQ(entry(), "1001");
  EXPECT_TRUE(gui->main().shown());
  EXPECT_TRUE(uitest::DialInput(*gui)->isEnabled());
  key(Qt::Key_2, "2");
  EXPECT_EQ(entry(), "2");
  // After editing the restored number, keys append.
  uitest::DialInput(*gui)->setText("100");
  gui->main().appendDialKey("2");
  EXPECT_EQ(entry(), "1002");
}

TEST_F(MainWindowTest, DiallingEmptyFailedAndVideo) {
  // Enter in an empty entry: "请输入号码".
  key(Qt::Key_Enter);
  auto ds = dialogs();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0]->windowTitle().toStdString(), "提示");
  EXPECT_EQ(dialogText(ds[0]).toStdString(), "请输入号码");
  uitest::Shot(ds[0], "dialog-info");
  ds[0]->findChild<QPushButton*>()->click();
  EXPECT_TRUE(uitest::PumpUntil([&] { return dialogs().empty(); }));
  EXPECT_EQ(gui->state().call().state, ui::kIdle);
  // The video button trims the number; the audio button passes it unchanged.
  uitest::DialInput(*gui)->setText("  2002 ");
  gui->main().onVideoCallButtonNamed("乙");
  ASSERT_EQ(gui->state().call().state, ui::kOutgoing);
  ASSERT_EQ(tel->OpsNamed("DialVideo").size(), 1u);
  EXPECT_EQ(tel->OpsNamed("DialVideo")[0].arg, "2002");
  EXPECT_EQ(gui->state().call().call->Remote, "2002");
  EXPECT_EQ(gui->state().call().call->PeerName, "乙");
  EXPECT_TRUE(gui->state().call().call->HasVideo);
  // While a call is shown, the call button hangs it up.
  std::string id = gui->state().call().id;
  gui->main().onCallButton();
  ASSERT_EQ(tel->OpsNamed("Hangup").size(), 1u);
  EXPECT_EQ(tel->OpsNamed("Hangup")[0].callId, id);
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIdle; }));
  // The audio button dials the number as the video button does: in its
  // dialled form, without the blanks around it and between its groups.
  uitest::DialInput(*gui)->setText(" 30 03 ");
  gui->main().onCallButtonNamed("");
  ASSERT_EQ(gui->state().call().state, ui::kOutgoing);
  EXPECT_EQ(tel->OpsNamed("Dial").back().arg, "3003");
  EXPECT_EQ(gui->state().call().call->Remote, "3003");
  EXPECT_EQ(gui->state().call().savedNumber, "3003");
  gui->main().onCallButton();  // hangs up
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().call().state == ui::kIdle; }));
  // A refused dial: the App's error in an error dialog, the GUI stays idle.
  tel->Fail("Dial", base::Error::New("号码包含非法字符"));
  uitest::DialInput(*gui)->setText("1001");
  gui->main().onCallButton();
  ds = dialogs();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0]->windowTitle().toStdString(), "错误");
  EXPECT_EQ(dialogText(ds[0]).toStdString(), "号码包含非法字符");
  EXPECT_EQ(gui->state().call().state, ui::kIdle);
  EXPECT_TRUE(gui->state().call().id.empty());
  ds[0]->reject();
}

TEST_F(MainWindowTest, SuggestionsFollowTheFocusAndTheText) {
  auto* layer = uitest::Suggestions(*gui);
  // The entry getting the focus offers nothing by itself; a click into the
  // empty entry offers the recent dials, newest first.
  core->AddRecentDial("1388");
  core->AddRecentDial("2001");
  core->AddRecentDial("1399");
  focusEntry();
  EXPECT_FALSE(layer->shown());
  QTest::mouseClick(uitest::DialInput(*gui), Qt::LeftButton);
  ASSERT_TRUE(layer->shown());
  auto rows = layer->rowButtons();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->text().toStdString(), "1399（最近）");
  EXPECT_EQ(rows[2]->text().toStdString(), "1388（最近）");
  // Typing: recent dials, then matching contacts (once the copy of the
  // address book has come from its task); initials find a name.
  uitest::DialInput(*gui)->setText("zs");
  ASSERT_TRUE(uitest::PumpUntil([&] { return layer->rowButtons().size() == 1; }));
  rows = layer->rowButtons();
  EXPECT_EQ(rows[0]->text().toStdString(), "1300 张三 - 销售部 ★");
  // The list lies under the entry, inside the window.
  QWidget* list = rows[0]->parentWidget();
  QRect box(list->mapTo(gui->main().mainWindow(), QPoint(0, 0)), list->size());
  QRect ent(uitest::DialInput(*gui)->mapTo(gui->main().mainWindow(), QPoint(0, 0)), uitest::DialInput(*gui)->size());
  EXPECT_EQ(box.top(), ent.bottom() + 1);
  EXPECT_EQ(box.width(), ent.width());
  uitest::DialInput(*gui)->setText("13");
  uitest::Shot(gui->main().mainWindow(), "main-suggestions");
  // Picking a line puts its number into the entry and closes the list.
  uitest::DialInput(*gui)->setText("zs");
  layer->rowButtons()[0]->click();
  EXPECT_EQ(entry(), "1300");
  EXPECT_FALSE(layer->shown());
  // Nothing matches: hidden.
  uitest::DialInput(*gui)->setText("no-such-name");
  EXPECT_FALSE(layer->shown());
  // Focus leaves: the list closes 250 ms later; a tap in that time still picks.
  uitest::DialInput(*gui)->setText("13");
  ASSERT_TRUE(layer->shown());
  uitest::DialInput(*gui)->clearFocus();
  EXPECT_TRUE(layer->shown());
  layer->rowButtons()[1]->click();
  EXPECT_EQ(entry(), "1388");
  focusEntry();
  uitest::DialInput(*gui)->setText("13");
  uitest::DialInput(*gui)->clearFocus();
  EXPECT_TRUE(uitest::PumpUntil([&] { return !layer->shown(); }, 2s));
  // Focus that returns within 250 ms cancels the hide (the list asked for
  // with a click).
  focusEntry();
  EXPECT_FALSE(layer->shown());
  QTest::mouseClick(uitest::DialInput(*gui), Qt::LeftButton);
  ASSERT_TRUE(layer->shown());
  uitest::DialInput(*gui)->clearFocus();
  focusEntry();
  uitest::PumpFor(400ms);
  EXPECT_TRUE(layer->shown());
  // A page change closes it at once.
  QWidget other;
  gui->main().showPage(&other);
  EXPECT_FALSE(layer->shown());
  EXPECT_EQ(gui->main().currentPage(), &other);
  gui->main().showDialPage();
  EXPECT_EQ(gui->main().currentPage(), uitest::DialPage(*gui));
  // An address-book change reaches the suggestions (its copy is made on a task).
  core->SetContacts(std::make_shared<BookStore>(std::vector<core::Contact>{contact("5555", "李雷")}));
  focusEntry();
  uitest::DialInput(*gui)->setText("ll");  // the old copy answers, the new one is made
  EXPECT_TRUE(uitest::PumpUntil([&] {
    auto r = layer->rowButtons();
    return layer->shown() && r.size() == 1 && r[0]->text().toStdString() == "5555 李雷";
  }));
  uitest::DialInput(*gui)->setText("zs");
  EXPECT_FALSE(layer->shown()) << "the old address book is gone";
}

// The first look at the suggestions does not copy the address book on the
// UI thread: the look offers what it has at once (the recent dials), and the
// contacts follow when the task's copy has been posted back.
TEST_F(MainWindowTest, FirstCopyOfTheAddressBookComesFromATask) {
  auto* layer = uitest::Suggestions(*gui);
  core->AddRecentDial("1388");
  uitest::DialInput(*gui)->clearFocus();
  uitest::DialInput(*gui)->setText("13");  // not focused: nothing is looked up
  EXPECT_FALSE(layer->shown());
  uitest::DialInput(*gui)->setFocus(Qt::OtherFocusReason);
  ASSERT_TRUE(uitest::DialInput(*gui)->hasFocus());
  EXPECT_FALSE(layer->shown());
  QTest::keyClick(uitest::DialInput(*gui), Qt::Key_Down);  // the first look, with no event handled since
  auto labels = [&] {
    std::vector<std::string> out;
    for (auto* b : layer->rowButtons()) out.push_back(b->text().toStdString());
    return out;
  };
  EXPECT_EQ(labels(), std::vector<std::string>{"1388（最近）"});
  const std::vector<std::string> all = {"1388（最近）", "1300 张三 - 销售部 ★", "1301"};
  EXPECT_TRUE(uitest::PumpUntil([&] { return labels() == all; })) << testing::PrintToString(labels());
}

TEST_F(MainWindowTest, LongAndControlCharacterEntries) {
  focusEntry();
  std::string longText(10000, '1');
  uitest::DialInput(*gui)->setText(QString::fromStdString(longText));
  EXPECT_EQ(entry().size(), 10000u);
  EXPECT_FALSE(uitest::Suggestions(*gui)->shown());  // no contact holds such a number
  std::string ctl = "13\x07\x1b[2J\t";
  uitest::DialInput(*gui)->setText(QString::fromStdString(ctl));
  // The recent dials and contacts are matched against the trimmed text; none contains it.
  EXPECT_FALSE(uitest::Suggestions(*gui)->shown());
  // Control characters make no number: refused before anything is dialled.
  gui->main().onCallButton();
  EXPECT_TRUE(tel->OpsNamed("Dial").empty());
  EXPECT_EQ(gui->state().call().state, ui::kIdle);
  auto ds = dialogs();
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(dialogText(ds[0]).toStdString(), "号码包含非法字符");
  ds[0]->reject();
  // The long number is one.
  uitest::DialInput(*gui)->setText(QString::fromStdString(longText));
  gui->main().onCallButton();
  ASSERT_EQ(tel->OpsNamed("Dial").size(), 1u);
  EXPECT_EQ(gui->state().call().state, ui::kOutgoing);
}

TEST_F(MainWindowTest, DialogsKeepTheirWidthAndRestoreTheTheme) {
  QWidget* main = gui->main().mainWindow();
  // No error: nothing shown, theme unchanged.
  EXPECT_EQ(gui->main().showErrorIn(main, base::Error()), nullptr);
  EXPECT_FALSE(ui::defaultThemeActive());
  EXPECT_TRUE(dialogs().empty());
  // A long message wraps at 222 px and grows in height.
  std::string longText;
  for (int i = 0; i < 30; ++i) longText += "注册服务器没有应答，请检查网络。";
  QDialog* shortD = gui->main().showInfoIn(main, "提示", "好");
  QDialog* longD = gui->main().showInfoIn(main, "提示", longText);
  EXPECT_TRUE(ui::defaultThemeActive());
  EXPECT_EQ(ui::themeSize("padding"), 6);
  QLabel* shortL = shortD->findChild<QLabel*>();
  QLabel* longL = longD->findChild<QLabel*>();
  EXPECT_EQ(shortL->parentWidget()->width(), 222);
  EXPECT_EQ(longL->parentWidget()->width(), 222);
  EXPECT_GT(longL->parentWidget()->height(), 5 * shortL->parentWidget()->height());
  uitest::Shot(longD, "dialog-long");
  shortD->reject();
  EXPECT_TRUE(ui::defaultThemeActive());  // the other one is still open
  longD->accept();
  EXPECT_FALSE(ui::defaultThemeActive());
  EXPECT_EQ(ui::themeSize("padding"), 4);
  // A confirmation: hidden before the callback runs, true for "确定", false for "取消".
  std::vector<std::pair<bool, bool>> got;  // (answer, dialog visible in the callback)
  QDialog* c1 = nullptr;
  c1 = gui->main().showConfirmIn(main, "删除联系人", longText, [&](bool yes) { got.push_back({yes, c1->isVisible()}); });
  uitest::Shot(c1, "dialog-confirm");
  QLabel* body = nullptr;
  for (auto* l : c1->findChildren<QLabel*>())
    if (!l->text().isEmpty()) body = l;
  ASSERT_TRUE(body);
  EXPECT_EQ(body->parentWidget()->width(), 182);
  auto buttons = c1->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0]->text().toStdString(), "取消");
  EXPECT_EQ(buttons[1]->text().toStdString(), "确定");
  EXPECT_LT(buttons[0]->x(), buttons[1]->x());
  buttons[1]->click();
  QDialog* c2 = nullptr;
  c2 = gui->main().showConfirmIn(main, "t", "x", [&](bool yes) { got.push_back({yes, c2->isVisible()}); });
  c2->findChildren<QPushButton*>()[0]->click();
  EXPECT_EQ(got, (std::vector<std::pair<bool, bool>>{{true, false}, {false, false}}));
  // Without a callback the button only hides it.
  QDialog* c3 = gui->main().showConfirmIn(main, "t", "x", nullptr);
  c3->findChildren<QPushButton*>()[1]->click();
  EXPECT_FALSE(c3->isVisible());
  EXPECT_FALSE(ui::defaultThemeActive());
}

// Every dialog switches the application to the toolkit's theme while it is
// open, and what is open follows: the settings separators take the
// default separator colour and get theirs back at the close. The call
// failure and the dial mode's empty-number notice are such dialogs. A
// palette change redraws the gear in the new foreground colour.
TEST_F(MainWindowTest, DialogsRestyleWhatIsOpen) {
  gui->settings().showSettings();
  QWidget* sep = nullptr;
  for (auto* f : uitest::SettingsPage(*gui)->findChildren<QFrame*>())
    if (f->frameShape() == QFrame::HLine) sep = f;
  ASSERT_TRUE(sep);
  auto lineColour = [&] { return sep->palette().color(QPalette::WindowText); };
  const QColor own(0x8A, 0x8F, 0x98);
  ASSERT_EQ(lineColour(), own);
  gui->main().showDialPage();

  struct Case {
    const char* what;
    std::function<QDialog*()> open;
  } cases[] = {
      {"notice", [&] { return gui->main().showInfoIn(gui->main().mainWindow(), "提示", "好"); }},
      {"call failed",
       [&] {
         core::Call c;
         c.ID = "f1";
         c.Remote = "404";
         c.Direction = core::kDirOutgoing;
         send("call.dialing", json{{"callId", "f1"}, {"call", c}});
         send("call.failed", json{{"callId", "f1"}, {"reason", "404 Not Found"}});
         gui->main().mainWindow()->show();
         return dialogs().empty() ? nullptr : dialogs().back();
       }},
      {"dial mode without a number",
       [&] {
         gui->cti().enterCTIDialMode("consult");
         gui->main().onCTICallButton();
         return dialogs().empty() ? nullptr : dialogs().back();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QDialog* d = c.open();
    ASSERT_TRUE(d);
    EXPECT_TRUE(ui::defaultThemeActive());
    ASSERT_TRUE(uitest::PumpUntil([&] { return lineColour() != own; }, 2s)) << "the open page kept its look";
    EXPECT_EQ(lineColour(), ui::themeColor("separator"));
    d->reject();
    EXPECT_FALSE(ui::defaultThemeActive());
    EXPECT_TRUE(uitest::PumpUntil([&] { return lineColour() == own; }, 2s));
    gui->cti().exitCTIDialMode();
    for (auto* w : dialogs()) w->close();
  }
  // The dial mode's notice is the shared one: its body 222 px wide.
  gui->cti().enterCTIDialMode("consult");
  gui->main().onCTICallButton();
  ASSERT_EQ(dialogs().size(), 1u);
  EXPECT_EQ(dialogs()[0]->windowTitle().toStdString(), "提示");
  EXPECT_EQ(dialogs()[0]->findChild<QLabel*>()->parentWidget()->width(), 222);
  dialogs()[0]->reject();
  gui->cti().exitCTIDialMode();

  QImage gear = uitest::PageButton(*gui, "设置")->icon().pixmap(20, 20).toImage();
  QPalette before = QApplication::palette();
  QPalette dark = before;
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
  dark.setColor(QPalette::WindowText, QColor(0xF0, 0xF0, 0xF0));
  QApplication::setPalette(dark);
  bool redrawn = uitest::PumpUntil([&] { return uitest::PageButton(*gui, "设置")->icon().pixmap(20, 20).toImage() != gear; }, 2s);
  QApplication::setPalette(before);
  EXPECT_TRUE(redrawn) << "the gear kept its colour";
}

// Registration and agent state: the label, the window icon and the title.
TEST_F(MainWindowTest, StatusRowTitleAndIconsFollowRegistrationAndAgent) {
  auto agent = [&](const std::string& mode, bool busy, bool work, bool leave) {
    send("cti.agent", json{{"agentMode", mode}, {"displayName", "甲"}, {"isBusy", busy}, {"isWork", work},
                           {"isLeave", leave}});
  };
  struct Case {
    std::string reg;
    std::string mode;
    bool busy, work, leave;
    std::string label, colour, icon, title, seatNote;
  } cases[] = {
      {"registered", "none", false, false, false, "已注册", "#2ecc40", "phone-green.png", "RAVI 软电话 - 1001", ""},
      {"registered", "agent", false, false, false, "已注册", "#2ecc40", "phone-green.png",
       "RAVI 软电话 - 1001 甲 空闲", "座席空闲 - 甲（点击置忙）"},
      {"registered", "agent", true, false, false, "已注册", "#fbc02d", "phone-yellow.png",
       "RAVI 软电话 - 1001 甲 置忙", "座席置忙 - 甲（点击置闲）"},
      {"registered", "agent", true, true, false, "已注册", "#2196f3", "phone-blue.png",
       "RAVI 软电话 - 1001 甲 整理中", "座席整理中 - 甲（点击置闲）"},
      {"registered", "agent", false, false, true, "已注册", "#fbc02d", "phone-yellow.png",
       "RAVI 软电话 - 1001 甲 离席", "座席离席 - 甲（点击复席）"},
      // "registering" after "registered" keeps the icon; "failed" turns it red.
      {"registering", "agent", true, false, false, "注册中", "#e53935", "phone-yellow.png",
       "RAVI 软电话 - 1001 甲 置忙", "座席置忙 - 甲（点击置闲）"},
      {"failed", "agent", true, false, false, "注册失败", "#e53935", "phone-red.png", "RAVI 软电话 - 1001 甲 置忙",
       "座席置忙 - 甲（点击置闲）"},
      // Any other state reads as unregistered and leaves the icon as it was.
      {"weird", "none", true, false, false, "未注册", "#9e9e9e", "phone-green.png", "RAVI 软电话 - 1001", ""},
  };
  for (const auto& c : cases) {
    core->OnRegisterState(c.reg == "weird" ? core::kRegRegistered : c.reg, "");
    settle();
    if (c.reg == "weird") send("register.state", json{{"state", "weird"}});
    agent(c.mode, c.busy, c.work, c.leave);
    SCOPED_TRACE(c.reg + "/" + c.mode + (c.busy ? " busy" : "") + (c.work ? " work" : "") + (c.leave ? " leave" : ""));
    EXPECT_EQ(uitest::RegistrationText(*gui)->Full().toStdString(), c.label);
    EXPECT_EQ(uitest::RegistrationText(*gui)->Color().name().toStdString(), c.colour);
    EXPECT_TRUE(uitest::RegistrationText(*gui)->Bold());
    EXPECT_EQ(gui->main().trayIconName(), c.icon);
    EXPECT_EQ(gui->main().mainWindow()->windowTitle().toStdString(), c.title);
    bool inAgent = c.mode != "none";
    EXPECT_EQ(uitest::AgentIcon(*gui)->isVisibleTo(gui->main().mainWindow()), inAgent);
    if (inAgent) {
      // The agent icon, a hover icon, stands 6 px into its 15 px gap.
      QWidget* note = uitest::RegistrationText(*gui)->parentWidget();
      ASSERT_TRUE(uitest::PumpUntil([&] { return uitest::AgentIcon(*gui)->x() > 0; }, 2s));
      EXPECT_EQ(uitest::AgentIcon(*gui)->x(), note->x() + note->width() + 15 - 6);
      QEnterEvent enter(QPointF(4, 4), QPointF(4, 4), QPointF(4, 4));
      QApplication::sendEvent(uitest::AgentIcon(*gui), &enter);
      ASSERT_TRUE(uitest::PumpUntil([&] { return gui->main().mainTip()->shown(); }, 2s));
      EXPECT_EQ(gui->main().mainTip()->shownText().toStdString(), c.seatNote);
      QEvent leave(QEvent::Leave);
      QApplication::sendEvent(uitest::AgentIcon(*gui), &leave);
    }
  }
  core->OnRegisterState(core::kRegRegistered, "");
  agent("agent", true, false, false);
  uitest::Shot(gui->main().mainWindow(), "main-registered-busy");
  core->OnRegisterState(core::kRegFailed, "408 Request Timeout");
  agent("none", false, false, false);
  uitest::Shot(gui->main().mainWindow(), "main-failed");
  // Agent mode "none": no status in the title, the tip hidden.
  EXPECT_FALSE(gui->main().mainTip()->shown());
  EXPECT_EQ(gui->main().mainWindow()->windowTitle().toStdString(), "RAVI 软电话 - 1001");
}

// Small rules of the kit, each against what shows: an empty toast leaves
// the shown one alone; the page buttons keep the theme's 6 px padding; the
// input border has a colour of its own; on this desktop the tray promotion
// starts no task (there is no setting to search, nothing to report).
TEST_F(MainWindowTest, ToastsPaddingBorderColourAndTrayPromotion) {
  gui->notices().showToast("已保存", QColor(0x4A, 0x50, 0x5A, 242), 5000);
  ASSERT_TRUE(gui->main().mainTip()->shown());
  auto toasts = gui->toasts().size();
  gui->notices().showToast("", QColor(0x4A, 0x50, 0x5A, 242), 5000);
  EXPECT_TRUE(gui->main().mainTip()->shown());
  EXPECT_EQ(gui->main().mainTip()->shownText().toStdString(), "已保存");
  EXPECT_EQ(gui->toasts().size(), toasts);

  // A page button is its icon plus the padding on each side (and the frame).
  gui->lists().showHistory();
  gui->main().showDialPage();
  QToolButton* b = uitest::PageButton(*gui, "通话记录");
  ASSERT_TRUE(b->isVisible());
  EXPECT_GE(b->sizeHint().width() - b->iconSize().width(), 2 * 6);

  EXPECT_NE(ui::themeColor("inputBorder"), ui::themeColor("foreground"));
  EXPECT_EQ(ui::themeColor("inputBorder"), QApplication::palette().color(QPalette::Mid));

  int scheduled = 0;
  gui->native().setLater([&](std::chrono::milliseconds, std::function<void()>) { ++scheduled; });
  gui->native().startTrayIconPromotion();
  gui->native().setLater({});
  EXPECT_EQ(scheduled, 0);
}

TEST_F(MainWindowTest, AgentAndAutoAnswerToggles) {
  // Away: a tap sends "resume"; busy or work: "setIdle"; free: "setBusy".
  struct Case {
    bool busy, work, leave;
    std::string action;
  } cases[] = {{false, false, true, "resume"}, {true, false, false, "setIdle"}, {true, true, false, "setIdle"},
               {false, false, false, "setBusy"}};
  for (const auto& c : cases) {
    send("cti.agent", json{{"agentMode", "agent"}, {"isBusy", c.busy}, {"isWork", c.work}, {"isLeave", c.leave}});
    std::size_t before = tel->OpsNamed("SendCTICommand").size();
    gui->main().toggleAgentBusy();
    auto ops = tel->OpsNamed("SendCTICommand");
    ASSERT_EQ(ops.size(), before + 1) << c.action;
    EXPECT_EQ(ops.back().arg, c.action);
    // One call-centre action at a time: a second tap before the answer
    // sends nothing.
    gui->main().toggleAgentBusy();
    EXPECT_EQ(tel->OpsNamed("SendCTICommand").size(), before + 1) << c.action;
    send("cti.result", json{{"action", c.action}, {"success", true}, {"message", ""}, {"code", ""}});
  }
  // Not in agent mode: nothing is sent.
  send("cti.agent", json{{"agentMode", "none"}});
  std::size_t before = tel->OpsNamed("SendCTICommand").size();
  gui->main().toggleAgentBusy();
  EXPECT_EQ(tel->OpsNamed("SendCTICommand").size(), before);
  // Auto answer: the App's switch; the icon follows the event.
  bool was = gui->state().autoAnswer();
  gui->main().toggleAutoAnswer();
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().autoAnswer() != was; }));
  EXPECT_EQ(core->AutoAnswer(), gui->state().autoAnswer());
  const auto* shown = uitest::AutoAnswerIcon(*gui)->shownIcon().get();
  gui->main().toggleAutoAnswer();
  ASSERT_TRUE(uitest::PumpUntil([&] { return gui->state().autoAnswer() == was; }));
  EXPECT_NE(uitest::AutoAnswerIcon(*gui)->shownIcon().get(), shown);
}

TEST(RegistrarRows, FromTheEventPayload) {
  json v = json::array({json{{"server", "a:5060"}, {"ok", true}}, json{{"server", ""}, {"ok", true}},
                        json{{"server", "b:5060"}, {"ok", "yes"}}, json("junk"), json{{"ok", true}}});
  auto rows = ui::registrarsOf(v);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Server, "a:5060");
  EXPECT_TRUE(rows[0].OK);
  EXPECT_EQ(rows[1].Server, "b:5060");
  EXPECT_FALSE(rows[1].OK);
  EXPECT_TRUE(ui::registrarsOf(json::object()).empty());
  EXPECT_TRUE(ui::registrarsOf(json()).empty());
}

}  // namespace
