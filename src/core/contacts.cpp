// The address-book cache and the changes that go through the store.
//
// Readers take contactMu_ shared and never touch the database. Changes are
// serialised by contactWriteMu_, held across the store operation, the full
// reload and the "contact.changed" event, so each event reports the total
// its own change produced.

#include <algorithm>
#include <unordered_set>

#include "core/app.h"
#include "logx/log.h"
#include "search/search.h"

namespace core {

using nlohmann::json;

namespace {

// Counted in runes, as TruncateRunes takes it, and applied to the number, the name and the note
// alike.
constexpr std::size_t kContactFieldLimit = 256;

// Runs both on a contact about to be saved and on every row a reload reads, so the cache stays
// within the limit even if the store holds longer text.
void cutContact(Contact& c) {
  c.Number = TruncateRunes(c.Number, kContactFieldLimit);
  c.Name = TruncateRunes(c.Name, kContactFieldLimit);
  c.Note = TruncateRunes(c.Note, kContactFieldLimit);
}

}  // namespace

// The store pointer is set first because ReloadContacts fetches it from contacts_ itself. A null
// store returns early and leaves the cached contacts as they were. A failed load is only logged
// here; the error stays readable through ContactsLoadError.
void App::SetContacts(std::shared_ptr<ContactStore> store) {
  contacts_.store(std::move(store));
  if (!contacts_.load()) return;
  if (auto st = ReloadContacts(); !st) {
    logx::Warn("载入通信录失败（本次运行通信录为空）", {{"err", st.error()}});
  }
}

// Leaves the store pointer and the cached list alone and records just the reason. The next
// successful ReloadContacts clears it.
void App::SetContactsUnavailable(const base::Error& why) {
  std::unique_lock lk(contactMu_);
  contactsErr_ = why;
}

std::optional<base::Error> App::ContactsLoadError() const {
  std::shared_lock lk(contactMu_);
  return contactsErr_;
}

// The list is copied under the lock, so the caller can go on using it while a reload replaces the
// cache.
std::vector<Contact> App::Contacts() const {
  std::shared_lock lk(contactMu_);
  return contactList_;
}

int App::ContactCount() const {
  std::shared_lock lk(contactMu_);
  return static_cast<int>(contactList_.size());
}

// Two spellings of a number that normalise to the same key find the same contact. A number without
// a key finds nothing, since ReloadContacts keeps such contacts out of the map.
std::optional<Contact> App::LookupContact(const std::string& number) const {
  auto key = NormalizeNumber(number);
  if (key.empty()) return std::nullopt;
  std::shared_lock lk(contactMu_);
  auto it = contactMap_.find(key);
  if (it == contactMap_.end()) return std::nullopt;
  return it->second;
}

// An empty result means either an unknown number or a contact stored without a name.
std::string App::PeerDisplayName(const std::string& number) const {
  auto c = LookupContact(number);
  return c ? c->Name : std::string();
}

// The new map and list are built without contactMu_ and swapped in at the end, so readers wait
// only for the swap. If the store cannot be listed, the old contacts stay in place and only
// contactsErr_ changes.
base::Status App::ReloadContacts() {
  auto store = contacts_.load();
  if (!store) return base::Fail(ErrContactsUnavailable());
  auto list = store->List();
  if (!list) {
    std::unique_lock lk(contactMu_);
    contactsErr_ = list.error();
    return base::Fail(list.error());
  }
  // Each key is computed once here, so the sort does not normalise numbers again at every
  // comparison.
  std::vector<std::pair<std::string, Contact>> keyed;
  keyed.reserve(list->size());
  for (auto& c : *list) {
    cutContact(c);
    auto key = NormalizeNumber(c.Number);
    keyed.emplace_back(std::move(key), std::move(c));
  }
  // Stability matters: rows with equal keys keep the store's order, which decides which of them
  // the map ends up with. Rows with an empty key sort to the front.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unordered_map<std::string, Contact> map;
  std::vector<Contact> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, c] : keyed) {
    if (!key.empty()) map[key] = c;  // of equal keys the later one wins
    // The list keeps every row, so it can be longer than the map: two rows sharing one key give
    // two list items and one map entry. The move must come after the copy into the map.
    sorted.push_back(std::move(c));
  }
  std::unique_lock lk(contactMu_);
  contactMap_ = std::move(map);
  contactList_ = std::move(sorted);
  contactsErr_.reset();
  // Raised under the same lock as the swap, so a reader that takes the generation and the list
  // together gets a matching pair. SearchContacts compares it to notice that its table is out of
  // date.
  ++contactGen_;
  return base::Ok();
}

// A failing op returns before the reload, so neither the cache nor the subscribers see anything. A
// failing reload is returned as an error too, with no event, although op has already been applied
// to the store. contactMu_ is not held during op or Publish, so both may read the cache.
base::Status App::mutateContacts(const std::string& action, const std::function<base::Status()>& op) {
  if (!contacts_.load()) return base::Fail(ErrContactsUnavailable());
  std::lock_guard wlk(contactWriteMu_);
  if (auto st = op(); !st) return st;
  if (auto st = ReloadContacts(); !st) return st;
  bus_->Publish("contact.changed", json{{"action", action}, {"total", ContactCount()}});
  return base::Ok();
}

// Keeps the order in which keys first appear. Numbers without a key are dropped, and two spellings
// of one number yield a single key.
std::vector<std::string> App::contactKeys(const std::vector<std::string>& numbers) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (const auto& n : numbers) {
    auto k = NormalizeNumber(n);
    // The empty test comes first, so an empty key never enters the set. insert copies k, which
    // leaves it intact for the move below.
    if (k.empty() || !seen.insert(k).second) continue;
    keys.push_back(std::move(k));
  }
  return keys;
}

// The fields are cut before the key is checked, so the check applies to the number that will
// really be stored. previousNumber goes to the store as given.
base::Status App::SaveContact(const std::string& previousNumber, const Contact& contact) {
  Contact c = contact;
  cutContact(c);
  if (NormalizeNumber(c.Number).empty()) return base::Fail(ErrEmptyNumber());
  return mutateContacts("save", [&]() -> base::Status {
    auto store = contacts_.load();
    return store->Save(previousNumber, c);
  });
}

// The count leaves the lambda by reference and is returned only if the reload succeeded as well.
// An empty key list still goes through the store, the reload and the event.
base::Result<int> App::DeleteContacts(const std::vector<std::string>& numbers) {
  int count = 0;
  auto keys = contactKeys(numbers);
  auto st = mutateContacts("delete", [&]() -> base::Status {
    auto r = contacts_.load()->Delete(keys);
    if (!r) return base::Fail(r.error());
    count = *r;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return count;
}

base::Result<int> App::SetContactsStarred(const std::vector<std::string>& numbers, bool on) {
  int count = 0;
  auto keys = contactKeys(numbers);
  auto st = mutateContacts("star", [&]() -> base::Status {
    auto r = contacts_.load()->SetStarred(keys, on);
    if (!r) return base::Fail(r.error());
    count = *r;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return count;
}

base::Result<int> App::ClearContacts() {
  int count = 0;
  auto st = mutateContacts("clear", [&]() -> base::Status {
    auto r = contacts_.load()->Clear();
    if (!r) return base::Fail(r.error());
    count = *r;
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return count;
}

// ---- search ----

// The cache as the search needs it, in search order: per contact its name
// index and its lower-cased number and note, taken once per reload instead
// of once per query, and beside them the sketches that let a query pass
// over most contacts without touching them.
struct App::ContactSearchTable {
  // Holds what is read only after a contact's sketch has passed the first test.
  struct Entry {
    Contact contact;
    search::Index index;
    std::string lowerNote;
  };
  // The contactGen_ value at which the list was copied; a different current value makes the table
  // stale.
  std::uint64_t gen = 0;
  std::vector<Entry> entries;
  // Beside the entries, in the same order: what most queries test first.
  std::vector<search::Sketch> sketches;
  std::vector<std::string> lowerNumbers;
  std::vector<std::string> digits;
};

namespace {

// The order of the search: by the reading form of the name, then by key;
// nameless contacts have an empty reading form and come first.
std::vector<std::uint32_t> searchOrder(const std::vector<Contact>& list, const std::vector<search::Index>& indexes) {
  // reading borrows its text from the indexes, so they must stay in place until the sort is done;
  // SearchContacts moves them only afterwards.
  struct Key {
    std::uint64_t head;  // the first 8 bytes of the reading, big-endian, zero-padded
    std::string_view reading;
    std::string key;
    std::uint32_t at;
  };
  std::vector<Key> keys;
  keys.reserve(list.size());
  for (std::uint32_t i = 0; i < list.size(); ++i) {
    std::string_view r = indexes[i].SortKey();
    std::uint64_t head = 0;
    // "ab" gives 0x6162000000000000. The cast to unsigned char keeps bytes from 0x80 up from
    // sign-extending over the earlier ones, so comparing heads agrees with comparing the texts.
    for (std::size_t k = 0; k < 8; ++k) {
      head = (head << 8) | (k < r.size() ? static_cast<unsigned char>(r[k]) : 0u);
    }
    keys.push_back({head, r, NormalizeNumber(list[i].Number), i});
  }
  // Most comparisons are settled by the heads, without reading the texts.
  std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    if (a.reading != b.reading) return a.reading < b.reading;
    return a.key < b.key;
  });
  std::vector<std::uint32_t> order;
  order.reserve(keys.size());
  for (const auto& k : keys) order.push_back(k.at);
  return order;
}

}  // namespace

// A current table is used without taking searchBuildMu_, so searches run side by side. Only a
// stale or absent table sends the caller into the build, where one thread at a time works.
ContactSearchResult App::SearchContacts(std::string_view query) const {
  std::uint64_t gen = 0;
  {
    std::shared_lock lk(contactMu_);
    gen = contactGen_;
  }
  auto table = searchTable_.load();
  if (!table || table->gen != gen) {
    std::lock_guard blk(searchBuildMu_);
    // Another search may have finished the same build while this one waited for the lock, so the
    // table is looked at again.
    table = searchTable_.load();
    std::vector<Contact> list;
    {
      // Generation and list are read under one lock; otherwise a reload in between could label old
      // contacts with the new generation.
      std::shared_lock lk(contactMu_);
      gen = contactGen_;
      if (!table || table->gen != gen) list = contactList_;
    }
    if (!table || table->gen != gen) {
      std::vector<search::Index> indexes;
      indexes.reserve(list.size());
      for (const auto& c : list) indexes.push_back(search::NewIndex(c.Name));
      auto order = searchOrder(list, indexes);
      auto fresh = std::make_shared<ContactSearchTable>();
      fresh->gen = gen;
      fresh->entries.reserve(list.size());
      fresh->sketches.reserve(list.size());
      fresh->lowerNumbers.reserve(list.size());
      fresh->digits.reserve(list.size());
      for (std::uint32_t i : order) {
        // The order names each position once, so the contact can be moved out. Its number and note
        // are lower-cased before that move.
        Contact& c = list[i];
        fresh->lowerNumbers.push_back(search::Lower(c.Number));
        fresh->digits.push_back(search::DigitsOnly(c.Number));
        std::string lowerNote = search::Lower(c.Note);
        ContactSearchTable::Entry e{std::move(c), std::move(indexes[i]), std::move(lowerNote)};
        // The sketch reads e and the two strings just appended, so it must be made before e is
        // moved into the entries.
        fresh->sketches.push_back(
            search::SketchOf(e.index, fresh->lowerNumbers.back(), e.lowerNote, fresh->digits.back()));
        fresh->entries.push_back(std::move(e));
      }
      table = std::move(fresh);
      // The finished table replaces the old one as a whole. Searches still reading the old table
      // keep it alive through their own shared pointer.
      searchTable_.store(table);
    }
  }
  ContactSearchResult out;
  // The size of the whole address book, not the number of hits.
  out.Total = static_cast<int>(table->entries.size());
  search::Query q(query);
  const auto& sk = table->sketches;
  std::vector<std::uint32_t> hits;
  for (std::uint32_t i = 0; i < sk.size(); ++i) {
    // A sketch can only rule a contact out; one that passes still has to be confirmed by
    // MatchPrepared.
    if (!q.MayMatch(sk[i])) continue;
    const auto& e = table->entries[i];
    if (q.MatchPrepared(e.index, table->lowerNumbers[i], e.lowerNote, table->digits[i], sk[i])) hits.push_back(i);
  }
  out.Contacts.reserve(hits.size());
  for (auto i : hits) out.Contacts.push_back(table->entries[i].contact);
  return out;
}

// ---- exchange formats ----

base::Result<std::string> App::ExportContactsCSV() const {
  // Without a store the export fails, rather than handing out an empty address book.
  if (!contacts_.load()) return base::Fail(ErrContactsUnavailable());
  return MarshalContactsCSV(Contacts());
}

base::Result<std::string> App::ExportContactsJSON() const {
  if (!contacts_.load()) return base::Fail(ErrContactsUnavailable());
  return MarshalContactsJSON(Contacts());
}

std::pair<ContactImportResult, base::Status> App::ImportContactsCSV(std::string_view text) {
  auto [list, skipped] = ParseContactsCSV(text);
  return importContacts(list, skipped, "导入通信录");
}

std::pair<ContactImportResult, base::Status> App::ImportContactsJSON(std::string_view data) {
  auto parsed = ParseContactsJSON(data);
  // A parse error returns zero counts and never reaches the store.
  if (!parsed) return {ContactImportResult{}, base::Fail(parsed.error())};
  return importContacts(parsed->Contacts, parsed->Skipped, "导入通信录（JSON）");
}

// The whole list goes to the store in one Merge, so an import causes one reload and one event. On
// failure the counts gathered so far, at least Skipped, are returned beside the error.
std::pair<ContactImportResult, base::Status> App::importContacts(const std::vector<Contact>& list, int skipped,
                                                                 std::string_view logLine) {
  ContactImportResult res;
  res.Skipped = skipped;
  auto st = mutateContacts("import", [&]() -> base::Status {
    // Only skipped rows: not an address book (a picture, a binary file).
    if (list.empty() && skipped > 0) return base::Fail(ErrNoContactsToImport());
    // An empty list with nothing skipped, such as a CSV holding only its header, also gets here.
    auto r = contacts_.load()->Merge(list);
    if (!r) return base::Fail(r.error());
    res.Added = r->first;
    res.Updated = r->second;
    return base::Ok();
  });
  if (!st) return {res, st};
  logx::Info(logLine, {{"added", res.Added}, {"updated", res.Updated}, {"skipped", res.Skipped}});
  return {res, base::Ok()};
}

}  // namespace core
