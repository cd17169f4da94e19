/*
 * Forwards device calls straight to the kernel and finds capture nodes by scanning /dev. One
 * process-wide shared pointer names the table in use; it starts as the real one and is read and
 * swapped under a single mutex. Callers get their own share of it, so a table that is replaced
 * lives on until its last holder lets go.
 */
#include "video/v4l2_sys.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace video::driver {
namespace {

namespace fs = std::filesystem;

// The number after "video" in a node name, for the ordering of Nodes.
long nodeNumber(const std::string& name) { return std::strtol(name.c_str() + 5, nullptr, 10); }

class realSys final : public V4L2Sys {
 public:
  base::Result<std::vector<std::string>> Nodes() override {
    std::error_code ec;
    fs::directory_iterator it("/dev", ec);
    if (ec) return base::Fail(base::Errorf("读取设备目录失败: {}", ec.message()));
    std::vector<std::string> names;
    // A read error midway ends the scan, and the names found until then are still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string n = it->path().filename().string();
      // At least one digit must follow the prefix: video10 passes, video and video-dec do not.
      if (n.size() > 5 && n.starts_with("video") &&
          std::all_of(n.begin() + 5, n.end(), [](char c) { return c >= '0' && c <= '9'; }))
        names.push_back(n);
    }
    // By number video2 comes before video10; sorted as text it would come after.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return nodeNumber(a) < nodeNumber(b); });
    std::vector<std::string> nodes;
    for (const auto& n : names) nodes.push_back("/dev/" + n);
    return nodes;
  }

  std::string StableName(const std::string& node) override {
    std::error_code ec;
    const fs::path target = fs::canonical(node, ec);
    if (ec) return node;
    for (const char* dir : {"/dev/v4l/by-id", "/dev/v4l/by-path"}) {
      std::vector<std::string> links;
      for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code ec2;
        // A dangling link sets only ec2, so it is skipped without ending the loop, which tests ec.
        if (fs::canonical(it->path(), ec2) == target && !ec2) links.push_back(it->path().string());
      }
      ec.clear();
      // Of several links the smallest by text wins, so the name does not hang on directory order.
      if (!links.empty()) return *std::min_element(links.begin(), links.end());
    }
    return node;
  }

  int Open(const std::string& node) override { return ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }
  int Close(int fd) override { return ::close(fd); }
  int Ioctl(int fd, unsigned long request, void* arg) override { return ::ioctl(fd, request, arg); }
  void* Mmap(std::size_t length, int fd, std::int64_t offset) override {
    return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(offset));
  }
  int Munmap(void* addr, std::size_t length) override { return ::munmap(addr, length); }
  int Poll(struct pollfd* fds, nfds_t n, int timeoutMs) override { return ::poll(fds, n, timeoutMs); }
};

std::mutex sysMu;
std::shared_ptr<V4L2Sys>& current() {
  static std::shared_ptr<V4L2Sys> sys = RealV4L2Sys();
  return sys;
}

}  // namespace

std::shared_ptr<V4L2Sys> RealV4L2Sys() {
  static const std::shared_ptr<V4L2Sys> real = std::make_shared<realSys>();
  return real;
}

std::shared_ptr<V4L2Sys> CurrentV4L2Sys() {
  std::lock_guard lock(sysMu);
  return current();
}

std::shared_ptr<V4L2Sys> SetV4L2Sys(std::shared_ptr<V4L2Sys> sys) {
  std::lock_guard lock(sysMu);
  // Copied before the assignment below, while the lock keeps other callers out.
  auto prev = current();
  current() = sys ? std::move(sys) : RealV4L2Sys();
  return prev;
}

}  // namespace video::driver
