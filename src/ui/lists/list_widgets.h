#pragma once
// The list pages of the main window: contacts, call history and online
// agents. Each page keeps its state in one object owned by the GUI
// controller; rows are real widgets, 46 px high, in a vertical scroll
// container, and the contacts and history pages render or load 50 rows at a
// time as the view comes within 184 px of the end. Search and filter act
// 300 ms after the last keystroke and at once on Enter. UI thread only; the
// call-log queries run on the controller's task group and post back.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QColor>
#include <QPoint>
#include <QTimer>
#include <QWidget>

#include "core/records.h"
#include "ui/kit/icons.h"
#include "ui/lists/list_text.h"

class QDialog;
class QLabel;
class QLineEdit;
class QMenu;
class QScrollArea;

namespace ui {

class ListPages;

inline constexpr int kListRowHeight = 46;
inline constexpr int kListPage = 50;        // rows rendered or loaded per step
inline constexpr int kListNearEnd = 184;    // four rows
inline constexpr int kListDelayMs = 300;    // search and filter delay

// A filled rectangle of at least w x h px (row backgrounds, separators).
class ColorRect : public QWidget {
 public:
  ColorRect(QColor c, int w, int h, QWidget* parent = nullptr);
  void SetColor(const QColor& c);
  QSize minimumSizeHint() const override { return min_; }
  QSize sizeHint() const override { return min_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QColor c_;
  QSize min_;
};

// An icon that keeps its aspect ratio, centred, at least min x min px.
class ImageBox : public QWidget {
 public:
  ImageBox(Icon icon, int min, QWidget* parent = nullptr);
  QSize minimumSizeHint() const override { return QSize(min_, min_); }
  QSize sizeHint() const override { return minimumSizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  Icon icon_;
  int min_;
};

// The 14 x 14 amber star behind a starred contact's number; hidden unless
// starred.
QWidget* starMark(bool starred, QWidget* parent = nullptr);

// A tab-like toggle: #2196F3 with white text while selected, the input
// background and foreground otherwise.
class SegmentedButton : public QWidget {
 public:
  SegmentedButton(const QString& text, std::function<void()> onTap, QWidget* parent = nullptr);
  void SetSelected(bool on);
  QColor bgColor() const;
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override { return minimumSizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QString text_;
  std::function<void()> onTap_;
  bool selected_ = false;
};

// The list widget of a page: its rows one under the other, 46 px each, so
// its minimum height is 46 px times the rows. Pointer presses, drags and
// releases go to the page through the handlers, those on a row's buttons
// too (a click on a row's call button also selects the row).
class ListView : public QWidget {
 public:
  explicit ListView(QWidget* parent = nullptr);
  void appendRows(const std::vector<QWidget*>& rows);
  void clearRows();
  int count() const;
  QWidget* rowAt(int i) const;

  std::function<void(QPoint pos, bool shift)> onPress;
  std::function<void(QPoint pos, Qt::MouseButton b, QPoint windowPos)> onRelease;
  std::function<void(QPoint pos)> onDrag;
  std::function<void()> onDragEnd;

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override { return minimumSizeHint(); }

 protected:
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void placeRows(std::size_t from);
  void pressed(QPoint at, bool shift);
  void released(QPoint at, Qt::MouseButton b);
  std::vector<QWidget*> rows_;
  QPoint pressAt_;
  bool pressed_ = false, moved_ = false;
};

// A row of a page: background, content, 1 px separator in the history
// separator colour; selectable.
class ListRow : public QWidget {
 public:
  ListRow(QWidget* content, QWidget* parent = nullptr);
  void setSelected(bool on);
  bool selected() const { return selected_; }

 private:
  ColorRect* bg_;
  bool selected_ = false;
};

// ---- the selection rules of the contacts and history pages ----
// A click on the row of `key` (null: below the rows). Outside the rows the
// selection empties; with toggle (Shift) the row joins or leaves it; a plain
// click selects the row alone, or clears the selection when the row was all
// of it. False when nothing changed (outside the rows, nothing selected).
bool clickSelection(std::set<std::string>& sel, const std::string* key, bool toggle);
// A drag from row `from` to row `to` of `count` rows, both clamped into the
// rows: exactly the rows between them, both included. False without rows.
template <class KeyAt>
bool rangeSelection(std::set<std::string>& sel, int from, int to, int count, KeyAt keyAt) {
  if (count <= 0) return false;
  from = std::clamp(from, 0, count - 1);
  to = std::clamp(to, 0, count - 1);
  if (from > to) std::swap(from, to);
  sel.clear();
  for (int i = from; i <= to; ++i) sel.insert(keyAt(i));
  return true;
}

// ---- contacts ----
struct contactEntry {
  core::Contact c;
  std::string k;  // ContactKey of the number
  const std::string& key() const { return k; }
};

class contactsState {
 public:
  explicit contactsState(ListPages* a) : a(a) {}
  void setTab(bool starOnly);
  void reload();
  void applyFilter();
  void scheduleSearch(const std::string& text);
  void renderMore();
  void maybeLoadMore();
  void refreshEmpty();
  void clickSelect(int i, bool toggle);
  void dragSelect(int from, int to);
  void refreshSelection();
  void ensureSelection(int i);
  std::vector<std::string> selectedKeys() const;
  const contactEntry* byKey(const std::string& key) const;
  std::vector<std::string> menuTargets(int i) const;
  static int indexAt(int y) { return y < 0 ? -1 : y / kListRowHeight; }

  ListPages* a;
  std::vector<contactEntry> all;
  std::vector<contactEntry> rows;
  std::size_t shown = 0;
  std::string query;
  bool starOnly = false;
  std::set<std::string> sel;
  int pressIdx = -1;
  bool pressShift = false;
  bool dragging = false;
  ListView* view = nullptr;
  QScrollArea* scroll = nullptr;
  QLabel* empty = nullptr;
  QLineEdit* search = nullptr;
  QTimer* searchTimer = nullptr;
  QWidget* header = nullptr;
  SegmentedButton* tabStar = nullptr;
  SegmentedButton* tabAll = nullptr;
  std::vector<std::string> rowKeys;  // the key of each rendered row

  // ---- row menu, edit dialog, deletion and CSV transfer (contacts_edit.cpp) ----
  // The menu of the row at `index`, at `windowPos` on the main window; null
  // when there is none. It acts on the targets of the moment it opened.
  QMenu* showRowMenu(int index, QPoint windowPos);
  // (anyStarred, allStarred); a key not found is not starred.
  std::pair<bool, bool> starredStats(const std::vector<std::string>& keys) const;
  void setStarred(const std::vector<std::string>& keys, bool starred);
  void confirmDelete(const std::vector<std::string>& keys);
  void clearAll();
  void showAddDialog() { showEditDialog(std::nullopt, "", nullptr); }
  // The edit dialog of the contact that owns `number`, else the add dialog
  // with the number filled in; afterSave (may be empty) runs after a
  // successful save.
  void showContactDialogFor(const std::string& number, std::function<void()> afterSave);
  QDialog* showEditDialog(std::optional<core::Contact> contact, const std::string& number,
                          std::function<void()> afterSave);
  void exportCSV();
  void exportCSVFallback(const std::string& fileName, const std::string& csvText);
  void writeCSVFile(const std::string& path, const std::string& csvText);
  void importCSV();
  void importCSVFallback();
  void readCSVFile(const std::string& path);
};

// ---- history ----
class historyState {
 public:
  explicit historyState(ListPages* a) : a(a) {}
  void reload();
  void scheduleFilter(const std::string& text);
  void maybeLoadMore();
  void loadMore();
  void refreshEmpty();
  void appendRows(const std::vector<core::CallRecord>& records);

  ListPages* a;
  std::vector<core::CallRecord> rows;
  bool hasMore = true;
  bool loading = false;
  std::string filter;
  std::optional<base::Error> loadErr;
  std::set<std::string> sel;
  int pressIdx = -1;
  bool pressShift = false;
  bool dragging = false;
  std::uint64_t gen = 0;
  ListView* view = nullptr;
  QScrollArea* scroll = nullptr;
  QLineEdit* filterEntry = nullptr;
  QLabel* emptyLabel = nullptr;
  QTimer* filterTimer = nullptr;

  // ---- selection, row menu and deletion (history_sel.cpp) ----
  // The row under y in the list widget: -1 above it, else y / 46.
  static int indexAt(int y) { return y < 0 ? -1 : y / kListRowHeight; }
  void clickSelect(int index, bool toggle);
  void dragSelect(int from, int to);
  void ensureSelection(int index);
  void refreshSelection();
  // The selected call identifiers in row order.
  std::vector<std::string> selectedIDs() const;
  // The pointer handlers of the list widget.
  void mouseDown(QPoint pos, bool shift);
  void mouseUp(QPoint pos, Qt::MouseButton button, QPoint windowPos);
  void dragged(QPoint pos);
  void dragEnd() { dragging = false; }
  // The menu of the row at `index`, at `windowPos` on the main window; null
  // when there is none.
  QMenu* showRowMenu(int index, QPoint windowPos);
  void confirmDeleteContact(const std::string& number, const core::Contact& contact);
  void confirmDelete(const std::vector<std::string>& ids);
  void deleteIDs(const std::vector<std::string>& ids);
  void clearAll();
};

// ---- agents ----
class agentsState {
 public:
  explicit agentsState(ListPages* a) : a(a) {}
  void request();
  void scheduleSearch(const std::string& text);
  void applyFilter();
  void rebuild();
  void showEmpty(const std::string& text);
  // A "listAgents" result (after the spinner stopped).
  void onResult(bool ok, const nlohmann::json& data, const std::string& code, const std::string& message);
  void dialNumber(const std::string& number, const std::string& name, bool video);
  QWidget* newAgentRow(const std::string& number, const std::string& name, const std::vector<std::string>& groups,
                       const std::string& mode, const std::string& status);

  ListPages* a;
  std::vector<agentEntry> all;
  std::vector<agentEntry> rows;
  std::string query;
  bool loaded = false;
  QLineEdit* search = nullptr;
  QTimer* searchTimer = nullptr;
  ListView* body = nullptr;
  QScrollArea* scroll = nullptr;
  QLabel* empty = nullptr;
  QWidget* page = nullptr;
};

}  // namespace ui
