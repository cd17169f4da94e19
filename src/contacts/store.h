#pragma once
// The address-book store: the contacts of the instance in "contacts.db",
// keyed by core::ContactKey of each number.
//
// Every operation runs on the store's one worker (a serial queue on the
// executor), in queue order,
// and the caller waits for its result.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "core/interfaces.h"
#include "core/records.h"
#include "sqlitedb/sqlite.h"

namespace contacts {

// "通信录已关闭"
const base::Error& ErrContactsClosed();

inline constexpr std::size_t kQueueCapacity = 64;
inline constexpr int kSchemaVersion = 1;

class Store final : public core::ContactStore {
 public:
  static base::Result<std::shared_ptr<Store>> Open(const std::string& path);
  ~Store() override;

  base::Result<int> Clear() override;
  base::Status Close() override;
  // Keys exactly as passed. A failure part-way keeps the slices done.
  base::Result<int> Delete(const std::vector<std::string>& keys) override;
  // Ordered by key (byte order).
  base::Result<std::vector<core::Contact>> List() override;
  // → (added, updated); one transaction, all or nothing.
  base::Result<std::pair<int, int>> Merge(const std::vector<core::Contact>& list) override;
  base::Status Save(const std::string& previousNumber, const core::Contact& c) override;
  base::Result<int> SetStarred(const std::vector<std::string>& keys, bool on) override;

  // Delete and SetStarred with the partial count kept beside the error.
  std::pair<int, base::Error> DeleteCounted(const std::vector<std::string>& keys);
  std::pair<int, base::Error> SetStarredCounted(const std::vector<std::string>& keys, bool on);

  explicit Store(sqlite3* db);  // use Open

 private:
  base::Status submit(sqlitedb::Worker::Op op) { return ops_.Submit(std::move(op)); }

  sqlite3* db_;
  sqlitedb::Worker ops_;
  std::once_flag closeOnce_;
  base::Status closeErr_;
};

}  // namespace contacts
