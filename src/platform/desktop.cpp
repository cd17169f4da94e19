/*
 * Builds the text of the program's desktop entries, writes the autostart entry and the icon to the
 * user's folders, and runs helper programs under a time limit. Paths pass through DesktopExecArg
 * or DesktopStringValue before they enter an entry, so that special characters survive the
 * desktop's parsing. Files are written through WriteFileReplacing, which swaps in a finished
 * temporary file. ClaimSchemesWhenUnclaimed uses RunCommand to ask for a scheme's current handler
 * before it sets one. The functions keep no state between calls.
 */
#include "platform/desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/dirs.h"
#include "platform/process.h"

namespace platform {

namespace fs = std::filesystem;

// Works byte by byte, so UTF-8 text passes through unchanged. Only the first blank needs its
// escape: two spaces and "a" become \s, one space and "a".
std::string DesktopStringValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // A leading space would be taken for the blank after "=".
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

std::string DesktopExecArg(const std::string& arg) {
  // Without reserved characters the argument stands as it is (which simple
  // launchers, xdg-open among them, also read).
  if (!arg.empty() && arg.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`%=") == std::string::npos) return arg;
  // An empty argument also comes here and becomes a pair of quotes; unquoted it would vanish from
  // the command line.
  std::string quoted = "\"";
  for (char c : arg) {
    // These four keep a meaning inside double quotes, so they need a backslash there; the other
    // reserved characters are covered by the quotes alone. The file name a$b becomes "a\$b" here
    // and "a\\$b" after the string escaping below.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // A single percent sign would start a field code such as %u, so 50% is written as 50%%.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The Exec value is a string value too: its backslashes and line breaks
  // are escaped again.
  return DesktopStringValue(quoted);
}

namespace {

// A name shown in one line: its line breaks become spaces.
std::string oneLine(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

// Whether the file at `path` holds exactly `text`.
bool holds(const fs::path& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // One byte more than the text is asked for, so a longer file with the same beginning is told
  // apart: for a text of 5 bytes and a file of 8, 6 bytes are read and the comparison fails.
  std::string cur(text.size() + 1, '\0');
  in.read(cur.data(), static_cast<std::streamsize>(cur.size()));
  cur.resize(static_cast<std::size_t>(in.gcount()));
  return cur == text;
}

}  // namespace

std::string ProgramIconSVG() {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" width=\"256\" height=\"256\">\n"
         "<path fill=\"#43a047\" d=\"M6.2 2.5l3 .4 1.3 4.6-2.3 1.6a10.5 10.5 0 0 0 6.7 6.7l1.6-2.3 4.6 1.3.4 3a2 2 0 "
         "0 1-2 2.2C11 20 4 13 4 4.5a2 2 0 0 1 2.2-2z\"/>\n"
         "</svg>\n";
}

base::Status InstallProgramIcon() {
  auto data = UserDataDir();
  if (!data) return base::Fail(data.error());
  const fs::path dir = *data / "icons" / "hicolor" / "scalable" / "apps";
  const fs::path file = dir / (std::string(kIconName) + ".svg");
  const std::string svg = ProgramIconSVG();
  // An unchanged icon is not rewritten, so repeated calls, such as the one in each
  // EnableAutostart, leave the file alone.
  if (holds(file, svg)) return base::Ok();
  if (auto st = MkdirAll(dir, 0755); !st) return base::Fail(base::Error::New(dir.string() + ": " + st.error().Message()));
  return WriteFileReplacing(file, svg, 0644);
}

// The temporary file lies beside the target, hence normally on the same file system, where rename
// replaces the old file in one step. Readers see either the old or the new text, and a failure
// before the rename leaves the old file in place.
base::Status WriteFileReplacing(const fs::path& path, const std::string& text, unsigned mode) {
  const fs::path tmp = path.string() + ".tmp";
  // The error number comes in as a value because unlink, like the close calls before it, may
  // overwrite errno.
  auto failed = [&](int e) {
    ::unlink(tmp.c_str());
    return base::Fail(base::Error::New(path.string() + ": " + std::strerror(e)));
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::Error::New(path.string() + ": " + std::strerror(errno)));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return failed(e);
    }
    // A write may take only part of the text; the offset makes the next round go on from there.
    off += static_cast<std::size_t>(n);
  }
  // The mode given to open is narrowed by the umask and ignored for an existing file. Setting it
  // on the descriptor gives exactly the requested bits before the file appears under its final
  // name.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    ::close(fd);
    return failed(e);
  }
  if (::close(fd) != 0) return failed(errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return failed(errno);
  return base::Ok();
}

// The %u is added outside DesktopExecArg, which would double its percent sign and turn the field
// code into plain text.
std::string LinkHandlerEntry(const fs::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=RAVI 软电话\n"
         "GenericName=zuro-dad-eroza SIP 处理器\n"
         "Comment=zuro-dad-eroza SIP 软电话\n"
         "Exec=" + DesktopExecArg(exe.string()) + " %u\n"
         "Icon=" + std::string(kIconName) + "\n"
         "Terminal=false\n"
         "Categories=Network;Telephony;\n"
         "MimeType=x-scheme-handler/sip;x-scheme-handler/sips;\n";
}

std::string AutostartEntry(const fs::path& exe) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=RAVI 软电话\n"
         "Comment=zuro-dad-eroza SIP 软电话\n"
         "Exec=" + DesktopExecArg(exe.string()) + "\n"
         "Icon=" + std::string(kIconName) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

namespace {

base::Error wrapStep(const char* step, const base::Error& cause) {
  return base::Wrapf(cause, "{}: {}", step, cause.Message());
}

}  // namespace

base::Status EnableAutostart(const fs::path& exe) {
  auto dir = AutostartDir();
  if (!dir) return base::Fail(wrapStep("打开注册表 Run 键失败", dir.error()));
  if (auto st = MkdirAll(*dir, 0755); !st) return base::Fail(wrapStep("打开注册表 Run 键失败", st.error()));
  (void)InstallProgramIcon();  // without it the entry still starts the program
  // Only folder errors carry the step text; a failed write is returned as WriteFileReplacing
  // reports it.
  return WriteFileReplacing(*dir / kDesktopID, AutostartEntry(exe), 0644);
}

base::Status DisableAutostart() {
  auto dir = AutostartDir();
  if (!dir) return base::Ok();  // no folder: nothing to remove
  const fs::path entry = *dir / kDesktopID;
  if (::unlink(entry.c_str()) == 0 || errno == ENOENT) return base::Ok();
  return base::Fail(wrapStep("删除注册表项失败", base::Error::New(std::strerror(errno))));
}

// The name is put on one line because a line break in it would start a new key of the entry. Path
// is a plain string value, so it gets the string escaping without the quoting of Exec.
std::string ShortcutEntry(const fs::path& exe, const std::string& name) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" + oneLine(name) + "\n"
         "Comment=zuro-dad-eroza SIP 软电话\n"
         "Exec=" + DesktopExecArg(exe.string()) + "\n"
         "Path=" + DesktopStringValue(exe.parent_path().string()) + "\n"
         "Icon=" + std::string(kIconName) + "\n"
         "Terminal=false\n"
         "Categories=Network;Telephony;\n";
}

base::Result<CommandResult> RunCommand(const std::string& program, const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(base::Error::New(program + ": " + std::strerror(errno)));
  // The child gets the writing end. The parent's copy must be closed right after the start, or
  // read would never report the end of the output.
  auto started = StartHelper(program, args, fds[1]);
  ::close(fds[1]);
  if (!started) {
    ::close(fds[0]);
    return base::Fail(started.error());
  }
  const pid_t pid = *started;
  CommandResult res;
  // A fixed end time keeps a program that prints steadily from renewing its limit with each piece
  // of output.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond left counts as expired. The check also keeps a negative value
    // from poll, which would wait without end.
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timedOut = n == 0;
      break;
    }
    char buf[4096];
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // Beyond this size the output is still read but dropped, since a full pipe would block the
    // child. The test comes before the append, so at most 65535 + 4096 = 69631 bytes are kept.
    if (res.output.size() < 65536) res.output.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fds[0]);
  // The kill must come before waitpid, which would otherwise wait for a program that may not end.
  // The wait is needed even then, to collect the child and leave no zombie.
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return base::Fail(base::Error::New(program + " 超时"));
  res.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

void ClaimSchemesWhenUnclaimed(const std::vector<std::string>& schemes, const fs::path& applicationsDir) {
  using namespace std::chrono_literals;
  for (const auto& scheme : schemes) {
    const std::string type = "x-scheme-handler/" + scheme;
    auto q = RunCommand("xdg-mime", {"query", "default", type}, 5s);
    if (!q || q->exitCode != 0) continue;  // no xdg-utils: the entry alone must do
    std::string current = q->output;
    while (!current.empty() && (current.back() == '\n' || current.back() == ' ')) current.pop_back();
    // Trailing line breaks and blanks are already cut, so an empty text means that no handler is
    // set.
    if (!current.empty()) continue;  // the user's (or another program's) choice stays
    (void)RunCommand("xdg-mime", {"default", kDesktopID, type}, 5s);
  }
  (void)RunCommand("update-desktop-database", {applicationsDir.string()}, 5s);
}

}  // namespace platform
