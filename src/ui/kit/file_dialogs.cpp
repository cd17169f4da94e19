// The file and folder dialogs: the calling task waits while the dialog runs
// on the UI thread, ownerless and window-modal to nothing.

#include "ui/kit/file_dialogs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHeaderView>
#include <QMessageBox>
#include <QTreeView>
#include <QPointer>
#include <QThread>

#include "ui/kit/common.h"
#include "ui/kit/dialogs.h"
#include "ui/app/post.h"

namespace ui {

using detail::q;

namespace {

// A file counts as read-only when we own it and its owner may not write it,
// or when we may not write it at all (so root, whom access() lets write
// anything, still gets the refusal a read-only file deserves).
bool readOnlyFile(const QString& path) {
  struct stat st {};
  const QByteArray p = QFile::encodeName(path);
  if (::stat(p.constData(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_uid == ::geteuid()) return (st.st_mode & S_IWUSR) == 0;
  return ::access(p.constData(), W_OK) != 0;
}

// The save dialog refuses a read-only file before asking to replace it.
class csvFileDialog final : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;

  void accept() override {
    if (acceptMode() == QFileDialog::AcceptSave) {
      const QString path = selectedFiles().value(0);
      if (!path.isEmpty() && readOnlyFile(path)) {
        QMessageBox::warning(this, windowTitle(), QStringLiteral("“%1”是只读文件，请选择其他文件名。").arg(QFileInfo(path).fileName()));
        return;
      }
    }
    QFileDialog::accept();
  }
};

// The type column in Chinese: the toolkit's translations leave "Folder"
// and "File" in English.
class chineseTypes final : public QFileIconProvider {
 public:
  QString type(const QFileInfo& info) const override {
    if (info.isDir()) return QStringLiteral("文件夹");
    const QString suffix = info.suffix();
    return suffix.isEmpty() ? QStringLiteral("文件") : QStringLiteral("%1 文件").arg(suffix.toUpper());
  }
};

chineseTypes& typeNames() {
  static auto* p = new chineseTypes();  // lives as long as any dialog may
  return *p;
}

// The folder a file dialog opened last was left in (UI thread only); the
// first one opens in the home folder, not in the process's working folder.
QString& lastFolder() {
  static QString dir;
  return dir;
}

enum class dialogKind { open, save, folder };

// What the waiting task and the UI thread share for one dialog.
struct dialogWait {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  fileDialogOutcome out;
  QPointer<QFileDialog> dialog;  // set on the UI thread once shown

  void finish(fileDialogOutcome o) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      out = std::move(o);
    }
    cv.notify_all();
  }
};

// Ends the wait with failed unless disarmed: a posted closure that never
// runs (the application went first) still wakes the task.
struct failOnDrop {
  explicit failOnDrop(std::shared_ptr<dialogWait> wait) : w(std::move(wait)) {}
  failOnDrop(const failOnDrop&) = delete;
  failOnDrop& operator=(const failOnDrop&) = delete;
  std::shared_ptr<dialogWait> w;
  bool armed = true;
  ~failOnDrop() {
    if (armed) w->finish({});
  }
};

fileDialogOutcome outcomeOf(QFileDialog* d, int code, dialogKind kind) {
  if (code != QDialog::Accepted) return {"", kFileDialogCancelled};
  QString path = d->selectedFiles().value(0);
  if (path.isEmpty()) return {};
  // A desktop dialog that ignores the default suffix still yields a ".csv".
  if (kind == dialogKind::save && QFileInfo(path).suffix().isEmpty()) path += QStringLiteral(".csv");
  return {path.toStdString(), kFileDialogOK};
}

void openDialog(const std::shared_ptr<dialogWait>& w, dialogKind kind, const QString& title, const QString& name,
                const QString& start) {
  auto* d = new csvFileDialog(nullptr);
  if (!title.isEmpty()) d->setWindowTitle(title);
  d->setIconProvider(&typeNames());
  const QString& last = lastFolder();
  d->setDirectory(!last.isEmpty() && QFileInfo(last).isDir() ? last : QDir::homePath());
  switch (kind) {
    case dialogKind::open:
      d->setAcceptMode(QFileDialog::AcceptOpen);
      d->setFileMode(QFileDialog::ExistingFile);
      break;
    case dialogKind::save:
      d->setAcceptMode(QFileDialog::AcceptSave);
      d->setFileMode(QFileDialog::AnyFile);
      d->setDefaultSuffix(QStringLiteral("csv"));
      if (!name.isEmpty()) d->selectFile(name);
      break;
    case dialogKind::folder:
      d->setAcceptMode(QFileDialog::AcceptOpen);
      d->setFileMode(QFileDialog::Directory);
      d->setOption(QFileDialog::ShowDirsOnly);
      if (!start.isEmpty() && QFileInfo(start).isDir()) d->setDirectory(start);
      break;
  }
  if (kind != dialogKind::folder)
    d->setNameFilter(QStringLiteral("%1 (%2)").arg(QString::fromUtf8(kCSVFilterName), QString::fromUtf8(kCSVFilterPattern)));
  QObject::connect(d, &QDialog::finished, d, [w, d, kind](int code) {
    lastFolder() = d->directory().absolutePath();
    w->finish(outcomeOf(d, code, kind));
    d->deleteLater();
  });
  QObject::connect(d, &QObject::destroyed, [w] { w->finish({}); });
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, d, [d] { d->reject(); });
  {
    // The task may have stopped waiting before the dialog could show.
    std::lock_guard lk(w->mu);
    if (w->done) {
      d->deleteLater();
      return;
    }
    w->dialog = d;
  }
  withDialogTheme(d);
  // The date column wide enough for a whole date and time.
  if (auto* view = d->findChild<QTreeView*>(QStringLiteral("treeView")))
    view->header()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
  d->open();
  d->raise();
  d->activateWindow();
}

fileDialogOutcome runDialog(dialogKind kind, const std::string& title, const std::string& name,
                            const std::string& start, std::stop_token stop) {
  QCoreApplication* app = QCoreApplication::instance();
  // The UI thread cannot wait for its own dialog.
  if (!app || QThread::currentThread() == app->thread()) return {};
  auto w = std::make_shared<dialogWait>();
  auto guard = std::make_shared<failOnDrop>(w);
  postQueued(app, [guard, kind, t = q(title), n = q(name), s = q(start)] {
    guard->armed = false;
    openDialog(guard->w, kind, t, n, s);
  });
  guard.reset();
  std::unique_lock lk(w->mu);
  if (!w->cv.wait(lk, stop, [&] { return w->done; })) {
    // Stopped: the dialog goes, the outcome is failed.
    w->done = true;
    w->out = {};
    QPointer<QFileDialog> d = w->dialog;
    lk.unlock();
    postQueued(app, [d] {
      if (d) d->reject();
    });
    return {};
  }
  return w->out;
}

}  // namespace

fileDialogOutcome showFileDialog(bool save, const std::string& title, const std::string& name, std::stop_token stop) {
  return runDialog(save ? dialogKind::save : dialogKind::open, title, save ? name : std::string(), "", stop);
}

fileDialogOutcome showSystemFileOpenDialog(const std::string& title, std::stop_token stop) {
  return showFileDialog(false, title, "", stop);
}

fileDialogOutcome showSystemFileSaveDialog(const std::string& title, const std::string& name, std::stop_token stop) {
  return showFileDialog(true, title, name, stop);
}

fileDialogOutcome showSystemFolderDialog(const std::string& title, const std::string& start, std::stop_token stop) {
  return runDialog(dialogKind::folder, title, "", start, stop);
}

}  // namespace ui
