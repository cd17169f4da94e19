// The call panel's rows for the call-centre talk states: consultation,
// three-way call, monitored call and conference. Each rebuild throws the
// previous rows away and builds new ones from the active call's call-centre
// state; the panel's shared widgets are only re-parented, re-tipped and
// re-iconed.

#include "ui/app.h"

#include <QApplication>
#include <QBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QWidget>

#include "logx/log.h"
#include "ui/app_internal.h"
#include "ui/buttons.h"
#include "ui/icons.h"
#include "ui/layouts.h"
#include "ui/party_rows.h"
#include "ui/theme.h"
#include "ui/tooltip.h"
#include "ui/widgets.h"

namespace ui {

using namespace detail;

namespace {

// Builds the panel's content for one talk state and wires its buttons to call-centre requests.
// rebuildTalkRows clears the panel, puts the shared buttons back to their defaults and then calls
// the builder for the state; that order matters, because the builders override some of the
// defaults. Each builder sets the state text, fills its rows and sets the panel height. What to
// show is decided by the pure functions such as talkRowsFor and planMemberRow, while the code here
// makes widgets of it. Taps go out through runCTI with the party's number, held by value in the
// button.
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
    // Keeps the proportions: a 60 x 30 image at icon size 16 is drawn 16 x 8, centred in whatever
    // size the cell was given.
    QSize s = img_.size().scaled(icon_, icon_, Qt::KeepAspectRatio);
    p.drawImage(QRect((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height()), img_);
  }

 private:
  QImage img_;
  int icon_, cell_;
};

// Renders at twice the device size, so that IconCell only ever scales down: 14 px at a ratio of
// 1.5 gives 42. An invalid tint keeps the icon's own colours, as the star needs.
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
  // For 14 px the side is 28: the shaft runs from x 5.6 to 22.4 at y 14, and the head opens from
  // that tip back to x 15.4 at y 7 and 21.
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
    // Null entries are skipped, which lets a caller write an optional button inline.
    if (!w) continue;
    lay->addWidget(w);
    // Needed for shared widgets: addWidget alone leaves one hidden that was hidden explicitly.
    w->show();
  }
  return r;
}

// Appends on the right, so the order of the calls is the order on screen. The row must already
// have a layout, as those from row() do.
void addTo(QWidget* r, QWidget* w) {
  if (!r || !w) return;
  r->layout()->addWidget(w);
  w->show();
}

// Must treat the kinds as memberControlFor does, including the fall-through to the speaker, or the
// icon and the action of a control would disagree.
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

void App::rebuildTalkRows() {
  // 1.
  if (!callRows_ || !activeCall_) return;
  const core::CTIState& st = activeCall_->CTI;
  TalkRows kind = talkRowsFor(st.TalkState);
  // Leaves before anything is cleared; the two-party rows are rebuilt entirely by rebuildCallRows.
  if (kind == TalkRows::TwoParty) {
    rebuildCallRows(2);
    return;
  }
  // 2.
  stopRingShake();
  clearPanelRows(callRows_, callW_);
  ringFlashRect_ = nullptr;
  // 3.
  const auto& ic = icons();
  // Defaults for the builders to change: three-way and conference replace tip and icon, monitoring
  // only the tip. Without this reset the look of the previous talk state would remain.
  hangupBtn_->setTip(callTip_, "挂断");
  hangupBtn_->SetIcon(ic.stopWhite);
  applySpeakerButton();
  applyMicButton();
  applyVideoButton();
  // 4.
  QWidget* content = nullptr;
  switch (kind) {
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
    // Not reached, since two-party returned above; listed so that the switch names every kind.
    case TalkRows::TwoParty:
      break;
  }
  // 5. The frame: 4 px above, below and on the right, 6 px on the left.
  auto* border = new QWidget();
  auto* bl = new QVBoxLayout(border);
  bl->setContentsMargins(6, 4, 4, 4);
  bl->setSpacing(0);
  bl->addWidget(content);
  callRows_->layout()->addWidget(border);
  border->show();
  // Places the new rows at once instead of waiting for the next layout pass.
  callRows_->layout()->activate();
  callRows_->update();
}

QWidget* App::talkBottomRow() {
  // These are the panel's shared widgets, and a widget has one parent, so a rebuild may call this
  // for one row only.
  return row({callTimerLabel_, callHasVideo_ ? videoBtn_ : nullptr, micBtn_, speakerBtn_});
}

QWidget* App::holdIndicator(int size) {
  // Size 36 gives an 18 px icon in a 36 px cell, which the layout below raises by 2 px.
  auto* cell = new IconCell(iconImage(icons().replayWhite, disabledIconColor(), roundHalf(size / 2.0)),
                            roundHalf(size / 2.0), size);
  auto* shifted = new QWidget();
  auto* lay = new ShiftedLayout(-2, shifted);
  lay->addWidget(cell);
  return shifted;
}

// ---- party texts ----

std::string App::peerText(const std::string& number, const std::string& name) const {
  std::string contactName;
  // The address book is asked only when the state has no usable name, the same condition under
  // which peerTextOf would use the contact.
  if (!number.empty() && (name.empty() || name == number)) {
    if (auto c = contactFor(number)) contactName = c->Name;
  }
  return peerTextOf(number, name, contactName);
}

QWidget* App::peerLabel(const std::string& number, const std::string& name) {
  QString text = q(peerText(number, name));
  // Looked up whatever the name is, because the note and the star come from the contact even when
  // the text does not. An empty number has no contact.
  auto contact = number.empty() ? std::nullopt : contactFor(number);
  QWidget* label = nullptr;
  if (contact && !contact->Note.empty()) {
    label = new HoverNote(text, q(contact->Note), callTip_, themeSize("text"));
  } else {
    label = ctiText(text);
  }
  auto* star = new IconCell(iconImage(icons().star, QColor(), 14), 14, 14);
  // Hidden rather than left out, so the box has the same two children for each party.
  star->setVisible(contact && contact->Starred);
  auto* box = new QWidget();
  auto* lay = new RecordLayout(markAfterLayout{4}, box);
  lay->addWidget(label);
  lay->addWidget(star);
  box->setProperty("partyText", text);
  return box;
}

// ---- consultation, three-way, monitoring ----

std::vector<QWidget*> App::consultRows(const core::CTIState& st) {
  ConsultTexts t = consultTexts(st.ConsultPhase);
  setStateText(QString::fromUtf8(t.state));
  // One button serves all phases; only its tip moves from cancelling to ending the consultation.
  cti_.finishConsult->setTip(callTip_, QString::fromUtf8(t.finishTip));
  QWidget* r1 = row({callStateLabel_});
  // The talking phase alone offers these two. In the other phases they are simply not added to the
  // new row.
  if (t.talking) {
    addTo(r1, cti_.threeWay);
    addTo(r1, cti_.consultTransfer);
  }
  // The party on hold stays on the second row with the hold marker; the party being consulted
  // follows with the button that ends the consultation. The hang-up button has no place in these
  // rows.
  QWidget* r2 = row({callName_, holdIndicator(36)});
  QWidget* r3 = row({peerLabel(st.Consultee, st.ConsulteeName), cti_.finishConsult});
  setCallPanelHeightDynamic(4);
  return {r1, r2, r3, talkBottomRow()};
}

std::vector<QWidget*> App::threeWayRows(const core::CTIState& st) {
  setStateText("三方通话中");
  bool owner = ctiOwner(st);
  hangupBtn_->setTip(callTip_, "退出三方");
  hangupBtn_->SetIcon(icons().exitConference);
  std::vector<QWidget*> rows{row({callStateLabel_, hangupBtn_})};
  // At most two remotes, so with the first and last row there are never more than four. With fewer
  // remotes the height is still set for four.
  for (const std::string& number : threeWayRemotes(st, ownAccount())) {
    QWidget* r = row({peerLabel(number, st.NameOf(number))});
    // Only the owner can force a party out; others see the label alone.
    if (owner) addTo(r, newExitThreeWayBtn(number));
    rows.push_back(r);
  }
  rows.push_back(talkBottomRow());
  setCallPanelHeightDynamic(4);
  return rows;
}

std::vector<QWidget*> App::monitorRows(const core::CTIState& st) {
  const auto& ic = icons();
  // The button offers the other mode: while whispering it shows the monitor icon and tip, while
  // listening the whisper ones.
  monitorWhisper_ = st.MonitorPhase == "whisper";
  Icon whisperIcon = monitorWhisper_ ? ic.monitor : ic.whisper;
  setStateText(monitorWhisper_ ? "监听耳语中" : "监听中");
  cti_.whisper->setTip(callTip_, monitorWhisper_ ? "监听" : "耳语");
  setSpinningIcon(cti_.whisper, whisperIcon);
  QWidget* r1 = row({callStateLabel_, cti_.whisper, cti_.intervene, cti_.intercept});
  hangupBtn_->setTip(callTip_, "结束监听");

  MonitorPair pair = monitorPair(st);
  auto* pairBox = new QWidget();
  auto* pl = new MonitorPeerLayout(4, pairBox);
  auto name = [&](const std::string& n, const std::string& no) {
    auto* note = new HoverNote(q(n), q(n), callTip_, themeSize("text"));
    note->SetClipOnly(true);
    // The width of the whole text, not the width the label ends up with.
    note->setProperty("naturalWidth", naturalWidth(note->text()));
    // Hidden but still added: MonitorPeerLayout finds the names by position, as items 1 and 4, so
    // dropping one would shift the rest.
    if (n.empty() || n == no) note->hide();
    return note;
  };
  pl->addWidget(ctiText(q(pair.leftNo)));
  pl->addWidget(name(pair.leftName, pair.leftNo));
  pl->addWidget(new IconCell(arrowImage(themeForegroundNRGBA(), 14), 14, 14));
  pl->addWidget(ctiText(q(pair.rightNo)));
  pl->addWidget(name(pair.rightName, pair.rightNo));
  // The hang-up button stands beside the pair here, as the first row already holds the three
  // monitoring buttons.
  QWidget* r2 = row({pairBox, hangupBtn_});
  setCallPanelHeightDynamic(3);
  return {r1, r2, talkBottomRow()};
}

// ---- small buttons ----

CompactButton* App::newSmallHangupBtn(const QString& tip, std::function<void(CompactButton*)> onTap) {
  auto* b = CompactButton::Panel(newCircleMinusIcon(), kAmber, nullptr, 36);
  b->SetIconSize(16);
  b->setTip(callTip_, tip);
  // Set after construction because the handler passes the button itself on, and runCTI needs it.
  // An empty onTap makes the tap do nothing.
  b->SetOnTap([b, onTap = std::move(onTap)] {
    if (onTap) onTap(b);
  });
  return b;
}

CompactButton* App::newExitThreeWayBtn(const std::string& number) {
  // The number is copied into the handler, since the caller's string is gone by the time of a tap.
  return newSmallHangupBtn("强制挂断", [this, number](CompactButton* b) {
    (void)runCTI(b, "exitThreeWay", nlohmann::json{{"target", number}});
  });
}

CompactButton* App::newRemoveMemberBtn(const std::string& number) {
  return newSmallHangupBtn("移除成员", [this, number](CompactButton* b) {
    (void)runCTI(b, "removeConferenceMembers", nlohmann::json{{"members", nlohmann::json::array({number})}});
  });
}

CompactButton* App::newCancelCallBtn(const std::string& number) {
  // Sends the same request as the remove button, one number in an array. planMemberRow gives a row
  // one or the other: this one while the member is dialled, remove afterwards.
  auto* b = CompactButton::Panel(icons().stopWhite, kRed, nullptr, 36);
  b->setTip(callTip_, "取消呼叫");
  b->SetOnTap([this, b, number] {
    (void)runCTI(b, "removeConferenceMembers", nlohmann::json{{"members", nlohmann::json::array({number})}});
  });
  return b;
}

QWidget* App::hostMark() {
  auto* h = new HoverIcon(icons().host, callTip_, 14);
  h->SetNote("主持人");
  return h;
}

QWidget* App::memberStateControl(const std::string& number, const std::string& kind, bool active, bool iAmOwner) {
  MemberControl c = memberControlFor(kind, active);
  Icon icon = memberIcon(kind, active);
  // The owner gets a button; others see the same icon in the same colour without a tap action.
  // Both draw 16 px in a 36 px cell, so the columns look alike for everyone.
  if (iAmOwner) {
    auto* b = CompactButton::Panel(icon, c.colour, nullptr, 36);
    b->SetIconSize(16);
    b->setTip(callTip_, QString::fromUtf8(c.tip));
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

QWidget* App::conferenceRows(const core::CTIState& st) {
  // 1.
  setStateText("会议中");
  bool owner = ctiOwner(st);
  // 2.
  QWidget* header = row({callStateLabel_});
  if (owner) {
    cti_.addMember->setTip(callTip_, "添加成员");
    cti_.finishConference->setTip(callTip_, "结束会议");
    addTo(header, cti_.addMember);
    addTo(header, cti_.finishConference);
  }
  hangupBtn_->setTip(callTip_, "退出会议");
  hangupBtn_->SetIcon(icons().exitConference);
  // Added last, so it is at the far right with or without the owner's two buttons.
  addTo(header, hangupBtn_);
  // 3., 4.
  std::vector<core::ConferenceMember> members = conferenceOrder(st);
  auto* list = new QWidget();
  auto* box = new QVBoxLayout(list);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(themeSize("padding"));
  box->addWidget(header);
  // Fixed heights here, on the member rows and on the bottom row keep the box layout from
  // stretching them.
  header->setFixedHeight(36);
  for (const auto& m : members) {
    QWidget* r = conferenceMemberRow(m, st.Owner, owner);
    r->setFixedHeight(36);
    box->addWidget(r);
  }
  // 5.
  QWidget* bottom = talkBottomRow();
  bottom->setFixedHeight(36);
  box->addWidget(bottom);
  // The scroll area stretches the list to its viewport; this takes the spare height, so a short
  // list stays at the top.
  box->addStretch(1);
  // 6.
  auto* scroll = new QScrollArea();
  scroll->setObjectName("conferenceScroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->setWidgetResizable(true);
  // The list is filled before it is handed over, and the scroll area owns it from here on.
  scroll->setWidget(list);
  scroll->viewport()->setAutoFillBackground(false);
  // Has to follow setWidget, which turns the background fill on; set earlier it would be undone
  // and the list would cover the panel's background.
  list->setAutoFillBackground(false);
  // 7.
  setCallPanelHeightDynamic(int(members.size()) + 2);
  return scroll;
}

QWidget* App::conferenceMemberRow(const core::ConferenceMember& m, const std::string& owner, bool iAmOwner) {
  MemberRowPlan plan = planMemberRow(m, owner, ownAccount(), iAmOwner, callHasVideo_);
  QWidget* lead = nullptr;
  switch (plan.lead) {
    case MemberRowPlan::Lead::Remove:
      lead = newRemoveMemberBtn(m.TelNo);
      break;
    case MemberRowPlan::Lead::Host:
      lead = hostMark();
      break;
    case MemberRowPlan::Lead::Blank:
      // ConferenceLeadLayout takes its second item as the label, so a row without a lead still
      // needs a widget here; otherwise the label would be centred in the slot.
      lead = spacer(36, 36);
      break;
  }
  auto* left = new QWidget();
  auto* ll = new ConferenceLeadLayout(36, 4, left);
  ll->addWidget(lead);
  ll->addWidget(peerLabel(m.TelNo, m.DisplayName));
  // Lead and label go in as one widget, because only the first item of a row stands on the left.
  QWidget* r = row({left});
  for (std::size_t i = 0; i < plan.kinds.size(); ++i)
    addTo(r, memberStateControl(m.TelNo, plan.kinds[i], plan.active[i], iAmOwner));
  // A member being dialled has no state controls, so this button is alone on the right.
  if (plan.cancelButton) addTo(r, newCancelCallBtn(m.TelNo));
  r->setProperty("memberNumber", q(m.TelNo));
  return r;
}

}  // namespace ui
