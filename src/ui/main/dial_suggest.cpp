#include "ui/main/dial_suggest.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "base/text.h"
#include "ui/kit/theme.h"

namespace ui {

namespace {

}  // namespace

DialContactTable::DialContactTable(std::vector<core::Contact> list) : contacts_(std::move(list)) {
  const std::size_t n = contacts_.size();
  index_.reserve(n);
  lowerNumber_.reserve(n);
  lowerNote_.reserve(n);
  digits_.reserve(n);
  sketch_.reserve(n);
  for (const auto& c : contacts_) {
    index_.push_back(search::NewIndex(c.Name));
    lowerNumber_.push_back(search::Lower(c.Number));
    lowerNote_.push_back(search::Lower(c.Note));
    digits_.push_back(search::DigitsOnly(c.Number));
    sketch_.push_back(search::SketchOf(index_.back(), lowerNumber_.back(), lowerNote_.back(), digits_.back()));
  }
}

std::vector<const core::Contact*> DialContactTable::matches(const search::Query& query, std::size_t max) const {
  std::vector<const core::Contact*> out;
  for (std::size_t i = 0; i < contacts_.size() && out.size() < max; ++i) {
    if (!query.MayMatch(sketch_[i])) continue;
    if (query.MatchPrepared(index_[i], lowerNumber_[i], lowerNote_[i], digits_[i], sketch_[i]))
      out.push_back(&contacts_[i]);
  }
  return out;
}

std::string contactSuggestLabel(const core::Contact& c) {
  std::string label = c.Number;
  if (!c.Name.empty()) label += " " + c.Name;
  if (!c.Note.empty()) label += " - " + c.Note;
  if (c.Starred) label += " ★";
  return label;
}

std::vector<DialSuggestion> dialSuggestions(std::string_view text, const std::vector<std::string>& recent,
                                            const DialContactTable* contacts) {
  std::vector<DialSuggestion> out;
  const std::string_view query = base::Trim(text);
  const std::string lowered = search::Lower(query);
  for (const auto& number : recent) {
    if (query.empty() || search::Lower(number).find(lowered) != std::string::npos)
      out.push_back({number + "（最近）", number});
  }
  if (!query.empty() && contacts && out.size() < kSuggestMaxLines) {
    // Contacts stop at 6, or once the list holds 8 lines.
    std::size_t room = std::min<std::size_t>(kSuggestMaxContacts, kSuggestMaxLines - out.size());
    search::Query q(query);
    for (const auto* c : contacts->matches(q, room)) out.push_back({contactSuggestLabel(*c), c->Number});
  }
  // The same line twice (a recent number kept twice by a hand-edited
  // settings file, say) is offered once.
  std::vector<DialSuggestion> unique;
  for (auto& l : out)
    if (std::find(unique.begin(), unique.end(), l) == unique.end()) unique.push_back(std::move(l));
  if (unique.size() > kSuggestMaxLines) unique.resize(kSuggestMaxLines);
  return unique;
}

QRect placeDialSuggest(QSize layer, QPoint origin, QPoint anchor, int width, int listHeight, int inset) {
  int y = anchor.y() - origin.y();
  int x = anchor.x() - origin.x();
  int w = width;
  if (w <= 0 || w > layer.width() - 4) w = layer.width() - 4;
  int h = listHeight;
  // Not enough room below the entry: the list opens above it.
  if (y + h > layer.height() - 2) y = y - h - 2 * inset - 24;
  x = std::max(x, 2);
  y = std::max(y, 2);
  return QRect(x, y, w, h);
}

// ---- the layer ----

namespace {

constexpr const char* kRowStyle = "QPushButton { text-align: left; padding: 3px 6px; }";

// The box: the rounded background with the rows inset by the theme's inset.
class SuggestBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(themeColor("overlayBackground"));
    p.drawRoundedRect(QRectF(rect()), 4, 4);
  }
};

}  // namespace

DialSuggestLayer::DialSuggestLayer(QWidget* parent) : QWidget(parent) {
  box_ = new SuggestBox(this);
  rows_ = new QVBoxLayout(box_);
  int inset = themeSize("padding");
  rows_->setContentsMargins(inset, inset, inset, inset);
  rows_->setSpacing(themeSize("padding"));
  box_->hide();
  QWidget::setVisible(false);
}

std::vector<QPushButton*> DialSuggestLayer::rowButtons() const {
  std::vector<QPushButton*> out;
  for (int i = 0; i < rows_->count(); ++i)
    if (auto* b = qobject_cast<QPushButton*>(rows_->itemAt(i)->widget())) out.push_back(b);
  return out;
}

void DialSuggestLayer::update(const std::vector<dialSuggestEntry>& entries, int anchorX, int anchorY, int width) {
  if (entries.empty()) {
    hide();
    return;
  }
  while (QLayoutItem* it = rows_->takeAt(0)) {
    if (QWidget* w = it->widget()) {
      w->hide();  // gone from the screen now, deleted once its click has returned
      w->deleteLater();
    }
    delete it;
  }
  highlight_ = -1;
  taps_.clear();
  for (const auto& e : entries) {
    taps_.push_back(e.onTap);
    auto* b = new QPushButton(e.label, box_);
    b->setFlat(true);  // low importance
    b->setFocusPolicy(Qt::NoFocus);  // a tap keeps the entry's focus
    b->setStyleSheet(kRowStyle);
    auto tap = e.onTap;
    QObject::connect(b, &QPushButton::clicked, this, [tap] {
      if (tap) tap();
    });
    rows_->addWidget(b);
    b->show();  // children added to a shown box stay hidden otherwise
  }
  anchor_ = QPoint(anchorX, anchorY);
  width_ = width;
  shown_ = true;
  box_->show();
  QWidget::setVisible(true);
  raise();
  relayout();
}

void DialSuggestLayer::moveHighlight(int delta) {
  auto rows = rowButtons();
  if (!shown_ || rows.empty()) return;
  int next = std::clamp(highlight_ + delta, -1, static_cast<int>(rows.size()) - 1);
  if (next == highlight_) return;
  highlight_ = next;
  // The keyboard's line is drawn as a selected line.
  const QString marked = QString(kRowStyle) + QString(" QPushButton { background: %1; color: %2; border-radius: 3px; }")
                                                  .arg(themeColor("primary").name(),
                                                       QApplication::palette().color(QPalette::HighlightedText).name());
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) rows[i]->setStyleSheet(i == highlight_ ? marked : kRowStyle);
}

bool DialSuggestLayer::activateHighlighted() {
  if (!shown_ || highlight_ < 0 || highlight_ >= static_cast<int>(taps_.size())) return false;
  auto tap = taps_[highlight_];
  if (tap) tap();
  return true;
}

void DialSuggestLayer::hide() {
  highlight_ = -1;
  if (!shown_) return;
  shown_ = false;
  box_->hide();
  QWidget::setVisible(false);
}

void DialSuggestLayer::resizeEvent(QResizeEvent*) { relayout(); }

void DialSuggestLayer::paintEvent(QPaintEvent*) {}

void DialSuggestLayer::relayout() {
  if (!shown_ || width() <= 0) return;
  QPoint origin = window() ? mapTo(window(), QPoint(0, 0)) : QPoint(0, 0);
  int inset = themeSize("padding");
  rows_->activate();
  int h = rows_->minimumSize().height();
  QRect r = placeDialSuggest(size(), origin, anchor_, width_, h, inset);
  box_->setGeometry(r);
  // Only the list takes the pointer; the page below keeps the rest.
  setMask(QRegion(r));
}

// ---- the entry ----

DialEntry::DialEntry(std::function<void()> onFocusGained, std::function<void()> onFocusLost, QWidget* parent)
    : QLineEdit(parent), gained_(std::move(onFocusGained)), lost_(std::move(onFocusLost)) {
  connect(this, &QLineEdit::textChanged, this, [this](const QString& t) {
    if (keep_ && t != kept_) keep_ = false;
  });
}

void DialEntry::showSelected(const QString& text) {
  setText(text);
  kept_ = text;
  keep_ = true;
  selectAll();
}

void DialEntry::focusInEvent(QFocusEvent* e) {
  QLineEdit::focusInEvent(e);
  if (keep_) selectAll();
  if (gained_) gained_();
}

void DialEntry::mousePressEvent(QMouseEvent* e) {
  QLineEdit::mousePressEvent(e);
  if (keep_ && e->button() == Qt::LeftButton) selectAll();
  if (click_ && e->button() == Qt::LeftButton) click_();
}

void DialEntry::keyPressEvent(QKeyEvent* e) {
  if (key_ && key_(e->key())) {
    e->accept();
    return;
  }
  QLineEdit::keyPressEvent(e);
}

void DialEntry::focusOutEvent(QFocusEvent* e) {
  QLineEdit::focusOutEvent(e);
  if (lost_) lost_();
}

}  // namespace ui
