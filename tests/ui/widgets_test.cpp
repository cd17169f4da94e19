// Clipped texts and the small layouts: the layouts as pure functions, the
// clipping with the pinned CJK font on the offscreen platform.

#include <QApplication>
#include <QFontMetrics>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "children.h"
#include "qt_env.h"
#include "ui/kit/layouts.h"
#include "ui/kit/widgets.h"

namespace {

using ui::Items;
using ui::LayoutItem;

QFont testFont() {
  uitest::EnsureApp();
  QFont f("WenQuanYi Micro Hei");
  f.setPixelSize(13);
  return f;
}
int widthOf(const QString& s) { return QFontMetrics(testFont()).horizontalAdvance(s); }

// The clipping as first described: every length, longest first.
QString clipByEveryLength(const QString& s, const QFont& f, int width) {
  QFontMetrics fm(f);
  if (width <= 0 || fm.horizontalAdvance(s) <= width) return s;
  std::vector<int> ends;
  QTextBoundaryFinder bf(QTextBoundaryFinder::Grapheme, s);
  for (int p = bf.toNextBoundary(); p > 0; p = bf.toNextBoundary()) ends.push_back(p);
  for (int n = int(ends.size()) - 1; n >= 1; --n) {
    QString c = s.left(ends[std::size_t(n - 1)]) + "…";
    if (fm.horizontalAdvance(c) <= width) return c;
  }
  return "…";
}

TEST(ClipToWidth, Rules) {
  QFont f = testFont();
  QString cn = QString::fromUtf8("张三丰的电话号码");
  EXPECT_EQ(ui::clipToWidth(cn, f, 0), cn);
  EXPECT_EQ(ui::clipToWidth(cn, f, -5), cn);
  EXPECT_EQ(ui::clipToWidth(cn, f, widthOf(cn)), cn) << "an exact fit keeps the whole text";
  QString oneShort = ui::clipToWidth(cn, f, widthOf(cn) - 1);
  EXPECT_TRUE(oneShort.endsWith("…") && cn.startsWith(oneShort.chopped(1))) << oneShort.toStdString();
  EXPECT_LE(widthOf(oneShort), widthOf(cn) - 1);
  EXPECT_EQ(ui::clipToWidth(cn, f, 1), QString::fromUtf8("…"));
  // Cut between Chinese characters.
  QString cut = ui::clipToWidth(cn, f, widthOf(QString::fromUtf8("张三…")));
  EXPECT_EQ(cut, QString::fromUtf8("张三…"));
}

// Emoji sequences, accents and right-to-left text are cut only between the
// characters a reader sees; a 5,000-character text is cut fast enough for
// every resize and fits.
TEST(ClipToWidth, EmojiRightToLeftAndLongTexts) {
  QFont f = testFont();
  QString family = QString::fromUtf8("👨‍👩‍👧‍👦👍🏽é́ab");  // ZWJ family, skin tone, e + two accents
  QString rtl = QString::fromUtf8("مرحبا بالعالم שלום עולם");
  QString longText;
  for (int i = 0; i < 5000; ++i) longText += QChar(u'中' + (i % 50));
  for (const QString& s : {family, rtl, longText, QString::fromUtf8("a😀b😀c😀d")}) {
    for (int w : {1, 8, 20, 40, 90, 300}) {
      QString got = ui::clipToWidth(s, f, w);
      SCOPED_TRACE(got.toStdString() + " width " + std::to_string(w));
      if (s.size() < 1000) {
        EXPECT_EQ(got, clipByEveryLength(s, f, w));
      }
      if (got == s) continue;
      ASSERT_TRUE(got.endsWith("…"));
      QString kept = got.chopped(1);
      EXPECT_TRUE(s.startsWith(kept));
      if (!kept.isEmpty()) {
        EXPECT_LE(widthOf(got), w);
        QTextBoundaryFinder bf(QTextBoundaryFinder::Grapheme, s);
        bf.setPosition(int(kept.size()));
        EXPECT_TRUE(bf.isAtBoundary()) << "cut inside a character";
      }
    }
  }
}

TEST(PlainText, FollowsItsWidth) {
  uitest::EnsureApp();
  QString text = QString::fromUtf8("一个很长很长的联系人名称 Alexander");
  ui::PlainText t(text, Qt::black, false, 13);
  t.show();  // the toolkit delivers sizes to shown widgets
  t.resize(0, 20);
  EXPECT_EQ(t.Shown(), text);
  t.resize(60, 20);
  EXPECT_TRUE(t.Shown().endsWith("…"));
  EXPECT_LE(t.minimumSizeHint().width(), 60);
  EXPECT_GT(ui::naturalWidth(&t), 60);
  QString before = t.Shown();
  t.SetText(text);  // the same text: nothing changes
  EXPECT_EQ(t.Shown(), before);
  t.SetText(text + "!");
  EXPECT_EQ(t.Shown(), text + "!") << "unclipped until the next layout pass";
  t.resize(61, 20);
  EXPECT_TRUE(t.Shown().endsWith("…"));
  EXPECT_FALSE(t.Themed());
  auto* themed = ui::PlainText::Themed("x", true, 13);
  EXPECT_TRUE(themed->Themed());
  themed->SetColor(Qt::red);
  EXPECT_FALSE(themed->Themed());
  delete themed;
}

LayoutItem item(int w, int h, bool visible = true, int natural = -1) { return LayoutItem{QSize(w, h), visible, natural}; }

TEST(Layouts, PadAndOffset) {
  Items one{item(30, 10)};
  EXPECT_EQ(ui::minSize(ui::padLeftLayout{2}, one), QSize(32, 10));
  EXPECT_EQ(ui::place(ui::padLeftLayout{2}, 100, 46, one)[0], QRect(2, 0, 98, 46));
  EXPECT_EQ(ui::place(ui::padLeftLayout{2}, 1, 46, one)[0], QRect(2, 0, 0, 46));
  EXPECT_EQ(ui::minSize(ui::padRightLayout{14}, one), QSize(44, 10));
  EXPECT_EQ(ui::place(ui::padRightLayout{14}, 100, 46, one)[0], QRect(0, 18, 30, 10));
  EXPECT_EQ(ui::minSize(ui::offsetLayout{-3, 4}, one), QSize(30, 14));
  // dx from the centre, dy from the top.
  EXPECT_EQ(ui::place(ui::offsetLayout{-3, 4}, 100, 46, one)[0], QRect(32, 4, 30, 10));
  EXPECT_EQ(ui::minSize(ui::padLeftLayout{2}, {}), QSize(2, 0));
  EXPECT_TRUE(ui::place(ui::padLeftLayout{2}, 10, 10, {}).empty());
}

TEST(Layouts, MarksAfterAName) {
  ui::markAfterLayout l{4};
  // A short name keeps its marks right behind it.
  Items row{item(20, 14, true, 50), item(16, 16), item(10, 10, false), item(12, 12)};
  EXPECT_EQ(ui::minSize(l, row), QSize(20 + 20 + 16, 16));
  auto p = ui::place(l, 200, 30, row);
  EXPECT_EQ(p[0], QRect(0, 0, 50, 30));
  EXPECT_EQ(p[1], QRect(54, 7, 16, 16));
  EXPECT_EQ(p[2], QRect());
  EXPECT_EQ(p[3], QRect(74, 9, 12, 12));
  // A long name is cut so that the marks stay.
  p = ui::place(l, 80, 30, row);
  EXPECT_EQ(p[0].width(), 80 - 36);
  EXPECT_EQ(p[3].right(), 79) << "the last mark ends at the edge";
  // All marks hidden: the whole width, up to the natural width.
  Items bare{item(20, 14, true, 50), item(16, 16, false)};
  EXPECT_EQ(ui::place(l, 200, 30, bare)[0].width(), 50);
  EXPECT_EQ(ui::place(l, 30, 30, bare)[0].width(), 30);
  EXPECT_EQ(ui::place(l, 10, 30, row)[0].width(), 0);
}

TEST(Layouts, RowsAndRow) {
  ui::fixedRowsLayout rows{46};
  Items list{item(10, 10), item(10, 10, false), item(10, 10), item(10, 10, false)};
  EXPECT_EQ(ui::minSize(rows, list), QSize(0, 92));
  auto p = ui::place(rows, 300, 500, list);
  EXPECT_EQ(p[0], QRect(0, 0, 300, 46));
  EXPECT_EQ(p[2], QRect(0, 46, 300, 46)) << "hidden rows leave no gap";
  ui::fixedRowLayout row{2, 1};
  Items parts{item(0, 0), item(120, 40), item(0, 0)};
  EXPECT_EQ(ui::minSize(row, parts), QSize(120, 43));
  p = ui::place(row, 300, 46, parts);
  EXPECT_EQ(p[0], QRect(0, 0, 300, 46));
  EXPECT_EQ(p[1], QRect(0, 0, 300, 43));
  EXPECT_EQ(p[2], QRect(0, 45, 300, 1));
}

TEST(Layouts, NameAndNote) {
  ui::nameNoteLayout l{6, 0.62};
  Items longName{item(40, 14, true, 400), item(30, 14, true, 300)};
  EXPECT_EQ(ui::minSize(l, longName), QSize(76, 14));
  auto p = ui::place(l, 200, 46, longName);
  EXPECT_EQ(p[0], QRect(0, 0, 124, 46));
  EXPECT_EQ(p[1], QRect(130, 0, 70, 46));
  // A short name: the note starts right after it.
  Items shortName{item(40, 14, true, 50), item(30, 14)};
  p = ui::place(l, 200, 46, shortName);
  EXPECT_EQ(p[0].width(), 50);
  EXPECT_EQ(p[1], QRect(56, 0, 144, 46));
  // A hidden note still limits the name to 62 %.
  Items noNote{item(40, 14, true, 400), item(30, 14, false)};
  EXPECT_EQ(ui::minSize(l, noNote), QSize(40, 14));
  p = ui::place(l, 200, 46, noNote);
  EXPECT_EQ(p[0].width(), 124);
  EXPECT_EQ(p[1], QRect());
  // maxRatio 0: the whole width less the gap.
  EXPECT_EQ(ui::place(ui::nameNoteLayout{6, 0}, 200, 46, longName)[0].width(), 194);
}

// A contact row built from the kit, with emoji, right-to-left and long texts.
TEST(RecordLayout, ARowOfClippedTexts) {
  uitest::EnsureApp();
  QWidget page;
  page.resize(260, 4 * 46);
  auto* rows = new ui::RecordLayout(ui::fixedRowsLayout{46}, &page);
  QString longName;
  for (int i = 0; i < 5000; ++i) longName += QChar(u'名');
  for (const QString& name : {QString::fromUtf8("王小明 👨‍👩‍👧 家"), QString::fromUtf8("مرحبا بالعالم"), longName,
                              QString::fromUtf8("李四")}) {
    auto* row = new QWidget(&page);
    auto* nn = new ui::RecordLayout(ui::nameNoteLayout{6, 0.62}, row);
    auto* n = new ui::PlainText(name, Qt::black, true, 13, row);
    auto* note = new ui::PlainText(QString::fromUtf8("备注：客户经理，周一至周五 9:00-18:00"), Qt::darkGray, false, 12, row);
    nn->addWidget(n);
    nn->addWidget(note);
    rows->addWidget(row);
  }
  page.show();
  uitest::PumpFor(std::chrono::milliseconds(50));
  const auto texts = uitest::ChildrenOf<ui::PlainText>(&page);
  EXPECT_EQ(texts.size(), 8u) << "a name and a note in each of the four rows";
  for (auto* t : texts) {
    EXPECT_LE(t->minimumSizeHint().width(), std::max(t->width(), 0) + 1) << t->Full().left(20).toStdString();
    EXPECT_LE(t->geometry().right(), 260);
  }
  uitest::Shot(&page, "rows-clipped-texts");
}

}  // namespace
