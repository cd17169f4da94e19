// The decisions and layouts of the call panel's call-centre rows.

#include "ui/panel/party_rows.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <set>

#include <QBuffer>
#include <QImage>
#include <QWidget>

#include <fmt/format.h>

#include "core/number.h"
#include "ui/kit/widgets.h"

namespace ui {

// Turns a call's call-centre state into plain decisions, then draws the spinner frames and places
// the widgets of a row. The decision functions keep no state and hand back values, so they can run
// in whatever order; conferenceOrder also supplies the member count for panelRowsFor. An owner or
// account that is empty matches no one, so an unset state grants no owner controls. The layouts
// share the item list of ItemListLayout, and each asks its items for their minimum sizes again
// whenever it places them.
bool isCTIOwner(const core::CTIState& st, const std::string& account) {
  return !st.Owner.empty() && st.Owner == account;
}

// The match is exact and case-sensitive: "Consult" falls through to the two-party rows.
TalkRows talkRowsFor(std::string_view talkState) {
  if (talkState == "consult") return TalkRows::Consult;
  if (talkState == "threeWay") return TalkRows::ThreeWay;
  if (talkState == "monitor") return TalkRows::Monitor;
  if (talkState == "conference") return TalkRows::Conference;
  return TalkRows::TwoParty;
}

int panelRowsFor(const core::CTIState& st) {
  switch (talkRowsFor(st.TalkState)) {
    case TalkRows::Consult:
    case TalkRows::ThreeWay:
      return 4;
    case TalkRows::Conference:
      // Counts the rows that will really be built, so repeated and unnumbered members don't
      // enlarge the panel. One member gives 1 + 2 = 3 rows, five give 7, clamped to 6.
      return clampPanelRows(int(conferenceOrder(st).size()) + 2);
    case TalkRows::TwoParty:
    case TalkRows::Monitor:
      break;
  }
  return 3;
}

// 4 rows give 144 + 38 = 182 px, 6 give 258. There is no upper limit here, so a caller that needs
// one clamps first.
int panelHeightFor(int rows) { return 144 + 38 * (std::max(rows, 3) - 3); }

ConsultTexts consultTexts(std::string_view phase) {
  if (phase == "ringing") return {"咨询振铃中", "取消咨询", false};
  if (phase == "talking") return {"咨询通话中", "结束咨询", true};
  // Empty and unknown phases land here too, which keeps the three-way and transfer buttons away
  // until the phase is known to be "talking".
  return {"咨询呼叫中", "取消咨询", false};
}

std::vector<std::string> threeWayRemotes(const core::CTIState& st, const std::string& account) {
  std::vector<std::string> out;
  for (const std::string* n : {&st.FirstParty, &st.SecondParty, &st.ThirdParty}) {
    // Numbers are compared as plain text. With parties 1001, 1002, 1003 and account 1001 the
    // result is 1002, 1003; if the account matches none of them, the third party is left out by
    // the limit of two.
    if (n->empty() || *n == account || std::find(out.begin(), out.end(), *n) != out.end()) continue;
    out.push_back(*n);
    if (out.size() == 2) break;
  }
  return out;
}

MonitorPair monitorPair(const core::CTIState& st) {
  if (st.CallerNo.empty()) return {st.Monitor, st.MonitorName, st.Target, st.TargetName};
  // The target may be the caller or the called party. When it is the caller, the other side must
  // come from CalledNo, or the target would stand on both sides. Only the comparison is
  // normalized; the numbers are returned as they came.
  if (core::NormalizeNumber(st.CallerNo) == core::NormalizeNumber(st.Target))
    return {st.CallerNo, st.CallerName, st.CalledNo, st.CalledName};
  return {st.CallerNo, st.CallerName, st.Target, st.TargetName};
}

std::string peerTextOf(const std::string& number, const std::string& name, const std::string& contactName) {
  if (number.empty()) return name;
  // A name that merely repeats the number counts as no name: number 1002, name 1002 and contact
  // Ann give "1002 Ann".
  if (!name.empty() && name != number) return number + " " + name;
  if (!contactName.empty() && contactName != number) return number + " " + contactName;
  return number;
}

std::vector<core::ConferenceMember> conferenceOrder(const core::CTIState& st) {
  std::vector<core::ConferenceMember> out;
  std::set<std::string> seen;
  for (const auto& m : st.Members) {
    if (m.TelNo.empty() || !seen.insert(m.TelNo).second) continue;
    out.push_back(m);
  }
  // The stable partition keeps the others in their order: B, A, C with owner C becomes C, B, A.
  // Numbers are unique by now, so at most one member moves; with no owner nothing moves.
  std::stable_partition(out.begin(), out.end(),
                        [&](const core::ConferenceMember& m) { return !st.Owner.empty() && m.TelNo == st.Owner; });
  return out;
}

MemberRowPlan planMemberRow(const core::ConferenceMember& m, const std::string& owner, const std::string& account,
                            bool iAmOwner, bool hasVideo) {
  MemberRowPlan p;
  p.ownLine = !account.empty() && m.TelNo == account;
  std::vector<std::string> words;
  // Splits State at '+' and skips empty pieces: "muted++deafened" gives two words. Whole words are
  // needed because a substring search would find "muted" inside "vmuted".
  for (std::size_t at = 0; at <= m.State.size();) {
    std::size_t plus = m.State.find('+', at);
    if (plus == std::string::npos) plus = m.State.size();
    if (plus > at) words.push_back(m.State.substr(at, plus - at));
    at = plus + 1;
  }
  auto has = [&](const char* w) { return std::find(words.begin(), words.end(), w) != words.end(); };
  p.dialing = has("dialing");
  // Tested before the host mark, so the owner gets a remove button on the others' rows and the
  // mark on the own row. A member still being dialled gets no remove button, as the cancel button
  // takes that part.
  if (iAmOwner && !p.ownLine && !p.dialing) {
    p.lead = MemberRowPlan::Lead::Remove;
  } else if (!owner.empty() && owner == m.TelNo) {
    p.lead = MemberRowPlan::Lead::Host;
  }
  if (!p.dialing) {
    for (const char* k : {"vmuted", "muted", "deafened"}) {
      if (std::string_view(k) == "vmuted" && !hasVideo) continue;
      // kinds and active grow together; readers pair them by index.
      p.kinds.emplace_back(k);
      p.active.push_back(has(k));
    }
  } else {
    p.cancelButton = iAmOwner;
  }
  return p;
}

MemberControl memberControlFor(std::string_view kind, bool active) {
  QColor colour = active ? QColor(0xE5, 0x39, 0x35) : QColor(0xBD, 0xBD, 0xBD);
  // The icon shows the present state while the tip and action name what a tap will do: an active
  // "muted" has the crossed microphone and sends unmuteConferenceMember. Other kinds than the two
  // tested get the listening control.
  if (kind == "vmuted")
    return active ? MemberControl{"cti-video-off.svg", "恢复视频", "unvmuteConferenceMember", colour}
                  : MemberControl{"cti-video.svg", "禁视频", "vmuteConferenceMember", colour};
  if (kind == "muted")
    return active ? MemberControl{"cti-mic-off.svg", "恢复声音", "unmuteConferenceMember", colour}
                  : MemberControl{"cti-mic.svg", "禁音", "muteConferenceMember", colour};
  return active ? MemberControl{"cti-speaker-off.svg", "恢复收听", "undeafConferenceMember", colour}
                : MemberControl{"cti-speaker.svg", "禁听", "deafConferenceMember", colour};
}

bool ctiDialAction(std::string_view mode, std::string_view action) {
  return (mode == "consult" && (action == "consult" || action == "consultThreeWay")) ||
         (mode == "transfer" && (action == "transfer" || action == "consultTransfer")) ||
         (mode == "conference" && action == "addConferenceMembers");
}

// ---- spinner frames ----

std::vector<Icon> buildCTISpinFrames() {
  std::vector<Icon> frames;
  constexpr double pi = std::numbers::pi;
  for (int i = 0; i < 8; ++i) {
    QImage img(48, 48, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    // Angle 0 points right and y grows downwards, so -pi/2 starts frame 0 at the top and larger
    // angles turn clockwise.
    double start = i * pi / 4 - pi / 2;
    for (int y = 0; y < 48; ++y) {
      for (int x = 0; x < 48; ++x) {
        int n = 0;
        // Four samples per pixel smooth the edges: n counts the hits, and 2 of 4 give alpha 126.
        for (double sy : {0.25, 0.75}) {
          for (double sx : {0.25, 0.75}) {
            double dx = x + sx - 24, dy = y + sy - 24;
            double r = std::hypot(dx, dy);
            if (r < 15 || r > 22) continue;
            // fmod keeps the sign of its dividend. The difference can fall to -9/4 pi, so 8 pi is
            // added first to bring the result into 0 to 2 pi.
            double a = std::fmod(std::atan2(dy, dx) - start + 8 * pi, 2 * pi);
            if (a <= 4.2) ++n;
          }
        }
        if (n > 0) img.setPixel(x, y, qRgba(255, 255, 255, std::min(63 * n, 252)));
      }
    }
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    // A frame that can't be encoded is skipped, so the list can hold fewer than 8; step through it
    // by its size.
    if (!img.save(&buf, "PNG") || png.isEmpty()) continue;
    frames.push_back(makeIcon(fmt::format("cti-spin-{}.png", i), png));
  }
  return frames;
}

const std::vector<Icon>& ctiSpinFrames() {
  static const std::vector<Icon> frames = buildCTISpinFrames();
  return frames;
}

// ---- layouts ----

namespace {

// The item of a hidden widget reports itself empty, so it takes neither width nor gap.
bool shown(const QLayoutItem* it) { return it && !it->isEmpty(); }
int natural(const QLayoutItem* it) {
  if (!it) return 0;
  int min = it->minimumSize().width();
  if (auto* w = it->widget()) return std::max(naturalWidth(w), min);
  return min;
}

}  // namespace

ItemListLayout::~ItemListLayout() {
  // Deletes the layout items only; the widgets belong to their parent widget.
  for (auto* it : items_) delete it;
}
QLayoutItem* ItemListLayout::itemAt(int i) const {
  return i >= 0 && i < int(items_.size()) ? items_[std::size_t(i)] : nullptr;
}
// The caller owns the returned item, and later items move down one index.
QLayoutItem* ItemListLayout::takeAt(int i) {
  if (i < 0 || i >= int(items_.size())) return nullptr;
  QLayoutItem* it = items_[std::size_t(i)];
  items_.erase(items_.begin() + i);
  return it;
}

QSize ShiftedLayout::minimumSize() const { return items_.empty() ? QSize(0, 0) : items_[0]->minimumSize(); }
void ShiftedLayout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  if (items_.empty()) return;
  QSize m = items_[0]->minimumSize();
  // A 20 px widget in a 36 px row with dy -2 starts at 8 - 2 = 6. The shift isn't part of
  // minimumSize.
  items_[0]->setGeometry(QRect(r.x(), r.y() + (r.height() - m.height()) / 2 + dy_, m.width(), m.height()));
}

QSize MonitorPeerLayout::minimumSize() const {
  int w = 0, h = 0, n = 0;
  for (auto* it : items_) {
    if (!shown(it)) continue;
    w += natural(it) + (n > 0 ? gap_ : 0);
    h = std::max(h, it->minimumSize().height());
    ++n;
  }
  return QSize(w, h);
}
void MonitorPeerLayout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  if (items_.size() < 5) {
    // Not the five objects of a pair: one after the other.
    int x = 0;
    for (auto* it : items_) {
      if (!shown(it)) continue;
      QSize m = it->minimumSize();
      it->setGeometry(QRect(r.x() + x, r.y() + (r.height() - m.height()) / 2, m.width(), m.height()));
      x += m.width() + gap_;
    }
    return;
  }
  int fixed = natural(items_[0]) + natural(items_[2]) + natural(items_[3]);
  int n = 0;
  for (auto* it : items_) n += shown(it) ? 1 : 0;
  int room = std::max(0, r.width() - fixed - (n >= 2 ? gap_ * (n - 1) : 0));
  double w1 = shown(items_[1]) ? natural(items_[1]) : 0, w4 = shown(items_[4]) ? natural(items_[4]) : 0;
  // Names shrink only when they don't fit. With 74 px of room, widths 60 and 40 become 44 and 29
  // after truncation; with enough room they keep their natural widths and the rest stays blank.
  if (room < w1 + w4) {
    double sum = w1 + w4;
    w1 = sum > 0 ? w1 * room / sum : 0;
    w4 = sum > 0 ? w4 * room / sum : 0;
  }
  int x = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    QLayoutItem* it = items_[i];
    if (!shown(it)) continue;
    if (x > 0) x += gap_;
    int w = i == 1 ? int(w1) : i == 4 ? int(w4) : natural(it);
    // At least 1 px each, which also makes x > 0 a valid test for "not the first" above.
    w = std::max(w, 1);
    int h = it->minimumSize().height();
    it->setGeometry(QRect(r.x() + x, r.y() + (r.height() - h) / 2, w, r.height()));
    x += w;
  }
}

QSize ConferenceLeadLayout::minimumSize() const {
  QSize label = items_.size() > 1 ? items_[1]->minimumSize() : QSize(0, 0);
  // The slot counts even when the lead is hidden, so the labels of all rows start at the same x.
  return QSize(label.width() + gap_ + slot_, std::max(slot_, label.height()));
}
void ConferenceLeadLayout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  if (!items_.empty() && shown(items_[0])) {
    QSize m = items_[0]->minimumSize();
    items_[0]->setGeometry(
        QRect(r.x() + (slot_ - m.width()) / 2, r.y() + (r.height() - m.height()) / 2, m.width(), m.height()));
  }
  if (items_.size() > 1)
    items_[1]->setGeometry(QRect(r.x() + slot_ + gap_, r.y(), std::max(r.width() - slot_ - gap_, 0), r.height()));
}

}  // namespace ui
