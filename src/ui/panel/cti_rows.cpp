// The description of the call panel's rows for the call-centre talk
// states: consultation, three-way call, monitored call and conference. Each
// rebuild describes new rows from the active call's call-centre state (the
// panel has thrown the previous ones away): the panel's own widgets by part,
// the call-centre buttons, and the party texts, marks and member rows made
// here for them; the panel lays them out and gives its widgets the looks
// asked for.

#include "ui/panel/cti_controls.h"

#include <QApplication>
#include <QPainter>
#include <QPointer>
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

// Amber is used for putting one party out of a call, red for cancelling a call to a member.
const QColor kAmber(0xFB, 0xC0, 0x2D);
const QColor kRed(0xE5, 0x39, 0x35);

// An image drawn at `icon` px, centred in a cell of `cell` px; shows a
// state and takes no taps.
class IconCell : public QWidget {
 public:
  IconCell(QImage img, int icon, int cell, QWidget* parent = nullptr)
      : QWidget(parent), img_(std::move(img)), icon_(icon), cell_(cell) {
    // Mouse events pass through to the widget beneath, so the cell doesn't swallow presses meant
    // for the panel.
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }
  QSize minimumSizeHint() const override { return QSize(cell_, cell_); }
  QSize sizeHint() const override { return minimumSizeHint(); }
  const QImage& image() const { return img_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // The image keeps its proportions inside the icon square. A 28 x 14 image at icon size 14
    // becomes 14 x 7, and in a 36 px cell it is drawn at (11, 14).
    QSize s = img_.size().scaled(icon_, icon_, Qt::KeepAspectRatio);
    p.drawImage(QRect((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height()), img_);
  }

 private:
  QImage img_;
  int icon_, cell_;
};

// Renders at twice the device resolution, so that the scaling in IconCell shrinks the image and
// keeps its edges smooth. At 14 px and a ratio of 1.5 the side is 42. An invalid tint leaves the
// icon's own colours, as the star needs, and without an application the ratio counts as 1.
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
  // For px 14 the side is 28, the margin 5.6 and the centre 14. The shaft runs from x 5.6 to 22.4,
  // and the head's arms start at (15.4, 7) and (15.4, 21), which gives two 45 degree strokes
  // meeting at the tip.
  double m = side * 0.2, c = side / 2.0;
  p.drawLine(QPointF(m, c), QPointF(side - m, c));
  p.drawPolyline(QPolygonF({QPointF(c + side * 0.05, m + side * 0.05), QPointF(side - m, c),
                            QPointF(c + side * 0.05, side - m - side * 0.05)}));
  return img;
}

// An active kind means the thing is switched off, hence the "off" icon. Any kind other than
// "vmuted" and "muted" falls through to the speaker.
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

}  // namespace

// ---- rebuilding ----

PanelRows CTIControls::talkRows(TooltipLayer* tip) {
  const auto& call = state_.call().call;
  if (!call) return {};
  const core::CTIState& st = call->CTI;
  // The builders below read `tip_` for their hover notes, so it is set before the switch and
  // cleared after it. They must run only from here, and a tap handler must not rely on `tip_`,
  // because by then it is null.
  tip_ = tip;
  // The rows of the call's talk state.
  PanelRows rows;
  switch (talkRowsFor(st.TalkState)) {
    case TalkRows::Consult:
      rows = consultRows(st);
      break;
    case TalkRows::Monitor:
      rows = monitorRows(st);
      break;
    case TalkRows::ThreeWay:
      rows = threeWayRows(st);
      break;
    case TalkRows::Conference:
      rows = conferenceRows(st);
      break;
    // An ordinary two-party call yields empty rows; its buttons come from twoPartyButtons.
    case TalkRows::TwoParty:
      break;
  }
  tip_ = nullptr;
  return rows;
}

PanelRow CTIControls::talkBottomRow() {
  return {{PanelPart::Timer, PanelPart::Video, PanelPart::Mic, PanelPart::Speaker}};
}

QWidget* CTIControls::holdIndicator(int size) {
  // The icon fills half of the cell: for size 36 it is drawn at 18 px in the disabled colour.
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
  // The contact is looked up only when the call-centre state gives no real name, that is when the
  // name is empty or just repeats the number. With number "1001" and name "1001" the contact's
  // name is fetched; with another name it is not.
  if (!number.empty() && (name.empty() || name == number)) {
    if (auto c = svc_.contactFor(number)) contactName = c->Name;
  }
  return peerTextOf(number, name, contactName);
}

QWidget* CTIControls::peerLabel(const std::string& number, const std::string& name) {
  QString text = q(peerText(number, name));
  // The contact is fetched here whatever peerText did, because the note and the star are wanted
  // even when the call-centre state already supplied a name.
  auto contact = number.empty() ? std::nullopt : svc_.contactFor(number);
  QWidget* label = nullptr;
  if (contact && !contact->Note.empty()) {
    label = new HoverNote(text, q(contact->Note), tip_, themeSize("text"));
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

PanelRows CTIControls::consultRows(const core::CTIState& st) {
  ConsultTexts t = consultTexts(st.ConsultPhase);
  PanelRows out;
  out.stateText = QString::fromUtf8(t.state);
  // The button is shared by all phases of the consultation, so its tip is set again on each
  // rebuild. Like the other builders that use `cti_`, this one needs panelBuilt to have run first.
  cti_.finishConsult->setTip(tip_, QString::fromUtf8(t.finishTip));
  PanelRow r1{{PanelPart::State}};
  // Joining the parties or transferring to the consulted one is offered only once that party is
  // talking; before that the first row holds the state alone.
  if (t.talking) r1.items.insert(r1.items.end(), {cti_.threeWay, cti_.consultTransfer});
  // The original party stays on the panel's own name line with the hold mark beside it, above the
  // consulted party and the button that ends the consultation.
  PanelRow r2{{PanelPart::Name, holdIndicator(36)}};
  PanelRow r3{{peerLabel(st.Consultee, st.ConsulteeName), cti_.finishConsult}};
  out.rows = {r1, r2, r3, talkBottomRow()};
  out.height = 4;
  return out;
}

PanelRows CTIControls::threeWayRows(const core::CTIState& st) {
  PanelRows out;
  out.stateText = "三方通话中";
  bool owner = ctiOwner(st);
  out.hangup = HangupLook{"退出三方", icons().exitConference};
  out.rows.push_back({{PanelPart::State, PanelPart::Hangup}});
  for (const std::string& number : threeWayRemotes(st, ownAccount())) {
    PanelRow r{{peerLabel(number, st.NameOf(number))}};
    // Only the owner may force another party out, so other agents see the same names without a
    // button.
    if (owner) r.items.emplace_back(newExitThreeWayBtn(number));
    out.rows.push_back(r);
  }
  out.rows.push_back(talkBottomRow());
  // The height is fixed and not counted from the rows. With two remote parties it matches them:
  // the header, two parties and the bottom row.
  out.height = 4;
  return out;
}

PanelRows CTIControls::monitorRows(const core::CTIState& st) {
  const auto& ic = icons();
  // The phase is kept in a member because the whisper button's tap reads it later to choose
  // between "whisper" and "stopWhisper". The icon and tip show what a tap would switch to, not the
  // present phase.
  monitorWhisper_ = st.MonitorPhase == "whisper";
  Icon whisperIcon = monitorWhisper_ ? ic.monitor : ic.whisper;
  PanelRows out;
  out.stateText = monitorWhisper_ ? "监听耳语中" : "监听中";
  cti_.whisper->setTip(tip_, monitorWhisper_ ? "监听" : "耳语");
  // This goes through setSpinningIcon because the phase can change while the whisper command is
  // still in flight; setting the icon directly would be undone by the restore.
  setSpinningIcon(cti_.whisper, whisperIcon);
  PanelRow r1{{PanelPart::State, cti_.whisper, cti_.intervene, cti_.intercept}};
  out.hangup = HangupLook{"结束监听", nullptr};

  MonitorPair pair = monitorPair(st);
  auto* pairBox = new QWidget();
  auto* pl = new MonitorPeerLayout(4, pairBox);
  auto name = [&](const std::string& n, const std::string& no) {
    auto* note = new HoverNote(q(n), q(n), tip_, themeSize("text"));
    note->SetClipOnly(true);
    // The unclipped width is left on the widget as a property, since the note itself may be shown
    // cut.
    note->setProperty("naturalWidth", naturalWidth(note->text()));
    // A name that is empty or repeats the number beside it would add nothing, so it is hidden. It
    // is still returned and added to the layout.
    if (n.empty() || n == no) note->hide();
    return note;
  };
  // The children go in as number, name, arrow, number, name. Hidden names are added as well, so
  // each child keeps its position whichever names are known.
  pl->addWidget(ctiText(q(pair.leftNo)));
  pl->addWidget(name(pair.leftName, pair.leftNo));
  pl->addWidget(new IconCell(arrowImage(themeForegroundNRGBA(), 14), 14, 14));
  pl->addWidget(ctiText(q(pair.rightNo)));
  pl->addWidget(name(pair.rightName, pair.rightNo));
  PanelRow r2{{pairBox, PanelPart::Hangup}};
  out.rows = {r1, r2, talkBottomRow()};
  out.height = 3;
  return out;
}

// ---- small buttons ----

CompactButton* CTIControls::newSmallHangupBtn(const QString& tip, std::function<void(CompactButton*)> onTap) {
  auto* b = CompactButton::Panel(newCircleMinusIcon(), kAmber, nullptr, 36);
  b->SetIconSize(16);
  b->setTip(tip_, tip);
  // The button passes itself to the handler so that runCTI can spin it. If a rebuild destroys it
  // before the result arrives, the controller's QPointer turns null and only the in-flight flag is
  // left to clear.
  b->SetOnTap([b, onTap = std::move(onTap)] {
    if (onTap) onTap(b);
  });
  return b;
}

CompactButton* CTIControls::newExitThreeWayBtn(const std::string& number) {
  // The number is captured by value: the call state it came from can change or disappear before
  // the tap.
  return newSmallHangupBtn("强制挂断", [this, number](CompactButton* b) {
    (void)runCTI(b, "exitThreeWay", nlohmann::json{{"target", number}});
  });
}

CompactButton* CTIControls::newRemoveMemberBtn(const std::string& number) {
  return newSmallHangupBtn("移除成员", [this, number](CompactButton* b) {
    (void)runCTI(b, "removeConferenceMembers", nlohmann::json{{"members", nlohmann::json::array({number})}});
  });
}

// Cancelling a call to a member sends the same action as removing one; only the colour, icon and
// tip differ.
CompactButton* CTIControls::newCancelCallBtn(const std::string& number) {
  auto* b = CompactButton::Panel(icons().stopWhite, kRed, nullptr, 36);
  b->setTip(tip_, "取消呼叫");
  b->SetOnTap([this, b, number] {
    (void)runCTI(b, "removeConferenceMembers", nlohmann::json{{"members", nlohmann::json::array({number})}});
  });
  return b;
}

QWidget* CTIControls::hostMark() {
  auto* h = new HoverIcon(icons().host, tip_, 14);
  h->SetNote("主持人");
  return h;
}

QWidget* CTIControls::memberStateControl(const std::string& number, const std::string& kind, bool active, bool iAmOwner) {
  MemberControl c = memberControlFor(kind, active);
  Icon icon = memberIcon(kind, active);
  // The owner gets a button that changes the member's state, the others a plain picture of it.
  // Both draw a 16 px icon in a 36 px cell, so the columns line up in either view.
  if (iAmOwner) {
    auto* b = CompactButton::Panel(icon, c.colour, nullptr, 36);
    b->SetIconSize(16);
    b->setTip(tip_, QString::fromUtf8(c.tip));
    // The action is copied into a string of the handler's own, so the tap doesn't depend on the
    // local `c`, which is gone by then.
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

PanelRows CTIControls::conferenceRows(const core::CTIState& st) {
  PanelRows out;
  out.stateText = "会议中";
  bool owner = ctiOwner(st);
  // The header: the state, the owner's add and finish buttons, and leaving.
  PanelRow header{{PanelPart::State}};
  if (owner) {
    cti_.addMember->setTip(tip_, "添加成员");
    cti_.finishConference->setTip(tip_, "结束会议");
    header.items.insert(header.items.end(), {cti_.addMember, cti_.finishConference});
  }
  out.hangup = HangupLook{"退出会议", icons().exitConference};
  // Leaving is added last so that it stays at the end of the header, with or without the owner's
  // two buttons before it.
  header.items.emplace_back(PanelPart::Hangup);
  out.rows.push_back(header);
  // A row per member, in the conference's order, under the header; the
  // list scrolls when the members outgrow the panel.
  std::vector<core::ConferenceMember> members = conferenceOrder(st);
  // Each member's row goes in as one finished widget with an empty item list, since
  // conferenceMemberRow has already laid out its parts.
  for (const auto& m : members) out.rows.push_back({{}, conferenceMemberRow(m, st.Owner, owner)});
  out.rows.push_back(talkBottomRow());
  out.scrolls = true;
  // The panel's height in rows: the members, the header and the bottom row.
  out.height = int(members.size()) + 2;
  return out;
}

QWidget* CTIControls::conferenceMemberRow(const core::ConferenceMember& m, const std::string& owner, bool iAmOwner) {
  // The plan decides what the row shows from the member, the owner, this agent's account and
  // whether the call has video; the code below only builds the widgets for it.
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
      // The blank takes the same 36 px as a remove button, so names start at the same place in
      // rows with nothing to lead them.
      lead = spacer(36, 36);
      break;
  }
  auto* left = new QWidget();
  auto* ll = new ConferenceLeadLayout(36, 4, left);
  ll->addWidget(lead);
  ll->addWidget(peerLabel(m.TelNo, m.DisplayName));
  QWidget* r = panelRow({left});
  // `kinds` and `active` are parallel lists: entry i of one describes entry i of the other, so
  // `active` must be at least as long as `kinds`.
  for (std::size_t i = 0; i < plan.kinds.size(); ++i)
    addToRow(r, memberStateControl(m.TelNo, plan.kinds[i], plan.active[i], iAmOwner));
  // Each addition goes to the right end, so the cancel button comes after any state controls.
  if (plan.cancelButton) addToRow(r, newCancelCallBtn(m.TelNo));
  r->setProperty("memberNumber", q(m.TelNo));
  return r;
}

}  // namespace ui
