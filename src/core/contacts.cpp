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

namespace core {

using nlohmann::json;

namespace {

constexpr std::size_t kContactFieldLimit = 256;

void cutContact(Contact& c) {
  c.Number = TruncateRunes(c.Number, kContactFieldLimit);
  c.Name = TruncateRunes(c.Name, kContactFieldLimit);
  c.Note = TruncateRunes(c.Note, kContactFieldLimit);
}

}  // namespace

void App::SetContacts(std::shared_ptr<ContactStore> store) {
  contacts_.store(std::move(store));
  if (!contacts_.load()) return;
  if (auto st = ReloadContacts(); !st) {
    logx::Warn("载入通信录失败（本次运行通信录为空）", {{"err", st.error()}});
  }
}

std::vector<Contact> App::Contacts() const {
  std::shared_lock lk(contactMu_);
  return contactList_;
}

int App::ContactCount() const {
  std::shared_lock lk(contactMu_);
  return static_cast<int>(contactList_.size());
}

std::optional<Contact> App::LookupContact(const std::string& number) const {
  auto key = NormalizeNumber(number);
  if (key.empty()) return std::nullopt;
  std::shared_lock lk(contactMu_);
  auto it = contactMap_.find(key);
  if (it == contactMap_.end()) return std::nullopt;
  return it->second;
}

std::string App::PeerDisplayName(const std::string& number) const {
  auto c = LookupContact(number);
  return c ? c->Name : std::string();
}

base::Status App::ReloadContacts() {
  auto store = contacts_.load();
  if (!store) return base::Fail(ErrContactsUnavailable());
  auto list = store->List();
  if (!list) return base::Fail(list.error());
  std::vector<std::pair<std::string, Contact>> keyed;
  keyed.reserve(list->size());
  for (auto& c : *list) {
    cutContact(c);
    auto key = NormalizeNumber(c.Number);
    keyed.emplace_back(std::move(key), std::move(c));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::unordered_map<std::string, Contact> map;
  std::vector<Contact> sorted;
  sorted.reserve(keyed.size());
  for (auto& [key, c] : keyed) {
    if (!key.empty()) map[key] = c;  // of equal keys the later one wins
    sorted.push_back(std::move(c));
  }
  std::unique_lock lk(contactMu_);
  contactMap_ = std::move(map);
  contactList_ = std::move(sorted);
  return base::Ok();
}

base::Status App::mutateContacts(const std::string& action, const std::function<base::Status()>& op) {
  if (!contacts_.load()) return base::Fail(ErrContactsUnavailable());
  std::lock_guard wlk(contactWriteMu_);
  if (auto st = op(); !st) return st;
  if (auto st = ReloadContacts(); !st) return st;
  bus_->Publish("contact.changed", json{{"action", action}, {"total", ContactCount()}});
  return base::Ok();
}

std::vector<std::string> App::contactKeys(const std::vector<std::string>& numbers) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (const auto& n : numbers) {
    auto k = NormalizeNumber(n);
    if (k.empty() || !seen.insert(k).second) continue;
    keys.push_back(std::move(k));
  }
  return keys;
}

base::Status App::SaveContact(const std::string& previousNumber, const Contact& contact) {
  Contact c = contact;
  cutContact(c);
  if (NormalizeNumber(c.Number).empty()) return base::Fail(ErrEmptyNumber());
  return mutateContacts("save", [&]() -> base::Status {
    auto store = contacts_.load();
    return store->Save(previousNumber, c);
  });
}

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

}  // namespace core
