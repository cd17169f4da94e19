// The contacts page: starred and all tabs, search by name (characters,
// pinyin, initials), number or note, 50 rows rendered at a time, selection
// with the mouse, calling from a row.

#include "ui/lists/list_pages.h"

#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>

#include <algorithm>

#include "config/config.h"
#include "core/app.h"
#include "core/errors.h"
#include "core/number.h"
#include "logx/log.h"
#include "ui/kit/common.h"
#include "ui/lists/list_widgets.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace ui {

using namespace detail;

namespace detail {

PageShell newPageShell(QWidget* parent, const char* name, const char* title, std::function<void()> onBack,
                       QWidget* right) {
  auto* page = new QWidget(parent);
  page->hide();
  // The page fills its own background so that nothing of the parent shows through it, and the
  // explicit hide() keeps it hidden even when the parent is shown later. The caller still has to
  // give the page a layout and put the header in it.
  page->setAutoFillBackground(true);
  page->setObjectName(name);
  auto* header = new QWidget(page);
  auto* box = new QVBoxLayout(header);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(pageTopBar(title, std::move(onBack), right, header));
  return {page, header, box};
}


// A vertical-only scroll container around `view`, calling onScroll on every
// scroll; the scroll container and the centred `label` share one place.
QWidget* listStack(QWidget* parent, QWidget* view, QScrollArea*& scroll, QLabel*& label, const QString& text,
                   std::function<void()> onScroll) {
  auto* stackHost = new QWidget(parent);
  auto* stack = new QStackedLayout(stackHost);
  stack->setStackingMode(QStackedLayout::StackAll);
  scroll = new QScrollArea(stackHost);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(view);
  view->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  if (onScroll)
    QObject::connect(scroll->verticalScrollBar(), &QScrollBar::valueChanged, stackHost,
                     [fn = std::move(onScroll)](int) { fn(); });
  label = new QLabel(text, stackHost);
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  // The label covers the whole list, so without this attribute it would take the clicks and drags
  // meant for the view below it.
  label->setAttribute(Qt::WA_TransparentForMouseEvents);
  label->hide();
  stack->addWidget(scroll);
  stack->addWidget(label);
  // The first widget added is the stack's current one and was raised: the
  // text goes over the list's empty area, which would hide it.
  label->raise();
  return stackHost;
}

// The one-shot 300 ms delay of a search or filter entry.
QTimer* delayTimer(QWidget* page, std::function<void()> fn) {
  auto* t = new QTimer(page);
  t->setSingleShot(true);
  t->setInterval(kListDelayMs);
  QObject::connect(t, &QTimer::timeout, page, std::move(fn));
  return t;
}

// Is the view within 184 px of its end?
bool nearEnd(const QScrollArea* scroll, const QWidget* view) {
  int y = scroll->verticalScrollBar()->value();
  // With 2000 px of rows and a 600 px viewport this turns true at y = 1216, as 1216 + 600 = 2000 -
  // 184. Rows that do not fill the viewport count as near the end at y = 0. The size hint is used
  // because a resizable scroll area stretches a short view to the viewport, so its height says
  // nothing about the rows.
  return y + scroll->viewport()->height() >= view->minimumSizeHint().height() - kListNearEnd;
}

}  // namespace detail

void ListPages::buildContactsPage() {
  if (contactsPage_) return;
  // `contacts_` owns the state, while the callbacks below hold a raw pointer to it, so the state
  // must live as long as the page's widgets can call back.
  auto st = std::make_shared<contactsState>(this);
  contacts_ = st;
  auto [page, header, hbox] =
      detail::newPageShell(parent_, "contactsPage", "通信录", [this] { pages_.showDialPage(); }, contactsToolbar(*st));
  auto* tabs = new QWidget(header);
  auto* tl = new QHBoxLayout(tabs);
  tl->setContentsMargins(0, 0, 0, 0);
  tl->setSpacing(0);
  st->tabStar = new SegmentedButton("常用联系人", [s = st.get()] { s->setTab(true); }, tabs);
  st->tabAll = new SegmentedButton("所有联系人", [s = st.get()] { s->setTab(false); }, tabs);
  tl->addWidget(st->tabStar, 1);
  tl->addWidget(st->tabAll, 1);
  hbox->addWidget(tabs);
  st->search = new QLineEdit(header);
  st->search->setObjectName("contactsSearch");
  st->search->setPlaceholderText("搜索名称（拼音/音头/汉字）、号码或备注");
  // textEdited fires for typing only, not for clear() or setText(), so setTab can empty the field
  // without starting the search delay.
  QObject::connect(st->search, &QLineEdit::textEdited, header,
                   [s = st.get()](const QString& t) { s->scheduleSearch(t.toStdString()); });
  // Enter skips the delay and also reads the address book again. `query` already holds the latest
  // text, because scheduleSearch stores it on each edit.
  QObject::connect(st->search, &QLineEdit::returnPressed, header, [s = st.get()] { s->reload(); });
  st->search->hide();
  hbox->addWidget(st->search);
  st->header = header;
  st->view = new ListView();
  // The press only remembers the row and the shift state. The selection changes on release or
  // during a drag, so a right click can keep a multiple selection for its menu.
  st->view->onPress = [s = st.get()](QPoint p, bool shift) {
    s->pressIdx = contactsState::indexAt(p.y());
    s->pressShift = shift;
  };
  st->view->onDrag = [s = st.get()](QPoint p) {
    s->dragging = true;
    s->dragSelect(s->pressIdx, contactsState::indexAt(p.y()));
  };
  st->view->onDragEnd = [s = st.get()] { s->dragging = false; };
  st->view->onRelease = [s = st.get()](QPoint p, Qt::MouseButton b, QPoint win) {
    // While a drag is on, dragSelect has already set the range, and a click selection here would
    // replace it.
    if (s->dragging) return;
    if (b == Qt::RightButton) {
      int i = contactsState::indexAt(p.y());
      if (i < 0 || i >= static_cast<int>(s->rows.size())) return;
      // The selection is settled before the menu opens, so that the highlighted rows and the
      // targets from menuTargets agree.
      s->ensureSelection(i);
      s->showRowMenu(i, win);
      return;
    }
    s->clickSelect(s->pressIdx, s->pressShift);
  };
  QLabel* emptyLabel = nullptr;
  QWidget* stack = listStack(page, st->view, st->scroll, emptyLabel, "暂无联系人", [s = st.get()] { s->maybeLoadMore(); });
  st->empty = emptyLabel;
  st->empty->setObjectName("contactsEmpty");
  auto* root = new QVBoxLayout(page);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(header);
  root->addWidget(stack, 1);
  st->searchTimer = delayTimer(page, [s = st.get()] { s->applyFilter(); });
  // The order matters here: setTab reloads only once `contactsPage_` is set, and the reload uses
  // the view, the scroll area, the label and the timer, so all of them must exist by now.
  contactsPage_ = page;
  pages_.setPageOpener("contacts", [this] { showContacts(); });
  st->setTab(true);
}

void ListPages::showContacts() {
  if (!contactsPage_) buildContactsPage();
  pages_.showPage(contactsPage_);
  contacts_->reload();
}

void ListPages::contactsOnCallEnded() {
  // A hidden page is skipped, since showContacts reloads whenever the page is opened.
  if (contacts_ && contactsPage_ && listPageShown(contactsPage_)) contacts_->reload();
}

void ListPages::onContactCall(bool video, const core::Contact& c) { listDial(c.Number, "", video); }

QWidget* ListPages::newContactsRow(contactsState& st, const contactEntry& e) {
  (void)st;
  auto* content = new QWidget();
  auto* border = new QHBoxLayout(content);
  border->setContentsMargins(0, 0, 0, 0);
  border->setSpacing(0);
  // The two lines, 2 px apart, centred, inset 2 px.
  auto* texts = new QWidget(content);
  auto* lines = new QVBoxLayout(texts);
  lines->setContentsMargins(2, 0, 0, 0);
  lines->setSpacing(2);
  lines->addStretch(1);
  auto* first = new QWidget(texts);
  auto* fl = new RecordLayout(markAfterLayout{4}, first);
  auto* number = PlainText::Themed(q(sanitizeNotifyText(e.c.Number, 60)), false, 14, first);
  number->setObjectName("contactNumber");
  fl->addWidget(number);
  fl->addWidget(starMark(e.c.Starred, first));
  lines->addWidget(first);
  auto* second = new QWidget(texts);
  auto* sl = new RecordLayout(nameNoteLayout{6, 0.62}, second);
  auto* name = PlainText::Themed(q(sanitizeNotifyText(e.c.Name, 60)), false, 12, second);
  name->setObjectName("contactName");
  std::string noteText = sanitizeNotifyText(e.c.Note, 60);
  auto* note = new PlainText(q(noteText), themeColor("disabled"), false, 12, second);
  note->setObjectName("contactNote");
  note->setVisible(!noteText.empty());
  sl->addWidget(name);
  sl->addWidget(note);
  lines->addWidget(second);
  lines->addStretch(1);
  border->addWidget(texts, 1);
  // The row actions, centred, 14 px from the right edge.
  core::Contact c = e.c;
  std::function<void()> video;
  // `video` stays empty when video cannot be used. This is decided when the row is made, so a
  // change shows only after the rows are built again.
  if (svc_.app() && svc_.app()->VideoUsable()) video = [this, c] { onContactCall(true, c); };
  auto* actions = listRowActions(c.Number, [this, c] { onContactCall(false, c); }, video, false, "", 24, 2, 16);
  auto* right = new QWidget(content);
  auto* rl = new RecordLayout(padRightLayout{14}, right);
  actions->setParent(right);
  rl->addWidget(actions);
  border->addWidget(right);
  auto* row = new ListRow(content);
  row->setObjectName("contactsRow");
  row->setProperty("key", q(e.key()));
  return row;
}

// ---- page state ----

void contactsState::setTab(bool star) {
  starOnly = star;
  tabStar->SetSelected(star);
  tabAll->SetSelected(!star);
  if (star) {
    query.clear();
    search->clear();
    search->hide();
  } else {
    search->show();
  }
  header->update();
  if (a->contactsPage_) reload();
}

void contactsState::reload() {
  // Without an App the old entries and rows stay on screen untouched.
  if (!a->svc_.app()) return;
  // The App's search table holds each contact's index, built once per
  // change of the address book, in the page's order (reading form, then key).
  auto res = a->svc_.app()->SearchContacts("");
  all.clear();
  all.reserve(res.Contacts.size());
  for (auto& c : res.Contacts) {
    // The key is taken before the contact is moved into the entry, as its number may be gone
    // afterwards.
    std::string k = core::ContactKey(c.Number);
    all.push_back({std::move(c), std::move(k)});
  }
  applyFilter();
  // Published last, so that a listener which looks up a contact finds the new `all` and `rows`.
  a->state_.contactEdited.publish();
}

// Rebuilds `rows` and the widgets from the tab and the query, and drops the selection. The starred
// and unfiltered lists are copied from `all`, while a real query goes to the App's search. A query
// of spaces alone counts as blank and gives the full list.
void contactsState::applyFilter() {
  // Stops a pending delay, which would otherwise run the same filter a second time after Enter or
  // a change of tab.
  if (searchTimer) searchTimer->stop();
  rows.clear();
  bool blank = QString::fromStdString(query).trimmed().isEmpty();
  if (blank || starOnly) {
    for (const auto& e : all)
      if (!starOnly || e.c.Starred) rows.push_back(e);
  } else if (a->svc_.app()) {
    auto res = a->svc_.app()->SearchContacts(query);
    rows.reserve(res.Contacts.size());
    for (auto& c : res.Contacts) {
      std::string k = core::ContactKey(c.Number);
      rows.push_back({std::move(c), std::move(k)});
    }
  }
  // `shown`, the view and `rowKeys` are reset together: renderMore continues from `shown`, and
  // refreshSelection takes the key of row i from `rowKeys[i]`.
  shown = 0;
  sel.clear();
  dragging = false;
  view->clearRows();
  rowKeys.clear();
  // Needed although renderMore refreshes the label too, because renderMore returns early when
  // there are no rows.
  refreshEmpty();
  renderMore();
  if (scroll->verticalScrollBar()->value() != 0) scroll->verticalScrollBar()->setValue(0);
}

void contactsState::scheduleSearch(const std::string& text) {
  query = text;
  searchTimer->start();
}

// Makes widgets for the next batch of `rows`. With 120 matches, `shown` goes 50, 100, 120, and
// further calls do nothing. Each widget adds one key to `rowKeys`, which keeps both in the same
// order.
void contactsState::renderMore() {
  if (shown >= rows.size()) return;
  std::size_t end = std::min(rows.size(), shown + kListPage);
  std::vector<QWidget*> made;
  made.reserve(end - shown);
  for (std::size_t i = shown; i < end; ++i) {
    made.push_back(a->newContactsRow(*this, rows[i]));
    rowKeys.push_back(rows[i].key());
  }
  view->appendRows(made);
  shown = end;
  refreshEmpty();
}

void contactsState::maybeLoadMore() {
  if (shown < rows.size() && detail::nearEnd(scroll, view)) renderMore();
}

// The text appears only when `rows` is empty, and the first matching cause wins: load error,
// starred tab, search without a match, empty address book.
void contactsState::refreshEmpty() {
  if (!rows.empty()) {
    empty->hide();
    return;
  }
  // An address book that cannot be read is not an empty one.
  if (auto err = a->svc_.app() ? a->svc_.app()->ContactsLoadError() : std::nullopt)
    empty->setText(QString::fromStdString("通信录不可用：" + err->Message()));
  else if (starOnly) empty->setText("暂无常用联系人\n（右键联系人可设为常用）");
  else if (!QString::fromStdString(query).trimmed().isEmpty()) empty->setText("没有匹配的联系人");
  else empty->setText("暂无联系人\n（点右上角 ＋ 新增，或用「导入」导入 CSV）");
  empty->show();
}

void contactsState::clickSelect(int i, bool toggle) {
  bool inside = i >= 0 && i < static_cast<int>(rows.size());
  // A click outside the rows is passed on as a null key, and clickSelection decides what it means.
  // The rows are repainted only when it reports a change.
  if (clickSelection(sel, inside ? &rows[std::size_t(i)].key() : nullptr, toggle)) refreshSelection();
}

void contactsState::dragSelect(int from, int to) {
  auto keyAt = [this](int i) -> const std::string& { return rows[std::size_t(i)].key(); };
  if (rangeSelection(sel, from, to, static_cast<int>(rows.size()), keyAt)) refreshSelection();
}

// Covers the rendered rows only. `sel` holds keys rather than indexes, so it may also contain rows
// that have no widget yet.
void contactsState::refreshSelection() {
  for (int i = 0; i < view->count(); ++i)
    static_cast<ListRow*>(view->rowAt(i))->setSelected(sel.count(rowKeys[std::size_t(i)]) > 0);
}

// A row that is already selected leaves the selection alone, so a right click inside a group of
// five keeps all five. Any other row becomes the only one selected.
void contactsState::ensureSelection(int i) {
  if (i < 0 || i >= static_cast<int>(rows.size())) return;
  const std::string& k = rows[std::size_t(i)].key();
  if (sel.count(k)) return;
  sel = {k};
  refreshSelection();
}

// Walks `rows` rather than `sel`, so the keys come out in display order, rows not yet rendered
// included.
std::vector<std::string> contactsState::selectedKeys() const {
  std::vector<std::string> out;
  for (const auto& e : rows)
    if (sel.count(e.key())) out.push_back(e.key());
  return out;
}

// Searches `all`, so it also finds contacts the current filter hides. The pointer is valid only
// until the next reload, which clears `all`, and is null for an unknown key.
const contactEntry* contactsState::byKey(const std::string& key) const {
  for (const auto& e : all)
    if (e.key() == key) return &e;
  return nullptr;
}

// The whole selection is the target only if the row belongs to it and it has more than one key.
// With A and B selected, a menu on A acts on both and a menu on C on C alone. An index outside the
// rows gives no targets.
std::vector<std::string> contactsState::menuTargets(int i) const {
  if (i < 0 || i >= static_cast<int>(rows.size())) return {};
  const std::string& k = rows[std::size_t(i)].key();
  if (sel.count(k) && sel.size() > 1) return selectedKeys();
  return {k};
}

}  // namespace ui
