// The reading table and the process-wide reading cache.
//
// The table (data/pinyin.txt, embedded at build time) is parsed once, on the
// first look-up, into a sorted array of code points with the offsets of
// their reading lists in the embedded text. The cache holds every code
// point ever asked for; its entries are never removed or replaced, so the
// references ReadingsOf hands out stay valid.

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "search/internal.h"
#include "search/search.h"

extern "C" {
extern const char search_pinyin_table[];
extern const char search_pinyin_table_end[];
}

namespace search {

namespace {

struct TableEntry {
  char32_t cp;
  std::uint32_t offset;  // of the reading list in the embedded text
  std::uint32_t length;
};

class Table {
 public:
  static const Table& Get() {
    static const Table t;
    return t;
  }

  // The comma-separated reading list of cp, empty when there is none.
  std::string_view Find(char32_t cp) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), cp,
                               [](const TableEntry& e, char32_t c) { return e.cp < c; });
    if (it == entries_.end() || it->cp != cp) return {};
    return text_.substr(it->offset, it->length);
  }

 private:
  Table() : text_(search_pinyin_table, static_cast<std::size_t>(search_pinyin_table_end - search_pinyin_table)) {
    entries_.reserve(24000);
    std::size_t pos = 0;
    while (pos < text_.size()) {
      std::size_t eol = text_.find('\n', pos);
      if (eol == std::string_view::npos) eol = text_.size();
      std::string_view line = text_.substr(pos, eol - pos);
      std::size_t lineStart = pos;
      pos = eol + 1;
      if (line.empty() || line.front() == '#') continue;
      std::size_t tab = line.find('\t');
      if (tab == std::string_view::npos || tab + 1 >= line.size()) continue;
      std::size_t i = 0;
      char32_t cp = DecodeRune(line.substr(0, tab), i);
      if (i != tab) continue;  // one character before the tab
      entries_.push_back({cp, static_cast<std::uint32_t>(lineStart + tab + 1),
                          static_cast<std::uint32_t>(line.size() - tab - 1)});
    }
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const TableEntry& a, const TableEntry& b) { return a.cp < b.cp; });
  }

  std::string_view text_;
  std::vector<TableEntry> entries_;
};

// A Latin letter with a pinyin tone mark, as its plain letter; ü as v.
char32_t plainLetter(char32_t cp) {
  switch (cp) {
    case U'ā': case U'á': case U'ǎ': case U'à': return U'a';
    case U'ē': case U'é': case U'ě': case U'è': return U'e';
    case U'ī': case U'í': case U'ǐ': case U'ì': return U'i';
    case U'ō': case U'ó': case U'ǒ': case U'ò': return U'o';
    case U'ū': case U'ú': case U'ǔ': case U'ù': return U'u';
    case U'ü': case U'ǖ': case U'ǘ': case U'ǚ': case U'ǜ': return U'v';
    case U'ń': case U'ň': case U'ǹ': return U'n';
    case U'ḿ': return U'm';
    default: return cp;
  }
}

// What the table says about cp: its readings, or cp itself in plain style.
Readings convert(char32_t cp) {
  Readings out;
  std::string_view list = Table::Get().Find(cp);
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view r = list.substr(0, comma);
    std::u32string reading;
    reading.reserve(r.size());
    for (char c : r) reading.push_back(LowerRune(static_cast<unsigned char>(c)));
    out.push_back(std::move(reading));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  if (out.empty()) out.push_back(std::u32string(1, plainLetter(LowerRune(cp))));
  return out;
}

struct Cache {
  std::mutex mu;
  std::unordered_map<char32_t, std::unique_ptr<const CachedReadings>> map;
};

Cache& cache() {
  static Cache* c = new Cache;  // never destroyed: indexes may outlive static destruction
  return *c;
}

}  // namespace

const CachedReadings& CachedReadingsOf(char32_t cp) {
  Cache& c = cache();
  {
    std::lock_guard lk(c.mu);
    if (auto it = c.map.find(cp); it != c.map.end()) return *it->second;
  }
  auto fresh = std::make_unique<CachedReadings>(CachedReadings{convert(cp), 0});
  std::lock_guard lk(c.mu);
  // Two threads meeting the same new code point both convert it; the first
  // stored list stays, so references handed out never dangle.
  auto it = c.map.find(cp);
  if (it == c.map.end()) {
    fresh->id = static_cast<std::uint32_t>(c.map.size());
    it = c.map.emplace(cp, std::move(fresh)).first;
  }
  return *it->second;
}

const Readings& ReadingsOf(char32_t cp) { return CachedReadingsOf(cp).readings; }

}  // namespace search
