#pragma once
// The small layouts of list rows and page parts, as pure functions: each
// layout record gives the minimum size of its items and places them in a
// W x H container. `RecordLayout` (widgets.h) applies one to real widgets.
//
// Sizes are in px at scale 1. An item is what a layout needs to know of one
// child: its minimum size, whether it is shown and its natural (unclipped)
// width, which for texts is wider than their minimum once they are cut.

#include <variant>
#include <vector>

#include <QRect>
#include <QSize>

namespace ui {

struct LayoutItem {
  QSize min;
  bool visible = true;
  int natural = -1;  // -1: the minimum width
  bool hoverIcon = false;  // a hover icon (stands 6 px into its gap in the status row)
  int naturalWidth() const { return natural < 0 ? min.width() : natural; }
};
using Items = std::vector<LayoutItem>;
// One rectangle per item, in item order; hidden items (and items a layout
// does not place) get an empty rectangle.
using Placement = std::vector<QRect>;

// The first item at (pad, 0), the rest of the width, the whole height.
struct padLeftLayout {
  int pad = 0;
};
// The first item at its minimum size, vertically centred; pad px stay
// empty on the right.
struct padRightLayout {
  int pad = 0;
};
// Item 0 is a text, items 1.. marks right behind it; a long text is cut so
// that every visible mark stays.
struct markAfterLayout {
  int gap = 0;
};
// The visible items one below the other, rowHeight each, full width.
struct fixedRowsLayout {
  int rowHeight = 0;
};
// Background (item 0), content (item 1) and separator line (item 2).
struct fixedRowLayout {
  int gap = 0;
  int sep = 0;
};
// Name (item 0) and note (item 1): the name takes at most maxRatio of the row.
struct nameNoteLayout {
  int gap = 0;
  double maxRatio = 0;
};
// The first item at its minimum size, dx from the centre, dy from the top.
struct offsetLayout {
  int dx = 0;
  int dy = 0;
};

// Item 0 (the main object) and item 1 (a bar) at their minimum sizes,
// vertically centred, the bar inset px from the right edge, gap px after
// the main object.
struct barRightLayout {
  int inset = 0;
  int gap = 0;
};
// The first item at its minimum size, centred and shifted by (dx, dy).
struct centerShiftLayout {
  int dx = 0;
  int dy = 0;
};

// The dial page's status row: dot (item 0), label (item 1), then extras;
// a long label is cut so that the extras stay visible.
struct statusRowLayout {};

// A call panel row: the first item on the left, the others flush right in
// their order, 4 px apart, all at their minimum sizes and vertically
// centred; the first item is narrowed to the space the others leave.
struct panelRowLayout {};

// Rows one below the other at full width, each at least rowHeight high; the
// gap after the first row is 2 + gapAfterFirst, every later one 2; the block
// is centred vertically.
struct panelRowsLayout {
  double rowHeight = 0;
  double gapAfterFirst = 0;
};

// A tag: item 0 (its background) fills the box, item 1 (its text) sits at
// its minimum size hInset px from the left, centred vertically.
struct tagLayout {
  int hInset = 0;
  int vInset = 0;
};

// Every visible item fills the whole box (a stack of layers).
struct stackLayout {};

// The grip's line: full width, 2 px high, at y = 4.
struct callGripLineLayout {};

// The grip over the panel: its minimum size, centred horizontally at y = 0;
// the layer itself needs no room.
struct callGripLayer {};

// The update popup's progress row: every item at x = inset, 24 px high,
// vertically centred, as wide as the box less an inset on each side.
struct thinProgressLayout {
  int inset = 12;
};

// The update popup's button row: the visible items left to right from
// x = inset, each at its minimum width and the full height, 12 px apart.
struct updateButtonsLayout {
  int inset = 12;
};

using LayoutRecord = std::variant<padLeftLayout, padRightLayout, markAfterLayout, fixedRowsLayout, fixedRowLayout,
                                  nameNoteLayout, offsetLayout, statusRowLayout, barRightLayout, centerShiftLayout,
                                  panelRowLayout, panelRowsLayout, tagLayout, stackLayout, callGripLineLayout,
                                  callGripLayer, thinProgressLayout, updateButtonsLayout>;

QSize minSize(const LayoutRecord& l, const Items& items);
Placement place(const LayoutRecord& l, int w, int h, const Items& items);

}  // namespace ui
