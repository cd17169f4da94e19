#pragma once
// Contact search: does an address-book entry match what the user typed?
//
// A name matches by its characters and by the pinyin readings of its Han
// characters: a whole reading, the first letter of a reading, or the
// beginning of a reading at the very end of the query (中国 matches "zg",
// "zhongguo", "zhonggu", "zgu" and "guo", not "zhg"). A character with
// several readings matches by any of them. White space inside the query
// separates syllables and consumes nothing ("zhong guo", "zhong g"), as
// white space in the name does ("Wang Wei" matches "wangwei"). A ü, written
// v in the readings, may be typed v, u or ü (吕布 matches "lvbu", "lubu").
// The number and the note match as plain substrings, the number also by its
// digits alone.
//
// Every front end uses it the same way: one Index per contact name, keep the
// contacts for which Match holds, order the list by SortKey. An Index is an
// immutable value, safe to share between threads. The only shared state is
// the process-wide reading cache (one entry per code point ever seen, never
// removed) behind one mutex, never held while the reading table is read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace search {

// The readings of one code point: lower case, plain letters (no tone
// marks, ü written v), in the table's order, duplicates kept, never empty.
// A code point without a reading reads as itself, lower-cased, with a tone
// mark of a Latin vowel dropped (é reads "e").
using Readings = std::vector<std::u32string>;

// The cached readings of `cp`; the reference stays valid for the life of
// the process.
const Readings& ReadingsOf(char32_t cp);

struct Sketch;

// The search index of one name.
class Index {
 public:
  Index() = default;

  // The name exactly as given (not trimmed, not lower-cased), as code points.
  const std::u32string& Raw() const { return parts().raw; }
  // The readings of each code point of Raw().
  const std::vector<const Readings*>& Syllables() const { return parts().syllables; }
  // The first reading of every code point, joined: 中国 gives "zhongguo".
  const std::string& Full() const { return parts().full; }

  // Does the query match the name? A blank query matches every name.
  bool Match(std::string_view query) const;

  // The reading form of the name (Full()). Lists sort ascending by it in
  // byte order: 中国 by "zhongguo", Alice by "alice".
  const std::string& SortKey() const { return parts().full; }

 private:
  friend Index NewIndex(std::string_view name);
  friend class Query;
  friend bool Match(const Index& idx, std::string_view number, std::string_view note, std::string_view query);
  friend Sketch SketchOf(const Index&, std::string_view, std::string_view, std::string_view);
  struct namesParts {
    std::u32string raw;
    std::u32string lower;  // raw lower-cased, for the substring fast path
    std::vector<const Readings*> syllables;
    std::vector<std::uint32_t> ids;  // the reading cache's number of each code point
    std::string full;
  };
  const namesParts& parts() const { return parts_ ? *parts_ : noParts(); }
  static const namesParts& noParts();
  // What a query looks at, in a few bytes, so that a list of indexes
  // passes through the processor's cache quickly: the bits (as a Sketch's)
  // of every code point the name can consume and of those a match can
  // begin with (its characters and the first letters of their readings);
  // for a name of at most four code points whose reading-cache numbers fit
  // 16 bits, those numbers. The rest, shared by the copies of an index, is
  // looked at by a query only for longer names and for code points it has
  // not met before.
  static constexpr std::uint8_t kNotFew = 0xFF;
  std::uint64_t letters_ = 0, heads_ = 0;
  std::uint32_t reach_ = 0;  // the most query code points the name can consume
  std::uint8_t few_ = kNotFew;  // how many of fewIds_ hold the name's numbers
  std::array<std::uint16_t, 4> fewIds_{};
  std::shared_ptr<const namesParts> parts_;
};

// Never fails: an empty name gives an index of no code points. Invalid
// UTF-8 reads as U+FFFD, one per bad byte.
Index NewIndex(std::string_view name);

// A contact folded into bit masks: the code points its name can consume
// (its lower-cased characters and every letter of their readings, with u
// and ü for a reading's v), those a match of its name can begin with, the
// bytes of its lower-cased number, those of its note, the bytes of its
// number's digits. Query::MayMatch tests them in a few instructions and is false only
// where Match is false, so a caller holding many contacts keeps their
// sketches side by side and looks at a contact itself only when its sketch
// passes.
struct Sketch {
  std::uint64_t name = 0;
  std::uint64_t heads = 0;
  std::uint64_t number = 0;
  std::uint64_t note = 0;
  std::uint64_t digits = 0;
};
Sketch SketchOf(const Index& idx, std::string_view lowerNumber, std::string_view lowerNote,
                std::string_view numberDigits);

// A query prepared once for matching many contacts: trimmed, lower-cased,
// split into code points, with its digits. It works out once per code point
// of the names it meets what that character can consume of it, and keeps
// that in tables of its own, so one Query serves one thread at a time.
class Query {
 public:
  explicit Query(std::string_view text);

  // Nothing left after trimming: every contact matches.
  bool Empty() const { return q_.empty(); }
  // The name rules alone (Index::Match).
  bool MatchName(const Index& idx) const;
  // Name, then `number` and `note` as lower-cased substrings, then the
  // query's digits inside the number's digits.
  bool Match(const Index& idx, std::string_view number, std::string_view note) const;
  // The same with the number and note already lower-cased and the number's
  // digits already taken (DigitsOnly), for callers that keep them.
  bool MatchPrepared(const Index& idx, std::string_view lowerNumber, std::string_view lowerNote,
                     std::string_view numberDigits) const;
  // False when the contact of that sketch cannot match (MatchPrepared would
  // be false); true when it may.
  bool MayMatch(const Sketch& s) const {
    return mayName(s) || (s.number & textMask_) == textMask_ || (s.note & textMask_) == textMask_ || mayDigits(s);
  }
  // MatchPrepared that skips each rule the contact's sketch rules out.
  bool MatchPrepared(const Index& idx, std::string_view lowerNumber, std::string_view lowerNote,
                     std::string_view numberDigits, const Sketch& s) const;

 private:
  std::u32string q_;    // trimmed, lower-cased
  std::u32string spaceless_;  // q_ without its white space, for the readings
  std::string utf8_;    // q_ as UTF-8
  std::string digits_;  // DigitsOnly of the trimmed query
  std::uint64_t nameMask_ = 0, headMask_ = 0, textMask_ = 0, digitsMask_ = 0;
  bool digitsAreText_ = false;  // the query is digits alone (utf8_ == digits_)
  bool oneLetter_ = false;      // the query is one of a-z, 0-9
  // Per reading-cache number: 0 while not worked out, else 1 + the offset in
  // steps_ of that code point's moves (see steps).
  mutable std::vector<std::uint32_t> slot_;
  mutable std::vector<std::uint64_t> steps_;
  void addSteps(const Index::namesParts& idx, std::size_t i, std::uint32_t id) const;
  bool matchReadings(const Index& idx) const;
  bool matchText(std::string_view lowerNumber, std::string_view lowerNote, std::string_view numberDigits) const;
  friend bool Match(const Index& idx, std::string_view number, std::string_view note, std::string_view query);
  bool mayName(const Sketch& s) const {
    return (s.name & nameMask_) == nameMask_ && (s.heads & headMask_) == headMask_;
  }
  bool mayDigits(const Sketch& s) const { return !digits_.empty() && (s.digits & digitsMask_) == digitsMask_; }
};

// Does the query match the contact with that name index, number and note?
bool Match(const Index& idx, std::string_view number, std::string_view note, std::string_view query);

// The ASCII digits of `text`, with one "+" kept only when it comes before
// every digit: "+86 (138) 0013-8000" gives "+8613800138000", "12+34" gives
// "1234", "a+1" and "++1" give "+1". A lone "+" gives "". Digits of other
// scripts (full-width ones too) are dropped.
std::string DigitsOnly(std::string_view text);

// Unicode simple lower-case mapping, code point by code point.
char32_t LowerRune(char32_t cp);
// `text` lower-cased the same way (UTF-8 in and out; invalid bytes kept).
std::string Lower(std::string_view text);

}  // namespace search
