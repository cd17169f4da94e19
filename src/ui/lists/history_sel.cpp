// The history page's selection (click, Shift+click, drag), its row menu
// (the caller as a contact, the record or the selected records) and the
// deletions; each confirmed deletion runs in a task and reloads the page
// when it succeeds.

#include "ui/lists/list_pages.h"

#include <QBoxLayout>
#include <QMenu>
#include <QPointer>
#include <QPushButton>

#include <algorithm>

#include <fmt/format.h>

#include "config/config.h"
#include "core/app.h"
#include "core/errors.h"
#include "ui/kit/common.h"
#include "ui/kit/icons.h"
#include "ui/kit/layouts.h"
#include "ui/lists/list_widgets.h"
#include "ui/kit/theme.h"
#include "ui/kit/widgets.h"

namespace ui {

using namespace detail;

namespace {

constexpr const char* kDeleteGlyph =
    "M9 3h6l1 1h4v2H4V4h4zM6 7h12l-1 13a1 1 0 0 1-1 1H8a1 1 0 0 1-1-1zm3 2v10h2V9zm4 0v10h2V9z";

}  // namespace

// The click handler holds a plain pointer to `st`, so the state must live as long as the button
// can be clicked.
QWidget* ListPages::historyClearButton(historyState& st) {
  auto* b = new QPushButton("清空通话记录");
  b->setObjectName("historyClear");
  b->setIcon(toQIcon(svgGlyph("history-delete.svg", kDeleteGlyph, QColor(Qt::white))));
  // Danger importance: the error colour behind white text.
  QColor err = themeColor("error");
  b->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 3px;"
                                  " padding: 4px 8px; }")
                       .arg(err.name()));
  historyState* s = &st;
  QObject::connect(b, &QPushButton::clicked, b, [s] { s->clearAll(); });
  auto* centred = new QWidget();
  auto* cl = new QHBoxLayout(centred);
  cl->setContentsMargins(0, 0, 0, 0);
  cl->addWidget(b, 0, Qt::AlignCenter);
  auto* holder = new QWidget();
  auto* hl = new RecordLayout(offsetLayout{-3, 4}, holder);
  centred->setParent(holder);
  hl->addWidget(centred);
  // The minimum size is set by hand from the centred widget's hint; the extra 4 px of height match
  // the 4 in the layout's offset.
  holder->setMinimumWidth(centred->sizeHint().width());
  holder->setMinimumHeight(centred->sizeHint().height() + 4);
  return holder;
}

// ---- selection ----

void historyState::mouseDown(QPoint pos, bool shift) {
  // The press is just recorded: mouseUp() or dragged() decides later whether it was a click or the
  // start of a range. The index may lie outside `rows`; clickSelect() checks for that.
  pressIdx = indexAt(pos.y());
  pressShift = shift;
}

void historyState::mouseUp(QPoint pos, Qt::MouseButton button, QPoint windowPos) {
  // dragged() has already set the selection, so the release that ends a drag must not replace it
  // with a click.
  if (dragging) return;
  if (button == Qt::RightButton) {
    int i = indexAt(pos.y());
    // This must run before the menu is built, because showRowMenu() reads `sel` to choose what it
    // acts on.
    ensureSelection(i);
    showRowMenu(i, windowPos);
    return;
  }
  // A left click counts for the row and the Shift state of the press, not those of the release.
  clickSelect(pressIdx, pressShift);
}

void historyState::dragged(QPoint pos) {
  dragging = true;
  // The range runs from the pressed row to the row now under the pointer: pressed on row 2 and now
  // over row 5, it is (2, 5).
  dragSelect(pressIdx, indexAt(pos.y()));
}

void historyState::clickSelect(int index, bool toggle) {
  bool inside = index >= 0 && index < static_cast<int>(rows.size());
  // A click outside the rows passes a null id instead of indexing `rows` with, say, -1. The row
  // widgets are touched only when the selection is reported as changed.
  if (clickSelection(sel, inside ? &rows[std::size_t(index)].CallID : nullptr, toggle)) refreshSelection();
}

void historyState::dragSelect(int from, int to) {
  // No bounds check here: rangeSelection() gets the row count and must ask for ids below it.
  auto idAt = [this](int i) -> const std::string& { return rows[std::size_t(i)].CallID; };
  if (rangeSelection(sel, from, to, static_cast<int>(rows.size()), idAt)) refreshSelection();
}

void historyState::ensureSelection(int index) {
  if (index < 0 || index >= static_cast<int>(rows.size())) return;
  const std::string& id = rows[std::size_t(index)].CallID;
  // A row that is already selected keeps the whole selection. With A and B selected, a right click
  // on B keeps both, while one on C leaves C alone.
  if (sel.count(id)) return;
  sel = {id};
  refreshSelection();
}

void historyState::refreshSelection() {
  for (int i = 0; i < view->count(); ++i) {
    auto* row = static_cast<ListRow*>(view->rowAt(i));
    // Rows are matched by the call id stored on the widget, not by position, so the view's order
    // need not agree with `rows`.
    row->setSelected(sel.count(row->property("callId").toString().toStdString()) > 0);
  }
}

std::vector<std::string> historyState::selectedIDs() const {
  std::vector<std::string> out;
  // Walking `rows` gives the ids in list order and leaves out selected ids that no longer have a
  // record.
  for (const auto& r : rows)
    if (sel.count(r.CallID)) out.push_back(r.CallID);
  return out;
}

// ---- row menu ----

QMenu* historyState::showRowMenu(int index, QPoint windowPos) {
  if (index < 0 || index >= static_cast<int>(rows.size())) return nullptr;
  const core::CallRecord& r = rows[std::size_t(index)];
  std::vector<std::string> targets;
  if (sel.count(r.CallID)) targets = selectedIDs();
  // The menu acts on the whole selection only if the clicked row is in it and at least two records
  // are selected; otherwise on the clicked row alone.
  if (targets.size() < 2) targets = {r.CallID};
  auto* menu = new QMenu(a->parent_);
  menu->setObjectName("historyRowMenu");
  // The menu deletes itself on closing, so the returned pointer must not be kept beyond that.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  ListPages* app = a;
  if (targets.size() == 1 && !r.Remote.empty()) {
    // Copied because popup() returns at once and the actions run later, when a reload may have
    // replaced the record `r` refers to.
    std::string number = r.Remote;
    auto openDialog = [app, number] {
      historyState* h = app->history();
      if (contactsState* c = app->contacts()) c->showContactDialogFor(number, [h] { h->reload(); });
    };
    if (auto contact = a->svc_.contactFor(number)) {
      menu->addAction("编辑联系人", openDialog);
      menu->addAction("删除联系人", [this, number, c = *contact] { confirmDeleteContact(number, c); });
    } else {
      menu->addAction("添加到通信录", openDialog);
    }
  }
  std::string last = targets.size() == 1 ? "删除这条记录" : fmt::format("删除选中的 {} 条记录", targets.size());
  // The ids are fixed when the menu opens; a later change of selection does not alter what gets
  // deleted.
  menu->addAction(q(last), [this, targets] { confirmDelete(targets); });
  menu->popup(a->parent_->mapToGlobal(windowPos));
  return menu;
}

// ---- deletions ----

void historyState::confirmDeleteContact(const std::string& number, const core::Contact& contact) {
  std::string who = contact.Name.empty() ? number : contact.Name;
  a->messages_.showConfirm("删除联系人", fmt::format("从通信录中删除「{}」？此操作不可恢复。", who),
                   [this, number](bool yes) {
                     // The answer comes after this method has returned, so the app is checked at
                     // that moment.
                     if (!yes || !a->svc_.app()) return;
                     // The task works on its own copies of `core` and the number; `this` is used
                     // just in the follow-up, back on the UI thread.
                     auto core = a->svc_.core;
                     a->runStoreChange(
                         [core, number]() -> base::Status {
                           auto r = core->DeleteContacts({number});
                           return r ? base::Ok() : base::Fail(r.error());
                         },
                         [this] { reload(); });
                   });
}

void historyState::confirmDelete(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  a->messages_.showConfirm("删除通话记录", fmt::format("删除 {} 条通话记录？此操作不可恢复。", ids.size()),
                   [this, ids](bool yes) {
                     if (yes) deleteIDs(ids);
                   });
}

void historyState::deleteIDs(const std::vector<std::string>& ids) {
  auto core = a->svc_.core;
  a->runStoreChange(
      [core, ids]() -> base::Status {
        // A missing core is returned as an error from inside the task, so it is shown the same way
        // as a failed deletion. `core::` still names the namespace here, although a variable
        // `core` is captured.
        if (!core) return base::Fail(core::ErrCallLogUnavailable());
        auto r = core->DeleteCallLogRecords(ids);
        return r ? base::Ok() : base::Fail(r.error());
      },
      [this] { reload(); });
}

void historyState::clearAll() {
  // Takes no account of the selection or of the loaded rows: the whole log is cleared in one call.
  a->messages_.showConfirm("清空通话记录", "确定清空全部通话记录？此操作不可恢复。", [this](bool yes) {
    if (!yes) return;
    auto core = a->svc_.core;
    a->runStoreChange(
        [core]() -> base::Status {
          if (!core) return base::Fail(core::ErrCallLogUnavailable());
          auto r = core->ClearCallLog();
          return r ? base::Ok() : base::Fail(r.error());
        },
        [this] { reload(); });
  });
}

}  // namespace ui
