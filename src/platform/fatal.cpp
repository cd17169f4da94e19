/*
 * Keeps one descriptor for crash reports and writes to it when a fatal signal arrives or
 * std::terminate runs. SetCrashOutput prepares the alternate stack, the unwinder and the signal
 * handlers before it publishes the descriptor in gCrashFd. Both handlers share that descriptor and
 * the gReporting flag, so a process writes at most one report. StderrUsable and ReplaceStderr deal
 * with descriptor 2 alone and leave this state untouched.
 */
#include "platform/fatal.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace platform {

namespace {

// -1 until SetCrashOutput succeeds; the handlers then skip the report and only end the process.
std::atomic<int> gCrashFd{-1};
// Set by the first handler to start a report and not cleared again, so a second crash, even one
// inside the report, adds no text.
std::atomic<bool> gReporting{false};
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Async-signal-safe output helpers: no allocation, no stdio.
void put(int fd, const char* s, std::size_t n) {
  // write may take only part of the bytes, so the loop goes on from where it stopped. Errors other
  // than EINTR drop the rest, as a crash handler has nowhere to report them.
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}
void put(int fd, const char* s) { put(fd, s, std::strlen(s)); }
void putNum(int fd, unsigned long long v, int base = 10) {
  char buf[32];
  int i = sizeof buf;
  // Digits come out lowest first, so the buffer is filled from its end: 255 in base 16 stores 'f'
  // twice, leaves i at 30 and prints 0xff. Testing after the first pass makes 0 print as "0".
  do {
    int d = static_cast<int>(v % static_cast<unsigned>(base));
    buf[--i] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    v /= static_cast<unsigned>(base);
  } while (v != 0 && i > 0);
  if (base == 16) put(fd, "0x");
  put(fd, buf + i, sizeof buf - static_cast<std::size_t>(i));
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
  }
  return "?";
}

void putBacktrace(int fd) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  put(fd, "backtrace:\n");
  ::backtrace_symbols_fd(frames, n, fd);
}

void putTime(int fd) {
  // Seconds since the epoch: localtime is not async-signal-safe.
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  put(fd, "time (unix): ");
  putNum(fd, static_cast<unsigned long long>(ts.tv_sec));
  put(fd, "\n");
}

void onFatalSignal(int sig, siginfo_t* info, void*) {
  int fd = gCrashFd.load();
  if (fd >= 0 && !gReporting.exchange(true)) {
    put(fd, "fatal signal ");
    putNum(fd, static_cast<unsigned long long>(sig));
    put(fd, " (");
    put(fd, signalName(sig));
    put(fd, ")");
    // SIGABRT comes from abort or raise, not from a memory access, so si_addr would hold no fault
    // address.
    if (sig != SIGABRT && info != nullptr) {
      put(fd, " at address ");
      putNum(fd, reinterpret_cast<unsigned long long>(info->si_addr), 16);
    }
    put(fd, ", pid ");
    putNum(fd, static_cast<unsigned long long>(::getpid()));
    put(fd, ", thread ");
    putNum(fd, static_cast<unsigned long long>(::syscall(SYS_gettid)));
    put(fd, "\n");
    putTime(fd);
    putBacktrace(fd);
    ::fsync(fd);
  }
  // The handler was installed with SA_RESETHAND: the default action now
  // ends the process (with a core where enabled) once this handler returns.
  ::raise(sig);
}

[[noreturn]] void onTerminate() {
  int fd = gCrashFd.load();
  if (fd >= 0 && !gReporting.exchange(true)) {
    put(fd, "terminate called");
    if (std::exception_ptr ep = std::current_exception()) {
      try {
        // Rethrowing is how the type and text of the exception are recovered from the opaque
        // pointer.
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        put(fd, " after throwing ");
        put(fd, typeid(e).name());
        put(fd, ": ");
        put(fd, e.what());
      } catch (...) {
        put(fd, " after throwing a non-standard exception");
      }
    }
    put(fd, ", pid ");
    putNum(fd, static_cast<unsigned long long>(::getpid()));
    put(fd, "\n");
    putTime(fd);
    putBacktrace(fd);
    ::fsync(fd);
  }
  ::signal(SIGABRT, SIG_DFL);
  // With the default action restored just above, abort ends the process without entering
  // onFatalSignal.
  std::abort();
}

base::Error sysError(const char* what) { return base::Errorf("{}: {}", what, std::strerror(errno)); }

}  // namespace

bool StderrUsable() {
  if (::fcntl(STDERR_FILENO, F_GETFD) == -1) return false;
  struct stat err {};
  struct stat null {};
  if (::fstat(STDERR_FILENO, &err) != 0) return false;
  // Compares device numbers rather than names, so a descriptor opened through another node of the
  // same device is recognised too. If /dev/null cannot be examined, descriptor 2 counts as usable.
  if (S_ISCHR(err.st_mode) && ::stat("/dev/null", &null) == 0 && S_ISCHR(null.st_mode) &&
      err.st_rdev == null.st_rdev) {
    return false;
  }
  return true;
}

base::Status SetCrashOutput(int fd) {
  // Asking for 3 or higher keeps the copy off the standard descriptors, so a later ReplaceStderr
  // cannot overwrite it.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return base::Fail(sysError("dup"));

  // An alternate stack so that a stack overflow can still be reported.
  static char* altStack = nullptr;
  // Allocated on the first call only; later calls change the descriptor and keep the stack.
  if (altStack == nullptr) {
    std::size_t size = 64 * 1024;
    if (size < static_cast<std::size_t>(SIGSTKSZ)) size = static_cast<std::size_t>(SIGSTKSZ);
    altStack = static_cast<char*>(std::malloc(size));  // kept for the process's life
    if (altStack == nullptr) {
      ::close(own);
      return base::Fail(base::Error::New("sigaltstack: out of memory"));
    }
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = size;
    if (::sigaltstack(&ss, nullptr) != 0) {
      ::close(own);
      return base::Fail(sysError("sigaltstack"));
    }
  }

  // backtrace() loads its unwinder on first use, which may allocate: do it
  // now, not inside a signal handler.
  void* warm[2];
  (void)::backtrace(warm, 2);

  struct sigaction sa {};
  sa.sa_sigaction = onFatalSignal;
  // SA_ONSTACK selects the alternate stack and SA_SIGINFO supplies the fault address. Without
  // SA_RESETHAND the raise at the end of the handler would enter it again instead of ending the
  // process.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : kSignals) {
    if (::sigaction(sig, &sa, nullptr) != 0) {
      ::close(own);
      return base::Fail(sysError("sigaction"));
    }
  }
  // The new descriptor is stored before the old one is closed, so a handler that starts in between
  // finds an open one.
  int old = gCrashFd.exchange(own);
  if (old >= 0) ::close(old);
  std::set_terminate(onTerminate);
  return {};
}

base::Status ReplaceStderr(int fd) {
  // Already in place, so there is nothing to duplicate. Otherwise the caller still owns `fd` after
  // the call.
  if (fd == STDERR_FILENO) return {};
  if (::dup2(fd, STDERR_FILENO) < 0) return base::Fail(sysError("dup2"));
  return {};
}

}  // namespace platform
