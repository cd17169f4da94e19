/*
 * Computes, without touching a widget, how much room a layout record needs (minSize) and where
 * each item goes in a given box (place). Both are a std::visit over the record's type with one
 * lambda per layout, and they keep no state between calls. The two belong together: the gaps
 * counted in minSize are the ones place puts between items, so a number changed in one must change
 * in the other. Both expect the same items in the same order, because an item's index decides its
 * role.
 */
#include "ui/kit/layouts.h"

#include <algorithm>

namespace ui {

namespace {

// Merges the lambdas of one std::visit into a single callable, where overload resolution picks the
// lambda by record type. A type added to LayoutRecord without a lambda in both visits does not
// compile.
template <class... Ts>
struct overloaded : Ts... {
  using Ts::operator()...;
};

// Ignores visibility: a hidden first item still counts with its minimum size.
QSize firstMin(const Items& items) { return items.empty() ? QSize(0, 0) : items[0].min; }

// An index past the end reads as hidden, so an optional item may simply be absent.
bool shown(const Items& items, std::size_t i) { return i < items.size() && items[i].visible; }

// The gaps and minimum widths of the status row's visible extras.
int extrasWidth(const Items& items) {
  // The first visible extra stands 15 px behind the label, later ones 3 px apart. Extras 20 and 30
  // wide give 15 + 20 + 3 + 30 = 68.
  int e = 0, seen = 0;
  for (std::size_t i = 2; i < items.size(); ++i) {
    if (!items[i].visible) continue;
    e += (seen++ == 0 ? 15 : 3) + items[i].min.width();
  }
  return e;
}

// The heights of the visible rows of a panelRowsLayout and the block's total.
int panelRowsHeight(const panelRowsLayout& r, const Items& items, std::vector<int>* heights) {
  // With rowHeight 20, gapAfterFirst 4 and rows whose minimum heights are 16, 24 and 10, the total
  // is 20 + 6 + 24 + 2 + 20 = 72.
  int total = 0, seen = 0;
  for (const auto& it : items) {
    if (!it.visible) {
      // Hidden rows get an entry too, so that heights[i] belongs to items[i] in place.
      if (heights) heights->push_back(0);
      continue;
    }
    // The fraction of rowHeight is dropped: 20.8 counts as 20.
    int h = std::max(int(r.rowHeight), it.min.height());
    if (heights) heights->push_back(h);
    // The gap depends on the visible rows so far, so a hidden row leaves no gap behind.
    if (seen == 1) total += 2 + int(r.gapAfterFirst);
    if (seen > 1) total += 2;
    total += h;
    ++seen;
  }
  return total;
}

}  // namespace

QSize minSize(const LayoutRecord& l, const Items& items) {
  return std::visit(
      overloaded{
          [&](const padLeftLayout& p) { return QSize(firstMin(items).width() + p.pad, firstMin(items).height()); },
          [&](const padRightLayout& p) { return QSize(firstMin(items).width() + p.pad, firstMin(items).height()); },
          [&](const markAfterLayout& m) {
            // Each visible mark brings its own gap: a text of minimum width 30 with marks 10 and
            // 12 wide and gap 4 needs 30 + 14 + 16 = 60.
            int w = 0, h = 0;
            for (std::size_t i = 0; i < items.size(); ++i) {
              if (i == 0) {
                w += items[0].min.width();
                h = std::max(h, items[0].min.height());
              } else if (items[i].visible) {
                w += items[i].min.width() + m.gap;
                h = std::max(h, items[i].min.height());
              }
            }
            return QSize(w, h);
          },
          [&](const fixedRowsLayout& r) {
            int n = int(std::count_if(items.begin(), items.end(), [](const LayoutItem& it) { return it.visible; }));
            // Width 0 leaves the width to the container; the items' own minimum sizes do not
            // count.
            return QSize(0, n * r.rowHeight);
          },
          [&](const fixedRowLayout& r) {
            // Only the content is measured; background and separator adapt to the box.
            QSize c = items.size() > 1 ? items[1].min : QSize(0, 0);
            return QSize(c.width(), c.height() + r.gap + r.sep);
          },
          [&](const nameNoteLayout& n) {
            QSize name = firstMin(items);
            int w = name.width(), h = name.height();
            if (shown(items, 1)) {
              w += n.gap + items[1].min.width();
              h = std::max(h, items[1].min.height());
            }
            return QSize(w, h);
          },
          [&](const offsetLayout& o) { return QSize(firstMin(items).width(), firstMin(items).height() + o.dy); },
          [&](const statusRowLayout&) {
            // The 20 px are a 2 px margin, the 16 px dot and 2 px before the label, as place sets
            // them.
            if (items.size() < 2) return QSize(20, 16);
            int h = std::max(16, items[1].min.height());
            for (std::size_t i = 2; i < items.size(); ++i)
              if (items[i].visible) h = std::max(h, items[i].min.height());
            // The label counts with its natural width, so the row asks for room for the whole
            // text; place cuts it only when the row gets less.
            return QSize(20 + items[1].naturalWidth() + extrasWidth(items), h);
          },
          [&](const barRightLayout& b) {
            QSize m = firstMin(items), bar = items.size() > 1 ? items[1].min : QSize(0, 0);
            return QSize(m.width() + b.gap + bar.width() + b.inset, std::max(m.height(), bar.height()));
          },
          [&](const centerShiftLayout&) { return firstMin(items); },
          [&](const panelRowLayout&) {
            int w = 0, h = 0, seen = 0;
            for (const auto& it : items) {
              if (!it.visible) continue;
              w += (seen++ > 0 ? 4 : 0) + it.min.width();
              h = std::max(h, it.min.height());
            }
            return QSize(w, h);
          },
          [&](const panelRowsLayout& r) {
            int w = 0;
            for (const auto& it : items)
              if (it.visible) w = std::max(w, it.min.width());
            return QSize(w, panelRowsHeight(r, items, nullptr));
          },
          [&](const tagLayout& t) {
            QSize m = items.size() > 1 ? items[1].min : QSize(0, 0);
            // A 30 x 14 text with insets 5 and 2 gives a 40 x 18 tag.
            return QSize(m.width() + 2 * t.hInset, m.height() + 2 * t.vInset);
          },
          [&](const stackLayout&) {
            QSize m(0, 0);
            for (const auto& it : items)
              if (it.visible) m = m.expandedTo(it.min);
            return m;
          },
          [&](const callGripLineLayout&) { return QSize(0, 6); },
          [&](const callGripLayer&) { return QSize(0, 0); },
          [&](const thinProgressLayout&) { return QSize(0, 24); },
          [&](const updateButtonsLayout& u) {
            // The inset counts on the left only: inset 12 and two buttons 60 wide need 12 + 60 +
            // 12 + 60 = 144.
            int w = u.inset, h = 0, seen = 0;
            for (const auto& it : items) {
              if (!it.visible) continue;
              w += (seen++ > 0 ? 12 : 0) + it.min.width();
              h = std::max(h, it.min.height());
            }
            return QSize(w, h);
          },
      },
      l);
}

Placement place(const LayoutRecord& l, int w, int h, const Items& items) {
  // Every rectangle starts out empty, and an item that its lambda skips stays that way.
  Placement out(items.size());
  // The lambdas below read items[0], and one counts down from size() - 1, without checking for an
  // empty list themselves.
  if (items.empty()) return out;
  std::visit(
      overloaded{
          [&](const padLeftLayout& p) { out[0] = QRect(p.pad, 0, std::max(w - p.pad, 0), h); },
          [&](const padRightLayout&) {
            // The pad plays no part here: minSize has already asked for it, and the item stays at
            // the left edge.
            QSize m = items[0].min;
            out[0] = QRect(0, (h - m.height()) / 2, m.width(), m.height());
          },
          [&](const markAfterLayout& m) {
            // The marks are reserved first and the text gets what is left, at most its natural
            // width. With w = 100, marks 10 and 12 wide, gap 4 and a natural width of 90, the text
            // gets 70 and the marks stand at 74 and 88, ending at 100.
            int marks = 0;
            for (std::size_t i = 1; i < items.size(); ++i)
              if (items[i].visible) marks += items[i].min.width() + m.gap;
            int mainW = std::max(std::min(items[0].naturalWidth(), w - marks), 0);
            out[0] = QRect(0, 0, mainW, h);
            int x = mainW + m.gap;
            for (std::size_t i = 1; i < items.size(); ++i) {
              if (!items[i].visible) continue;
              QSize s = items[i].min;
              out[i] = QRect(x, (h - s.height()) / 2, s.width(), s.height());
              x += s.width() + m.gap;
            }
          },
          [&](const fixedRowsLayout& r) {
            int y = 0;
            for (std::size_t i = 0; i < items.size(); ++i) {
              if (!items[i].visible) continue;
              out[i] = QRect(0, y, w, r.rowHeight);
              y += r.rowHeight;
            }
          },
          [&](const fixedRowLayout& r) {
            out[0] = QRect(0, 0, w, h);
            // The separator is tied to the bottom edge: h = 40, gap 3 and sep 1 give a content
            // height of 36 and the line at y = 39.
            if (items.size() > 1) out[1] = QRect(0, 0, w, std::max(h - r.gap - r.sep, 0));
            if (items.size() > 2) out[2] = QRect(0, h - r.sep, w, r.sep);
          },
          [&](const nameNoteLayout& n) {
            bool note = shown(items, 1);
            int gap = note ? n.gap : 0;
            int avail = w - gap;
            int nameW = avail;
            // A maxRatio of 0 switches the cap off. With w = 200, gap 8, maxRatio 0.5 and a
            // natural width of 150 the name gets 100 and the note 92 from x = 108; a name only 60
            // wide leaves the note 132.
            if (n.maxRatio > 0 && int(n.maxRatio * w) < avail) nameW = int(n.maxRatio * w);
            nameW = std::max(std::min(nameW, items[0].naturalWidth()), 0);
            out[0] = QRect(0, 0, nameW, h);
            if (note) out[1] = QRect(nameW + gap, 0, std::max(w - nameW - gap, 0), h);
          },
          [&](const offsetLayout& o) {
            QSize m = items[0].min;
            out[0] = QRect((w - m.width()) / 2 + o.dx, o.dy, m.width(), m.height());
          },
          [&](const statusRowLayout&) {
            out[0] = QRect(2, (h - 16) / 2, 16, 16);
            if (items.size() < 2) return;
            // With w = 200 and 68 px of extras the label may take 112; the extras then stand at
            // 147 and 170, and the last, 30 wide, ends at 200.
            int avail = std::max(w - 16 - 2 - 2 - extrasWidth(items), 0);
            int lw = std::min(avail, items[1].naturalWidth());
            int lh = items[1].min.height();
            out[1] = QRect(20, (h - lh) / 2 - 1, lw, lh);
            int x = 20 + lw, seen = 0;
            for (std::size_t i = 2; i < items.size(); ++i) {
              if (!items[i].visible) continue;
              x += seen++ == 0 ? 15 : 3;
              QSize m = items[i].min;
              // Only the rectangle of a hover icon moves left; x advances as if it had not, so the
              // items after it keep their places.
              out[i] = QRect(items[i].hoverIcon ? x - 6 : x, (h - m.height()) / 2, m.width(), m.height());
              x += m.width();
            }
          },
          [&](const barRightLayout& b) {
            QSize m = items[0].min, bar = items.size() > 1 ? items[1].min : QSize(0, 0);
            // Placed from the right edge inwards: w = 200, inset 8, bar 6, gap 4 and a main object
            // 100 wide give the bar x = 186 and the main object x = 82.
            int barX = w - b.inset - bar.width();
            if (items.size() > 1) out[1] = QRect(barX, (h - bar.height()) / 2, bar.width(), bar.height());
            out[0] = QRect(barX - b.gap - m.width(), (h - m.height()) / 2, m.width(), m.height());
          },
          [&](const centerShiftLayout& c) {
            QSize m = items[0].min;
            out[0] = QRect((w - m.width()) / 2 + c.dx, (h - m.height()) / 2 + c.dy, m.width(), m.height());
          },
          [&](const panelRowLayout&) {
            // right is the edge of the space still free. With w = 200, items 1 and 2 being 30 and
            // 40 wide, item 2 stands at 160, item 1 at 126, and 122 px remain for the first item.
            int right = w;
            // The index is unsigned, so the loop has to end at 1 and leave item 0 to the code
            // below.
            for (std::size_t i = items.size() - 1; i >= 1; --i) {
              if (!items[i].visible) continue;
              QSize m = items[i].min;
              out[i] = QRect(right - m.width(), (h - m.height()) / 2, m.width(), m.height());
              right -= m.width() + 4;
            }
            if (!items[0].visible) return;
            QSize m = items[0].min;
            int fw = m.width();
            // With no space left at all the first item keeps its minimum width instead of getting
            // a zero or negative one.
            if (right < fw && right > 0) fw = right;
            out[0] = QRect(0, (h - m.height()) / 2, fw, m.height());
          },
          [&](const panelRowsLayout& r) {
            std::vector<int> heights;
            int total = panelRowsHeight(r, items, &heights);
            // A block taller than the box starts at the top. The 72 px block of panelRowsHeight's
            // example in a box 100 high starts at 14, with rows at 14, 40 and 66.
            int y = std::max(0, (h - total) / 2), seen = 0;
            for (std::size_t i = 0; i < items.size(); ++i) {
              if (!items[i].visible) continue;
              if (seen == 1) y += 2 + int(r.gapAfterFirst);
              if (seen > 1) y += 2;
              out[i] = QRect(0, y, w, heights[i]);
              y += heights[i];
              ++seen;
            }
          },
          [&](const tagLayout& t) {
            out[0] = QRect(0, 0, w, h);
            if (items.size() > 1) {
              QSize m = items[1].min;
              // vInset is not needed here: at the height minSize asks for, centring leaves just
              // that much above and below.
              out[1] = QRect(t.hInset, (h - m.height()) / 2, m.width(), m.height());
            }
          },
          [&](const stackLayout&) {
            for (std::size_t i = 0; i < items.size(); ++i)
              if (items[i].visible) out[i] = QRect(0, 0, w, h);
          },
          [&](const callGripLineLayout&) { out[0] = QRect(0, 4, w, 2); },
          [&](const callGripLayer&) {
            QSize m = items[0].min;
            out[0] = QRect((w - m.width()) / 2, 0, m.width(), m.height());
          },
          [&](const thinProgressLayout& t) {
            // All items share one rectangle and so lie on top of each other; w = 300 and inset 12
            // make it 276 wide.
            for (std::size_t i = 0; i < items.size(); ++i)
              out[i] = QRect(t.inset, (h - 24) / 2, std::max(w - 2 * t.inset, 0), 24);
          },
          [&](const updateButtonsLayout& u) {
            // Buttons are not stretched; spare width stays empty on the right.
            int x = u.inset;
            for (std::size_t i = 0; i < items.size(); ++i) {
              if (!items[i].visible) continue;
              out[i] = QRect(x, 0, items[i].min.width(), h);
              x += items[i].min.width() + 12;
            }
          },
      },
      l);
  return out;
}

}  // namespace ui
