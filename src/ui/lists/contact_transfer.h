#pragma once
// The address book's CSV transfer as far as it needs no window: reading a
// chosen file within the size limit, and the text that sums up an import.
// Any thread.

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "core/contact_formats.h"

namespace ui {

// 8 MiB: a larger file is refused before it is read.
inline constexpr std::uint64_t kContactsFileLimit = 8ull << 20;

// The whole file, read in pieces; `progress` (may be empty) gets the percent
// read after each piece. A file larger than the limit, by its size or by
// what a read brings (a device or a growing file), fails with "文件过大（8 MB
// 以上），请确认是通信录 CSV"; a failed open or read with "读取文件失败：" and
// the cause.
base::Result<std::string> readContactsFile(const std::string& path, const std::function<void(int)>& progress);

// "导入完成：新增 A 条，覆盖 U 条。", then a line for the skipped rows when there
// are any, then "没有可导入的联系人。" when nothing was added or updated.
std::string importSummary(const core::ContactImportResult& r);

}  // namespace ui
