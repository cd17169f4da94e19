#pragma once
// Dial suggestions: while the dial entry has the focus, a list under it
// offers the recent dials that contain what was typed and the address-book
// contacts that match it (name by characters, pinyin or initials, number,
// note). `dialSuggestions` computes the lines; `DialSuggestLayer` shows them
// as an overlay of the main window; `DialEntry` is the dial entry with its
// focus hooks. UI thread only, except DialContactTable (immutable once made).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QLineEdit>
#include <QPoint>
#include <QString>
#include <QWidget>

#include "core/records.h"
#include "search/search.h"

class QLayout;
class QPushButton;
class QVBoxLayout;

namespace ui {

inline constexpr int kSuggestMaxLines = 8;
inline constexpr int kSuggestMaxContacts = 6;
inline constexpr int kSuggestHideMs = 250;

// One offered line: the text and the number it puts into the entry.
struct DialSuggestion {
  std::string label;
  std::string number;
  bool operator==(const DialSuggestion&) const = default;
};

// The address book as the suggestions walk it, in the App's order (by
// normalised number), with each contact's name index and the lower-cased
// number and note made once per address-book change instead of once per
// keystroke. Immutable.
class DialContactTable {
 public:
  explicit DialContactTable(std::vector<core::Contact> list);
  std::size_t size() const { return contacts_.size(); }
  // Up to `max` contacts that match `query` (not blank), in order, while
  // `accept` (the line budget) allows another one.
  std::vector<const core::Contact*> matches(const search::Query& query, std::size_t max) const;

 private:
  std::vector<core::Contact> contacts_;
  std::vector<search::Index> index_;
  std::vector<std::string> lowerNumber_, lowerNote_, digits_;
  std::vector<search::Sketch> sketch_;
};

// The label of a contact's line: number, then " " name, " - " note, " ★".
std::string contactSuggestLabel(const core::Contact& c);

// The lines for `text`: recent dials (newest first) containing the trimmed,
// lower-cased text (all of them for a blank text) as number + "（最近）",
// then, for a non-blank text, up to 6 matching contacts while fewer than 8
// lines exist; at most 8 lines. contacts may be null.
std::vector<DialSuggestion> dialSuggestions(std::string_view text, const std::vector<std::string>& recent,
                                            const DialContactTable* contacts);

// Where the list goes inside the layer: under the anchor (window
// coordinates, the entry's bottom-left corner) at the entry's width, or
// above the entry when it would end less than 2 px above the layer's
// bottom; never nearer than 2 px to the top-left. origin: the layer's own
// position in the window; inset: the theme's standard inset.
QRect placeDialSuggest(QSize layer, QPoint origin, QPoint anchor, int width, int listHeight, int inset);

struct dialSuggestEntry {
  QString label;
  std::function<void()> onTap;
};

// The overlay of the main window that shows the lines; its minimum size is
// (0, 0), so it never enlarges the window. Pointer events reach it only
// where the list is shown.
class DialSuggestLayer : public QWidget {
 public:
  explicit DialSuggestLayer(QWidget* parent = nullptr);

  // Shows the lines under (anchorX, anchorY) at `width`; none hides.
  void update(const std::vector<dialSuggestEntry>& entries, int anchorX, int anchorY, int width);
  void hide();
  bool shown() const { return shown_; }
  std::vector<QPushButton*> rowButtons() const;
  // The line the keyboard points at (-1: none). Down and Up move it within
  // the lines; a new set of lines starts with none.
  void moveHighlight(int delta);
  // Runs the highlighted line's action; false when none is highlighted.
  bool activateHighlighted();
  QSize minimumSizeHint() const override { return QSize(0, 0); }
  QSize sizeHint() const override { return QSize(0, 0); }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void relayout();
  QWidget* box_;
  QVBoxLayout* rows_;
  bool shown_ = false;
  QPoint anchor_;
  int width_ = 0;
  int highlight_ = -1;
  std::vector<std::function<void()>> taps_;
};

// The dial entry: a line edit that tells its controller when it gains and
// loses the focus, and lets it take keys first (Enter, the arrows).
class DialEntry : public QLineEdit {
 public:
  DialEntry(std::function<void()> onFocusGained, std::function<void()> onFocusLost, QWidget* parent = nullptr);
  // Sees each key first; a key it takes (returns true) goes nowhere else:
  // not to the entry, not on to the window.
  void setKeyHook(std::function<bool(int key)> hook) { key_ = std::move(hook); }
  // Shows `text` selected whole, and keeps it so while the text stays as it
  // is: the entry taking the focus again (after a dialog) or a click into
  // it selects it whole again, so that the next key starts a new text.
  void showSelected(const QString& text);
  // Runs at each click into the entry.
  void setOnClick(std::function<void()> fn) { click_ = std::move(fn); }

 protected:
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;

 private:
  std::function<void()> gained_, lost_;
  std::function<bool(int)> key_;
  std::function<void()> click_;
  QString kept_;       // the text shown selected
  bool keep_ = false;  // and still shown as it was
};

}  // namespace ui
