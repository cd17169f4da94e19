#include "search/search.h"

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using search::DigitsOnly;
using search::NewIndex;

std::vector<std::string> readings(const char* ch) {
  std::vector<std::string> out;
  auto idx = NewIndex(ch);
  EXPECT_EQ(idx.Raw().size(), 1u) << ch;
  for (const auto& r : *idx.Syllables().at(0)) {
    std::string s;
    for (char32_t c : r) {
      EXPECT_LT(c, 0x80u) << ch;
      s.push_back(static_cast<char>(c));
    }
    out.push_back(s);
  }
  return out;
}

TEST(Readings, EveryReadingInTableOrderPlainAndLowerCase) {
  using V = std::vector<std::string>;
  EXPECT_EQ(readings("中"), (V{"zhong", "zhong"}));  // zhōng, zhòng: duplicates kept
  EXPECT_EQ(readings("重"), (V{"zhong", "chong"}));
  EXPECT_EQ(readings("绿"), (V{"lv", "lu"}));        // ü written v
  EXPECT_EQ(readings("〇"), (V{"ling"}));
  // Without a reading: the character itself, lower-cased, a tone mark of a
  // Latin vowel dropped.
  EXPECT_EQ(readings("A"), (V{"a"}));
  EXPECT_EQ(readings("é"), (V{"e"}));
  EXPECT_EQ(readings("É"), (V{"e"}));
  EXPECT_EQ(readings("ǚ"), (V{"v"}));
  EXPECT_EQ(readings("7"), (V{"7"}));
  EXPECT_EQ(search::ReadingsOf(U'Ж'), (search::Readings{U"ж"}));
  EXPECT_EQ(search::ReadingsOf(U'\U00020BB7'), (search::Readings{U"\U00020BB7"}));  // no reading in the table
  // The cache hands out one list per code point.
  EXPECT_EQ(&search::ReadingsOf(U'中'), &search::ReadingsOf(U'中'));
}

TEST(Index, FullAndSortKeyJoinFirstReadings) {
  EXPECT_EQ(NewIndex("中国").Full(), "zhongguo");
  EXPECT_EQ(NewIndex("Alice").SortKey(), "alice");
  EXPECT_EQ(NewIndex("张三abc").SortKey(), "zhangsanabc");
  EXPECT_EQ(NewIndex("行长").SortKey().substr(0, 4), "xing");
  auto empty = NewIndex("");
  EXPECT_TRUE(empty.Raw().empty());
  EXPECT_EQ(empty.Full(), "");
  // The raw name is kept as given.
  EXPECT_EQ(NewIndex(" Ab ").Raw(), U" Ab ");
  // Invalid UTF-8 reads as U+FFFD, one per bad byte.
  EXPECT_EQ(NewIndex("a\xff\xc3").Raw(), U"a\uFFFD\uFFFD");
}

TEST(Index, MatchesCharactersReadingsInitialsAndTrailingPrefix) {
  auto zg = NewIndex("中国");
  struct Case {
    const char* query;
    bool want;
  } cases[] = {
      {"", true},        {"   ", true},      {"中", true},        {"ZG", true},       {"zhongguo", true},
      {"zhonggu", true}, {"zgu", true},      {"zhg", false},      {"guo", true},      {"中g", true},
      {"zhong guo", true}, {" zg ", true},  {"z", true},         {"zh", true},       {"g", true},
      {"gz", false},     {"zhongg", true},   {"zhongguoz", false}, {"国z", false},    {"中国", true},
      {"zguo", true},    {"zhgu", false},    {"x", false},        {"中\u3000", true},
  };
  for (const auto& c : cases) EXPECT_EQ(zg.Match(c.query), c.want) << "query " << c.query;

  // A character with several readings matches by each.
  auto heavy = NewIndex("重庆");
  EXPECT_TRUE(heavy.Match("zq"));
  EXPECT_TRUE(heavy.Match("cq"));
  EXPECT_TRUE(heavy.Match("chongqing"));
  EXPECT_TRUE(heavy.Match("zhongq"));
  EXPECT_TRUE(NewIndex("单田芳").Match("stf"));
  EXPECT_TRUE(NewIndex("单田芳").Match("shantianf"));

  auto alice = NewIndex("Alice");
  EXPECT_TRUE(alice.Match("ali"));
  EXPECT_TRUE(alice.Match("LIC"));
  EXPECT_FALSE(alice.Match("alx"));

  auto mixed = NewIndex("张三abc");
  EXPECT_TRUE(mixed.Match("zsa"));
  EXPECT_TRUE(mixed.Match("zhangsanabc"));
  EXPECT_TRUE(mixed.Match("sanab"));
  EXPECT_FALSE(mixed.Match("zsb"));

  EXPECT_FALSE(NewIndex("").Match("a"));
  EXPECT_TRUE(NewIndex("").Match(""));
  // Case mapping beyond ASCII.
  EXPECT_TRUE(NewIndex("ÉMILE").Match("émi"));
  EXPECT_TRUE(NewIndex("ÉMILE").Match("emi"));  // é reads e
}

// As people type: syllables with spaces between them, and ü as v, u or ü.
// Each case goes through all three ways a front end asks: the index alone,
// a contact, and a contact behind its sketch.
TEST(Index, SpacesSeparateSyllablesAndUStandsForUmlaut) {
  struct Case {
    const char* name;
    const char* query;
    bool want;
  } cases[] = {
      {"王伟", "wangwei", true},
      {"王伟", "wang wei", true},
      {"王伟", "wang  wei", true},
      {"王伟", "w w", true},
      {"王伟", "wang w", true},
      {"王伟", "wang\u3000wei", true},     // the ideographic space of a Chinese keyboard
      {"王伟", "wan gwei", true},           // spaces only separate, wherever they are
      {"王伟", "wang wei x", false},
      {"王伟", "wei wang", false},
      {"王伟", "王 伟", true},
      {"吕布", "lvbu", true},
      {"吕布", "lubu", true},
      {"吕布", "lü bu", true},
      {"吕布", "lb", true},
      {"吕布", "lu", true},                 // the beginning of a reading at the end
      {"吕布", "lubo", false},
      {"绿", "lu", true},                   // also a reading of its own
      {"女", "nu", true},
      {"略", "lue", true},
      {"略", "lüe", true},
      {"路", "lv", false},                  // a u is never a ü
      {"Eva", "eua", false},                // a v of a Latin name is a v
      {"Eva", "eva", true},
      {"Wang Wei", "wangwei", true},        // spaces of the name consume nothing
      {"Wang Wei", "wang wei", true},
      {"Wang Wei", "gw", true},
      {"Li Ming", "lim", true},
      {"Li Ming", "lm", false},             // a Latin word matches by its letters, not by initials
      {"张 三", "zs", true},
      {"张 三", "zhangsan", true},
  };
  for (const auto& c : cases) {
    auto idx = NewIndex(c.name);
    EXPECT_EQ(idx.Match(c.query), c.want) << c.name << " ? " << c.query;
    EXPECT_EQ(search::Match(idx, "8001", "", c.query), c.want) << c.name << " ? " << c.query;
    search::Query q(c.query);
    auto sketch = search::SketchOf(idx, "8001", "", "8001");
    if (c.want) {
      EXPECT_TRUE(q.MayMatch(sketch)) << "sketch of " << c.name << " ? " << c.query;
    }
    EXPECT_EQ(q.MatchPrepared(idx, "8001", "", "8001", sketch), c.want) << "sketch of " << c.name << " ? " << c.query;
  }
  // The spaces still count in the number and the note.
  EXPECT_TRUE(search::Match(NewIndex("王伟"), "138 0013 8000", "", "138 0013"));
  EXPECT_TRUE(search::Match(NewIndex(""), "", "wang wei", "wang wei"));
  EXPECT_FALSE(search::Match(NewIndex(""), "", "wangwei", "wang wei"));
  // The sort key keeps the readings' v.
  EXPECT_EQ(NewIndex("吕布").SortKey(), "lvbu");
}

TEST(Index, HostileQueriesAreJustTextAndStayCheap) {
  auto zg = NewIndex("中国%_'\"");
  EXPECT_TRUE(zg.Match("%_"));
  EXPECT_TRUE(zg.Match("'\""));
  EXPECT_FALSE(NewIndex("中国").Match("%"));
  EXPECT_FALSE(NewIndex("中国").Match("_"));
  // 10,000 characters against a long name: refused without a table of
  // (name × query) cells.
  std::string longName;
  for (int i = 0; i < 256; ++i) longName += "张";
  std::string q(10000, 'z');
  EXPECT_FALSE(NewIndex(longName).Match(q));
  std::string zs;
  for (int i = 0; i < 256; ++i) zs += "z";
  EXPECT_TRUE(NewIndex(longName).Match(zs));
  std::string almost;
  for (int i = 0; i < 255; ++i) almost += "zhang";
  EXPECT_TRUE(NewIndex(longName).Match(almost + "zha"));
  EXPECT_FALSE(NewIndex(longName).Match(almost + "zhx"));
}

// A Query matching many contacts answers from tables it works out per code
// point, behind tests of a few bits; Index::Match and search::Match run the
// search itself. Both must agree on every name and query: queries made from
// the names' own readings (whole, initials, beginnings, with spaces, ü as
// u, v or ü, letters changed), each Query kept for every name, some names
// made only after the Query, whose code points it meets for the first time.
TEST(Query, TablesAgreeWithTheSearchItself) {
  const char* const parts[] = {"王", "吕", "绿", "女", "略", "重", "长", "行", "单", "曾", "欧阳", "诸葛", "中", "国",
                               "乐", "觉", "薄", "曲", "Eva", "Li", " ", "\u3000", "7", "É", "x", "V", "阿", "鹅"};
  std::mt19937 rng(7211);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto makeName = [&] {
    std::string name;
    for (std::size_t k = 0, n = 1 + pick(4); k < n; ++k) name += parts[pick(std::size(parts))];
    return name;
  };
  auto utf8 = [](const std::u32string& s) {
    std::string out;
    for (char32_t c : s) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if (c < 0x800) {
        out += {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
      } else if (c < 0x10000) {
        out += {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                static_cast<char>(0x80 | (c & 0x3F))};
      } else {
        out += {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
      }
    }
    return out;
  };
  // A query typed from a name's readings.
  auto typed = [&](const search::Index& idx) {
    std::string q;
    const auto& syl = idx.Syllables();
    if (syl.empty()) return std::string("a");
    std::size_t from = pick(syl.size()), to = from + 1 + pick(syl.size() - from);
    for (std::size_t i = from; i < to; ++i) {
      const auto& rs = *syl[i];
      const std::u32string& r = rs[pick(rs.size())];
      std::string w = utf8(r);
      switch (pick(4)) {
        case 0: w = w.substr(0, 1); break;                      // initial
        case 1: w = w.substr(0, 1 + pick(w.size())); break;     // a beginning
        default: break;                                          // whole
      }
      for (std::size_t at; (at = w.find('v')) != std::string::npos && pick(2) == 0;)
        w.replace(at, 1, pick(2) == 0 ? "u" : "\u00FC");
      if (!q.empty() && pick(3) == 0) q += pick(4) == 0 ? "\u3000" : " ";
      q += w;
    }
    if (pick(5) == 0 && !q.empty()) q[pick(q.size())] = static_cast<char>('a' + pick(26));
    if (pick(8) == 0) q = " " + q + " ";
    return q;
  };
  std::vector<search::Index> names;
  for (int i = 0; i < 300; ++i) names.push_back(NewIndex(makeName()));
  std::vector<std::string> queries = {"x", "v", "u", "ü", "7", "a", "e", "l", "lu", "lv", "lü", "nu", "nv", "zg",
                                      "eva", "eua", "li", "w w", "中", "王 吕", "ouyang", "zhuge", "ch", "qqq",
                                      std::string(70, 'z'), std::string(64, 'l'), "Eva", "XV"};
  for (int i = 0; i < 400; ++i) queries.push_back(typed(names[pick(names.size())]));
  int matched = 0;
  for (const auto& text : queries) {
    search::Query q(text);
    // Names the query meets before and after it was made, each twice.
    std::vector<search::Index> later = {NewIndex(makeName() + "龘"), NewIndex("魑魅" + makeName())};
    for (int round = 0; round < 2; ++round) {
      for (const auto* list : {&names, &later}) {
        for (const auto& idx : *list) {
          const bool want = idx.Match(text);
          matched += want;
          ASSERT_EQ(q.MatchName(idx), want)
              << "name " << utf8(idx.Raw()) << " (" << idx.SortKey() << ") ? [" << text << "]";
          const auto sketch = search::SketchOf(idx, "8001", "", "8001");
          if (want) {
            ASSERT_TRUE(q.MayMatch(sketch)) << idx.SortKey() << " ? [" << text << "]";
          }
          ASSERT_EQ(q.MatchPrepared(idx, "8001", "", "8001", sketch), search::Match(idx, "8001", "", text))
              << idx.SortKey() << " ? [" << text << "]";
        }
      }
    }
  }
  // The queries typed from the names find them often enough to test both ways.
  EXPECT_GT(matched, 10000);
}

TEST(ContactMatch, NameNumberNoteAndDigits) {
  struct Case {
    const char* name;
    const char* number;
    const char* note;
    const char* query;
    bool want;
  } cases[] = {
      {"", "138 0013 8000", "", "1380013", true},        // digits only
      {"", "138 0013 8000", "", "138-0013", true},
      {"", "138 0013 8000", "", "0013 8", true},          // plain substring
      {"", "+86-138-0013-8000", "", "+86 138", true},
      {"", "0086-138-0013-8000", "", "+86 138", false},   // the plus is kept
      {"", "8001", "VIP customer", "vip", true},
      {"", "8001", "VIP customer", "  VIP ", true},
      {"", "8001", "", "", true},
      {"", "8001", "", "  ", true},
      {"李四", "8001", "", "nothing", false},
      {"李四", "8001", "", "+", false},                  // no digits, no plus anywhere
      {"李四", "+8001", "", "+", true},                  // the number contains a plus
      {"a+b", "8001", "", "+", true},
      {"", "SIP:ABC@host", "", "abc@", true},            // lower-cased number
      {"张三", "8001", "", "zs", true},
      {"张三", "8001", "", "%", false},
      {"张三", "8002", "", "1'; DROP TABLE contact; --", false},  // its digit 1 is not in 8002
      {"", "12345", "", "１２３", false},                 // full-width digits are not digits
      // Numbers and notes longer than a word: each place, the first and the last.
      {"", "13800138000", "", "13800138000", true},
      {"", "13800138000", "", "0138", true},
      {"", "13800138000", "", "38000", true},
      {"", "13800138000", "", "80001", false},
      {"", "13800138000", "", "138001380001", false},
      {"", "sip:13800138000@example.com", "", "@example.co", true},
      {"", "sip:13800138000@example.com", "", "example.con", false},
      {"", "8001", "1111111111111111112", "112", true},
      {"", "8001", "1111111111111111111", "112", false},
      {"", "8001", "a\001b\001\001cdefghij", "\001c", true},
  };
  for (const auto& c : cases) {
    auto idx = NewIndex(c.name);
    EXPECT_EQ(search::Match(idx, c.number, c.note, c.query), c.want)
        << c.name << " / " << c.number << " / " << c.note << " ? " << c.query;
    search::Query q(c.query);
    EXPECT_EQ(q.MatchPrepared(idx, search::Lower(c.number), search::Lower(c.note), DigitsOnly(c.number)), c.want)
        << "prepared " << c.query;
  }
}

// Every place of a note up to the length where the plain search takes
// over, for parts of every length: found where they are, not where their
// last byte differs.
TEST(ContactMatch, NoteFoundAtEveryPlace) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-_.,;:!?()[]{}<>=+*&^%$#@~|/";
  ASSERT_EQ(alphabet.size(), 64u);
  for (std::size_t size : {1, 7, 8, 9, 15, 16, 17, 31, 63, 64}) {
    const std::string note = alphabet.substr(0, size);
    for (std::size_t at = 0; at < size; ++at) {
      for (std::size_t n = 1; at + n <= size && n <= 12; ++n) {
        std::string part = note.substr(at, n);
        EXPECT_TRUE(search::Match(NewIndex(""), "", note, part)) << note << " ? " << part;
        part.back() = '"';  // never in the note
        EXPECT_FALSE(search::Match(NewIndex(""), "", note, part)) << note << " ? " << part;
      }
    }
  }
}

TEST(DigitsOnly, KeepsDigitsAndALeadingPlus) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"+86 (138) 0013-8000", "+8613800138000"},
      {"12+34", "1234"},
      {"a+1", "+1"},
      {"++1", "+1"},
      {"+", ""},
      {"++", ""},
      {"", ""},
      {"１２３", ""},
      {"٣4", "4"},
      {"abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DigitsOnly(c.in), c.want) << c.in;
}

TEST(Lower, SimpleCaseMappingKeepsInvalidBytes) {
  EXPECT_EQ(search::Lower("ABC Ä Ω Ж"), "abc ä ω ж");
  EXPECT_EQ(search::Lower("A\xffZ"), "a\xffz");
  EXPECT_EQ(search::LowerRune(U'İ'), U'i');
}

TEST(Readings, ConcurrentFirstUseGivesOneListPerCodePoint) {
  // Many threads meet the same fresh code points at once (run under TSan by
  // scripts/sanitize.sh): every index must see the same readings.
  const char* names[] = {"乐山", "乐乐", "山乐", "鑫淼", "淼鑫", "龘"};
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  std::atomic<bool> go{false};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 200; ++i) {
        auto idx = NewIndex(names[(t + i) % 6]);
        for (std::size_t k = 0; k < idx.Raw().size(); ++k) {
          if (idx.Syllables()[k] != &search::ReadingsOf(idx.Raw()[k])) bad++;
        }
        if (!idx.Match("l") && !idx.Match("x") && !idx.Match("d")) bad++;
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(search::ReadingsOf(U'乐').front(), U"le");
}

}  // namespace
