#pragma once
// The system calls the V4L2 camera driver makes, behind one table.
//
// The driver reaches the kernel only through a V4L2Sys: the process uses
// the real one (RealV4L2Sys), and tests put a fake device table in its
// place with SetV4L2Sys, so enumeration, format negotiation and the capture
// thread run against cameras this machine does not have. Every call keeps
// the kernel's conventions (-1 and errno, MAP_FAILED).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <poll.h>

#include "base/error.h"

namespace video::driver {

class V4L2Sys {
 public:
  virtual ~V4L2Sys() = default;
  // The capture node candidates ("/dev/video0", ...), in number order.
  // Fails only when the device folder cannot be read.
  virtual base::Result<std::vector<std::string>> Nodes() = 0;
  // The stable name of a node: its /dev/v4l/by-id link, else its by-path
  // link, else the node itself.
  virtual std::string StableName(const std::string& node) = 0;
  // open(2) for reading and writing, non-blocking, close-on-exec.
  virtual int Open(const std::string& node) = 0;
  virtual int Close(int fd) = 0;
  virtual int Ioctl(int fd, unsigned long request, void* arg) = 0;
  // mmap(2) of a capture buffer, shared, for reading and writing.
  virtual void* Mmap(std::size_t length, int fd, std::int64_t offset) = 0;
  virtual int Munmap(void* addr, std::size_t length) = 0;
  virtual int Poll(struct pollfd* fds, nfds_t n, int timeoutMs) = 0;
};

// The kernel's V4L2.
std::shared_ptr<V4L2Sys> RealV4L2Sys();
// The table the driver uses now (the real one until replaced).
std::shared_ptr<V4L2Sys> CurrentV4L2Sys();
// Replaces the table for devices opened and lists made from now on and
// returns the one it replaces (an empty pointer restores the real one).
std::shared_ptr<V4L2Sys> SetV4L2Sys(std::shared_ptr<V4L2Sys> sys);

}  // namespace video::driver
