/*
 * Draws one-line texts cut to the width they get and arranges child widgets by a layout record.
 * PlainText keeps the whole text beside the cut one: a resize makes the cut anew from the whole
 * text, while the size hint is measured on the cut one. RecordLayout describes its children as
 * plain items, asks naturalWidth for their uncut widths, and leaves sizes and places to the
 * functions of layouts.h. The remaining functions build a page header, a padding rule for buttons
 * and a frameless window.
 */
#include "ui/kit/widgets.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QResizeEvent>
#include <QStyle>
#include <QTextBoundaryFinder>
#include <QToolButton>

#include <algorithm>

#include "ui/kit/tooltip.h"

namespace ui {

namespace {

const QString kEllipsis = QStringLiteral("…");

int textWidth(const QFontMetrics& fm, const QString& s) { return fm.horizontalAdvance(s); }

}  // namespace

QString clipToWidth(const QString& s, const QFont& font, int width) {
  QFontMetrics fm(font);
  // Past this line s is not empty, since an empty text has width 0 and fits; so ends gets at least
  // one entry and hi does not start at -1.
  if (width <= 0 || textWidth(fm, s) <= width) return s;
  // The positions where a reader's character ends (grapheme boundaries).
  std::vector<int> ends;
  QTextBoundaryFinder bf(QTextBoundaryFinder::Grapheme, s);
  // toNextBoundary returns -1 after the last boundary, which ends the loop. The positions count
  // QChars, so they go to QString::left as they are.
  for (int p = bf.toNextBoundary(); p > 0; p = bf.toNextBoundary()) ends.push_back(p);
  // ends.back() is the whole text; candidates keep 1 .. n-1 characters. The
  // width of a start grows with its length, so the longest one that fits is
  // found by halving instead of measuring every length.
  int lo = 0, hi = int(ends.size()) - 1;  // lo fits (0 = "…" alone), hi-th is unknown
  while (lo < hi) {
    // Rounded up, so mid is at least lo + 1 and `lo = mid` makes progress; rounded down, lo = 2
    // and hi = 3 would test 2 forever. With five characters lo = 0 and hi = 4, so 2 is tried
    // first, then 3 if it fits or 1 if not.
    int mid = (lo + hi + 1) / 2;
    if (textWidth(fm, s.left(ends[std::size_t(mid - 1)]) + kEllipsis) <= width) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  return lo == 0 ? kEllipsis : s.left(ends[std::size_t(lo - 1)]) + kEllipsis;
}

// ---- PlainText ----

PlainText::PlainText(const QString& text, const QColor& color, bool bold, int size, QWidget* parent)
    : QWidget(parent), full_(text), shown_(text), color_(color), bold_(bold), size_(size) {
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

PlainText* PlainText::Themed(const QString& text, bool bold, int size, QWidget* parent) {
  auto* t = new PlainText(text, QApplication::palette().color(QPalette::WindowText), bold, size, parent);
  t->themed_ = true;
  return t;
}

// Measuring, cutting and painting all take their font from here; a font set elsewhere for one of
// them would make the cut disagree with what is drawn.
QFont PlainText::textFont() const {
  QFont f = font();
  f.setPixelSize(size_);
  f.setBold(bold_);
  f.setItalic(false);
  f.setUnderline(false);
  f.setStrikeOut(false);
  return f;
}

void PlainText::setShown(const QString& s) {
  if (s == shown_) return;
  shown_ = s;
  updateGeometry();
  update();
}

void PlainText::SetText(const QString& s) {
  if (s == full_) return;
  full_ = s;
  setShown(s);  // the cut follows at the next resize
}

void PlainText::SetColor(const QColor& c) {
  color_ = c;
  themed_ = false;
  update();
}

void PlainText::SetBold(bool on) {
  bold_ = on;
  shown_.clear();
  setShown(clipToWidth(full_, textFont(), width()));
  // Needed even when the cut is the same string: the same characters have another width in the new
  // weight.
  updateGeometry();
  update();
}

void PlainText::Refresh() {
  if (themed_) color_ = QApplication::palette().color(QPalette::WindowText);
  update();
}

int PlainText::FullWidth() const { return QFontMetrics(textFont()).horizontalAdvance(full_); }

QSize PlainText::minimumSizeHint() const {
  QFontMetrics fm(textFont());
  return QSize(fm.horizontalAdvance(shown_), fm.height());
}

QSize PlainText::sizeHint() const { return minimumSizeHint(); }

void PlainText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setFont(textFont());
  p.setPen(color_);
  p.drawText(QRect(0, 0, width(), height()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown_);
}

void PlainText::resizeEvent(QResizeEvent* e) {
  // Cut from full_, not from shown_, so a widget that grows gets its characters back.
  setShown(clipToWidth(full_, textFont(), e->size().width()));
  QWidget::resizeEvent(e);
}

void PlainText::changeEvent(QEvent* e) {
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::ApplicationPaletteChange) Refresh();
  QWidget::changeEvent(e);
}

int naturalWidth(const QWidget* w) {
  if (!w) return 0;
  // The minimum size hint of a PlainText is the width of its cut text; taken as the natural width,
  // it would make a text that was cut once look as if it needed no more room.
  if (auto* t = dynamic_cast<const PlainText*>(w)) return t->FullWidth();
  QVariant v = w->property("naturalWidth");
  if (v.isValid()) return v.toInt();
  return w->minimumSizeHint().width();
}

// ---- RecordLayout ----

RecordLayout::RecordLayout(LayoutRecord rec, QWidget* parent) : QLayout(parent), rec_(rec) {
  setContentsMargins(0, 0, 0, 0);
}

RecordLayout::~RecordLayout() {
  // The layout owns its items, and takeAt hands that ownership to its caller. The widgets behind
  // the items belong to their parent widget and are not deleted here.
  for (auto* it : list_) delete it;
}

void RecordLayout::addItem(QLayoutItem* item) { list_.push_back(item); }

QLayoutItem* RecordLayout::itemAt(int index) const {
  return index >= 0 && index < int(list_.size()) ? list_[std::size_t(index)] : nullptr;
}

QLayoutItem* RecordLayout::takeAt(int index) {
  if (index < 0 || index >= int(list_.size())) return nullptr;
  auto* it = list_[std::size_t(index)];
  list_.erase(list_.begin() + index);
  return it;
}

int RecordLayout::count() const { return int(list_.size()); }

Items RecordLayout::items() const {
  Items out;
  for (auto* it : list_) {
    LayoutItem li;
    QWidget* w = it->widget();
    // The larger of the hint and the explicitly set minimum, taken for width and height
    // separately.
    li.min = w ? w->minimumSizeHint().expandedTo(w->minimumSize()) : it->minimumSize();
    li.visible = !w || !w->isHidden();
    li.natural = w ? naturalWidth(w) : -1;
    li.hoverIcon = dynamic_cast<HoverIcon*>(w) != nullptr;
    out.push_back(li);
  }
  return out;
}

QSize RecordLayout::minimumSize() const { return ui::minSize(rec_, items()); }

QSize RecordLayout::sizeHint() const { return minimumSize(); }

void RecordLayout::setGeometry(const QRect& r) {
  QLayout::setGeometry(r);
  auto placed = ui::place(rec_, r.width(), r.height(), items());
  for (std::size_t i = 0; i < list_.size(); ++i) {
    // Index i must mean the same child in placed and list_, which is why items() keeps hidden
    // children, marked as not visible, instead of leaving them out.
    if (auto* w = list_[i]->widget(); w && w->isHidden()) continue;
    // The record is placed from (0, 0), so each rectangle is moved to the layout's own corner.
    list_[i]->setGeometry(placed[i].translated(r.topLeft()));
  }
}

// ---- page header and button groups ----

QWidget* pageTopBar(const QString& title, std::function<void()> onBack, QWidget* right, QWidget* parent) {
  auto* bar = new QWidget(parent);
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(0, 0, 0, 0);
  auto* back = new QToolButton(bar);
  back->setIcon(bar->style()->standardIcon(QStyle::SP_ArrowBack));
  back->setAutoRaise(true);  // low importance
  QObject::connect(back, &QToolButton::clicked, bar, [fn = std::move(onBack)] {
    if (fn) fn();
  });
  row->addWidget(back);
  // pixelSize() is -1 when the application font is set in points; the title then takes 14 px.
  auto* t = new PlainText(title, QApplication::palette().color(QPalette::WindowText), true,
                          QApplication::font().pixelSize() > 0 ? QApplication::font().pixelSize() : 14, bar);
  t->setObjectName("pageTitle");
  row->addWidget(t, 1);
  if (right) row->addWidget(right);
  return bar;
}

void compactIconButtons(QWidget* group, int pad) {
  if (!group) return;
  // Replaces any style sheet set on the group before, and applies to buttons at every depth below
  // it.
  group->setStyleSheet(QStringLiteral("QToolButton, QPushButton { padding: %1px; }").arg(pad));
}

QWidget* newBorderlessWindow(const std::string& title) {
  // Without a parent the window belongs to the caller, who has to delete it.
  auto* w = new QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  w->setWindowTitle(QString::fromStdString(title));
  return w;
}

}  // namespace ui
