// The process logger.
//
// Process-wide state is guarded by State::mu (the logging lock): the logger's
// destinations, the rotating file and the trace writer. The level is an
// atomic read by every record without the lock. Write and TraceSIP hold the
// lock only to copy the shared references; the bytes are written after it
// is released, under the destination's own lock, so lines from many threads
// arrive whole and in the order they take that lock.

#include "logx/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "logx/rotating.h"
#include "platform/dirs.h"

namespace logx {

namespace {

std::atomic<int> gLevel{static_cast<int>(Level::Info)};

// A console destination: a private duplicate of the standard error of the
// moment Init ran, so a later capture of descriptor 2 does not move it.
class ConsoleWriter : public Writer {
 public:
  explicit ConsoleWriter(int fd) : fd_(fd) {}
  ~ConsoleWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Status Write(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Errorf("write stderr: {}", std::strerror(errno)));
      }
      done += static_cast<std::size_t>(n);
    }
    return {};
  }

 private:
  std::mutex mu_;
  int fd_;
};

class DiscardWriter : public Writer {
 public:
  base::Status Write(std::string_view) override { return {}; }
};

struct Destinations {
  std::vector<std::shared_ptr<Writer>> writers;  // empty: every line is discarded
};

struct State {
  std::mutex mu;                                // the logging lock
  std::shared_ptr<const Destinations> logger;   // null: the default logger
  std::shared_ptr<RotatingFile> file;
  std::shared_ptr<Writer> trace;
};

// Never destroyed: threads that are still being stopped during exit may log.
State& state() {
  static State* s = new State;
  return *s;
}

// The default logger before Init: the process's standard error as it is.
ConsoleWriter& defaultConsole() {
  static ConsoleWriter* w = new ConsoleWriter(STDERR_FILENO);  // never closed
  return *w;
}

// Decodes one UTF-8 sequence at s[i]; returns its code point and length, or
// -1 for an invalid byte (length 1).
std::pair<long, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  long cp = 0;
  long min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + len > s.size()) return {-1, 1};
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

bool unicodeSpace(long r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Printable in the sense of the quoting rule: graphic characters and the
// ASCII blank; Chinese text is printable.
bool printable(long r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0x9F) return false;
  if (r == 0xAD) return false;
  if (unicodeSpace(r)) return false;
  if ((r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F)) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                // supplementary private use
  return true;
}

bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (r < 0 || r == '=' || r == '"' || unicodeSpace(r) || !printable(r)) return true;
    i += len;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    auto [r, len] = decodeRune(s, i);
    if (r < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r == ' ' || printable(r)) {
      out.append(s.substr(i, len));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", r);
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", r);
          } else {
            out += fmt::format("\\U{:08x}", r);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
}

void appendPair(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  if (needsQuoting(key)) {
    appendQuoted(out, key);
  } else {
    out.append(key);
  }
  out.push_back('=');
  if (needsQuoting(value)) {
    appendQuoted(out, value);
  } else {
    out.append(value);
  }
}

std::tm localTime(std::chrono::system_clock::time_point t, int* millis) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  int rem = static_cast<int>(ms % 1000);
  if (rem < 0) {
    rem += 1000;
    --secs;
  }
  *millis = rem;
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

std::string rfc3339Millis(std::chrono::system_clock::time_point t) {
  int ms = 0;
  std::tm tm = localTime(t, &ms);
  long off = tm.tm_gmtoff / 60;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, sign, off / 60, off % 60);
}

void emit(const Destinations& d, const std::string& line) {
  // A failed write (for example a failed rotation) drops this line for that
  // destination; the next line tries again.
  for (const auto& w : d.writers) (void)w->Write(line);
}

void writeRecord(const std::shared_ptr<const Destinations>& d, Level l, std::string_view msg, Fields fields) {
  std::string line = FormatLine(std::chrono::system_clock::now(), l, msg, fields);
  if (d) {
    emit(*d, line);
  } else {
    (void)defaultConsole().Write(line);
  }
}

base::Result<std::string> defaultLogFolder() {
  auto dir = platform::UserConfigDir();
  if (!dir) return base::Fail(dir.error());
  return (*dir / "zuro-dad-eroza" / "logs").string();
}

}  // namespace

std::string Field::formatFloat(double v) { return fmt::format("{}", v); }

Level ParseLevel(std::string_view text) {
  std::string t = base::AsciiLower(text);
  if (t == "debug") return Level::Debug;
  if (t == "warn") return Level::Warn;
  if (t == "error") return Level::Error;
  return Level::Info;
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

std::string logPath(std::string_view folder) {
  if (!folder.empty()) return std::string(folder) + "/sip-phone.log";
  auto dir = defaultLogFolder();
  if (!dir) return "";
  return *dir + "/sip-phone.log";
}

std::string FormatLine(std::chrono::system_clock::time_point t, Level l, std::string_view msg, Fields fields) {
  std::string out;
  out.reserve(96);
  appendPair(out, "time", rfc3339Millis(t));
  appendPair(out, "level", LevelName(l));
  appendPair(out, "msg", msg);
  for (const auto& f : fields) appendPair(out, f.key, f.value);
  out.push_back('\n');
  return out;
}

base::Status PrepareLogFolder(std::string_view folder) {
  const std::string dir(folder);
  // Log folders hold call details: owner-only. A folder that someone else
  // owns or may write to could hold links in place of the log files, or
  // swap them in later.
  if (auto st = platform::MkdirAll(dir, 0700); !st) return st;
  return platform::CheckOwnDir(dir);
}

base::Status Init(std::string_view level, std::string_view folder, bool toFile, bool toConsole) {
  State& g = state();
  std::lock_guard lk(g.mu);
  Level lv = ParseLevel(level);
  gLevel = static_cast<int>(lv);

  std::shared_ptr<RotatingFile> file;
  if (toFile) {
    std::string dir(folder);
    if (dir.empty()) {
      auto d = defaultLogFolder();
      if (!d) return base::Fail(base::Wrapf(d.error(), "初始化日志文件失败: {}", d.error().Message()));
      dir = *d;
    }
    if (auto st = PrepareLogFolder(dir); !st) {
      return base::Fail(base::Wrapf(st.error(), "初始化日志文件失败: {}", st.error().Message()));
    }
    file = std::make_shared<RotatingFile>(dir + "/sip-phone.log");
    if (auto st = file->Open(); !st) {
      return base::Fail(base::Wrapf(st.error(), "初始化日志文件失败: {}", st.error().Message()));
    }
  }

  auto dest = std::make_shared<Destinations>();
  std::shared_ptr<Writer> console;
  if (toConsole) {
    int fd = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    // Without a descriptor 2 to copy there is nothing to write to.
    console = fd >= 0 ? std::shared_ptr<Writer>(std::make_shared<ConsoleWriter>(fd))
                      : std::shared_ptr<Writer>(std::make_shared<DiscardWriter>());
  }
  if (file) dest->writers.push_back(file);
  if (console) dest->writers.push_back(console);

  // A repeated Init replaces the earlier file; close it rather than leak it.
  if (g.file && g.file != file) (void)g.file->Close();
  g.file = file;
  g.logger = dest;
  if (file) {
    g.trace = file;
  } else if (console) {
    g.trace = console;
  } else {
    g.trace = std::make_shared<DiscardWriter>();
  }

  if (Enabled(Level::Info)) {
    writeRecord(g.logger, Level::Info, "日志初始化完成",
                {{"level", LevelName(lv)}, {"toFile", toFile}, {"toConsole", toConsole}, {"file", logPath(folder)}});
  }
  return {};
}

void SetLevel(std::string_view level) {
  {
    State& g = state();
    std::lock_guard lk(g.mu);
    gLevel = static_cast<int>(ParseLevel(level));
  }
  Info("日志级别已调整", {{"level", base::AsciiLower(level)}});
}

Level CurrentLevel() { return static_cast<Level>(gLevel.load(std::memory_order_relaxed)); }
bool Enabled(Level l) { return static_cast<int>(l) >= gLevel.load(std::memory_order_relaxed); }

void Close() {
  std::shared_ptr<RotatingFile> f;
  {
    State& g = state();
    std::lock_guard lk(g.mu);
    f = std::move(g.file);
    g.file.reset();
  }
  // The logger and the trace writer keep their reference: a later line
  // opens the file again for appending.
  if (f) (void)f->Close();
}

void Write(Level l, std::string_view msg, Fields fields) {
  if (!Enabled(l)) return;
  std::shared_ptr<const Destinations> d;
  {
    State& g = state();
    std::lock_guard lk(g.mu);
    d = g.logger;
  }
  writeRecord(d, l, msg, fields);
}

void TraceSIP(std::string_view label, std::string_view message) {
  std::shared_ptr<Writer> w;
  {
    State& g = state();
    std::lock_guard lk(g.mu);
    w = g.trace;
  }
  if (!w) return;
  int ms = 0;
  std::tm tm = localTime(std::chrono::system_clock::now(), &ms);
  std::string entry = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} [SIP {}]\n{}\n\n", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms, label,
                                  MaskSecrets(message));
  (void)w->Write(entry);
}

}  // namespace logx
