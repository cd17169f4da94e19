#pragma once
// Contact exchange formats: the address book as CSV for spreadsheet programs
// (written for Chinese locales, read leniently from whatever a user saved)
// and as a JSON document. Pure functions; the App's export and import
// operations (contacts.cpp) put them in front of the cache and the store.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/records.h"

namespace core {

// What an import did: keys new to the store, keys already stored (or met
// more than once in the text), records without a usable number.
struct ContactImportResult {
  int Added = 0;
  int Updated = 0;
  int Skipped = 0;
  bool operator==(const ContactImportResult&) const = default;
};
// {"added", "updated", "skipped"}
void to_json(nlohmann::json& j, const ContactImportResult& v);

// UTF-8 with a byte-order mark, "," between fields, "\n" after each record,
// the header 号码,名称,备注,常用, then number, name, note and 是/否. A
// cell a spreadsheet would run as a formula (it starts with "=", "@", a
// tab, a carriage return, or "+" or "-" not followed by a digit) is written
// with a leading "'"; reading gives back the text as it stands.
base::Result<std::string> MarshalContactsCSV(const std::vector<Contact>& list);

// Never fails. Reads any number of fields per record, with or without a
// header row (recognised by its column names), CRLF or LF line ends, one or
// two byte-order marks, quotes taken leniently. Records whose number has no
// key or holds a control character, and records that are not valid UTF-8,
// are counted as skipped.
// → contacts in text order, skipped count.
std::pair<std::vector<Contact>, int> ParseContactsCSV(std::string_view text);

// Column positions of number, name, note and starred.
struct ContactColumns {
  std::size_t Number = 0;
  std::size_t Name = 1;
  std::size_t Note = 2;
  std::size_t Starred = 3;
  bool operator==(const ContactColumns&) const = default;
};
// The header test of one record: the column map it names, and whether any
// of its fields is a known column name.
std::pair<ContactColumns, bool> ContactHeaderColumns(const std::vector<std::string>& record);

// A number an import keeps: one with a key and no control character.
bool UsableContactNumber(std::string_view number);

// "1", "t", "y", "yes", "true", "是", "√", "✓" (trimmed, any case) → true.
bool ParseCSVBool(std::string_view text);

// {"count":N,"contacts":[{"number","name","note","starred"}...]}, compact.
base::Result<std::string> MarshalContactsJSON(const std::vector<Contact>& list);

// That document (its count ignored) or a bare array of contact objects;
// keys in any letter case, unknown keys ignored, a value of the wrong type
// fails the whole text. → contacts, skipped count (items whose number has no
// key or holds a control character), error.
struct ParsedContacts {
  std::vector<Contact> Contacts;
  int Skipped = 0;
};
base::Result<ParsedContacts> ParseContactsJSON(std::string_view data);

}  // namespace core
