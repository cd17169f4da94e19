#pragma once
// An X server (Xvfb, 1280x800 unless told another WxHxD) of the test's own for the GUI end-to-end
// tests: the server picks the display number and writes it to a pipe
// (-displayfd), so nothing is probed for a free number. The display is
// handed out only once it answers a client's connection set-up; a server
// that never does (it died, or its socket went with a server that was
// ending as it started) is replaced, up to three times. Stopped with the
// object.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

extern char** environ;

class XServer {
 public:
  explicit XServer(const char* screen = "1280x800x24") {
    for (int attempt = 0; attempt < 3 && display_.empty(); ++attempt) {
      const std::string num = spawn(screen);
      if (num.empty()) continue;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      bool ok;
      while (!(ok = answers(num)) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (ok) {
        display_ = ":" + num;
      } else {
        Stop();
      }
    }
  }
  ~XServer() { Stop(); }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  const std::string& Display() const { return display_; }

 private:
  // Starts the server; its display number, or "" when it gave none.
  std::string spawn(const char* screen) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return "";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 3);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // No reset when the last client goes: the check below is a client.
    const char* argv[] = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset", nullptr};
    int rc = ::posix_spawnp(&pid_, "Xvfb", &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(p[0]);
      return "";
    }
    std::string num;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') num += c;
    ::close(p[0]);
    if (num.empty()) Stop();
    return num;
  }

  // Whether display `num` accepts a connection set-up (no authorization),
  // on either of the sockets a client tries: the abstract one, then the
  // file.
  static bool answers(const std::string& num) {
    const std::string path = "/tmp/.X11-unix/X" + num;
    for (const bool abstract : {true, false}) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return false;
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      const std::size_t at = abstract ? 1 : 0;
      std::memcpy(a.sun_path + at, path.data(), path.size());
      const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
      bool ok = false;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
        // Little-endian, protocol 11.0, no authorization.
        const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
        unsigned char status = 0;
        pollfd pf{fd, POLLIN, 0};
        ok = ::write(fd, setup, sizeof setup) == static_cast<ssize_t>(sizeof setup) && ::poll(&pf, 1, 5000) == 1 &&
             ::read(fd, &status, 1) == 1 && status == 1;
      }
      ::close(fd);
      if (ok) return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  std::string display_;
};
