// Contact search: name matching by characters and readings, number and note
// matching, digits.

#include "search/search.h"

#include <algorithm>
#include <array>
#include <bit>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>

#include "config/normalize.h"
#include "search/internal.h"

namespace search {

// ---- UTF-8 ----

char32_t DecodeRune(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  std::size_t len = 0;
  char32_t cp = 0, min = 0;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  }
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    unsigned char ck = b(i + k);
    if ((ck & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (ck & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::u32string ToRunes(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) out.push_back(DecodeRune(text, i));
  return out;
}

// ---- case ----

namespace {

// glibc's C.UTF-8 locale carries the Unicode simple case mappings; without
// it (never on Debian, where libc-bin ships it) only ASCII is lowered.
locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

char32_t LowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = utf8Locale();
  if (!loc) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

std::string Lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t cp = DecodeRune(text, i);
    if (cp == 0xFFFD && i == start + 1) {
      out.push_back(text[start]);  // an invalid byte stays as it was
      continue;
    }
    AppendUTF8(out, LowerRune(cp));
  }
  return out;
}

// ---- index ----

namespace {

std::u32string lowerRunes(std::u32string s) {
  for (auto& c : s) c = LowerRune(c);
  return s;
}

// Query text: trimmed, lower-cased, as code points.
std::u32string prepare(std::string_view query) { return lowerRunes(ToRunes(config::TrimSpace(query))); }

// The white space TrimSpace takes off the ends, as code points.
bool isSpace(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
         c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The query as the readings see it: people type syllables with spaces
// between them ("wang wei"), and the spaces separate, they match nothing.
std::u32string withoutSpaces(std::u32string q) {
  std::erase_if(q, isSpace);
  return q;
}

// One letter of a reading against one of the query. A ü, written v in the
// readings (lv, nve), is also typed u, as the syllables of j, q, x and y
// write it and as a keyboard without ü leads people to (lubu for 吕布), or as
// ü itself. A reading of one code point is a character without a reading,
// whose v is only a v.
bool sameLetter(char32_t reading, char32_t typed, std::size_t readingSize) {
  if (reading == typed) return true;
  return reading == 'v' && readingSize > 1 && (typed == 'u' || typed == U'\u00FC');
}

bool sameLetters(const std::u32string& r, const std::u32string& q, std::size_t j, std::size_t count) {
  for (std::size_t t = 0; t < count; ++t) {
    if (!sameLetter(r[t], q[j + t], r.size())) return false;
  }
  return true;
}

// The bit of one code point or byte: letters and digits a bit each, the
// rest folded onto the remaining bits.
constexpr std::uint64_t bitOf(char32_t c) {
  if (c >= 'a' && c <= 'z') return std::uint64_t{1} << (c - 'a');
  if (c >= '0' && c <= '9') return std::uint64_t{1} << (26 + (c - '0'));
  return std::uint64_t{1} << (36 + c % 28);
}

std::uint64_t bytesMask(std::string_view s) {
  std::uint64_t m = 0;
  for (char c : s) m |= bitOf(static_cast<unsigned char>(c));
  return m;
}

// The bits of the typed code points that letter t of reading r stands for
// (sameLetter).
std::uint64_t letterBits(const std::u32string& r, std::size_t t) {
  std::uint64_t b = bitOf(r[t]);
  if (r[t] == 'v' && r.size() > 1) b |= bitOf('u') | bitOf(U'\u00FC');
  return b;
}

// Does `text` hold `part`? Names' numbers and notes are short: eight
// places at a time are tested for the first and the last byte of `part`
// together (two words compared byte by byte without a branch per byte),
// and only the places where both are found are compared in full.
[[gnu::always_inline]] inline bool contains(std::string_view text, std::string_view part) {
  const std::size_t n = part.size();
  if (n > text.size()) return false;
  if (n == 0) return true;
  if (text.size() > 64) return text.find(part) != std::string_view::npos;
  const std::size_t last = text.size() - n;  // the last place part can start
  auto at = [&](std::size_t k) {
    for (std::size_t t = 0; t < n; ++t) {
      if (text[k + t] != part[t]) return false;
    }
    return true;
  };
  std::size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    const std::uint64_t first = ones * static_cast<unsigned char>(part.front());
    const std::uint64_t end = ones * static_cast<unsigned char>(part.back());
    for (; i + 7 <= last; i += 8) {
      std::uint64_t a = 0, b = 0;
      std::memcpy(&a, text.data() + i, 8);
      std::memcpy(&b, text.data() + i + n - 1, 8);
      const std::uint64_t z = (a ^ first) | (b ^ end);  // a zero byte where both are found
      // The high bit of each zero byte, and perhaps of a byte above one:
      // every flagged place is compared in full.
      for (std::uint64_t m = (z - ones) & ~z & highs; m != 0; m &= m - 1) {
        if (at(i + static_cast<std::size_t>(std::countr_zero(m)) / 8)) return true;
      }
    }
  }
  for (; i <= last; ++i) {
    if (text[i] == part.front() && at(i)) return true;
  }
  return false;
}

// The query positions of a Query's moves are bits of one word.
constexpr std::size_t kMaxMoves = 64;
constexpr std::uint64_t bitAt(std::size_t j) { return std::uint64_t{1} << j; }

// One call of the name search: the memo table of every (name position,
// query position) pair, shared by all start positions.
class NameSearch {
 public:
  NameSearch(const std::u32string& lower, const std::vector<const Readings*>& syl, const std::u32string& q)
      : lower_(lower), syl_(syl), q_(q), n_(lower.size()), m_(q.size()) {
    std::size_t cells = (n_ + 1) * (m_ + 1);
    if (cells <= small_.size()) {
      memo_ = small_.data();
      std::fill_n(memo_, cells, 0);
    } else {
      big_.assign(cells, 0);
      memo_ = big_.data();
    }
  }

  bool Run() {
    for (std::size_t s = 0; s <= n_; ++s) {
      if (from(s, 0)) return true;
    }
    return false;
  }

 private:
  bool from(std::size_t i, std::size_t j) {
    if (j == m_) return true;
    if (i == n_) return false;
    std::uint8_t& cell = memo_[i * (m_ + 1) + j];
    if (cell != 0) return cell == 1;
    // White space in the name separates words and consumes nothing of the
    // query, which has none ("wangwei" finds "Wang Wei").
    bool ok = isSpace(lower_[i]) ? from(i + 1, j) : lower_[i] == q_[j] && from(i + 1, j + 1);
    if (!ok) {
      const std::size_t rest = m_ - j;
      for (const auto& r : *syl_[i]) {
        const std::size_t k = r.size();
        if (k == 0) continue;
        if (r[0] == q_[j] && from(i + 1, j + 1)) {
          ok = true;
          break;
        }
        if (k <= rest) {
          if (sameLetters(r, q_, j, k) && from(i + 1, j + k)) {
            ok = true;
            break;
          }
        } else if (sameLetters(r, q_, j, rest)) {
          ok = true;  // the query ends inside this reading
          break;
        }
      }
    }
    cell = ok ? 1 : 2;
    return ok;
  }

  const std::u32string& lower_;
  const std::vector<const Readings*>& syl_;
  const std::u32string& q_;
  const std::size_t n_, m_;
  std::array<std::uint8_t, 512> small_;
  std::vector<std::uint8_t> big_;
  std::uint8_t* memo_ = nullptr;
};

// The name rules for a prepared query `q` and its letters `spaceless`
// (withoutSpaces).
bool matchName(const std::u32string& lower, const std::vector<const Readings*>& syl, std::size_t reach,
               const std::u32string& q, const std::u32string& spaceless) {
  if (q.empty()) return true;
  if (lower.find(q) != std::u32string::npos) return true;
  // Each name character consumes at most its longest reading of the query:
  // a longer query cannot match, and is refused before any table is made.
  if (spaceless.size() > reach) return false;
  return NameSearch(lower, syl, spaceless).Run();
}

// A query too long for a Query's moves, by the search itself; out of line,
// so that its table stays off the common path's stack.
[[gnu::noinline]] bool searchLong(const std::u32string& lower, const std::vector<const Readings*>& syl,
                                  const std::u32string& spaceless) {
  return NameSearch(lower, syl, spaceless).Run();
}

}  // namespace

const Index::namesParts& Index::noParts() {
  static const namesParts none;
  return none;
}

Index NewIndex(std::string_view name) {
  Index idx;
  auto p = std::make_shared<Index::namesParts>();
  p->raw = ToRunes(name);
  p->lower = lowerRunes(p->raw);
  p->syllables.reserve(p->raw.size());
  p->ids.reserve(p->raw.size());
  for (std::size_t i = 0; i < p->raw.size(); ++i) {
    const CachedReadings& cached = CachedReadingsOf(p->raw[i]);
    const Readings& r = cached.readings;
    p->syllables.push_back(&r);
    p->ids.push_back(cached.id);
    const std::uint64_t self = bitOf(p->lower[i]);
    idx.letters_ |= self;
    idx.heads_ |= self;
    std::size_t longest = 1;
    for (const auto& s : r) {
      longest = std::max(longest, s.size());
      if (s.empty()) continue;
      idx.heads_ |= letterBits(s, 0);
      for (std::size_t t = 0; t < s.size(); ++t) idx.letters_ |= letterBits(s, t);
    }
    idx.reach_ += static_cast<std::uint32_t>(longest);
    for (char32_t c : r.front()) AppendUTF8(p->full, c);
  }
  const bool few = p->ids.size() <= idx.fewIds_.size() &&
                   std::all_of(p->ids.begin(), p->ids.end(), [](std::uint32_t id) { return id <= 0xFFFF; });
  if (few) {
    idx.few_ = static_cast<std::uint8_t>(p->ids.size());
    for (std::size_t i = 0; i < p->ids.size(); ++i) idx.fewIds_[i] = static_cast<std::uint16_t>(p->ids[i]);
  }
  idx.parts_ = std::move(p);
  return idx;
}

bool Index::Match(std::string_view query) const {
  const std::u32string q = prepare(query);
  return matchName(parts().lower, parts().syllables, reach_, q, withoutSpaces(q));
}

// ---- sketches ----

Sketch SketchOf(const Index& idx, std::string_view lowerNumber, std::string_view lowerNote,
                std::string_view numberDigits) {
  Sketch s;
  s.name = idx.letters_;
  s.heads = idx.heads_;
  s.number = bytesMask(lowerNumber);
  s.note = bytesMask(lowerNote);
  s.digits = bytesMask(numberDigits);
  return s;
}

// ---- query ----

Query::Query(std::string_view text) : q_(prepare(text)), spaceless_(withoutSpaces(q_)) {
  for (char32_t c : q_) AppendUTF8(utf8_, c);
  digits_ = DigitsOnly(utf8_);
  // A name the query matches with its spaces holds every other letter of
  // it too, and every match begins with its first.
  for (char32_t c : spaceless_) nameMask_ |= bitOf(c);
  if (!spaceless_.empty()) headMask_ = bitOf(spaceless_.front());
  textMask_ = bytesMask(utf8_);
  digitsMask_ = bytesMask(digits_);
  digitsAreText_ = !digits_.empty() && digits_ == utf8_;
  oneLetter_ = q_.size() == 1 && ((q_[0] >= 'a' && q_[0] <= 'z') || (q_[0] >= '0' && q_[0] <= '9'));
}

bool Query::MatchName(const Index& idx) const {
  if (q_.empty()) return true;
  // Each test before the search is false only where the search is.
  if ((idx.letters_ & nameMask_) != nameMask_) return false;
  // One ASCII letter or digit, whose bit is its own: it matches where it
  // begins a match, as a character, an initial or a reading's beginning.
  if (oneLetter_) return (idx.heads_ & headMask_) != 0;
  if ((idx.heads_ & headMask_) != headMask_) return false;
  if (spaceless_.size() > idx.reach_) return false;
  // The moves' rule of a character for itself finds every run of the name
  // the substring fast path finds: the query's white space is the name's
  // there, which consumes nothing.
  if (spaceless_.size() < kMaxMoves) return matchReadings(idx);
  const Index::namesParts& p = idx.parts();
  return p.lower.find(q_) != std::u32string::npos || searchLong(p.lower, p.syllables, spaceless_);
}

// The moves of the name's character i, of reading-cache number id, through
// this query (worked out once per code point): at [0] the query positions,
// as bits, from which the character ends the match; at [1 + j] those it
// leads to from position j. They are the rules of NameSearch::from, every
// rule's outcome at once.
void Query::addSteps(const Index::namesParts& idx, std::size_t i, std::uint32_t id) const {
  if (id >= slot_.size()) slot_.resize(id + 1, 0);
  const std::size_t m = spaceless_.size();
  const std::size_t at = steps_.size();
  steps_.resize(at + 1 + m, 0);
  std::uint64_t* t = steps_.data() + at;
  const char32_t self = idx.lower[i];
  for (std::size_t j = 0; j < m; ++j) {
    const std::size_t rest = m - j;
    std::uint64_t next = 0;
    bool ends = false;
    if (isSpace(self)) {
      next |= bitAt(j);
    } else if (self == spaceless_[j]) {
      next |= bitAt(j + 1);
    }
    for (const auto& r : *idx.syllables[i]) {
      const std::size_t k = r.size();
      if (k == 0) continue;
      if (r[0] == spaceless_[j]) next |= bitAt(j + 1);
      if (k <= rest) {
        if (sameLetters(r, spaceless_, j, k)) next |= bitAt(j + k);
      } else if (sameLetters(r, spaceless_, j, rest)) {
        ends = true;  // the query ends inside this reading
      }
    }
    if ((next & bitAt(m)) != 0) ends = true;
    if (ends) t[0] |= bitAt(j);
    t[1 + j] = next & ~bitAt(m);
  }
  slot_[id] = static_cast<std::uint32_t>(at + 1);
}

// NameSearch from every start position at once: the query positions
// reached so far, as bits, carried one name character at a time. A short
// name's reading-cache numbers are in the index itself.
bool Query::matchReadings(const Index& idx) const {
  std::uint64_t live = 0;
  auto move = [&](std::uint32_t id, std::size_t i) {
    if (id >= slot_.size() || slot_[id] == 0) addSteps(idx.parts(), i, id);
    const std::uint64_t* t = steps_.data() + slot_[id] - 1;
    live |= 1;  // a match may begin at any character
    if ((live & t[0]) != 0) return true;
    std::uint64_t next = 0;
    for (std::uint64_t s = live; s != 0; s &= s - 1) next |= t[1 + std::countr_zero(s)];
    live = next;
    return false;
  };
  if (idx.few_ != Index::kNotFew) {
    for (std::size_t i = 0; i < idx.few_; ++i) {
      if (move(idx.fewIds_[i], i)) return true;
    }
    return false;
  }
  const auto& ids = idx.parts().ids;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (move(ids[i], i)) return true;
  }
  return false;
}

bool Query::matchText(std::string_view lowerNumber, std::string_view lowerNote, std::string_view numberDigits) const {
  if (contains(lowerNumber, utf8_)) return true;
  if (contains(lowerNote, utf8_)) return true;
  if (digits_.empty()) return false;
  // A number of digits alone is its own digit string: searched already
  // when the query is digits alone.
  if (digitsAreText_ && numberDigits.size() == lowerNumber.size()) return false;
  return contains(numberDigits, digits_);
}

bool Query::Match(const Index& idx, std::string_view number, std::string_view note) const {
  if (q_.empty()) return true;
  return MatchPrepared(idx, Lower(number), Lower(note), DigitsOnly(number));
}

bool Query::MatchPrepared(const Index& idx, std::string_view lowerNumber, std::string_view lowerNote,
                          std::string_view numberDigits) const {
  if (q_.empty()) return true;
  return MatchName(idx) || matchText(lowerNumber, lowerNote, numberDigits);
}

bool Query::MatchPrepared(const Index& idx, std::string_view lowerNumber, std::string_view lowerNote,
                          std::string_view numberDigits, const Sketch& s) const {
  if (q_.empty()) return true;
  if (mayName(s) && MatchName(idx)) return true;
  bool numberSearched = false;
  if ((s.number & textMask_) == textMask_) {
    if (contains(lowerNumber, utf8_)) return true;
    numberSearched = true;
  }
  if ((s.note & textMask_) == textMask_ && contains(lowerNote, utf8_)) return true;
  if (!mayDigits(s)) return false;
  // A number of digits alone is its own digit string: searched already
  // when the query is digits alone.
  if (numberSearched && digitsAreText_ && numberDigits.size() == lowerNumber.size()) return false;
  return contains(numberDigits, digits_);
}

bool Match(const Index& idx, std::string_view number, std::string_view note, std::string_view query) {
  // One contact: its name by the search itself, without the tables a
  // query makes for many.
  Query q(query);
  if (q.q_.empty()) return true;
  if (matchName(idx.parts().lower, idx.parts().syllables, idx.reach_, q.q_, q.spaceless_)) return true;
  return q.matchText(Lower(number), Lower(note), DigitsOnly(number));
}

std::string DigitsOnly(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      out.push_back(c);
    } else if (c == '+' && out.empty()) {
      out.push_back(c);
    }
  }
  if (out == "+") out.clear();
  return out;
}

}  // namespace search
