// The agents page: the online agents the call-centre server reports
// ("listAgents"), with status, skill groups and row actions, filtered
// locally by number, name or skill group.

#include "ui/lists/list_pages.h"

#include <QApplication>
#include <QBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPalette>
#include <QPointer>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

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
// `scroll` and `label` are references that the call fills in; buildAgentsPage() keeps both in the
// page state.
QWidget* listStack(QWidget* parent, QWidget* view, QScrollArea*& scroll, QLabel*& label, const QString& text,
                   std::function<void()> onScroll);
// scheduleSearch() starts this timer and applyFilter() stops it; `fn` runs when it fires.
QTimer* delayTimer(QWidget* page, std::function<void()> fn);
}  // namespace detail

namespace {

// The rounded background of a skill tag, in the theme's button colour (a
// shade darker where that equals the window's, so the tag stays visible).
class TagBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    // The colours are read at paint time, so a theme change shows at the next repaint.
    QColor c = themeColor("button");
    // In the dark theme the tag gets lighter instead: a brightness of 50 becomes 70 (times 1.4).
    // Otherwise it gets darker: 224 becomes 200 (divided by 1.12).
    if (c == themeColor("background")) c = themeVariant() == Variant::Dark ? c.lighter(140) : c.darker(112);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(rect(), 3, 3);
  }
};

// A skill group on a rounded tag; with a note, a hover note showing it.
QWidget* newSkillTag(const QString& text, const QString& note, TooltipLayer* layer, QWidget* parent) {
  auto* tag = new TagBox(parent);
  tag->setObjectName("skillTag");
  tag->setProperty("note", note);
  auto* l = new QHBoxLayout(tag);
  l->setContentsMargins(5, 1, 5, 1);
  QWidget* label = nullptr;
  // Only a tag with a note needs the tooltip layer; the other kind is plain text.
  if (!note.isEmpty()) label = new HoverNote(text, note, layer, 12, tag);
  else label = PlainText::Themed(text, false, 12, tag);
  l->addWidget(label);
  return tag;
}

}  // namespace

void ListPages::buildAgentsPage() {
  // Both showAgents() and agentsOnResult() may ask for the page, so a second call must not build
  // another one.
  if (agentsPage_) return;
  auto st = std::make_shared<agentsState>(this);
  // `agents_` owns the state. The handlers below capture the raw pointer and do not keep it alive,
  // so it must outlast the page's signals.
  agents_ = st;
  auto [page, header, hbox] = detail::newPageShell(parent_, "agentsPage", "在线座席", [this] { pages_.showDialPage(); });
  auto* searchRow = new QWidget(header);
  auto* sr = new QHBoxLayout(searchRow);
  sr->setContentsMargins(0, 0, 0, 0);
  st->search = new QLineEdit(searchRow);
  st->search->setObjectName("agentsSearch");
  st->search->setPlaceholderText("搜索座席号 / 名称 / 技能组");
  // textEdited fires for the user's typing, not for text set by code. Return, below, filters at
  // once without waiting for the timer.
  QObject::connect(st->search, &QLineEdit::textEdited, searchRow,
                   [s = st.get()](const QString& t) { s->scheduleSearch(t.toStdString()); });
  QObject::connect(st->search, &QLineEdit::returnPressed, searchRow, [s = st.get()] { s->applyFilter(); });
  sr->addWidget(st->search, 1);
  auto* refresh = new QToolButton(searchRow);
  refresh->setObjectName("agentsRefresh");
  refresh->setIcon(refresh->style()->standardIcon(QStyle::SP_BrowserReload));
  refresh->setAutoRaise(true);  // low importance
  QObject::connect(refresh, &QToolButton::clicked, searchRow, [s = st.get()] { s->request(); });
  sr->addWidget(refresh);
  hbox->addWidget(searchRow);
  st->body = new ListView();
  QLabel* emptyLabel = nullptr;
  QWidget* stack = listStack(page, st->body, st->scroll, emptyLabel, "", nullptr);
  st->empty = emptyLabel;
  st->empty->setObjectName("agentsEmpty");
  auto* root = new QVBoxLayout(page);
  root->setContentsMargins(0, 0, 0, 0);
  root->addWidget(header);
  root->addWidget(stack, 1);
  st->searchTimer = delayTimer(page, [s = st.get()] { s->applyFilter(); });
  st->page = page;
  agentsPage_ = page;
  pages_.setPageOpener("agents", [this] { showAgents(); });
}

void ListPages::showAgents() {
  if (!agentsPage_) buildAgentsPage();
  if (pages_.mainTip()) pages_.mainTip()->hideTip();
  pages_.showPage(agentsPage_);
  // Asked again at each showing; the rows from the last answer stay visible until the new one
  // arrives.
  agents_->request();
}

void ListPages::agentsOnResult(const nlohmann::json& d) {
  if (str(d, "action").value_or("") != "listAgents") return;
  // `agents_` is set by building the page, so the page must exist before the result is handed on.
  if (!agentsPage_) buildAgentsPage();
  static const nlohmann::json none;
  // Indexing a const JSON object needs the key to be present, hence the check. The static null
  // value gives the reference something lasting to bind to when there is no "data".
  const nlohmann::json& data = d.is_object() && d.contains("data") ? d["data"] : none;
  agents_->onResult(flag(d, "success"), data, str(d, "code").value_or(""), str(d, "message").value_or(""));
}

// ---- page state ----

void agentsState::onResult(bool ok, const nlohmann::json& data, const std::string& code, const std::string& message) {
  (void)code;  // logged with the toast by the result handling
  if (ok) {
    all = parseAgentEntries(data);
    // Set before applyFilter(), because rebuild() reads it to decide whether an empty list may be
    // called empty.
    loaded = true;
    applyFilter();
    return;
  }
  loaded = true;
  // A failed refresh keeps the agents already listed; the error text appears only when there are
  // none.
  if (all.empty()) showEmpty("获取失败：" + (message.empty() ? std::string("获取在线座席失败") : message));
}

void agentsState::request() {
  if (!a || !a->svc_.app()) return;
  // The loading text shows only if the request was sent and no answer has come yet, so later
  // refreshes leave the list as it is.
  if (a->listCTI(nullptr, "listAgents", nullptr) && !loaded) showEmpty("正在获取坐席列表…");
}

void agentsState::scheduleSearch(const std::string& text) {
  query = text;
  // Starting a running QTimer restarts it, so the filter waits for a pause in typing.
  searchTimer->start();
}

void agentsState::applyFilter() {
  // Stops a pending search from repeating the same filter, for example after Return.
  searchTimer->stop();
  std::string own = a->svc_.app() ? core::NormalizeNumber(a->svc_.app()->State().Register.Account) : "";
  // `all` stays unfiltered, so clearing the search brings everyone back without asking the server.
  rows = filterAgents(all, query, own);
  rebuild();
}

void agentsState::rebuild() {
  if (!body) return;
  body->clearRows();
  std::vector<QWidget*> made;
  made.reserve(rows.size());
  for (const auto& e : rows) made.push_back(newAgentRow(e.No, e.DisplayName, skillGroups(e.ACD), e.Mode, e.Status));
  body->appendRows(made);
  if (!rows.empty()) empty->hide();
  else if (loaded) showEmpty("暂无在线座席");
}

void agentsState::showEmpty(const std::string& text) {
  empty->setText(QString::fromStdString(text));
  empty->show();
}

void agentsState::dialNumber(const std::string& number, const std::string& name, bool video) {
  a->listDial(number, name, video);
}

// Builds one row: seat icon, number over name, then status, tags and buttons. The callbacks copy
// the number and name, since a later filter replaces the entries they came from.
QWidget* agentsState::newAgentRow(const std::string& number, const std::string& name,
                                  const std::vector<std::string>& groups, const std::string& mode,
                                  const std::string& status) {
  (void)mode;  // not shown
  auto* content = new QWidget();
  auto* border = new QHBoxLayout(content);
  border->setContentsMargins(0, 0, 0, 0);
  border->setSpacing(4);
  // The seat icon in the status colour.
  auto* left = new QWidget(content);
  auto* ll = new RecordLayout(padLeftLayout{2}, left);
  auto* seat = new HoverIcon(tintIcon(icons().agentSeat, agentStatusColor(status)), a->pages_.mainTip(), 18, left);
  seat->setObjectName("agentSeat");
  ll->addWidget(seat);
  border->addWidget(left, 0, Qt::AlignVCenter);
  // Number above name.
  auto* texts = new QWidget(content);
  auto* lines = new QVBoxLayout(texts);
  lines->setContentsMargins(0, 0, 0, 0);
  lines->setSpacing(2);
  lines->addStretch(1);
  auto* numLine = new QWidget(texts);
  auto* nl = new RecordLayout(markAfterLayout{4}, numLine);
  // Only the shown text is sanitized; dialling and the row's "number" property use the number as
  // received.
  auto* num = PlainText::Themed(QString::fromStdString(sanitizeNotifyText(number, 60)), false, 14, numLine);
  num->setObjectName("agentNumber");
  nl->addWidget(num);
  lines->addWidget(numLine);
  auto* nm = new PlainText(QString::fromStdString(sanitizeNotifyText(name, 60)),
                           QApplication::palette().color(QPalette::PlaceholderText), false, 12, texts);
  nm->setObjectName("agentName");
  lines->addWidget(nm);
  lines->addStretch(1);
  // The stretch gives this column the spare width, pushing the status and buttons to the right
  // edge.
  border->addWidget(texts, 1);
  // Status over the skill tags, then the row actions.
  auto* right = new QWidget(content);
  auto* rb = new QHBoxLayout(right);
  rb->setContentsMargins(0, 0, 14, 0);
  auto* info = new QWidget(right);
  auto* il = new QVBoxLayout(info);
  il->setContentsMargins(0, 0, 0, 0);
  il->setSpacing(0);
  auto* st = PlainText::Themed(QString::fromStdString(agentStatusText(status)), false, 12, info);
  st->setObjectName("agentStatus");
  il->addWidget(st, 0, Qt::AlignRight);
  if (!groups.empty()) {
    auto* tags = new QWidget(info);
    auto* tl = new QHBoxLayout(tags);
    tl->setContentsMargins(0, 0, 0, 0);
    tl->setSpacing(2);
    tl->addWidget(newSkillTag(QString::fromStdString(sanitizeNotifyText(groups[0], 60)), "", a->pages_.mainTip(), tags));
    if (groups.size() > 1) {
      std::string rest;
      // The first group has its own tag and the rest go into the hover note: groups A, B and C
      // give a tag "A" and a tag "more" with the note "B, C".
      for (std::size_t i = 1; i < groups.size(); ++i) rest += (i > 1 ? ", " : "") + groups[i];
      tl->addWidget(newSkillTag("more", QString::fromStdString(sanitizeNotifyText(rest, 200)), a->pages_.mainTip(), tags));
    }
    il->addWidget(tags, 0, Qt::AlignRight);
  }
  rb->addWidget(info, 0, Qt::AlignVCenter);
  std::function<void()> video;
  // Left empty when video is not usable; listRowActions() takes an empty callback to mean that the
  // row cannot make video calls.
  if (a->svc_.app() && a->svc_.app()->VideoUsable()) video = [this, number, name] { dialNumber(number, name, true); };
  // The container comes back even when no action applies, so it can be placed without a null
  // check. The last three numbers are the button size, corner radius and video icon size.
  auto* actions = a->listRowActions(number, [this, number, name] { dialNumber(number, name, false); }, video, true,
                                    status, 24, 2, 16);
  actions->setParent(right);
  rb->addWidget(actions, 0, Qt::AlignVCenter);
  border->addWidget(right);
  auto* row = new ListRow(content);
  row->setObjectName("agentRow");
  row->setProperty("number", QString::fromStdString(number));
  return row;
}

}  // namespace ui
