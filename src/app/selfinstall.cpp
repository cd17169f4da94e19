/*
 * Moves the running program into its fixed folder and hands over to the copy. Relocate first goes
 * through the cases in which the program stays where it is, and these return a Relocation with
 * relocated false. Only then does it change the disk: folder, copy, shortcut, start. The path
 * helpers resolve links first, so that two spellings of one place compare equal. Apart from the
 * shortcut, a failed step ends the sequence with an error.
 */
#include "app/selfinstall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "logx/log.h"
#include "platform/desktop.h"
#include "platform/dirs.h"
#include "platform/process.h"
#include "protocol/url.h"

namespace app {

namespace fs = std::filesystem;

namespace {

base::Error wrap(const char* step, const base::Error& cause) {
  return base::Wrapf(cause, "{}: {}", step, cause.Message());
}

base::Error sysErr(int e) { return base::Error::New(std::strerror(e)); }

// The path with its links resolved; a path that does not exist (yet) gets
// its parent resolved and the last element appended.
fs::path resolvePath(const fs::path& p) {
  // If /data is a link to /mnt/d and /data/new/app does not exist, the recursion climbs to /data,
  // resolves it and returns /mnt/d/new/app. It stops at the root or at a relative path without a
  // parent, which comes back unchanged.
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  if (!ec) return r;
  const fs::path parent = p.parent_path();
  if (parent.empty() || parent == p) return p;
  return resolvePath(parent) / p.filename();
}

bool sameDir(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  // equivalent fails when neither path exists; the comparison of the normalised text then decides.
  if (fs::equivalent(a, b, ec)) return true;
  return a.lexically_normal() == b.lexically_normal();
}

bool underDir(const fs::path& p, const fs::path& dir) {
  // Compares whole path elements, not a text prefix: /tmp/x/app under /tmp gives "x/app" and
  // counts, /tmpfoo/app gives "../tmpfoo/app" and does not. An empty result means that no relative
  // path exists, as between an absolute and a relative one.
  const fs::path rel = p.lexically_normal().lexically_relative(dir.lexically_normal());
  if (rel.empty()) return false;
  const std::string s = rel.string();
  return s == "." || (s != ".." && !s.starts_with("../"));
}

// The same file: same device and inode.
bool sameFile(const fs::path& a, const fs::path& b) {
  // stat follows links, so a symbolic or hard link to the same file counts as the same; a missing
  // file never does.
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

RelocateOps DefaultRelocateOps() {
  RelocateOps ops;
  ops.tempDir = [] { return platform::TempDir(); };
  ops.createShortcut = [](const fs::path& installed) { return CreateDesktopShortcut(installed); };
  ops.start = [](const fs::path& exe, const std::vector<std::string>& args) -> base::Status {
    auto pid = platform::StartProcess(exe, args);
    if (!pid) return base::Fail(pid.error());
    return base::Ok();
  };
  return ops;
}

base::Result<fs::path> TargetDir() { return config::ConfigDir(); }

base::Status CopyFile(const fs::path& src, const fs::path& dst) {
  std::ifstream in(src, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  if (!in.good() && !in.eof()) return base::Fail(wrap("读取自身失败", sysErr(errno)));
  if (!in.is_open()) return base::Fail(wrap("读取自身失败", sysErr(errno)));
  const fs::path tmp = dst.string() + ".tmp";
  struct Remove {
    fs::path p;
    // After a successful rename the temporary name no longer exists and this unlink does nothing.
    ~Remove() { ::unlink(p.c_str()); }
  } removeTmp{tmp};
  if (auto st = platform::WriteFileReplacing(tmp, content.str(), 0755); !st)
    return base::Fail(wrap("写入临时文件失败", st.error()));
  // The temporary file lies beside dst, so the rename stays within one folder and swaps the file
  // in one step, without dst ever being half written.
  if (::rename(tmp.c_str(), dst.c_str()) == 0) return base::Ok();
  // Kept before the unlink below, which may overwrite errno; if that fails too, the message
  // carries both causes.
  auto renameErr = sysErr(errno);
  if (::unlink(dst.c_str()) != 0) {
    auto delErr = sysErr(errno);
    return base::Fail(base::Wrapf(renameErr, "替换目标失败: {}（删除旧目标也失败: {}）", renameErr.Message(),
                                  delErr.Message()));
  }
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return base::Fail(wrap("替换目标失败", sysErr(errno)));
  return base::Ok();
}

base::Status CreateDesktopShortcut(const fs::path& installed) {
  auto desk = platform::DesktopDir();
  if (!desk) return base::Fail(wrap("生成桌面快捷方式失败", desk.error()));
  if (auto st = platform::MkdirAll(*desk, 0755); !st) return base::Fail(wrap("生成桌面快捷方式失败", st.error()));
  const std::string name = "RAVI 软电话";
  (void)platform::InstallProgramIcon();  // without it the shortcut still starts the program
  if (auto st = platform::WriteFileReplacing(*desk / (name + ".desktop"), platform::ShortcutEntry(installed, name), 0755);
      !st)
    return base::Fail(wrap("生成桌面快捷方式失败", st.error()));
  return base::Ok();
}

base::Result<Relocation> Relocate(const fs::path& exePath, const std::vector<std::string>& args,
                                  const RelocateOps& ops) {
  Relocation none;
  // Checked before anything else, so the switch works even where the executable's path cannot be
  // resolved.
  if (const char* v = std::getenv("SIP_PHONE_NO_RELOCATE"); v && *v) return none;
  std::error_code ec;
  fs::path exe = fs::canonical(exePath, ec);
  if (ec) return base::Fail(wrap("解析可执行文件路径失败", base::Error::New(ec.message())));
  exe = fs::absolute(exe, ec);
  if (ec) return base::Fail(wrap("获取可执行文件绝对路径失败", base::Error::New(ec.message())));
  if (ops.tempDir) {
    // exe is canonical by now, so the temporary folder is resolved too; otherwise a linked /tmp
    // would not match. When the folder cannot be found, this check is skipped and the relocation
    // goes on.
    if (auto tmp = ops.tempDir(); tmp && !tmp->empty() && underDir(exe, resolvePath(*tmp))) return none;
  }
  auto target = TargetDir();
  if (!target) return base::Fail(wrap("获取固定数据目录失败", target.error()));
  const fs::path dir = resolvePath(*target);
  // Compared before the folder is created, so that a program already in place touches nothing.
  if (sameDir(exe.parent_path(), dir)) return none;
  if (auto st = platform::MkdirAll(dir, 0755); !st) return base::Fail(wrap("创建固定数据目录失败", st.error()));
  const fs::path installed = dir / exe.filename();
  // The name in the fixed folder may be a link to the running executable; copying would then
  // replace a file with itself.
  if (sameFile(installed, exe)) return none;
  if (auto st = CopyFile(exe, installed); !st) return base::Fail(st.error());
  if (ops.createShortcut) {
    // The copy works without a shortcut, so a failure here is only logged.
    if (auto st = ops.createShortcut(installed); !st)
      logx::Warn("生成桌面快捷方式失败", {{"err", st.error()}, {"dst", installed.string()}});
  }
  // The copy gets the arguments without a link's password: it is saved by
  // now, and the process table must not show it.
  std::vector<std::string> passed;
  passed.reserve(args.size());
  for (const auto& a : args) passed.push_back(protocol::StripPassword(a));
  // Unlike the other two operations, start is called without a check and must be set. If it fails,
  // the copy stays in the folder and the caller gets the error.
  if (auto st = ops.start(installed, passed); !st) return base::Fail(wrap("启动固定目录副本失败", st.error()));
  return Relocation{true, installed};
}

}  // namespace app
