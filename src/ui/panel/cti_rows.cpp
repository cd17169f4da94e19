// The call panel's rows for the call-centre talk states: consultation,
// three-way call, monitored call and conference. Each rebuild builds new
// rows from the active call's call-centre state (the panel has thrown the
// previous ones away); the panel's shared widgets are only re-parented,
// re-tipped and re-iconed.

#include "ui/panel/cti_controls.h"

#include <QApplication>
#include <QBoxLayout>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include "config/config.h"
#include "core/app.h"
#include "core/errors.h"
#include "logx/log.h"
#include "ui/kit/common.h"
#include "ui/kit/buttons.h"
#include "ui/panel/call_widgets.h"
#include "ui/kit/icons.h"
#include "ui/kit/layouts.h"
#include "ui/panel/party_rows.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/widgets.h"

namespace ui {

using namespace detail;

namespace {

const QColor kAmber(0xFB, 0xC0, 0x2D);
const QColor kRed(0xE5, 0x39, 0x35);

// An image drawn at `icon` px, centred in a cell of `cell` px; shows a
// state and takes no taps.
class IconCell : public QWidget {
 public:
  IconCell(QImage img, int icon, int cell, QWidget* parent = nullptr)
      : QWidget(parent), img_(std::move(img)), icon_(icon), cell_(cell) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  QSize minimumSizeHint() const override { return QSize(cell_, cell_); }
  QSize sizeHint() const override { return minimumSizeHint(); }
  const QImage& image() const { return img_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QSize s = img_.size().scaled(icon_, icon_, Qt::KeepAspectRatio);
    p.drawImage(QRect((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height()), img_);
  }

 private:
  QImage img_;
  int icon_, cell_;
};

QImage iconImage(const Icon& icon, const QColor& tint, int px) {
  double scale = qApp ? qApp->devicePixelRatio() : 1.0;
  int side = std::max(1, int(px * std::max(scale, 1.0) * 2));
  return toImage(tint.isValid() ? tintIcon(icon, tint) : icon, QSize(side, side));
}

// A right arrow in `colour` (the toolkit has no arrow glyph of its own that
// reads at this size): a shaft and an open head, drawn at twice the size.
QImage arrowImage(const QColor& colour, int px) {
  int side = px * 2;
  QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(colour, side / 9.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  double m = side * 0.2, c = side / 2.0;
  p.drawLine(QPointF(m, c), QPointF(side - m, c));
  p.drawPolyline(QPolygonF({QPointF(c + side * 0.05, m + side * 0.05), QPointF(side - m, c),
                            QPointF(c + side * 0.05, side - m - side * 0.05)}));
  return img;
}

// A row of the panel: the first widget on the left, the others flush right.
QWidget* row(std::initializer_list<QWidget*> items) {
  auto* r = new QWidget();
  auto* lay = new RecordLayout(panelRowLayout{}, r);
  for (QWidget* w : items) {
    if (!w) continue;
    lay->addWidget(w);
    w->show();
  }
  return r;
}

void addTo(QWidget* r, QWidget* w) {
  if (!r || !w) return;
  r->layout()->addWidget(w);
  w->show();
}

Icon memberIcon(const std::string& kind, bool active) {
  const IconSet& ic = icons();
  if (kind == "vmuted") return active ? ic.ctiVideoOff : ic.ctiVideo;
  if (kind == "muted") return active ? ic.ctiMicOff : ic.ctiMic;
  return active ? ic.ctiSpeakerOff : ic.ctiSpeaker;
}

QWidget* spacer(int w, int h) {
  auto* s = new QWidget();
  s->setFixedSize(w, h);
  return s;
}

QWidget* rowsBlock(const std::vector<QWidget*>& rows) {
  auto* block = new QWidget();
  auto* lay = new RecordLayout(panelRowsLayout{36, 4}, block);
  for (QWidget* r : rows) lay->addWidget(r);
  return block;
}

}  // namespace

// ---- rebuilding ----

TalkContent CTIControls::talkRows(const PanelParts& parts) {
  const auto& call = state_.call().call;
  if (!call) return {};
  const core::CTIState& st = call->CTI;
  p_ = parts;
  rows_ = 0;
  // The rows of the call's talk state.
  QWidget* content = nullptr;
  switch (talkRowsFor(st.TalkState)) {
    case TalkRows::Consult:
      content = rowsBlock(consultRows(st));
      break;
    case TalkRows::Monitor:
      content = rowsBlock(monitorRows(st));
      break;
    case TalkRows::ThreeWay:
      content = rowsBlock(threeWayRows(st));
      break;
    case TalkRows::Conference:
      content = conferenceRows(st);
      break;
    case TalkRows::TwoParty:
      break;
  }
  p_ = {};
  return {content, rows_};
}

QWidget* CTIControls::talkBottomRow() {
  return row({p_.timer, p_.video, p_.mic, p_.speaker});
}

QWidget* CTIControls::holdIndicator(int size) {
  auto* cell = new IconCell(iconImage(icons().replayWhite, disabledIconColor(), roundHalf(size / 2.0)),
                            roundHalf(size / 2.0), size);
  auto* shifted = new QWidget();
  auto* lay = new ShiftedLayout(-2, shifted);
  lay->addWidget(cell);
  return shifted;
}

// ---- party texts ----

std::string CTIControls::peerText(const std::string& number, const std::string& name) const {
  std::string contactName;
  if (!number.empty() && (name.empty() || name == number)) {
    if (auto c = svc_.contactFor(number)) contactName = c->Name;
  }
  return peerTextOf(number, name, contactName);
}

QWidget* CTIControls::peerLabel(const std::string& number, const std::string& name) {
  QString text = q(peerText(number, name));
  auto contact = number.empty() ? std::nullopt : svc_.contactFor(number);
  QWidget* label = nullptr;
  if (contact && !contact->Note.empty()) {
    label = new HoverNote(text, q(contact->Note), p_.tip, themeSize("text"));
  } else {
    label = ctiText(text);
  }
  auto* star = new IconCell(iconImage(icons().star, QColor(), 14), 14, 14);
  star->setVisible(contact && contact->Starred);
  auto* box = new QWidget();
  auto* lay = new RecordLayout(markAfterLayout{4}, box);
  lay->addWidget(label);
  lay->addWidget(star);
  box->setProperty("partyText", text);
  return box;
}

// ---- consultation, three-way, monitoring ----

std::vector<QWidget*> CTIControls::consultRows(const core::CTIState& st) {
  ConsultTexts t = consultTexts(st.ConsultPhase);
  setStateText(QString::fromUtf8(t.state));
  cti_.finishConsult->setTip(p_.tip, QString::fromUtf8(t.finishTip));
  QWidget* r1 = row({p_.state});
  if (t.talking) {
    addTo(r1, cti_.threeWay);
    addTo(r1, cti_.consultTransfer);
  }
  QWidget* r2 = row({p_.name, holdIndicator(36)});
  QWidget* r3 = row({peerLabel(st.Consultee, st.ConsulteeName), cti_.finishConsult});
  rows_ = 4;
  return {r1, r2, r3, talkBottomRow()};
}

std::vector<QWidget*> CTIControls::threeWayRows(const core::CTIState& st) {
  setStateText("三方通话中");
  bool owner = ctiOwner(st);
  p_.hangup->setTip(p_.tip, "退出三方");
  p_.hangup->SetIcon(icons().exitConference);
  std::vector<QWidget*> rows{row({p_.state, p_.hangup})};
  for (const std::string& number : threeWayRemotes(st, ownAccount())) {
    QWidget* r = row({peerLabel(number, st.NameOf(number))});
    if (owner) addTo(r, newExitThreeWayBtn(number));
    rows.push_back(r);
  }
  rows.push_back(talkBottomRow());
  rows_ = 4;
  return rows;
}

std::vector<QWidget*> CTIControls::monitorRows(const core::CTIState& st) {
  const auto& ic = icons();
  monitorWhisper_ = st.MonitorPhase == "whisper";
  Icon whisperIcon = monitorWhisper_ ? ic.monitor : ic.whisper;
  setStateText(monitorWhisper_ ? "监听耳语中" : "监听中");
  cti_.whisper->setTip(p_.tip, monitorWhisper_ ? "监听" : "耳语");
  setSpinningIcon(cti_.whisper, whisperIcon);
  QWidget* r1 = row({p_.state, cti_.whisper, cti_.intervene, cti_.intercept});
  p_.hangup->setTip(p_.tip, "结束监听");

  MonitorPair pair = monitorPair(st);
  auto* pairBox = new QWidget();
  auto* pl = new MonitorPeerLayout(4, pairBox);
  auto name = [&](const std::string& n, const std::string& no) {
    auto* note = new HoverNote(q(n), q(n), p_.tip, themeSize("text"));
    note->SetClipOnly(true);
    note->setProperty("naturalWidth", naturalWidth(note->text()));
    if (n.empty() || n == no) note->hide();
    return note;
  };
  pl->addWidget(ctiText(q(pair.leftNo)));
  pl->addWidget(name(pair.leftName, pair.leftNo));
  pl->addWidget(new IconCell(arrowImage(themeForegroundNRGBA(), 14), 14, 14));
  pl->addWidget(ctiText(q(pair.rightNo)));
  pl->addWidget(name(pair.rightName, pair.rightNo));
  QWidget* r2 = row({pairBox, p_.hangup});
  rows_ = 3;
  return {r1, r2, talkBottomRow()};
}

// ---- small buttons ----

CompactButton* CTIControls::newSmallHangupBtn(const QString& tip, std::function<void(CompactButton*)> onTap) {
  auto* b = CompactButton::Panel(newCircleMinusIcon(), kAmber, nullptr, 36);
  b->SetIconSize(16);
  b->setTip(p_.tip, tip);
  b->SetOnTap([b, onTap = std::move(onTap)] {
    if (onTap) onTap(b);
  });
  return b;
}

CompactButton* CTIControls::newExitThreeWayBtn(const std::string& number) {
  return newSmallHangupBtn("强制挂断", [this, number](CompactButton* b) {
    (void)runCTI(b, "exitThreeWay", nlohmann::json{{"target", number}});
  });
}

CompactButton* CTIControls::newRemoveMemberBtn(const std::string& number) {
  return newSmallHangupBtn("移除成员", [this, number](CompactButton* b) {
    (void)runCTI(b, "removeConferenceMembers", nlohmann::json{{"members", nlohmann::json::array({number})}});
  });
}

CompactButton* CTIControls::newCancelCallBtn(const std::string& number) {
  auto* b = CompactButton::Panel(icons().stopWhite, kRed, nullptr, 36);
  b->setTip(p_.tip, "取消呼叫");
  b->SetOnTap([this, b, number] {
    (void)runCTI(b, "removeConferenceMembers", nlohmann::json{{"members", nlohmann::json::array({number})}});
  });
  return b;
}

QWidget* CTIControls::hostMark() {
  auto* h = new HoverIcon(icons().host, p_.tip, 14);
  h->SetNote("主持人");
  return h;
}

QWidget* CTIControls::memberStateControl(const std::string& number, const std::string& kind, bool active, bool iAmOwner) {
  MemberControl c = memberControlFor(kind, active);
  Icon icon = memberIcon(kind, active);
  if (iAmOwner) {
    auto* b = CompactButton::Panel(icon, c.colour, nullptr, 36);
    b->SetIconSize(16);
    b->setTip(p_.tip, QString::fromUtf8(c.tip));
    b->SetOnTap([this, b, number, action = std::string(c.action)] {
      (void)runCTI(b, action, nlohmann::json{{"member", number}});
    });
    b->setProperty("memberAction", QString::fromUtf8(c.action));
    return b;
  }
  auto* cell = new IconCell(iconImage(icon, c.colour, 16), 16, 36);
  cell->setProperty("memberState", QString::fromUtf8(c.icon));
  return cell;
}

// ---- conference ----

QWidget* CTIControls::conferenceRows(const core::CTIState& st) {
  setStateText("会议中");
  bool owner = ctiOwner(st);
  // The header: the state, the owner's add and finish buttons, and leaving.
  QWidget* header = row({p_.state});
  if (owner) {
    cti_.addMember->setTip(p_.tip, "添加成员");
    cti_.finishConference->setTip(p_.tip, "结束会议");
    addTo(header, cti_.addMember);
    addTo(header, cti_.finishConference);
  }
  p_.hangup->setTip(p_.tip, "退出会议");
  p_.hangup->SetIcon(icons().exitConference);
  addTo(header, p_.hangup);
  // A row per member, in the conference's order, under the header.
  std::vector<core::ConferenceMember> members = conferenceOrder(st);
  auto* list = new QWidget();
  auto* box = new QVBoxLayout(list);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(themeSize("padding"));
  box->addWidget(header);
  header->setFixedHeight(36);
  for (const auto& m : members) {
    QWidget* r = conferenceMemberRow(m, st.Owner, owner);
    r->setFixedHeight(36);
    box->addWidget(r);
  }
  QWidget* bottom = talkBottomRow();
  bottom->setFixedHeight(36);
  box->addWidget(bottom);
  box->addStretch(1);
  // The list scrolls when the members outgrow the panel.
  auto* scroll = new QScrollArea();
  scroll->setObjectName("conferenceScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setWidgetResizable(true);
  scroll->setWidget(list);
  scroll->viewport()->setAutoFillBackground(false);
  list->setAutoFillBackground(false);
  // The panel's height in rows: the members, the header and the bottom row.
  rows_ = int(members.size()) + 2;
  return scroll;
}

QWidget* CTIControls::conferenceMemberRow(const core::ConferenceMember& m, const std::string& owner, bool iAmOwner) {
  MemberRowPlan plan = planMemberRow(m, owner, ownAccount(), iAmOwner, video_.callHasVideo());
  QWidget* lead = nullptr;
  switch (plan.lead) {
    case MemberRowPlan::Lead::Remove:
      lead = newRemoveMemberBtn(m.TelNo);
      break;
    case MemberRowPlan::Lead::Host:
      lead = hostMark();
      break;
    case MemberRowPlan::Lead::Blank:
      lead = spacer(36, 36);
      break;
  }
  auto* left = new QWidget();
  auto* ll = new ConferenceLeadLayout(36, 4, left);
  ll->addWidget(lead);
  ll->addWidget(peerLabel(m.TelNo, m.DisplayName));
  QWidget* r = row({left});
  for (std::size_t i = 0; i < plan.kinds.size(); ++i)
    addTo(r, memberStateControl(m.TelNo, plan.kinds[i], plan.active[i], iAmOwner));
  if (plan.cancelButton) addTo(r, newCancelCallBtn(m.TelNo));
  r->setProperty("memberNumber", q(m.TelNo));
  return r;
}

}  // namespace ui
