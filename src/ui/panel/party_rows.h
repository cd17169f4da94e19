#pragma once
// The decisions behind the call panel's call-centre rows, as pure functions
// over a call's call-centre state: which rows a talk state gets, their texts,
// which controls the owner rule lets through, the conference member order
// and the member controls; the spinner frames; and the three small layouts
// of the rows (hold marker shift, monitored pair, conference lead slot).
// The call-centre controller builds widgets from these (cti_rows.cpp). UI
// thread only, except the pure functions.

#include <string>
#include <string_view>
#include <vector>

#include <QLayout>
#include <QColor>
#include <QString>

#include "core/records.h"
#include "ui/kit/icons.h"

namespace ui {

// ---- owner rule ----

// The agent owns a three-way call or conference: Owner is set and equals the
// registered account as plain text.
bool isCTIOwner(const core::CTIState& st, const std::string& account);

// ---- the rows of a talk state ----

enum class TalkRows { TwoParty, Consult, ThreeWay, Monitor, Conference };
// "twoParty", empty and unknown words give the two-party rows.
TalkRows talkRowsFor(std::string_view talkState);
// The rows the panel is sized for: two-party 3, consultation 4, three-way 4,
// monitoring 3, conference members + 2; always 3 to 6.
int panelRowsFor(const core::CTIState& st);
// 144 px for 3 rows plus 38 px per further row (fewer count as 3).
int panelHeightFor(int rows);
inline int clampPanelRows(int rows) { return rows < 3 ? 3 : rows > 6 ? 6 : rows; }

// The consultation phase's state text and the tip of the finish button.
struct ConsultTexts {
  const char* state;
  const char* finishTip;
  bool talking;  // the three-way and transfer buttons show
};
ConsultTexts consultTexts(std::string_view phase);

// The remote parties of a three-way call: FirstParty, SecondParty, ThirdParty
// in order without empty numbers, the own line and repeats; at most two.
std::vector<std::string> threeWayRemotes(const core::CTIState& st, const std::string& account);

// The monitored pair: left and right number and name.
struct MonitorPair {
  std::string leftNo, leftName, rightNo, rightName;
};
MonitorPair monitorPair(const core::CTIState& st);

// The text naming a party; `contactName` is the address-book name of the
// number (empty when none).
std::string peerTextOf(const std::string& number, const std::string& name, const std::string& contactName);

// ---- conference ----

// The members, the one whose number equals the owner first, the others in
// their order. Members without a number are dropped, and a number that
// repeats keeps its first entry only (a row per party).
std::vector<core::ConferenceMember> conferenceOrder(const core::CTIState& st);

// What a member row shows.
struct MemberRowPlan {
  enum class Lead { Remove, Host, Blank } lead = Lead::Blank;
  bool ownLine = false;
  bool dialing = false;
  bool cancelButton = false;       // "取消呼叫" on the right
  std::vector<std::string> kinds;  // state controls on the right, in order
  std::vector<bool> active;        // per kind
};
MemberRowPlan planMemberRow(const core::ConferenceMember& m, const std::string& owner, const std::string& account,
                            bool iAmOwner, bool hasVideo);

// A member state control: icon name, tip and action for active or not.
struct MemberControl {
  const char* icon;
  const char* tip;
  const char* action;
  QColor colour;
};
MemberControl memberControlFor(std::string_view kind, bool active);

// ---- call-centre actions ----

// The actions that end a dial mode when their result arrives.
bool ctiDialAction(std::string_view mode, std::string_view action);

// The spinner frames "cti-spin-0.png" ... "cti-spin-7.png": a white arc on a
// ring, turned 45 degrees clockwise each frame. Built once, read-only.
const std::vector<Icon>& ctiSpinFrames();
std::vector<Icon> buildCTISpinFrames();

// ---- layouts of the rows ----

// A layout over a plain list of items; the ones below give it their
// minimum size and placement.
class ItemListLayout : public QLayout {
 public:
  explicit ItemListLayout(QWidget* parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
  ~ItemListLayout() override;
  void addItem(QLayoutItem* item) override { items_.push_back(item); }
  QLayoutItem* itemAt(int i) const override;
  QLayoutItem* takeAt(int i) override;
  int count() const override { return int(items_.size()); }
  QSize sizeHint() const override { return minimumSize(); }

 protected:
  std::vector<QLayoutItem*> items_;
};

// The first widget at its minimum size, vertically centred and moved dy px.
class ShiftedLayout : public ItemListLayout {
 public:
  explicit ShiftedLayout(int dy, QWidget* parent = nullptr) : ItemListLayout(parent), dy_(dy) {}
  QSize minimumSize() const override;
  void setGeometry(const QRect& r) override;

 private:
  int dy_;
};

// The monitored pair [left number, left name, arrow, right number, right
// name]: numbers and arrow at their natural widths, the names share the
// rest in proportion to their full widths.
class MonitorPeerLayout : public ItemListLayout {
 public:
  explicit MonitorPeerLayout(int gap, QWidget* parent = nullptr) : ItemListLayout(parent), gap_(gap) {}
  QSize minimumSize() const override;
  void setGeometry(const QRect& r) override;

 private:
  int gap_;
};

// A lead object centred in a slot px wide cell, then the label.
class ConferenceLeadLayout : public ItemListLayout {
 public:
  ConferenceLeadLayout(int slot, int gap, QWidget* parent = nullptr) : ItemListLayout(parent), slot_(slot), gap_(gap) {}
  QSize minimumSize() const override;
  void setGeometry(const QRect& r) override;

 private:
  int slot_, gap_;
};

}  // namespace ui
