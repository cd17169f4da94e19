// Contact exchange formats: CSV and JSON.
//
// The CSV reader follows the lenient reading spreadsheet users need: any
// number of fields per record, leading white space of a field dropped, CRLF
// read as LF, blank lines passed over, and quotes taken leniently (a quote
// inside an unquoted field is a plain character; inside a quoted field a
// quote that neither doubles nor ends the field is kept, and a quoted field
// left open runs to the end of the text).

#include "core/contact_formats.h"

#include <string_view>

#include "base/json_nesting.h"
#include "base/text.h"
#include "config/normalize.h"
#include "core/number.h"

namespace core {

using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kBOM = "\xEF\xBB\xBF";

bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  auto u = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < s.size()) {
    unsigned char c = u(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    if (u(i + 1) < lo || u(i + 1) > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((u(i + k) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

// A C0 or C1 control character or DEL anywhere in the text: no number a
// person dials has one, a binary file read as text has many.
bool hasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// ---- CSV writing ----

bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return config::WhiteSpaceAt(f, 0) != 0;
}

// The whole cell is a plain phone number: an optional leading "+", then
// only digits, spaces and "-", with at least one digit. A spreadsheet reads
// it as a number or as arithmetic of numbers, never as a call of anything.
bool plainPhoneNumber(std::string_view f) {
  if (!f.empty() && f[0] == '+') f.remove_prefix(1);
  bool digit = false;
  for (char c : f) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c != ' ' && c != '-') {
      return false;
    }
  }
  return digit;
}

// A spreadsheet program runs a cell as a formula when it starts with "=",
// "@", "+" or "-", and some also after a leading tab or carriage return.
// Only a plain phone number ("+8613800138000", "-5") stays as it is: a sign
// before a digit may still start a formula ("-1+cmd|...").
bool formulaLike(std::string_view f) {
  if (f.empty()) return false;
  switch (f[0]) {
    case '=':
    case '@':
    case '\t':
    case '\r':
      return true;
    case '+':
    case '-':
      return !plainPhoneNumber(f);
    default:
      return false;
  }
}

void writeField(std::string& out, std::string_view text) {
  std::string guarded;
  std::string_view f = text;
  if (formulaLike(text)) {
    // A leading apostrophe makes the program show the cell as text.
    guarded = "'";
    guarded.append(text);
    f = guarded;
  }
  if (!needsQuotes(f)) {
    out.append(f);
    return;
  }
  out.push_back('"');
  for (char c : f) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

void writeRecord(std::string& out, std::initializer_list<std::string_view> fields) {
  bool first = true;
  for (auto f : fields) {
    if (!first) out.push_back(',');
    first = false;
    writeField(out, f);
  }
  out.push_back('\n');
}

// ---- CSV reading ----

class CSVReader {
 public:
  explicit CSVReader(std::string_view text) : text_(text) {}

  // The next record; false at the end of the text.
  bool Next(std::vector<std::string>& record) {
    record.clear();
    std::string line;
    bool more = false;
    for (;;) {
      more = readLine(line);
      if (!more) return false;
      if (line == "\n") continue;  // blank line
      break;
    }
    std::string_view rest = line;
    std::string field;
    for (;;) {
      rest = skipSpace(rest);
      field.clear();
      if (rest.empty() || rest.front() != '"') {
        // Unquoted: up to the next comma or the line end.
        std::size_t comma = rest.find(',');
        std::string_view f = rest.substr(0, comma);
        if (comma == std::string_view::npos && !f.empty() && f.back() == '\n') f.remove_suffix(1);
        record.emplace_back(f);
        if (comma == std::string_view::npos) return true;
        rest.remove_prefix(comma + 1);
        continue;
      }
      // Quoted, possibly over several lines.
      rest.remove_prefix(1);
      for (;;) {
        std::size_t q = rest.find('"');
        if (q != std::string_view::npos) {
          field.append(rest.substr(0, q));
          rest.remove_prefix(q + 1);
          if (!rest.empty() && rest.front() == '"') {
            field.push_back('"');
            rest.remove_prefix(1);
          } else if (!rest.empty() && rest.front() == ',') {
            rest.remove_prefix(1);
            record.push_back(std::move(field));
            field.clear();
            break;  // next field
          } else if (rest.empty() || rest == "\n") {
            record.push_back(std::move(field));
            return true;
          } else {
            field.push_back('"');  // a lone quote is kept
          }
        } else if (!rest.empty()) {
          field.append(rest);
          if (!readLine(line)) line.clear();
          rest = line;
        } else {
          record.push_back(std::move(field));  // open to the end of the text
          return true;
        }
      }
    }
  }

 private:
  // The next line with its "\n" (CRLF read as LF); the last line of a text
  // without a final line feed loses a trailing "\r". False at the end.
  bool readLine(std::string& line) {
    if (pos_ >= text_.size()) return false;
    std::size_t eol = text_.find('\n', pos_);
    if (eol == std::string_view::npos) {
      line.assign(text_.substr(pos_));
      pos_ = text_.size();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    line.assign(text_.substr(pos_, eol + 1 - pos_));
    pos_ = eol + 1;
    if (line.size() >= 2 && line[line.size() - 2] == '\r') {
      line.erase(line.size() - 2, 1);
    }
    return true;
  }

  static std::string_view skipSpace(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t n = config::WhiteSpaceAt(s, i);
      if (n == 0) break;
      i += n;
    }
    return s.substr(i);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

const std::string& fieldAt(const std::vector<std::string>& rec, std::size_t i) {
  static const std::string empty;
  return i < rec.size() ? rec[i] : empty;
}

// ---- JSON reading ----

const base::Error& errJSONShape() {
  static const base::Error e = base::Error::New("通信录 JSON 格式不对：应为数组或带 contacts 字段的对象");
  return e;
}

base::Error decodeError(std::string_view cause) {
  return base::Error::Wrap(fmt::format("通信录 JSON 解析失败: {}", cause), base::Error::New(std::string(cause)));
}

struct contactJSON {
  std::string number, name, note;
  bool starred = false;
};

// The value of a member matched without regard to letter case (the last
// such member wins). Fails on a value of the wrong type; null leaves the
// field as it is.
bool decodeItem(const ojson& j, contactJSON& out, std::string& why) {
  if (j.is_null()) return true;
  if (!j.is_object()) {
    why = "联系人应为对象";
    return false;
  }
  for (const auto& [key, v] : j.items()) {
    std::string k = base::AsciiLower(key);
    std::string* text = k == "number" ? &out.number : k == "name" ? &out.name : k == "note" ? &out.note : nullptr;
    if (text) {
      if (v.is_null()) continue;
      if (!v.is_string()) {
        why = fmt::format("字段 {} 应为字符串", key);
        return false;
      }
      *text = v.get<std::string>();
    } else if (k == "starred") {
      if (v.is_null()) continue;
      if (!v.is_boolean()) {
        why = fmt::format("字段 {} 应为布尔值", key);
        return false;
      }
      out.starred = v.get<bool>();
    }
  }
  return true;
}

base::Result<std::vector<contactJSON>> decodeContactJSONItems(std::string_view data) {
  std::size_t b = data.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return std::vector<contactJSON>{};
  char first = data[b];
  if (first != '[' && first != '{') return base::Fail(errJSONShape());
  if (!base::JSONNestingWithin(data)) return base::Fail(decodeError("嵌套层数过多"));
  ojson doc = ojson::parse(data, nullptr, false);
  if (doc.is_discarded()) return base::Fail(decodeError("不是有效的 JSON"));
  const ojson* items = nullptr;
  if (doc.is_object()) {
    for (const auto& [key, v] : doc.items()) {
      std::string k = base::AsciiLower(key);
      if (k == "contacts") {
        if (v.is_null()) {
          items = nullptr;
        } else if (v.is_array()) {
          items = &v;
        } else {
          return base::Fail(decodeError(fmt::format("字段 {} 应为数组", key)));
        }
      } else if (k == "count") {
        if (!v.is_null() && !v.is_number_integer()) {
          return base::Fail(decodeError(fmt::format("字段 {} 应为整数", key)));
        }
      }
    }
  } else {
    items = &doc;
  }
  std::vector<contactJSON> out;
  if (!items) return out;
  out.reserve(items->size());
  for (const auto& it : *items) {
    contactJSON c;
    std::string why;
    if (!decodeItem(it, c, why)) return base::Fail(decodeError(why));
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const ContactImportResult& v) {
  j = nlohmann::json{{"added", v.Added}, {"updated", v.Updated}, {"skipped", v.Skipped}};
}

base::Result<std::string> MarshalContactsCSV(const std::vector<Contact>& list) {
  std::string out(kBOM);
  writeRecord(out, {"号码", "名称", "备注", "常用"});
  for (const auto& c : list) writeRecord(out, {c.Number, c.Name, c.Note, c.Starred ? "是" : "否"});
  return out;
}

bool UsableContactNumber(std::string_view number) { return !hasControl(number) && !NormalizeNumber(number).empty(); }

bool ParseCSVBool(std::string_view text) {
  std::string v = base::AsciiLower(config::TrimSpace(text));
  return v == "1" || v == "t" || v == "y" || v == "yes" || v == "true" || v == "是" || v == "√" || v == "✓";
}

std::pair<ContactColumns, bool> ContactHeaderColumns(const std::vector<std::string>& record) {
  ContactColumns cols;
  bool header = false;
  for (std::size_t i = 0; i < record.size(); ++i) {
    std::string w = base::AsciiLower(config::TrimSpace(record[i]));
    if (w == "number" || w == "phone" || w == "tel" || w == "号码" || w == "电话" || w == "电话号码") {
      cols.Number = i;
    } else if (w == "name" || w == "名字" || w == "名称" || w == "姓名" || w == "显示名") {
      cols.Name = i;
    } else if (w == "note" || w == "remark" || w == "comment" || w == "备注") {
      cols.Note = i;
    } else if (w == "starred" || w == "star" || w == "favorite" || w == "常用" || w == "常用联系人") {
      cols.Starred = i;
    } else {
      continue;
    }
    header = true;
  }
  return {cols, header};
}

std::pair<std::vector<Contact>, int> ParseContactsCSV(std::string_view text) {
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  if (text.starts_with(kBOM)) text.remove_prefix(kBOM.size());
  std::vector<Contact> out;
  int skipped = 0;
  if (config::TrimSpace(text).empty()) return {out, 0};
  CSVReader reader(text);
  ContactColumns cols;
  bool first = true;
  std::vector<std::string> rec;
  while (reader.Next(rec)) {
    bool readable = true;
    for (const auto& f : rec) readable = readable && validUTF8(f);
    if (!readable) {
      ++skipped;  // not UTF-8 text (a file saved in a legacy code page)
      continue;
    }
    if (first) {
      first = false;
      auto [c, header] = ContactHeaderColumns(rec);
      if (header) {
        cols = c;
        continue;
      }
    }
    std::string number = config::TrimSpace(fieldAt(rec, cols.Number));
    if (!UsableContactNumber(number)) {
      ++skipped;
      continue;
    }
    Contact c;
    c.Number = std::move(number);
    c.Name = config::TrimSpace(fieldAt(rec, cols.Name));
    c.Note = config::TrimSpace(fieldAt(rec, cols.Note));
    c.Starred = ParseCSVBool(fieldAt(rec, cols.Starred));
    out.push_back(std::move(c));
  }
  return {out, skipped};
}

base::Result<std::string> MarshalContactsJSON(const std::vector<Contact>& list) {
  ojson items = ojson::array();
  for (const auto& c : list) {
    items.push_back(ojson{{"number", c.Number}, {"name", c.Name}, {"note", c.Note}, {"starred", c.Starred}});
  }
  ojson doc{{"count", list.size()}, {"contacts", std::move(items)}};
  // A stored text that is not UTF-8 is written with U+FFFD in its place.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<ParsedContacts> ParseContactsJSON(std::string_view data) {
  auto items = decodeContactJSONItems(data);
  if (!items) return base::Fail(items.error());
  ParsedContacts out;
  out.Contacts.reserve(items->size());
  for (auto& it : *items) {
    if (!UsableContactNumber(it.number)) {
      ++out.Skipped;
      continue;
    }
    Contact c;
    c.Number = std::move(it.number);
    c.Name = std::move(it.name);
    c.Note = std::move(it.note);
    c.Starred = it.starred;
    out.Contacts.push_back(std::move(c));
  }
  return out;
}

}  // namespace core
