// The file and folder dialogs, driven as a user would: a task waits in the
// operation while the test types into the dialog on the UI thread.

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "qt_env.h"
#include "ui/kit/file_dialogs.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each operation blocks until its dialog is answered, so it runs on a worker while the test
// thread, which is the UI thread, pumps Qt events. The usual order is start(), waitShown(),
// typeAndEnter(), waitDone(), and only then a look at out_. Files live in a scratch folder made
// anew for each test.
class FileDialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    uitest::EnsureApp();
    // Process id and test name keep parallel runs apart; the removal below clears what an earlier
    // process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("fdlg-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Assigning an empty jthread requests stop and joins, so a task left over from a failed
    // assertion ends before its folder and the fixture's members go.
    worker_ = {};
    fs::remove_all(dir_);
  }

  // Runs `op` on a task of its own; the outcome is ready once done_ holds.
  void start(std::function<ui::fileDialogOutcome(std::stop_token)> op) {
    // Cleared before the task exists, or waitDone() could accept the previous outcome. Call
    // start() again only after waitDone(): the new task begins before the assignment joins the old
    // one, and both write out_.
    done_ = false;
    worker_ = std::jthread([this, op](std::stop_token st) {
      // out_ is not atomic; storing it before done_ is what lets the test thread read it once
      // done_ is true.
      out_ = op(st);
      done_ = true;
    });
  }
  static QFileDialog* shown(const QString& title) {
    // Hidden dialogs are passed over, so one that has closed but is not yet deleted does not count
    // as shown.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible() && d->windowTitle() == title) return d;
    return nullptr;
  }
  // Gives null after a timeout, with the failure already recorded, so callers check before using
  // the dialog.
  QFileDialog* waitShown(const char* title) {
    QFileDialog* d = nullptr;
    EXPECT_TRUE(uitest::PumpUntil([&] { return (d = shown(QString::fromUtf8(title))) != nullptr; })) << title;
    return d;
  }
  // Types into the file name entry and presses Enter. A message box the
  // dialog raises meanwhile is answered with `answer` and its text kept.
  void typeAndEnter(QFileDialog* d, const std::string& text, QMessageBox::StandardButton answer = QMessageBox::NoButton) {
    // This is the object name inside Qt's own dialog widget; a native platform dialog would have
    // no such child.
    auto* edit = d->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(edit, nullptr);
    edit->setText(QString::fromStdString(text));
    // A message box runs its own event loop inside the key press below, so keyClick() does not
    // return until the box is answered. The timer fires in that inner loop and does the answering.
    auto* poll = new QTimer;
    const std::string shot = "file_dialog_prompt_" + fs::path(text).stem().string();
    QObject::connect(poll, &QTimer::timeout, poll, [this, poll, answer, shot] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // The box may not be up at the first ticks; the timer keeps trying every 20 ms.
      if (!box) return;
      // Text and screenshot are taken before the click, which closes the box.
      prompt_ = box->text().toStdString();
      uitest::Shot(box, shot);
      box->button(answer)->click();
      poll->deleteLater();
    });
    if (answer != QMessageBox::NoButton) poll->start(20);
    else delete poll;
    QTest::keyClick(edit, Qt::Key_Return);
  }
  bool waitDone() { return uitest::PumpUntil([&] { return done_.load(); }); }

  fs::path dir_;
  std::jthread worker_;
  std::atomic<bool> done_{false};
  ui::fileDialogOutcome out_;
  std::optional<std::string> prompt_;
};

TEST_F(FileDialogs, SaveAppendsTheExtensionAndAsksBeforeReplacing) {
  std::ofstream(dir_ / "old.csv") << "x";
  struct Case {
    std::string typed;
    QMessageBox::StandardButton answer;
    std::string want;
  } cases[] = {
      {"new", QMessageBox::NoButton, "new.csv"},   // typed without extension
      {"list.txt", QMessageBox::NoButton, "list.txt"},
      {"old.csv", QMessageBox::Yes, "old.csv"},    // replace confirmed
  };
  // "new" gains .csv, "list.txt" keeps its own extension despite the CSV filter, and "old.csv"
  // exists, so it asks first.
  for (const auto& c : cases) {
    // typeAndEnter() sets prompt_ but does not clear it, so an earlier case's text would carry
    // over.
    prompt_.reset();
    start([](std::stop_token st) { return ui::showSystemFileSaveDialog("导出通信录", "通信录.csv", st); });
    QFileDialog* d = waitShown("导出通信录");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->findChild<QLineEdit*>("fileNameEdit")->text(), QStringLiteral("通信录.csv"));
    EXPECT_EQ(d->nameFilters(), QStringList{QStringLiteral("CSV 文件 (*.csv)")});
    if (c.typed == "new") uitest::Shot(d, "file_dialog_save");
    typeAndEnter(d, (dir_ / c.typed).string(), c.answer);
    ASSERT_TRUE(waitDone()) << c.typed;
    EXPECT_EQ(out_.result, ui::kFileDialogOK) << c.typed;
    EXPECT_EQ(out_.path, (dir_ / c.want).string());
    EXPECT_EQ(prompt_.has_value(), c.answer != QMessageBox::NoButton) << c.typed;
    // Still the single "x" written above, even after the replacement was confirmed.
    EXPECT_EQ(fs::file_size(dir_ / "old.csv"), 1u);  // the dialog itself writes nothing
  }
}

TEST_F(FileDialogs, ReadOnlyFileIsRefusedAndCancelGivesCancelled) {
  auto ro = dir_ / "ro.csv";
  std::ofstream(ro) << "x";
  ::chmod(ro.c_str(), 0444);
  start([](std::stop_token st) { return ui::showSystemFileSaveDialog("导出通信录", "a.csv", st); });
  QFileDialog* d = waitShown("导出通信录");
  ASSERT_NE(d, nullptr);
  typeAndEnter(d, ro.string(), QMessageBox::Ok);
  ASSERT_TRUE(prompt_.has_value());
  EXPECT_NE(prompt_->find("只读"), std::string::npos) << *prompt_;
  // The result would come from the worker thread, so a wrongly accepted file is given time to show
  // up before done_ is checked.
  uitest::PumpFor(50ms);
  EXPECT_FALSE(done_);
  EXPECT_TRUE(d->isVisible());  // still asking
  d->reject();
  ASSERT_TRUE(waitDone());
  EXPECT_EQ(out_.result, ui::kFileDialogCancelled);
  EXPECT_TRUE(out_.path.empty());
}

TEST_F(FileDialogs, OpenTakesOnlyAnExistingFile) {
  std::ofstream(dir_ / "in.csv") << "x";
  start([](std::stop_token st) { return ui::showSystemFileOpenDialog("导入通信录", st); });
  QFileDialog* d = waitShown("导入通信录");
  ASSERT_NE(d, nullptr);
  typeAndEnter(d, (dir_ / "missing.csv").string(), QMessageBox::Ok);
  EXPECT_TRUE(prompt_.has_value());  // the dialog says the file is missing
  uitest::PumpFor(50ms);
  EXPECT_FALSE(done_);  // and does not take it
  // The same dialog is used again: the refusal left it open, and the worker is still waiting on
  // it.
  typeAndEnter(d, (dir_ / "in.csv").string());
  ASSERT_TRUE(waitDone());
  EXPECT_EQ(out_.result, ui::kFileDialogOK);
  EXPECT_EQ(out_.path, (dir_ / "in.csv").string());
}

TEST_F(FileDialogs, FolderDialogStartsAtAnExistingFolderOnly) {
  fs::create_directories(dir_ / "logs");
  struct Case {
    fs::path start;
    // "gone" is never created, so the dialog must open somewhere other than the requested path.
    bool opensThere;
  } cases[] = {{dir_ / "logs", true}, {dir_ / "gone", false}};
  for (const auto& c : cases) {
    start([s = c.start.string()](std::stop_token st) { return ui::showSystemFolderDialog("选择日志目录", s, st); });
    QFileDialog* d = waitShown("选择日志目录");
    ASSERT_NE(d, nullptr) << c.start;
    EXPECT_EQ(d->directory().absolutePath() == QString::fromStdString(c.start.string()), c.opensThere);
    if (c.opensThere) uitest::Shot(d, "folder_dialog");
    // An absolute path gives the same result wherever the dialog started.
    typeAndEnter(d, (dir_ / "logs").string());
    ASSERT_TRUE(waitDone());
    EXPECT_EQ(out_.result, ui::kFileDialogOK);
    EXPECT_EQ(out_.path, (dir_ / "logs").string());
  }
}

TEST_F(FileDialogs, FailsOnTheUIThreadAndWhenStopped) {
  // The caller here is the thread that would have to run the dialog, so the call must fail at once
  // instead of waiting on itself.
  EXPECT_EQ(ui::showSystemFileOpenDialog("导入通信录").result, ui::kFileDialogFailed);
  EXPECT_EQ(shown(QStringLiteral("导入通信录")), nullptr);

  start([](std::stop_token st) { return ui::showSystemFileOpenDialog("导入通信录", st); });
  ASSERT_NE(waitShown("导入通信录"), nullptr);
  // The jthread hands its own token to the operation, so this stop reaches the waiting dialog
  // call.
  worker_.request_stop();
  ASSERT_TRUE(waitDone());
  EXPECT_EQ(out_.result, ui::kFileDialogFailed);
  // The operation may return before the UI thread has taken the dialog down, hence the pumping.
  EXPECT_TRUE(uitest::PumpUntil([] { return shown(QStringLiteral("导入通信录")) == nullptr; }));

  // Stopped before the UI thread got to it: no dialog comes up afterwards.
  start([](std::stop_token) {
    // A separate source, stopped before the call, makes the order certain; stopping the worker
    // from outside would race with the dialog opening.
    std::stop_source gone;
    gone.request_stop();
    return ui::showSystemFileOpenDialog("导入通信录", gone.get_token());
  });
  ASSERT_TRUE(waitDone());
  EXPECT_EQ(out_.result, ui::kFileDialogFailed);
  // Runs any work already queued for the UI thread, which is where a late dialog would appear.
  uitest::PumpFor(100ms);
  EXPECT_EQ(shown(QStringLiteral("导入通信录")), nullptr);
}

}  // namespace
