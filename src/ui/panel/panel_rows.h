#pragma once
// The call panel's rows as the call-centre controller describes them: each
// row a list of items, either one of the panel's own widgets named by its
// part or a widget the controller made for the row, and what the talk state
// asks of the panel's own widgets (the state text, the hang-up button's tip
// and icon). The call panel lays the rows out with its widgets and applies
// the looks (call_panel.cpp); the controller never holds a panel widget.
// Plain data, UI thread.

#include <optional>
#include <vector>

#include <QString>

#include "ui/kit/icons.h"

class QWidget;

namespace ui {

// The call panel's own widgets a row can name. `Video` stays out of the row
// while the call has no video.
enum class PanelPart { State, Name, Timer, Hangup, Video, Mic, Speaker };

// An item of a row: a panel part, or a widget made for the row (a widget
// marked kPanelKeep goes back to the panel's window when the rows are
// cleared, any other goes with the rows). Implicit, so that a row is
// written as a list of parts and widgets.
struct RowItem {
  RowItem(PanelPart p) : part(p) {}
  RowItem(QWidget* w) : widget(w) {}
  std::optional<PanelPart> part;
  QWidget* widget = nullptr;  // null: no item
};

// A row of the panel, 36 px high: the first item on the left, the others
// flush right; or a row the controller built whole (`whole`, items unused).
struct PanelRow {
  std::vector<RowItem> items;
  QWidget* whole = nullptr;
};

// The hang-up button of a talk state: its tip, and its icon unless null.
struct HangupLook {
  QString tip;
  Icon icon;
};

// The rows of a talk state (none for a two-party call).
struct PanelRows {
  std::vector<PanelRow> rows;
  // The rows in a list that scrolls once they outgrow the panel (a
  // conference), else in a fixed block.
  bool scrolls = false;
  int height = 0;  // the panel rows the panel is sized for (clamped by the panel)
  std::optional<QString> stateText;
  std::optional<HangupLook> hangup;  // none: as in a two-party call
};

}  // namespace ui
