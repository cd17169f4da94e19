// The history page: the call log newest first, 50 records per query while
// the user scrolls, filtered by number, called back from a row.

#include "ui/lists/list_pages.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>

#include "base/executor.h"
#include "config/config.h"
#include "core/app.h"
#include "core/errors.h"
#include "logx/log.h"
#include "ui/kit/common.h"
#include "ui/lists/list_widgets.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace ui {

using namespace detail;

namespace detail {
// These three are defined in list_pages_contacts.cpp. Their parameter types must stay the same in
// both places, or the program no longer links.
QWidget* listStack(QWidget* parent, QWidget* view, QScrollArea*& scroll, QLabel*& label, const QString& text,
                   std::function<void()> onScroll);
bool nearEnd(const QScrollArea* scroll, const QWidget* view);
QTimer* delayTimer(QWidget* page, std::function<void()> fn);
}  // namespace detail

void ListPages::buildHistoryPage() {
  if (historyPage_) return;
  auto st = std::make_shared<historyState>(this);
  // `history_` owns the state the callbacks point to. It is also where the result of a query looks
  // the state up again.
  history_ = st;
  auto [page, header, hbox] =
      detail::newPageShell(parent_, "historyPage", "通话记录", [this] { pages_.showDialPage(); }, historyClearButton(*st));
  st->filterEntry = new QLineEdit(header);
  st->filterEntry->setObjectName("historyFilter");
  st->filterEntry->setPlaceholderText("按号码筛选");
  QObject::connect(st->filterEntry, &QLineEdit::textEdited, header,
                   [s = st.get()](const QString& t) { s->scheduleFilter(t.toStdString()); });
  // Enter queries at once. The filter text was stored on the last edit, and reload stops the delay
  // still running.
  QObject::connect(st->filterEntry, &QLineEdit::returnPressed, header, [s = st.get()] { s->reload(); });
  hbox->addWidget(st->filterEntry);
  st->view = new ListView();
  st->view->onPress = [s = st.get()](QPoint p, bool shift) { s->mouseDown(p, shift); };
  st->view->onRelease = [s = st.get()](QPoint p, Qt::MouseButton b, QPoint win) { s->mouseUp(p, b, win); };
  st->view->onDrag = [s = st.get()](QPoint p) { s->dragged(p); };
  st->view->onDragEnd = [s = st.get()] { s->dragEnd(); };
  QLabel* emptyLabel = nullptr;
  QWidget* stack =
      listStack(page, st->view, st->scroll, emptyLabel, "暂无通话记录", [s = st.get()] { s->maybeLoadMore(); });
  st->emptyLabel = emptyLabel;
  st->emptyLabel->setObjectName("historyEmpty");
  auto* root = new QVBoxLayout(page);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(header);
  root->addWidget(stack, 1);
  // A filter change runs a new query from the first record instead of narrowing the rows already
  // loaded, which are only part of the log.
  st->filterTimer = delayTimer(page, [s = st.get()] { s->reload(); });
  historyPage_ = page;
  pages_.setPageOpener("history", [this] { showHistory(); });
}

void ListPages::showHistory() {
  if (!historyPage_) buildHistoryPage();
  pages_.showPage(historyPage_);
  history_->reload();
}

void ListPages::historyOnCallEnded() {
  // Only a visible page is refreshed here, as opening the page reloads it in any case.
  if (history_ && historyPage_ && listPageShown(historyPage_)) history_->reload();
}

void ListPages::onHistoryCall(bool video, const core::CallRecord& r) { listDial(r.Remote, r.DisplayName, video); }

// The name comes from the record's DisplayName, then the contact, then RemoteName. With a contact
// the number leads, as in "8001 Desk", and the star and note come along. Without one the result is
// "Desk（8001）" with neither. A name equal to the number is not repeated.
ListPages::HistoryText ListPages::historyDisplay(const core::CallRecord& r) const {
  std::optional<core::Contact> contact = svc_.contactFor(r.Remote);
  std::string name = r.DisplayName;
  if (name.empty() && contact) name = contact->Name;
  if (name.empty()) name = r.RemoteName;
  if (!contact) return {historyWhoTextName(name, r), false, ""};
  std::string text;
  if (name.empty() || name == r.Remote) text = r.Remote;
  else if (!r.Remote.empty()) text = r.Remote + " " + name;
  else text = name;
  return {sanitizeNotifyText(text, 60), contact->Starred, sanitizeNotifyText(contact->Note, 200)};
}

QWidget* ListPages::newHistoryRow(historyState& st, const core::CallRecord& r) {
  (void)st;
  // One `now` serves both the time and the meta line. The row is not updated later, so the
  // duration of a running call stands still until the rows are built again.
  auto now = core::Clock::now();
  auto shown = historyDisplay(r);
  auto* content = new QWidget();
  auto* border = new QHBoxLayout(content);
  border->setContentsMargins(0, 0, 0, 0);
  border->setSpacing(0);
  // Direction icon, red while never answered.
  auto dir = historyDirectionResource(r);
  const auto& s = icons();
  bool in = r.Direction == core::kDirIncoming;
  Icon icon = r.HasVideo ? (in ? (dir.red ? s.histVideoInRed : s.histVideoIn) : (dir.red ? s.histVideoOutRed : s.histVideoOut))
                         : (in ? (dir.red ? s.histPhoneInRed : s.histPhoneIn) : (dir.red ? s.histPhoneOutRed : s.histPhoneOut));
  // The answered icons are white; on a light theme they take the
  // foreground colour so that they stay visible.
  if (!dir.red && themeVariant() == Variant::Light) icon = tintIcon(icon, themeColor("foreground"));
  auto* dirIcon = new ImageBox(icon, 22, content);
  dirIcon->setObjectName(dir.red ? "directionRed" : "direction");
  border->addWidget(dirIcon, 0, Qt::AlignVCenter);
  // Name line with the star, time on the right; meta line below.
  auto* texts = new QWidget(content);
  auto* lines = new QVBoxLayout(texts);
  lines->setContentsMargins(4, 0, 4, 0);
  lines->setSpacing(2);
  lines->addStretch(1);
  auto* first = new QWidget(texts);
  auto* fb = new QHBoxLayout(first);
  fb->setContentsMargins(0, 0, 0, 0);
  auto* nameLine = new QWidget(first);
  auto* nl = new RecordLayout(markAfterLayout{4}, nameLine);
  QWidget* name = nullptr;
  // Only a row with a note gets the hovering label. The others use plain text, as they have
  // nothing to show in a tip.
  if (!shown.note.empty()) {
    name = new HoverNote(q(shown.text), q(shown.note), pages_.mainTip(), 14, nameLine);
  } else {
    name = PlainText::Themed(q(shown.text), false, 14, nameLine);
  }
  name->setObjectName("historyName");
  nl->addWidget(name);
  nl->addWidget(starMark(shown.starred, nameLine));
  fb->addWidget(nameLine, 1);
  auto* time = PlainText::Themed(q(historyTimeText(r.StartedAt, now)), false, 12, first);
  time->setObjectName("historyTime");
  fb->addWidget(time);
  lines->addWidget(first);
  auto* meta = PlainText::Themed(q(historyMetaText(r, now)), false, 12, texts);
  meta->setObjectName("historyMeta");
  lines->addWidget(meta);
  lines->addStretch(1);
  border->addWidget(texts, 1);
  std::function<void()> video;
  // The record is copied into both callbacks, since `rows` can grow or be cleared while the row is
  // on screen.
  if (svc_.app() && svc_.app()->VideoUsable()) video = [this, r] { onHistoryCall(true, r); };
  auto* actions = listRowActions(r.Remote, [this, r] { onHistoryCall(false, r); }, video, false, "", 24, 2, 16);
  auto* right = new QWidget(content);
  auto* rl = new RecordLayout(padRightLayout{14}, right);
  actions->setParent(right);
  rl->addWidget(actions);
  border->addWidget(right);
  auto* row = new ListRow(content);
  row->setObjectName("historyRow");
  row->setProperty("callId", q(r.CallID));
  return row;
}

// ---- page state ----

void historyState::reload() {
  filterTimer->stop();
  // A query still running carries the old number, so its result is dropped when it arrives:
  // started under 4, it finds `gen` at 5. This is also why `loading` may be cleared here without
  // waiting for that query.
  ++gen;
  loading = false;
  rows.clear();
  // Set before refreshEmpty, which then hides the text: an empty list with more to come is still
  // loading, not empty.
  hasMore = true;
  loadErr.reset();
  sel.clear();
  dragging = false;
  view->clearRows();
  refreshEmpty();
  loadMore();
}

void historyState::scheduleFilter(const std::string& text) {
  filter = text;
  filterTimer->start();
}

// Fetches the next page in a background task. `loading` admits one query per generation at a time,
// so scroll events during a query do not fetch the same page twice. The offset is the number of
// rows held: after two full pages it is 100.
void historyState::loadMore() {
  if (loading || !hasMore || !a->svc_.app()) return;
  loading = true;
  std::uint64_t g = gen;
  core::CallLogFilter f{filter, kListPage, static_cast<int>(rows.size())};
  if (!a->listTasks_) a->listTasks_ = std::make_shared<base::TaskGroup>("gui-lists");
  auto core = a->svc_.core;
  ListPages* app = a;
  // Looks the state up through `history_` instead of holding it, and compares generations before
  // it touches anything. Both a dropped state and an outdated result end here.
  auto finish = [app, g](base::Result<core::CallLogPage> res) {
    historyState* st = app->history_.get();
    if (!st || g != st->gen) return;  // reloaded meanwhile
    st->loading = false;
    if (!res) {
      st->loadErr = res.error();
      // A failure ends the paging, otherwise maybeLoadMore below would repeat the failing query at
      // once. The next reload sets `hasMore` again.
      st->hasMore = false;
      logx::Warn("查询通话记录失败", {{"err", res.error()}});
    } else {
      st->loadErr.reset();
      st->hasMore = res->HasMore;
      st->rows.insert(st->rows.end(), res->Records.begin(), res->Records.end());
      st->appendRows(res->Records);
    }
    st->refreshEmpty();
    // If the rows do not yet reach past the viewport, no scroll event would ask for more, so the
    // next page is requested here until the view is filled or the log ends.
    st->maybeLoadMore();
  };
  bool spawned = a->listTasks_->Spawn([core, f, app, finish](std::stop_token) {
    auto res = core->QueryCallLog(f);
    // The task only queries. The result is posted, because `finish` creates and changes widgets,
    // which Qt allows only on the GUI thread.
    app->posts_.post([finish, res = std::move(res)]() mutable { finish(std::move(res)); });
  });
  // When no task was started nothing will be posted, so `finish` is called directly. It clears
  // `loading` and shows the error like that of a failed query.
  if (!spawned) finish(base::Fail(base::Error::New("查询任务未能启动")));
}

void historyState::maybeLoadMore() {
  if (hasMore && !loading && detail::nearEnd(scroll, view)) loadMore();
}

// An error takes the place of the list only when there are no rows. If a later page fails, the
// records already loaded stay visible without a message. "No match" and "empty" wait until
// `hasMore` is false, so neither flashes up during the first query.
void historyState::refreshEmpty() {
  if (loadErr && rows.empty()) {
    emptyLabel->setText(QString::fromStdString("通话记录不可用：" + loadErr->Message()));
    emptyLabel->show();
  } else if (rows.empty() && !hasMore && !filter.empty()) {
    emptyLabel->setText("没有匹配的通话记录");
    emptyLabel->show();
  } else if (rows.empty() && !hasMore) {
    emptyLabel->setText("暂无通话记录");
    emptyLabel->show();
  } else {
    emptyLabel->hide();
  }
}

// Takes only the records of the new page and hands their widgets to the view in one batch. The
// caller adds the same records to `rows`, which keeps both in the same order.
void historyState::appendRows(const std::vector<core::CallRecord>& records) {
  std::vector<QWidget*> made;
  made.reserve(records.size());
  for (const auto& r : records) made.push_back(a->newHistoryRow(*this, r));
  view->appendRows(made);
}

}  // namespace ui
