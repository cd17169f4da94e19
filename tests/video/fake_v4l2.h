/*
 * Stands in for the system calls beneath the camera driver, so capture runs against memory and
 * injected failures. Open ties a descriptor to a table entry, S_FMT fixes the image size, REQBUFS
 * allocates buffers of that size, and Mmap hands out pointers into them. From then on buffers
 * circulate: QBUF lists one as free, Push adds a frame and raises the descriptor's count, and
 * DQBUF pairs the oldest frame with the oldest free buffer. One mutex guards the per-descriptor
 * state, shared by the test's thread and the driver's. A scope object installs the table and puts
 * back the former one.
 */
#pragma once
// A fake V4L2 device table for the camera driver's tests.
//
// Each fake node answers the ioctls the driver makes: capabilities, the
// format x frame-size lists, S_FMT (with the sizes and strides a real
// driver would answer, or ones a test forces), memory-mapped buffers and
// streaming. A test pushes frames with Push; the node's descriptor is a
// real eventfd counting the frames not yet dequeued, so the driver's
// capture thread really blocks in poll until a frame is there.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include "video/v4l2_sys.h"

namespace video::fake {

struct FakeFormat {
  std::uint32_t fcc = 0;
  std::vector<std::pair<int, int>> sizes;
  // A stepwise range instead of the discrete sizes.
  std::optional<v4l2_frmsize_stepwise> range = {};
};

// The order of formats and of each one's sizes is the order in which the driver enumerates them,
// since its index is used directly as the position in these vectors.
struct FakeNode {
  std::string node;   // "/dev/videoN"
  std::string id;     // its stable name
  std::string card;   // empty: the device has no card name
  bool capture = true;
  std::vector<FakeFormat> formats;
  // Forced answers of S_FMT (0: the natural ones).
  int answerWidth = 0;
  int answerHeight = 0;
  std::uint32_t answerBytesPerLine = 0;
  std::uint32_t answerFcc = 0;
  bool failOpen = false;
  bool failStreamOn = false;
  int failEnumFmt = 0;  // errno VIDIOC_ENUM_FMT fails with
  int failDQBUF = 0;  // errno DQBUF fails with once a frame is there
};

class FakeV4L2 final : public driver::V4L2Sys {
 public:
  explicit FakeV4L2(std::vector<FakeNode> nodes) : nodes_(std::move(nodes)) {}
  // Closes what the driver left open. It takes no lock, so no other thread may still be using the
  // table.
  ~FakeV4L2() override {
    for (auto& [fd, st] : open_) ::close(fd);
  }

  bool failNodes = false;

  // Queues one frame for `node`: `bytes` copied into the next buffer and
  // bytesused reported as `bytesUsed` (default: bytes.size()).
  void Push(const std::string& node, std::vector<std::uint8_t> bytes, std::optional<std::uint32_t> bytesUsed = {}) {
    std::lock_guard lock(mu_);
    for (auto& [fd, st] : open_) {
      if (st.node->node != node || !st.streaming) continue;
      // Taken before the move below empties bytes. A bytesUsed that differs from the size lets a
      // test report a short or oversized frame.
      const std::uint32_t used = bytesUsed.value_or(static_cast<std::uint32_t>(bytes.size()));
      st.pending.push_back({std::move(bytes), used});
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
      return;
    }
  }

  bool Streaming(const std::string& node) {
    std::lock_guard lock(mu_);
    for (auto& [fd, st] : open_)
      if (st.node->node == node && st.streaming) return true;
    return false;
  }
  // Every pushed frame was dequeued and every buffer is back with the
  // "kernel": the capture thread has handed over (or dropped) what it got.
  bool Idle(const std::string& node) {
    // With 4 buffers, a frame just dequeued leaves pending empty but only 3 queued, so this stays
    // false until the driver gives the buffer back with QBUF. A node that is not streaming is
    // never idle.
    std::lock_guard lock(mu_);
    for (auto& [fd, st] : open_)
      if (st.node->node == node && st.streaming) return st.pending.empty() && st.queued.size() == st.bufs.size();
    return false;
  }
  std::size_t OpenDescriptors() {
    std::lock_guard lock(mu_);
    return open_.size();
  }
  std::size_t Mapped() {
    std::lock_guard lock(mu_);
    return mapped_.size();
  }
  // The reference is used outside the lock, while Ioctl reads the same fields under it, so set
  // them when no driver thread is making calls.
  FakeNode& Node(std::size_t i) { return nodes_[i]; }

  base::Result<std::vector<std::string>> Nodes() override {
    if (failNodes) return base::Fail(base::Error::New("读取设备目录失败"));
    std::vector<std::string> out;
    for (const auto& n : nodes_) out.push_back(n.node);
    return out;
  }
  std::string StableName(const std::string& node) override {
    for (const auto& n : nodes_)
      if (n.node == node) return n.id;
    return node;
  }
  int Open(const std::string& node) override {
    std::lock_guard lock(mu_);
    for (auto& n : nodes_) {
      if (n.node != node) continue;
      if (n.failOpen) {
        errno = EBUSY;
        return -1;
      }
      // Semaphore mode makes each read take 1 off the count: after three pushes and one DQBUF it
      // is 2 and poll still wakes. A plain eventfd would drop to 0 at the first read and strand
      // the other two frames. Non-blocking keeps a read from hanging while mu_ is held.
      const int fd = ::eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | EFD_CLOEXEC);
      open_[fd].node = &n;
      return fd;
    }
    errno = ENOENT;
    return -1;
  }
  int Close(int fd) override {
    std::lock_guard lock(mu_);
    // Erasing the state also frees its buffers, so pointers obtained from Mmap end here. The lock
    // is held across the close, so Open cannot be given the same number in between.
    open_.erase(fd);
    return ::close(fd);
  }
  void* Mmap(std::size_t length, int fd, std::int64_t offset) override {
    std::lock_guard lock(mu_);
    auto it = open_.find(fd);
    // Undoes the offset QUERYBUF gave out: buffer 2 got 8192, and 8192 / 4096 is 2 again. The
    // offset is a token, not a byte position, so buffers may be larger than a page.
    const auto i = static_cast<std::size_t>(offset / kPage);
    if (it == open_.end() || i >= it->second.bufs.size() || length > it->second.bufs[i].size()) return MAP_FAILED;
    void* p = it->second.bufs[i].data();
    mapped_.insert(p);
    return p;
  }
  int Munmap(void* addr, std::size_t) override {
    std::lock_guard lock(mu_);
    // An address that is not currently mapped, such as one unmapped twice, gets -1.
    return mapped_.erase(addr) ? 0 : -1;
  }
  // Takes no lock on purpose: the capture thread may sleep here, and Push needs mu_ to deliver the
  // frame that wakes it.
  int Poll(struct pollfd* fds, nfds_t n, int timeoutMs) override { return ::poll(fds, n, timeoutMs); }

  int Ioctl(int fd, unsigned long req, void* arg) override {
    std::lock_guard lock(mu_);
    auto it = open_.find(fd);
    if (it == open_.end()) return fail(EBADF);
    state& st = it->second;
    const FakeNode& n = *st.node;
    switch (req) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        *c = {};
        // The struct was zeroed, so a shorter name ends in a NUL; one that fills the field has no
        // terminator.
        std::memcpy(c->card, n.card.data(), std::min(n.card.size(), sizeof c->card));
        c->device_caps = n.capture ? (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING) : V4L2_CAP_META_CAPTURE;
        c->capabilities = c->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        if (n.failEnumFmt) return fail(n.failEnumFmt);
        // EINVAL past the last entry is how V4L2 ends an enumeration.
        if (d->index >= n.formats.size()) return fail(EINVAL);
        d->pixelformat = n.formats[d->index].fcc;
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        for (const auto& f : n.formats) {
          if (f.fcc != s->pixel_format) continue;
          if (f.range) {
            // A range is a single answer, given at index 0.
            if (s->index > 0) return fail(EINVAL);
            s->type = V4L2_FRMSIZE_TYPE_STEPWISE;
            s->stepwise = *f.range;
            return 0;
          }
          if (s->index >= f.sizes.size()) return fail(EINVAL);
          s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
          s->discrete.width = static_cast<std::uint32_t>(f.sizes[s->index].first);
          s->discrete.height = static_cast<std::uint32_t>(f.sizes[s->index].second);
          return 0;
        }
        return fail(EINVAL);
      }
      case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        auto& p = f->fmt.pix;
        if (n.answerWidth) p.width = static_cast<std::uint32_t>(n.answerWidth);
        if (n.answerHeight) p.height = static_cast<std::uint32_t>(n.answerHeight);
        if (n.answerFcc) p.pixelformat = n.answerFcc;
        // Read after the forced answers, so stride and size describe the format answered and not
        // the one requested. NV12 at 640x480 gives a stride of 640 and 460800 bytes; YUYV gives
        // 1280 and 614400.
        const std::uint32_t w = p.width, h = p.height;
        std::uint32_t bpl = 0, size = 0;
        switch (p.pixelformat) {
          case V4L2_PIX_FMT_NV12: bpl = w; size = w * h * 3 / 2; break;
          case V4L2_PIX_FMT_YUYV: bpl = 2 * w; size = bpl * h; break;
          case V4L2_PIX_FMT_BGR24: bpl = 3 * w; size = bpl * h; break;
          case V4L2_PIX_FMT_XBGR32: bpl = 4 * w; size = bpl * h; break;
          default: size = w * h * 3; break;  // compressed: room enough
        }
        // A forced stride resizes the image too: 704 for NV12 at height 480 makes 704 * 480 * 3 /
        // 2 = 506880 bytes.
        if (n.answerBytesPerLine) {
          bpl = n.answerBytesPerLine;
          size = p.pixelformat == V4L2_PIX_FMT_NV12 ? bpl * h * 3 / 2 : bpl * h;
        }
        p.bytesperline = bpl;
        p.sizeimage = size;
        // Caps the memory really allocated at 64 MiB per buffer, while the driver is still told
        // the full size; QUERYBUF later reports the capped length.
        st.sizeimage = std::min<std::uint32_t>(size, 64u << 20);
        return 0;
      }
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        st.queued.clear();
        // Grants exactly the count asked for, sized by the last S_FMT, which must therefore come
        // first. Earlier buffers are replaced, so old mappings must be gone by now.
        st.bufs.assign(r->count, std::vector<std::uint8_t>(st.sizeimage));
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= st.bufs.size()) return fail(EINVAL);
        b->length = static_cast<std::uint32_t>(st.bufs[b->index].size());
        b->m.offset = b->index * kPage;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= st.bufs.size()) return fail(EINVAL);
        st.queued.push_back(b->index);
        return 0;
      }
      case VIDIOC_STREAMON:
        if (n.failStreamOn) return fail(EIO);
        st.streaming = true;
        return 0;
      case VIDIOC_STREAMOFF:
        st.streaming = false;
        return 0;
      case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        // A frame with no free buffer also gives EAGAIN, and as its count is not consumed, poll
        // keeps reporting the descriptor readable until a buffer is queued.
        if (!st.streaming || st.pending.empty() || st.queued.empty()) return fail(EAGAIN);
        // Checked before anything is consumed, so the frame stays pending and each retry fails the
        // same way until the field is cleared.
        if (n.failDQBUF) return fail(n.failDQBUF);
        std::uint64_t v = 0;
        [[maybe_unused]] auto r = ::read(fd, &v, sizeof v);
        auto frame = std::move(st.pending.front());
        st.pending.pop_front();
        const std::uint32_t i = st.queued.front();
        st.queued.pop_front();
        auto& buf = st.bufs[i];
        // Bytes beyond the buffer are cut off, yet bytesused below still carries the pushed value.
        // After a shorter frame the buffer's tail keeps its older contents.
        std::copy_n(frame.bytes.begin(), std::min(frame.bytes.size(), buf.size()), buf.begin());
        *b = {};
        b->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b->memory = V4L2_MEMORY_MMAP;
        b->index = i;
        b->bytesused = frame.used;
        return 0;
      }
      default:
        return fail(ENOTTY);
    }
  }

 private:
  static constexpr std::int64_t kPage = 4096;
  static int fail(int e) {
    errno = e;
    return -1;
  }
  struct pendingFrame {
    std::vector<std::uint8_t> bytes;
    std::uint32_t used = 0;
  };
  struct state {
    // Points into nodes_, which is never resized after construction, so it stays valid while the
    // descriptor is open.
    FakeNode* node = nullptr;
    bool streaming = false;
    std::uint32_t sizeimage = 0;
    std::vector<std::vector<std::uint8_t>> bufs;
    std::deque<std::uint32_t> queued;
    std::deque<pendingFrame> pending;
  };

  std::mutex mu_;
  std::vector<FakeNode> nodes_;
  std::map<int, state> open_;
  std::set<void*> mapped_;
};

// Puts a fake table in place for a test's life.
class ScopedV4L2 {
 public:
  // Relies on fake_ being declared before prev_: members initialise in that order, so fake_ is
  // already set when it is passed on.
  explicit ScopedV4L2(std::shared_ptr<FakeV4L2> fake) : fake_(std::move(fake)), prev_(driver::SetV4L2Sys(fake_)) {}
  ~ScopedV4L2() { driver::SetV4L2Sys(prev_); }
  FakeV4L2& operator*() { return *fake_; }
  FakeV4L2* operator->() { return fake_.get(); }

 private:
  std::shared_ptr<FakeV4L2> fake_;
  std::shared_ptr<driver::V4L2Sys> prev_;
};

}  // namespace video::fake
