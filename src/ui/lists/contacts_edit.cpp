// The contacts page's actions: the row menu (star, unstar, edit, delete),
// clearing the address book, the add and edit dialog, and the CSV export and
// import through the system file dialogs (the toolkit's own ones when those
// fail). Every store change, file dialog, write and read runs in a task of
// the list pages' group and posts its outcome to the UI thread.

#include "ui/lists/list_pages.h"

#include <QBoxLayout>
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
#include <QToolButton>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "base/executor.h"
#include "config/config.h"
#include "core/app.h"
#include "core/errors.h"
#include "core/number.h"
#include "logx/log.h"
#include "platform/desktop.h"
#include "ui/kit/common.h"
#include "ui/lists/contact_transfer.h"
#include "ui/kit/dialogs.h"
#include "ui/kit/file_dialogs.h"
#include "ui/kit/icons.h"
#include "ui/lists/list_widgets.h"
#include "ui/settings/settings_form.h"
#include "ui/kit/theme.h"

namespace ui {

using namespace detail;

namespace {

// The toolbar's glyphs (24 x 24): add, download (import), upload (export),
// delete.
constexpr const char* kAddGlyph = "M11 5h2v6h6v2h-6v6h-2v-6H5v-2h6z";
constexpr const char* kDownloadGlyph = "M11 4h2v8.2l3.3-3.3 1.4 1.4L12 16 6.3 10.3l1.4-1.4 3.3 3.3zM5 18h14v2H5z";
constexpr const char* kUploadGlyph = "M11 16V7.8L7.7 11.1 6.3 9.7 12 4l5.7 5.7-1.4 1.4L13 7.8V16zM5 18h14v2H5z";
constexpr const char* kDeleteGlyph =
    "M9 3h6l1 1h4v2H4V4h4zM6 7h12l-1 13a1 1 0 0 1-1 1H8a1 1 0 0 1-1-1zm3 2v10h2V9zm4 0v10h2V9z";

// Makes one flat toolbar button whose object name is also the base of its glyph's name. onTap is
// called without a check, so it must not be empty.
QToolButton* toolbarButton(const char* name, const char* glyph, const QColor& colour, std::function<void()> onTap,
                           QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setAutoRaise(true);
  b->setIcon(toQIcon(svgGlyph(std::string(name) + ".svg", glyph, colour)));
  b->setIconSize(QSize(18, 18));
  QObject::connect(b, &QToolButton::clicked, b, [fn = std::move(onTap)] { fn(); });
  return b;
}

// QString's idea of whitespace covers more than ASCII, so a full-width space at either end goes
// too.
std::string trimmed(const QString& s) { return s.trimmed().toStdString(); }

}  // namespace

// ---- the edit dialog ----

// Open while the user edits; it owns nothing beyond its widgets.
class contactEditDialog : public QDialog {
 public:
  // With a contact the dialog edits it and `number` is not used; without one, `number` only fills
  // in the first field of a new record. The dialog deletes itself when it closes, so nobody may
  // keep a plain pointer to it past that.
  contactEditDialog(ListPages* a, contactsState* st, std::optional<core::Contact> contact, const std::string& number,
                    std::function<void()> afterSave)
      : QDialog(a->parent_), a_(a), st_(st), contact_(std::move(contact)), afterSave_(std::move(afterSave)) {
    setObjectName("contactEditDialog");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(contact_ ? "修改联系人" : "新增联系人");
    numberE_ = entry("contactNumberEntry", "号码，如 2999 或 sip:2999@主机");
    nameE_ = entry("contactNameEntry", "名称（必填）");
    noteE_ = entry("contactNoteEntry", "备注（可空）");
    starC_ = new QCheckBox("常用联系人", this);
    starC_->setObjectName("contactStarred");
    errL_ = new QLabel(this);
    errL_->setObjectName("contactError");
    errL_->setWordWrap(true);
    // The messages can hold a contact's number and name; without this, QLabel could take markup in
    // them for rich text.
    errL_->setTextFormat(Qt::PlainText);
    QPalette pal = errL_->palette();
    pal.setColor(QPalette::WindowText, themeColor("error"));
    errL_->setPalette(pal);
    errL_->hide();
    if (contact_) {
      numberE_->setText(q(contact_->Number));
      nameE_->setText(q(contact_->Name));
      noteE_->setText(q(contact_->Note));
      starC_->setChecked(contact_->Starred);
    } else if (!number.empty()) {
      numberE_->setText(q(number));
    }
    auto* box = new QVBoxLayout(this);
    box->setSpacing(themeSize("padding"));
    box->addWidget(formItem("号码", numberE_, this));
    box->addWidget(formItem("名称", nameE_, this));
    box->addWidget(formItem("备注", noteE_, this));
    box->addWidget(starC_);
    box->addWidget(errL_);
    box->addStretch(1);
    auto* buttons = new QHBoxLayout();
    auto* cancel = new QPushButton("取消", this);
    cancel->setObjectName("contactCancel");
    auto* ok = new QPushButton("确定", this);
    ok->setObjectName("contactOK");
    // Enter is the entries' own; no button takes it as the default.
    for (auto* b : {cancel, ok}) b->setAutoDefault(false);
    QFont f = ok->font();
    f.setBold(true);  // high importance
    ok->setFont(f);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    box->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(ok, &QPushButton::clicked, this, [this] { submit(); });
    resize(300, 336);
  }

  // Checks the input and then closes the dialog before the save has run. A failed check leaves it
  // open with the message below the fields; an error from the store comes later, through
  // runStoreChange, when the dialog is already closed.
  void submit() {
    // Saved in the form it is dialled in, by the one rule for numbers: what
    // is saved here, its call button dials.
    auto dialled = core::DialNumber(numberE_->text().toStdString());
    if (!dialled && base::Is(dialled.error(), core::ErrEmptyNumber())) return fail("请输入号码");
    if (!dialled) return fail(dialled.error().Message());
    const std::string& number = *dialled;
    std::string name = trimmed(nameE_->text());
    if (name.empty()) return fail("请填写名称");
    // The number the record had when the dialog opened, empty for a new contact. It tells the
    // duplicate check and SaveContact which record is being edited.
    std::string previous = contact_ ? contact_->Number : "";
    // A variable named core does not get in the way of `core::`, because the lookup of a name
    // before `::` passes over variables. The lambda below captures this copy, so the task does not
    // read the services itself.
    auto core = a_->svc_.core;
    if (core) {
      // A contact found under the new number is a clash unless it is the one being edited. Saving
      // 2999 with only its name changed finds 2999 itself and goes on; changing 2999 to 3000 while
      // 3000 exists is refused. Both sides are normalized, so another spelling of the same number
      // does not count as a change.
      if (auto other = core->LookupContact(number);
          other && core::NormalizeNumber(other->Number) != core::NormalizeNumber(previous)) {
        std::string text = "该号码已在通信录中：" + other->Number;
        if (std::string n = trimmed(q(other->Name)); !n.empty()) text += " " + n;
        return fail(text);
      }
    }
    core::Contact rec{number, name, trimmed(noteE_->text()), starC_->isChecked(), {}};
    // Copied into locals because accept() leads to the dialog's deletion, while the lambdas below
    // run later; they must not capture `this`.
    ListPages* a = a_;
    contactsState* st = st_;
    auto after = afterSave_;
    accept();
    a->runStoreChange(
        [core, previous, rec]() -> base::Status {
          if (!core) return base::Fail(core::ErrContactsUnavailable());
          return core->SaveContact(previous, rec);
        },
        [st, after] {
          // The page reloads first, then the opener's callback runs; neither happens when the save
          // fails.
          st->reload();
          if (after) after();
        });
  }

 private:
  QLineEdit* entry(const char* name, const char* placeholder) {
    auto* e = newFormEntry(this);
    e->setObjectName(name);
    e->setPlaceholderText(placeholder);
    connect(e, &QLineEdit::returnPressed, this, [this] { submit(); });
    return e;
  }
  // Returns nothing so that submit can leave with `return fail(...)`. The label is not hidden
  // again by a later attempt: that one either replaces the text or closes the dialog.
  void fail(const std::string& text) {
    errL_->setText(q(text));
    errL_->show();
  }

  ListPages* a_;
  contactsState* st_;
  std::optional<core::Contact> contact_;
  std::function<void()> afterSave_;
  QLineEdit *numberE_, *nameE_, *noteE_;
  QCheckBox* starC_;
  QLabel* errL_;
};

// ---- the controller's share ----

QWidget* ListPages::contactsToolbar(contactsState& st) {
  auto* bar = new QWidget();
  bar->setObjectName("contactsToolbar");
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(themeSize("padding"));
  QColor fg = themeColor("foreground");
  // The buttons keep this plain pointer, so the state has to outlive the toolbar.
  contactsState* s = &st;
  row->addWidget(toolbarButton("contactsAdd", kAddGlyph, fg, [s] { s->showAddDialog(); }, bar));
  row->addWidget(toolbarButton("contactsImport", kDownloadGlyph, fg, [s] { s->importCSV(); }, bar));
  row->addWidget(toolbarButton("contactsExport", kUploadGlyph, fg, [s] { s->exportCSV(); }, bar));
  row->addWidget(toolbarButton("contactsClear", kDeleteGlyph, themeColor("error"), [s] { s->clearAll(); }, bar));
  return bar;
}

// The task group is made on first use and without a lock, so call this from the UI thread only. On
// false the callers take it that the work will not run: they show an error or open the toolkit's
// own file dialog instead.
bool ListPages::spawnListTask(std::function<void(std::stop_token)> work) {
  if (!listTasks_) listTasks_ = std::make_shared<base::TaskGroup>("gui-lists");
  return listTasks_->Spawn(std::move(work));
}

// Runs `change` in a list task and brings its outcome back to the UI thread. An error is shown and
// `then` is skipped; on success `then` runs if there is one. So `change` must not touch widgets or
// page state, while `then` may.
void ListPages::runStoreChange(std::function<base::Status()> change, std::function<void()> then) {
  bool spawned = spawnListTask([this, change = std::move(change), then](std::stop_token) {
    base::Status st = change();
    posts_.post([this, st, then] {
      if (!st) messages_.showError(st.error());
      else if (then) then();
    });
  });
  if (!spawned) messages_.showError(base::Error::New("任务未能启动"));
}

// Called from inside a list task, not from the UI thread. A hook, when set, replaces both dialogs;
// it runs on the task's thread too and gets no stop token. `name` is used for saving only.
fileDialogOutcome ListPages::systemFileDialog(bool save, const std::string& title, const std::string& name,
                                        std::stop_token stop) {
  if (fileDialogHook_) return fileDialogHook_(save, title, name);
  return save ? showSystemFileSaveDialog(title, name, std::move(stop)) : showSystemFileOpenDialog(title, std::move(stop));
}

// ---- menu, star, delete, clear ----

QMenu* contactsState::showRowMenu(int index, QPoint windowPos) {
  auto targets = menuTargets(index);
  if (targets.empty()) return nullptr;
  auto* menu = new QMenu(a->parent_);
  menu->setObjectName("contactsRowMenu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  if (targets.size() == 1) {
    const contactEntry* e = byKey(targets[0]);
    if (!e) {
      delete menu;
      return nullptr;
    }
    // Read once, when the menu is built, so the action does what its label says even if the star
    // changes in the meantime.
    bool starred = e->c.Starred;
    menu->addAction(starred ? "取消常用" : "设为常用", [this, targets, starred] { setStarred(targets, !starred); });
    menu->addAction("修改", [this, c = e->c] { showEditDialog(c, "", nullptr); });
    menu->addAction("删除", [this, targets] { confirmDelete(targets); });
  } else {
    // A mixed selection gets both batch items: with one starred and one plain contact `any` is
    // true and `all` is false. If every one is starred only the unstar item appears, and if none
    // is, only the star item.
    auto [any, all] = starredStats(targets);
    if (!all) menu->addAction("批量设为常用", [this, targets] { setStarred(targets, true); });
    if (any) menu->addAction("批量取消常用", [this, targets] { setStarred(targets, false); });
    menu->addAction(q(fmt::format("删除选中的 {} 条", targets.size())), [this, targets] { confirmDelete(targets); });
  }
  // popup() returns at once, so the caller gets a menu that is still open; it deletes itself when
  // it closes.
  menu->popup(a->parent_->mapToGlobal(windowPos));
  return menu;
}

std::pair<bool, bool> contactsState::starredStats(const std::vector<std::string>& keys) const {
  if (keys.empty()) return {false, false};
  // This `all` hides the member of the same name, which holds the page's contacts.
  bool any = false, all = true;
  for (const auto& k : keys) {
    // A key without an entry counts as not starred: it makes `all` false and leaves `any` alone.
    const contactEntry* e = byKey(k);
    if (e && e->c.Starred) any = true;
    else all = false;
  }
  return {any, all};
}

void contactsState::setStarred(const std::vector<std::string>& keys, bool starred) {
  if (keys.empty()) return;
  auto core = a->svc_.core;
  a->runStoreChange(
      [core, keys, starred]() -> base::Status {
        if (!core) return base::Fail(core::ErrContactsUnavailable());
        auto r = core->SetContactsStarred(keys, starred);
        // Only success or failure goes on; the value the store returns with it is dropped.
        // Deleting and clearing do the same.
        return r ? base::Ok() : base::Fail(r.error());
      },
      [this] { reload(); });
}

// Asks first and deletes only from the callback of the question. The keys are captured by value,
// because the reference belongs to a caller that has returned by the time the user answers.
void contactsState::confirmDelete(const std::vector<std::string>& keys) {
  if (keys.empty()) return;
  std::string text = keys.size() == 1 ? "删除该联系人？此操作不可恢复。"
                                      : fmt::format("删除 {} 位联系人？此操作不可恢复。", keys.size());
  a->messages_.showConfirm("删除联系人", text, [this, keys](bool yes) {
    if (!yes) return;
    auto core = a->svc_.core;
    a->runStoreChange(
        [core, keys]() -> base::Status {
          if (!core) return base::Fail(core::ErrContactsUnavailable());
          auto r = core->DeleteContacts(keys);
          return r ? base::Ok() : base::Fail(r.error());
        },
        [this] { reload(); });
  });
}

// Takes no keys, so the rows selected on the page make no difference: after a yes the store is
// told to clear the whole book.
void contactsState::clearAll() {
  a->messages_.showConfirm("清空通信录", "确定清空全部联系人？此操作不可恢复。", [this](bool yes) {
    if (!yes) return;
    auto core = a->svc_.core;
    a->runStoreChange(
        [core]() -> base::Status {
          if (!core) return base::Fail(core::ErrContactsUnavailable());
          auto r = core->ClearContacts();
          return r ? base::Ok() : base::Fail(r.error());
        },
        [this] { reload(); });
  });
}

// ---- the dialog's openers ----

void contactsState::showContactDialogFor(const std::string& number, std::function<void()> afterSave) {
  // A number already in the book opens its contact for editing, with the number as stored there;
  // any other number starts a new contact with that number filled in.
  if (auto c = a->svc_.contactFor(number)) showEditDialog(*c, "", std::move(afterSave));
  else showEditDialog(std::nullopt, number, std::move(afterSave));
}

// open() does not wait, so the dialog is returned while it is still on screen, and the outcome is
// known only through afterSave, which may be empty. The pointer is good until the dialog closes
// and deletes itself.
QDialog* contactsState::showEditDialog(std::optional<core::Contact> contact, const std::string& number,
                                       std::function<void()> afterSave) {
  auto* dlg = new contactEditDialog(a, this, std::move(contact), number, std::move(afterSave));
  withDialogTheme(dlg);
  dlg->open();
  return dlg;
}

// ---- CSV export ----

void contactsState::exportCSV() {
  if (!a->svc_.app()) return void(a->messages_.showError(core::ErrContactsUnavailable()));
  // Taken before the file dialog opens, so the file holds the book as it was when the export was
  // asked for, whatever changes while the user picks a name.
  auto text = a->svc_.app()->ExportContactsCSV();
  if (!text) return void(a->messages_.showError(text.error()));
  if (all.empty()) return void(a->messages_.showInfo("提示", "通信录为空，没有可导出的联系人"));
  std::string fileName = "contacts-" + QDate::currentDate().toString("yyyyMMdd").toStdString() + ".csv";
  std::string csv = std::move(*text);
  // The task captures the controller instead of `this`; the page state is looked up again through
  // contacts() when the dialog is done, and may be null by then.
  ListPages* app = a;
  bool spawned = app->spawnListTask([app, fileName, csv](std::stop_token stop) {
    auto chosen = app->systemFileDialog(true, "导出通信录", fileName, stop);
    app->posts_.post([app, chosen, fileName, csv] {
      contactsState* st = app->contacts();
      if (!st) return;
      // Only a failed dialog leads to the toolkit's own one. Any result other than these two ends
      // the export without a message.
      if (chosen.result == kFileDialogOK) st->writeCSVFile(chosen.path, csv);
      else if (chosen.result == kFileDialogFailed) st->exportCSVFallback(fileName, csv);
    });
  });
  // No task means no system dialog, so the fallback opens right here; this is already the UI
  // thread.
  if (!spawned) exportCSVFallback(fileName, csv);
}

void contactsState::exportCSVFallback(const std::string& fileName, const std::string& csvText) {
  auto* dlg = new QFileDialog(a->parent_);
  dlg->setObjectName("contactsExportDialog");
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  // The fallback is there for when the system dialog does not work, so Qt must draw this one
  // itself instead of asking the platform again.
  dlg->setOption(QFileDialog::DontUseNativeDialog);
  dlg->setAcceptMode(QFileDialog::AcceptSave);
  dlg->setFileMode(QFileDialog::AnyFile);
  dlg->selectFile(q(fileName));
  // fileSelected comes only when the user accepts a file, so closing the dialog writes nothing.
  // The CSV text is copied into the connection, which goes away with the dialog.
  QObject::connect(dlg, &QFileDialog::fileSelected, dlg,
                   [this, csvText](const QString& path) { writeCSVFile(path.toStdString(), csvText); });
  withDialogTheme(dlg);
  dlg->open();
}

// Writes the text in a task and reports from the UI thread, with the log entry and the message
// made together there. An empty path is ignored.
void contactsState::writeCSVFile(const std::string& path, const std::string& csvText) {
  if (path.empty()) return;
  ListPages* app = a;
  // Counted here because the list belongs to the UI thread and the task must not read it. The
  // number goes only into the log and the message; what is written is csvText.
  int count = static_cast<int>(all.size());
  bool spawned = app->spawnListTask([app, path, csvText, count](std::stop_token) {
    base::Status st = platform::WriteFileReplacing(path, csvText, 0644);
    app->posts_.post([app, path, st, count] {
      if (!st) {
        logx::Warn("导出通信录失败", {{"path", path}, {"err", st.error()}});
        app->messages_.showError(base::Errorf("导出失败：{}", st.error().Message()));
        return;
      }
      logx::Info("已导出通信录", {{"path", path}, {"count", count}});
      app->messages_.showInfo("导出完成", fmt::format("已导出 {} 位联系人到：\n{}", count, path));
    });
  });
  if (!spawned) app->messages_.showError(base::Error::New("导出失败：任务未能启动"));
}

// ---- CSV import ----

void contactsState::importCSV() {
  ListPages* app = a;
  bool spawned = app->spawnListTask([app](std::stop_token stop) {
    auto chosen = app->systemFileDialog(false, "导入通信录", "", stop);
    app->posts_.post([app, chosen] {
      contactsState* st = app->contacts();
      if (!st) return;
      if (chosen.result == kFileDialogOK) st->readCSVFile(chosen.path);
      else if (chosen.result == kFileDialogFailed) st->importCSVFallback();
    });
  });
  if (!spawned) importCSVFallback();
}

void contactsState::importCSVFallback() {
  auto* dlg = new QFileDialog(a->parent_);
  dlg->setObjectName("contactsImportDialog");
  dlg->setAttribute(Qt::WA_DeleteOnClose);
  dlg->setOption(QFileDialog::DontUseNativeDialog);
  dlg->setAcceptMode(QFileDialog::AcceptOpen);
  dlg->setFileMode(QFileDialog::ExistingFile);
  QObject::connect(dlg, &QFileDialog::fileSelected, dlg,
                   [this](const QString& path) { readCSVFile(path.toStdString()); });
  withDialogTheme(dlg);
  dlg->open();
}

// Opens a progress window, then reads and imports the file in one task, which ends with a post
// that closes the window and reports. The task touches the window only through posts to the UI
// thread.
void contactsState::readCSVFile(const std::string& path) {
  if (path.empty()) return;
  ListPages* app = a;
  // The progress of a read and an import; the bar follows the bytes read,
  // then runs without an end while the store takes the records.
  auto* progress = new QProgressDialog(app->parent_);
  progress->setObjectName("contactsImportProgress");
  progress->setAttribute(Qt::WA_DeleteOnClose);
  progress->setWindowModality(Qt::WindowModal);
  progress->setWindowTitle("导入通信录");
  progress->setLabelText("正在读取文件…");
  // Removes the cancel button: nothing here would react to it.
  progress->setCancelButton(nullptr);
  progress->setMinimumDuration(0);
  // A value of 100 means only that the file is read, not that the import is done. With auto close
  // and auto reset on, the window would reset and hide itself at that point, while the store is
  // still working.
  progress->setAutoClose(false);
  progress->setAutoReset(false);
  progress->setRange(0, 100);
  progress->setValue(0);
  // The window can be deleted before the last post arrives; the QPointer then turns null, and each
  // post checks it on the UI thread before using it.
  QPointer<QProgressDialog> bar(progress);
  // Handed to readContactsFile as its progress callback and also called with -1 before the store's
  // part. From 0 to 100 it moves the bar; a negative value switches to the writing phase, where
  // the range (0, 0) makes Qt show a busy bar without an end.
  auto step = [app, bar](int percent) {
    app->posts_.post([bar, percent] {
      if (!bar) return;
      if (percent < 0) {
        bar->setLabelText("正在写入通信录…");
        bar->setRange(0, 0);
      } else {
        bar->setValue(percent);
      }
    });
  };
  // Taken on the UI thread, before the task starts; a null value is reported only after the file
  // has been read.
  auto core = app->svc_.core;
  bool spawned = app->spawnListTask([app, bar, core, path, step](std::stop_token stop) {
    auto read = readContactsFile(path, step);
    // Quitting while the file was read: the store is left as it was.
    if (stop.stop_requested()) return;
    // Starts as zero counts with success, so that a failed read, an absent core and the import's
    // own result all go through the one report below.
    std::pair<core::ContactImportResult, base::Status> out{{}, base::Ok()};
    if (!read) {
      out.second = base::Fail(read.error());
    } else if (!core) {
      out.second = base::Fail(core::ErrContactsUnavailable());
    } else {
      step(-1);
      out = core->ImportContactsCSV(*read);
      // The page's reload needs the search table of the new book: made
      // here, not on the UI thread.
      if (out.second) (void)core->SearchContacts("");
    }
    app->posts_.post([app, bar, out] {
      // Closed before any message appears, since the progress window is modal to the same parent.
      if (bar) bar->close();
      // A file with no usable row changed nothing: its summary says so
      // with the count of the rows it skipped.
      if (!out.second && !base::Is(out.second.error(), core::ErrNoContactsToImport()))
        return void(app->messages_.showError(out.second.error()));
      // The page state may be gone by now, and after an import without usable rows there is
      // nothing new to load; the summary is shown in both cases.
      if (contactsState* st = app->contacts(); st && out.second) st->reload();
      app->messages_.showInfo("导入通信录", importSummary(out.first));
    });
  });
  if (!spawned) {
    progress->close();
    app->messages_.showError(base::Error::New("导入失败：任务未能启动"));
    return;
  }
  withDialogTheme(progress);
  progress->show();
}

}  // namespace ui
