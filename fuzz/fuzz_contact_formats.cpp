// Contact files on arbitrary bytes: the CSV reader never fails, and what it
// reads writes back to a CSV that reads the same (but for CR LF inside a
// field, which the reader takes as a line end and reads as LF, and for a
// cell a spreadsheet would run as a formula, which is written with a leading
// apostrophe and reads back with it); the JSON reader either
// refuses the text or reads contacts that write back to a document that
// reads the same; searching the names read with a query cut from the input
// never crashes and a name always matches its own text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/contact_formats.h"
#include "search/search.h"

namespace {

// Each CR LF as LF, in one pass, as the reader does at each line end.
std::string crlfAsLF(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out.push_back(s[i]);
  }
  return out;
}

// A whole cell that is a plain phone number: an optional leading "+", then
// only digits, spaces and "-", with at least one digit.
bool plainNumber(const std::string& s) {
  bool digit = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (!(c == ' ' || c == '-' || (c == '+' && i == 0))) {
      return false;
    }
  }
  return digit;
}

// What the writer puts in a cell: a text a spreadsheet would run as a
// formula (it starts with "=", "@", a tab, a carriage return, or a sign,
// unless the whole cell is a plain phone number) gains a leading apostrophe.
std::string asWritten(const std::string& s) {
  if (s.empty()) return s;
  char c = s[0];
  bool formula = c == '=' || c == '@' || c == '\t' || c == '\r';
  if (c == '+' || c == '-') formula = !plainNumber(s);
  return formula ? "'" + s : s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto [list, skipped] = core::ParseContactsCSV(text);
  if (skipped < 0) abort();
  auto csv = core::MarshalContactsCSV(list);
  if (!csv) abort();
  auto [again, skipped2] = core::ParseContactsCSV(*csv);
  if (skipped2 != 0 || again.size() != list.size()) abort();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& a = again[i];
    const auto& b = list[i];
    if (a.Number != crlfAsLF(asWritten(b.Number)) || a.Name != crlfAsLF(asWritten(b.Name)) ||
        a.Note != crlfAsLF(asWritten(b.Note)) ||
        a.Starred != b.Starred) {
      abort();
    }
  }

  auto parsed = core::ParseContactsJSON(text);
  if (parsed) {
    auto doc = core::MarshalContactsJSON(parsed->Contacts);
    if (!doc) abort();
    auto back = core::ParseContactsJSON(*doc);
    // Texts that are not UTF-8 never parse, so the document is the same.
    if (!back || back->Skipped != 0 || back->Contacts != parsed->Contacts) abort();
  }

  std::string_view query = text.substr(0, std::min<std::size_t>(text.size(), 16));
  for (std::size_t i = 0; i < list.size() && i < 8; ++i) {
    auto idx = search::NewIndex(list[i].Name);
    (void)search::Match(idx, list[i].Number, list[i].Note, query);
    if (!idx.Match(list[i].Name)) abort();
  }
  return 0;
}
