/*
 * Captures pictures from V4L2 cameras through memory-mapped kernel buffers and hands them one at a
 * time to a blocking reader. List reports usable cameras by stable ID, NewDevice wraps such an ID,
 * and Open must succeed before VideoRecord negotiates a format and starts the capture thread. That
 * thread polls the camera, converts a kernel buffer into cbuf_, copies it into one of two output
 * buffers and offers it through handOff, where Read picks it up. Close and a device failure both
 * close the hand-off, which Read reports as the end of the stream. Recording again then takes a
 * Close and a new Open.
 */
#include "video/driver.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <turbojpeg.h>
#include <unistd.h>

#include "logx/log.h"
#include "video/frame.h"
#include "video/v4l2_sys.h"

namespace video::driver {

// Read returns this both before a hand-off exists and after it has closed, so a reader sees a
// closed device and a failed one alike.
const base::Error& ErrEndOfStream() {
  static const base::Error e = base::Error::New("视频流已结束");
  return e;
}

namespace {

// Bounds on what a device may report, so a broken driver cannot make the
// enumeration loop forever or the driver map without end.
constexpr int kMaxFormats = 64;
constexpr int kMaxSizes = 256;
constexpr std::size_t kMaxProps = 1024;
// A request only: the driver writes back the count it grants, and startCapture works with whatever
// it gets from 1 to kMaxCaptureBuffers.
constexpr unsigned kCaptureBuffers = 4;
constexpr unsigned kMaxCaptureBuffers = 32;

// A failure of the native steps; the device half wraps the message.
base::Error nativeErr(const char* msg) { return base::Error::New(msg); }

// The cause of "不支持的分辨率 %dx%d", which VideoRecord returns unwrapped.
const base::Error& errBadSize() {
  static const base::Error e = base::Error::New("不支持的分辨率");
  return e;
}
base::Error badSize(std::int64_t w, std::int64_t h) { return base::Wrapf(errBadSize(), "不支持的分辨率 {}x{}", w, h); }

// A signal can interrupt an ioctl, so EINTR is retried here. Other failures return -1 with errno
// still set, which callers read to tell the end of a list or an empty queue from a real error.
int xioctl(V4L2Sys& sys, int fd, unsigned long req, void* arg) {
  for (;;) {
    const int r = sys.Ioctl(fd, req, arg);
    if (r == -1 && errno == EINTR) continue;
    return r;
  }
}

bool capturable(const v4l2_capability& cap) {
  // capabilities describes the whole physical device, device_caps just this node. Without the
  // distinction, a secondary node of a camera that cannot capture would pass as a camera.
  const std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

std::string fixedText(const std::uint8_t* p, std::size_t n) {
  // strnlen bounds the search, so a field filled to its last byte without a terminator is not read
  // past its end.
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
}

bool saneSize(int w, int h) { return w > 0 && h > 0 && w <= kMaxFrameSide && h <= kMaxFrameSide; }

// The unbuffered hand-off between the capture thread and the reader.
class handOff {
 public:
  // Offers buffer `k` and waits until the reader takes it or the hand-off
  // closes; false when it closed.
  bool Offer(int k) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    offered_ = k;
    cv_.notify_all();
    // Both sides wait on the same condition variable, hence notify_all. Take resets offered_ to
    // -1, so a true result means the buffer changed hands, even if Close followed before this
    // thread woke.
    cv_.wait(lock, [&] { return offered_ < 0 || closed_; });
    return offered_ < 0;
  }
  // Waits for an offered buffer; -1 once the hand-off is closed.
  int Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return offered_ >= 0 || closed_; });
    // Closing wins over a buffer still on offer: Take gives -1, Offer gives false, and that frame
    // is dropped.
    if (closed_) return -1;
    const int k = offered_;
    offered_ = -1;
    cv_.notify_all();
    return k;
  }
  // Closing is final, since nothing clears closed_ again; this is why Open makes a new handOff.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int offered_ = -1;
  bool closed_ = false;
};

struct mapping {
  // MAP_FAILED marks an entry that has not been mapped yet, so stopCapture can clean up after a
  // start that failed halfway.
  void* addr = MAP_FAILED;
  std::size_t length = 0;
};

// The native state of an open device: the node, its capabilities, the
// negotiated format and, while capturing, the kernel buffers.
struct nativeCamera {
  std::shared_ptr<V4L2Sys> sys;
  std::string name;  // the device ID
  int fd = -1;
  std::vector<formatCap> props;
  formatChoice fmt;
  std::vector<mapping> bufs;
  bool streaming = false;
  int wake = -1;  // eventfd that ends the capture thread's poll
  tjhandle jpeg = nullptr;
};

// The node whose stable name is `id`.
base::Result<std::string> findNode(V4L2Sys& sys, const std::string& id) {
  // The nodes are searched anew on each Open, so a camera whose node path has changed since List
  // is still found by its stable name.
  auto nodes = sys.Nodes();
  if (!nodes) return base::Fail(nativeErr("failed to enum device"));
  for (const auto& n : *nodes) {
    if (sys.StableName(n) == id) return n;
  }
  return base::Fail(base::Error::New(""));
}

void addSize(nativeCamera& cam, std::uint32_t fcc, int w, int h) {
  // Sizes arrive cast from unsigned values; one too large for int has become negative and is
  // refused here too.
  if (!saneSize(w, h) || cam.props.size() >= kMaxProps) return;
  for (const auto& p : cam.props) {
    if (p.fcc == fcc && p.width == w && p.height == h) return;
  }
  // This stride is the default for the size; setFormat replaces it with what the driver reports.
  cam.props.push_back(formatCap{w, h, fcc, rowStride(w, h, fcc, 0), false});
}

// Fills props from VIDIOC_ENUM_FMT x VIDIOC_ENUM_FRAMESIZES.
base::Status listResolution(nativeCamera& cam) {
  cam.props.clear();
  for (int fi = 0; fi < kMaxFormats; ++fi) {
    v4l2_fmtdesc d{};
    d.index = static_cast<std::uint32_t>(fi);
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(*cam.sys, cam.fd, VIDIOC_ENUM_FMT, &d) == -1) {
      if (errno == EINVAL) break;  // the end of the list
      return base::Fail(nativeErr("failed to get config"));
    }
    for (int si = 0; si < kMaxSizes; ++si) {
      v4l2_frmsizeenum s{};
      s.index = static_cast<std::uint32_t>(si);
      s.pixel_format = d.pixelformat;
      // A failure here ends just this format's sizes. Formats already listed stay, and the outer
      // loop goes on with the next one.
      if (xioctl(*cam.sys, cam.fd, VIDIOC_ENUM_FRAMESIZES, &s) == -1) break;
      if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        addSize(cam, d.pixelformat, static_cast<int>(s.discrete.width), static_cast<int>(s.discrete.height));
        continue;
      }
      // A range: its corners and the common sizes it holds.
      const auto& r = s.stepwise;
      const auto fits = [&](std::uint32_t w, std::uint32_t h) {
        const std::uint32_t sw = r.step_width ? r.step_width : 1, sh = r.step_height ? r.step_height : 1;
        // The lower bounds are tested first, so the unsigned differences cannot wrap. With a
        // minimum width of 160 and a step of 16, 320 passes because 160 % 16 is 0. A step of 0
        // counts as 1, which avoids a division by zero.
        return w >= r.min_width && w <= r.max_width && h >= r.min_height && h <= r.max_height &&
               (w - r.min_width) % sw == 0 && (h - r.min_height) % sh == 0;
      };
      addSize(cam, d.pixelformat, static_cast<int>(r.min_width), static_cast<int>(r.min_height));
      for (auto [w, h] : {std::pair{320u, 240u}, {640u, 480u}, {1280u, 720u}, {1920u, 1080u}}) {
        if (fits(w, h)) addSize(cam, d.pixelformat, static_cast<int>(w), static_cast<int>(h));
      }
      if (r.max_width != r.min_width || r.max_height != r.min_height)
        addSize(cam, d.pixelformat, static_cast<int>(r.max_width), static_cast<int>(r.max_height));
      // V4L2 describes a range in a single entry at index 0, so there is no further index to ask
      // for.
      break;
    }
  }
  return base::Ok();
}

// Sets the negotiated format (VIDIOC_S_FMT) and takes the size and row
// stride the driver answers with.
base::Status setFormat(nativeCamera& cam) {
  v4l2_format f{};
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  f.fmt.pix.width = static_cast<std::uint32_t>(cam.fmt.width);
  f.fmt.pix.height = static_cast<std::uint32_t>(cam.fmt.height);
  f.fmt.pix.pixelformat = cam.fmt.fcc;
  f.fmt.pix.field = V4L2_FIELD_NONE;
  // The driver may change the request instead of failing. Another size is accepted below, but
  // another pixel format is not, since convertBuffer picks the layout by this code.
  if (xioctl(*cam.sys, cam.fd, VIDIOC_S_FMT, &f) == -1 || f.fmt.pix.pixelformat != cam.fmt.fcc)
    return base::Fail(nativeErr("camera provides no supported video format"));
  // Compared as unsigned before the casts, so a huge value cannot slip through as a negative int;
  // a zero is left to saneSize.
  if (f.fmt.pix.width > static_cast<std::uint32_t>(kMaxFrameSide) ||
      f.fmt.pix.height > static_cast<std::uint32_t>(kMaxFrameSide))
    return base::Fail(badSize(f.fmt.pix.width, f.fmt.pix.height));
  const int w = static_cast<int>(f.fmt.pix.width);
  const int h = static_cast<int>(f.fmt.pix.height);
  if (!saneSize(w, h)) return base::Fail(badSize(w, h));
  cam.fmt.width = w;
  cam.fmt.height = h;
  const int least = rowStride(w, h, cam.fmt.fcc, 0);
  const bool compressed = cam.fmt.fcc == kFmtMJPEG || cam.fmt.fcc == kFmtJPEG;
  // The driver's row length is used when it covers a packed row and stays within the bound, which
  // keeps padding in the count. Otherwise the stride comes from the image size: YUYV at 640x480
  // with bytesperline 0 and sizeimage 614400 gives 614400 / 480 = 1280. For JPEG it is the row
  // length of the decoded BGR picture, as compressed data has no rows.
  const auto bpl = static_cast<std::int64_t>(f.fmt.pix.bytesperline);
  if (compressed) {
    cam.fmt.stride = least;
  } else if (bpl >= least && bpl <= 4 * static_cast<std::int64_t>(kMaxFrameSide)) {
    cam.fmt.stride = static_cast<int>(bpl);
  } else {
    cam.fmt.stride = rowStride(w, h, cam.fmt.fcc, f.fmt.pix.sizeimage);
  }
  cam.fmt.bottomUp = false;
  return base::Ok();
}

// Undoes startCapture from whatever point it reached, and does nothing when no buffers exist. The
// order matters: streaming ends before the memory is unmapped, so the driver has stopped filling
// it, and the mappings go before the buffers are released, because a driver can refuse to free
// buffers that are still mapped.
void stopCapture(nativeCamera& cam) {
  if (cam.streaming) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(*cam.sys, cam.fd, VIDIOC_STREAMOFF, &type);
    cam.streaming = false;
  }
  for (auto& m : cam.bufs) {
    if (m.addr != MAP_FAILED) cam.sys->Munmap(m.addr, m.length);
  }
  if (!cam.bufs.empty()) {
    v4l2_requestbuffers rb{};
    rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    rb.memory = V4L2_MEMORY_MMAP;
    rb.count = 0;
    xioctl(*cam.sys, cam.fd, VIDIOC_REQBUFS, &rb);
  }
  cam.bufs.clear();
}

// REQBUFS, QUERYBUF + mmap and QBUF for every buffer, STREAMON.
base::Status startCapture(nativeCamera& cam) {
  v4l2_requestbuffers rb{};
  rb.count = kCaptureBuffers;
  rb.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  rb.memory = V4L2_MEMORY_MMAP;
  if (xioctl(*cam.sys, cam.fd, VIDIOC_REQBUFS, &rb) == -1 || rb.count < 1 || rb.count > kMaxCaptureBuffers)
    return base::Fail(nativeErr("failed to request buffers"));
  // Sized before the first mapping, so that stopCapture finds a non-empty list and releases the
  // kernel buffers even if buffer 0 fails. The vector is not resized while capturing; the capture
  // thread reads it without a lock.
  cam.bufs.assign(rb.count, mapping{});
  for (std::uint32_t i = 0; i < rb.count; ++i) {
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    b.index = i;
    if (xioctl(*cam.sys, cam.fd, VIDIOC_QUERYBUF, &b) == -1 || b.length == 0) {
      stopCapture(cam);
      return base::Fail(nativeErr("failed to map buffers"));
    }
    void* p = cam.sys->Mmap(b.length, cam.fd, b.m.offset);
    if (p == MAP_FAILED) {
      stopCapture(cam);
      return base::Fail(nativeErr("failed to map buffers"));
    }
    cam.bufs[i] = mapping{p, b.length};
    // Reuses the record VIDIOC_QUERYBUF filled in, which still carries the index, type and memory
    // kind. The buffers are queued before streaming starts, so the driver has somewhere to put the
    // first frames.
    if (xioctl(*cam.sys, cam.fd, VIDIOC_QBUF, &b) == -1) {
      stopCapture(cam);
      return base::Fail(nativeErr("failed to queue buffers"));
    }
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(*cam.sys, cam.fd, VIDIOC_STREAMON, &type) == -1) {
    stopCapture(cam);
    return base::Fail(nativeErr("failed to start streaming"));
  }
  cam.streaming = true;
  return base::Ok();
}

// Must not run while the capture thread lives, since it takes away the mappings, both descriptors
// and the JPEG decoder that thread uses. Handles are reset as they are released, so a second call
// does nothing.
void freeCamera(nativeCamera& cam) {
  stopCapture(cam);
  if (cam.fd >= 0) cam.sys->Close(cam.fd);
  cam.fd = -1;
  if (cam.wake >= 0) ::close(cam.wake);
  cam.wake = -1;
  if (cam.jpeg) tjDestroy(cam.jpeg);
  cam.jpeg = nullptr;
  cam.props.clear();
}

// Converts one kernel buffer into the capture buffer `out`; false when the
// frame is dropped.
bool convertBuffer(nativeCamera& cam, const std::uint8_t* src, std::size_t len, std::vector<std::uint8_t>& out) {
  const int w = cam.fmt.width, h = cam.fmt.height;
  if (out.empty() || w <= 0 || h <= 0) return false;
  const std::uint32_t fcc = cam.fmt.fcc;
  if (fcc == kFmtMJPEG || fcc == kFmtJPEG) {
    // Made on the first JPEG frame and kept for the following ones; freeCamera destroys it.
    if (!cam.jpeg) cam.jpeg = tjInitDecompress();
    int jw = 0, jh = 0, sub = 0, cs = 0;
    if (!cam.jpeg || len == 0 || len > std::numeric_limits<unsigned long>::max() ||
        tjDecompressHeader3(cam.jpeg, src, static_cast<unsigned long>(len), &jw, &jh, &sub, &cs) != 0) {
      std::fprintf(stderr, "Bad MJPEG frame: %s\n", cam.jpeg ? tjGetErrorStr2(cam.jpeg) : "no decoder");
      return false;
    }
    // out was sized for the negotiated picture, so a frame of another size is dropped rather than
    // decoded into it.
    if (jw != w || jh != h) {
      std::fprintf(stderr, "Wrong MJPEG frame size: %dx%d != %dx%d\n", jw, jh, w, h);
      return false;
    }
    // libjpeg-turbo also returns non-zero for warnings, where it has still produced a picture.
    // Such a frame is kept, and a fatal error drops it.
    if (tjDecompress2(cam.jpeg, src, static_cast<unsigned long>(len), out.data(), w, cam.fmt.stride, h, TJPF_BGR,
                      0) != 0 &&
        tjGetErrorCode(cam.jpeg) != TJERR_WARNING) {
      std::fprintf(stderr, "Bad MJPEG frame: %s\n", tjGetErrorStr2(cam.jpeg));
      return false;
    }
    return true;
  }
  const std::int64_t stride = cam.fmt.stride > 0 ? cam.fmt.stride : 2 * static_cast<std::int64_t>(w);
  // The source must hold full rows including padding. NV12 adds half as many interleaved chroma
  // rows: 640x480 with stride 640 needs 307200 * 3 / 2 = 460800 bytes.
  std::int64_t need = static_cast<std::int64_t>(h) * stride;
  if (fcc == kFmtNV12) need = need * 3 / 2;
  if (static_cast<std::int64_t>(len) < need) {
    std::fprintf(stderr, "Wrong frame buffer size: %ld < %ld\n", static_cast<long>(len), static_cast<long>(need));
    return false;
  }
  const std::size_t n = static_cast<std::size_t>(w) * h;
  std::uint8_t* dst = out.data();
  if (fcc == kFmtNV12) {
    // Rows are copied one by one to drop the padding, because describe presents the luma plane
    // with a stride equal to the width. The interleaved chroma is split into two planes of n / 4
    // bytes for the same reason.
    for (int y = 0; y < h; ++y) std::memcpy(dst + static_cast<std::size_t>(y) * w, src + y * stride, w);
    std::uint8_t* cb = dst + n;
    std::uint8_t* cr = dst + n + n / 4;
    const std::uint8_t* uv = src + h * stride;
    for (int r = 0; r < h / 2; ++r) {
      for (int c = 0; c < w / 2; ++c) {
        *cb++ = uv[r * stride + 2 * c];
        *cr++ = uv[r * stride + 2 * c + 1];
      }
    }
  } else if (fcc == kFmtYUYV) {
    // Four bytes hold two pixels in the order Y, Cb, Y, Cr. Chroma keeps its full height, so each
    // plane takes n / 2 bytes.
    const int cw = w / 2;
    std::uint8_t* cb = dst + n;
    std::uint8_t* cr = dst + n + n / 2;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = src + y * stride;
      std::uint8_t* ly = dst + static_cast<std::size_t>(y) * w;
      for (int p = 0; p < cw; ++p) {
        ly[2 * p] = row[4 * p];
        ly[2 * p + 1] = row[4 * p + 2];
        cb[static_cast<std::size_t>(y) * cw + p] = row[4 * p + 1];
        cr[static_cast<std::size_t>(y) * cw + p] = row[4 * p + 3];
      }
    }
  } else {
    // Packed RGB keeps its padding. The copy fits because frameBufSize gives these formats the
    // same h * stride.
    std::memcpy(dst, src, static_cast<std::size_t>(need));
  }
  return true;
}

// One object serves as both device and reader, so the reader returned by VideoRecord keeps the
// device alive. The capture thread holds a plain pointer instead, and the destructor's Close joins
// it before the members go. The thread does not take mu_ or lifeMu_, so Close can wait for it
// while holding lifeMu_.
class camera final : public Device, public Reader, public std::enable_shared_from_this<camera> {
 public:
  explicit camera(std::string id) : name_(std::move(id)) {}
  ~camera() override { Close(); }

  base::Status Open() override;
  base::Result<std::shared_ptr<Reader>> VideoRecord(const RecordRequest& req) override;
  FormatInfo Info() override {
    std::lock_guard lock(mu_);
    return info_;
  }
  std::vector<std::tuple<int, int, std::string>> Properties() override;
  base::Status Close() override;
  base::Result<Capture> Read() override;

 private:
  void captureLoop(nativeCamera& cam);
  void imageCallback();
  void describe(int k);

  const std::string name_;

  // Taken for the whole of Open, VideoRecord and Close (before mu_), so a
  // device is never opened or started while a Close is still stopping it.
  std::mutex lifeMu_;
  std::mutex mu_;  // guards the fields below against the device's own operations
  std::unique_ptr<nativeCamera> cam_;
  bool closed_ = false;
  bool recording_ = false;
  FormatInfo info_;
  std::vector<std::uint8_t> cbuf_;  // capture buffer: the capture thread's only

  // Fixed from VideoRecord until the camera is destroyed: the hand-off
  // buffers and the images that describe them (one each, reused).
  std::shared_ptr<handOff> hand_;
  // Two buffers let one be filled while the reader uses the other. After Read returns buffer 0,
  // the thread fills buffer 1 and blocks in Offer; the next Read takes buffer 1 and so frees
  // buffer 0. A picture therefore stays unchanged until the next Read, or until a new VideoRecord
  // reassigns the buffers.
  std::vector<std::uint8_t> out_[2];
  YCbCrImage ycc_[2];
  RawFrame raw_[2];
  bool rawFormat_ = false;
  int next_ = 0;  // the hand-off buffer the capture thread fills next

  std::thread thread_;  // the capture thread, joined by Close
};

base::Status camera::Open() {
  std::lock_guard life(lifeMu_);
  std::lock_guard lock(mu_);
  if (cam_) return base::Fail(base::Error::New("camera already open"));
  auto cam = std::make_unique<nativeCamera>();
  cam->sys = CurrentV4L2Sys();
  cam->name = name_;
  // The cause is turned into an error before this runs, so the close calls in freeCamera cannot
  // disturb the errno text. cam_ is still unset at this point, so a failed Open can be tried
  // again.
  auto fail = [&](const base::Error& cause) {
    freeCamera(*cam);
    return base::Fail(base::Wrapf(cause, "failed to open device: {}", cause.Message()));
  };
  auto node = findNode(*cam->sys, name_);
  if (!node) return fail(node.error());
  cam->fd = cam->sys->Open(*node);
  if (cam->fd < 0) return fail(base::Errorf("{}", std::strerror(errno)));
  v4l2_capability cap{};
  if (xioctl(*cam->sys, cam->fd, VIDIOC_QUERYCAP, &cap) == -1 || !capturable(cap))
    return fail(nativeErr("failed to get config"));
  if (auto st = listResolution(*cam); !st) return fail(st.error());
  cam_ = std::move(cam);
  hand_ = std::make_shared<handOff>();
  closed_ = false;
  recording_ = false;
  next_ = 0;
  return base::Ok();
}

std::vector<std::tuple<int, int, std::string>> camera::Properties() {
  std::lock_guard lock(mu_);
  std::vector<std::tuple<int, int, std::string>> out;
  if (!cam_) return out;
  for (const auto& p : cam_->props) {
    // props also holds formats that cannot be converted; they are left out here, as
    // negotiateFormat skips them too.
    if (formatRank(p.fcc) >= 0) out.emplace_back(p.width, p.height, formatFromFCC(p.fcc));
  }
  return out;
}

void camera::describe(int k) {
  const FormatInfo& f = info_;
  const std::size_t n = static_cast<std::size_t>(f.Width) * f.Height;
  std::span<const std::uint8_t> all(out_[k]);
  if (rawFormat_) {
    raw_[k].Pix = all;
    raw_[k].Width = f.Width;
    raw_[k].Height = f.Height;
    raw_[k].Stride = f.Stride;
    // A decoded MJPEG frame is BGR, so it counts as 3 bytes per pixel like RGB24.
    raw_[k].BPP = f.Format == "RGB32" ? 4 : 3;
    raw_[k].BottomUp = f.BottomUp;
    return;
  }
  YCbCrImage& y = ycc_[k];
  y.R = Rect{0, 0, f.Width, f.Height};
  // Uses the width and not f.Stride, because convertBuffer has already removed the device's row
  // padding.
  y.YStride = f.Width;
  y.CStride = f.Width / 2;
  y.Y = all.subspan(0, n);
  // At 640x480 n is 307200, so a chroma plane has 76800 bytes for NV12 and 153600 for YUY2.
  const std::size_t c = f.Format == "NV12" ? n / 4 : n / 2;
  y.Cb = all.subspan(n, c);
  y.Cr = all.subspan(n + c, c);
  y.Ratio = f.Format == "NV12" ? Subsample::R420 : Subsample::R422;
}

base::Result<std::shared_ptr<Reader>> camera::VideoRecord(const RecordRequest& req) {
  std::lock_guard life(lifeMu_);
  std::lock_guard lock(mu_);
  if (!cam_) return base::Fail(base::Error::New("camera not open"));
  if (recording_) return base::Fail(base::Error::New("camera already recording"));
  nativeCamera& cam = *cam_;
  cam.fmt = formatChoice{};
  cam.fmt.width = req.Width;
  cam.fmt.height = req.Height;
  // A code of 0 states no preference and leaves the choice to the ranking in negotiateFormat.
  cam.fmt.fcc = req.FrameFormat == "NV12" ? kFmtNV12 : (req.FrameFormat == "YUY2" ? kFmtYUYV : 0);
  if (cam.props.empty()) {
    if (auto st = listResolution(cam); !st)
      return base::Fail(base::Wrapf(st.error(), "没有可用的视频格式: {}", st.error().Message()));
  }
  if (auto st = negotiateFormat(cam.props, cam.fmt); !st)
    return base::Fail(base::Wrapf(st.error(), "没有可用的视频格式: {}", st.error().Message()));
  if (auto st = setFormat(cam); !st) {
    // A refused size goes to the caller with its own message; other causes get the prefix.
    if (base::Is(st.error(), errBadSize())) return base::Fail(st.error());
    return base::Fail(base::Wrapf(st.error(), "failed to open device: {}", st.error().Message()));
  }
  const std::int64_t size = frameBufSize(cam.fmt);
  if (size <= 0) return base::Fail(badSize(cam.fmt.width, cam.fmt.height));
  try {
    // Allocated before the capture starts, so running out of memory leaves no streaming to undo.
    cbuf_.assign(static_cast<std::size_t>(size), 0);
    out_[0].assign(static_cast<std::size_t>(size), 0);
    out_[1].assign(static_cast<std::size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    cbuf_ = {};
    out_[0] = out_[1] = {};
    return base::Fail(base::Error::New("failed to allocate frame buffer"));
  }
  cam.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  base::Status st = cam.wake < 0 ? base::Status(base::Fail(nativeErr("failed to create wake-up event")))
                                 : startCapture(cam);
  if (!st) {
    // startCapture has already released its buffers on failure. The node stays open and recording_
    // stays false, so VideoRecord can be called again with another request.
    if (cam.wake >= 0) ::close(cam.wake);
    cam.wake = -1;
    cbuf_ = {};
    out_[0] = out_[1] = {};
    return base::Fail(base::Wrapf(st.error(), "failed to open device: {}", st.error().Message()));
  }
  info_ = FormatInfo{cam.fmt.width, cam.fmt.height, cam.fmt.stride, formatFromFCC(cam.fmt.fcc), cam.fmt.bottomUp};
  rawFormat_ = info_.Format == "RGB24" || info_.Format == "RGB32" || info_.Format == "MJPEG";
  // Done once per recording: the images point into out_, whose storage stays put while the
  // contents change.
  describe(0);
  describe(1);
  recording_ = true;
  // The capture thread blocks in poll on the camera and the wake-up event
  // for the capture's whole life; Close wakes and joins it.
  thread_ = std::thread([this, &cam] { captureLoop(cam); });
  return std::static_pointer_cast<Reader>(shared_from_this());
}

void camera::imageCallback() {
  const int k = next_;
  std::memcpy(out_[k].data(), cbuf_.data(), cbuf_.size());
  // The index flips only after the reader has taken the buffer. If the hand-off closed instead,
  // the loop returns to poll and finds the wake-up event or the next device state.
  if (hand_->Offer(k)) next_ = k ^ 1;
}

// `cam` stays until Close has joined this thread.
void camera::captureLoop(nativeCamera& cam) {
  pollfd fds[2] = {{cam.fd, POLLIN, 0}, {cam.wake, POLLIN, 0}};
  base::Error failed;
  for (;;) {
    fds[0].revents = fds[1].revents = 0;
    const int r = cam.sys->Poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      failed = base::Errorf("poll: {}", std::strerror(errno));
      break;
    }
    // Checked before the camera's own events, so a normal Close ends the thread without the
    // warning logged after the loop.
    if (fds[1].revents) return;  // Close
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      failed = base::Error::New("设备已断开");
      break;
    }
    if (!(fds[0].revents & POLLIN)) continue;
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (xioctl(*cam.sys, cam.fd, VIDIOC_DQBUF, &b) == -1) {
      // The queue may turn out empty after poll reported data; that is no failure, so the thread
      // waits again.
      if (errno == EAGAIN) continue;
      failed = base::Errorf("VIDIOC_DQBUF: {}", std::strerror(errno));
      break;
    }
    if (b.index >= cam.bufs.size()) {
      failed = base::Errorf("VIDIOC_DQBUF: 缓冲区序号越界 {}", b.index);
      break;
    }
    const mapping& m = cam.bufs[b.index];
    // bytesused comes from the driver and is capped at the mapped length, so the conversion cannot
    // read beyond the mapping.
    const std::size_t used = std::min<std::size_t>(b.bytesused, m.length);
    const bool ok = !(b.flags & V4L2_BUF_FLAG_ERROR) &&
                    convertBuffer(cam, static_cast<const std::uint8_t*>(m.addr), used, cbuf_);
    // The buffer is returned even when its frame is dropped, or the driver would run out of
    // buffers to fill. It also happens before the hand-off, so a slow reader delays this thread
    // without holding kernel memory.
    if (xioctl(*cam.sys, cam.fd, VIDIOC_QBUF, &b) == -1) {
      failed = base::Errorf("VIDIOC_QBUF: {}", std::strerror(errno));
      break;
    }
    if (ok) imageCallback();
  }
  // The device failed: the reader sees the end of the stream.
  logx::Warn("摄像头采集中断", {{"id", name_}, {"err", failed}});
  // recording_ stays true and the thread stays joinable after this, so VideoRecord refuses until
  // the device has been closed and opened again.
  hand_->Close();
}

base::Result<Capture> camera::Read() {
  // The pointer is copied and mu_ released before waiting. Holding mu_ inside Take would stop
  // Close from getting far enough to end the wait.
  std::shared_ptr<handOff> hand;
  {
    std::lock_guard lock(mu_);
    hand = hand_;
  }
  if (!hand) return base::Fail(ErrEndOfStream());
  const int k = hand->Take();
  if (k < 0) return base::Fail(ErrEndOfStream());
  if (rawFormat_) return Capture{&raw_[k], nullptr};
  return Capture{&ycc_[k], nullptr};
}

base::Status camera::Close() {
  std::lock_guard life(lifeMu_);
  std::unique_ptr<nativeCamera> cam;
  std::shared_ptr<handOff> hand;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    // Moves the pointer and not the object, so the reference held by the capture thread remains
    // valid until the join.
    cam = std::move(cam_);
    hand = hand_;
  }
  // Release a capture thread waiting in the hand-off and a pending Read,
  // then wake the thread out of poll and wait for it before anything it
  // touches is freed.
  if (hand) hand->Close();
  if (cam && cam->wake >= 0) {
    // The event is not read back, so it stays signalled and wakes the thread even if it reaches
    // poll later.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(cam->wake, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (cam) freeCamera(*cam);
  std::lock_guard lock(mu_);
  // out_ is left in place, so a picture the reader still holds remains readable after Close.
  cbuf_ = {};
  recording_ = false;
  return base::Ok();
}

}  // namespace

// Lower ranks are preferred by negotiateFormat, and -1 means the format cannot be converted. The
// other format functions switch on this rank, so a new code added to an existing group gets its
// stride, name and buffer size from that group.
int formatRank(std::uint32_t fcc) {
  switch (fcc) {
    case kFmtNV12:
      return 0;
    case kFmtYUYV:
      return 1;
    case kFmtBGR24:
      return 2;
    case kFmtBGR32:
    case kFmtXBGR32:
    case kFmtABGR32:
      return 3;
    case kFmtMJPEG:
    case kFmtJPEG:
      return 4;
    default:
      return -1;
  }
}

// With an image size, the stride is that size divided by the height, but no less than a packed row
// and capped at the int range. Without one it is the packed row, which for 24-bit BGR is rounded
// up to a multiple of 4: width 642 gives 1926 bytes and a stride of 1928.
int rowStride(int width, int height, std::uint32_t fcc, std::int64_t imageSize) {
  const bool sized = imageSize > 0 && height > 0;
  const std::int64_t s = sized ? imageSize / height : 0;
  auto atLeast = [&](std::int64_t least) {
    const std::int64_t v = std::max(s, least);
    return static_cast<int>(std::min<std::int64_t>(v, std::numeric_limits<int>::max()));
  };
  switch (formatRank(fcc)) {
    case 2:
      return sized ? atLeast(3 * static_cast<std::int64_t>(width)) : (3 * width + 3) & ~3;
    case 3:
      return sized ? atLeast(4 * static_cast<std::int64_t>(width)) : 4 * width;
    case 0:
      if (!sized) return width;
      // The image size includes the chroma half, so two thirds of it are luma: 460800 * 2 / 3 /
      // 480 = 640.
      return static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(imageSize * 2 / 3 / height, width),
                                                     std::numeric_limits<int>::max()));
    case 1:
      return sized ? atLeast(2 * static_cast<std::int64_t>(width)) : 2 * width;
    case 4:
      return 3 * width;
    default:
      return 4 * width;
  }
}

// Picks the entry with the lowest score, in which format counts before size. For 1280x720 without
// a preferred format, NV12 at 640x480 scores 1000000000 + 614400 + 100000000 and still beats an
// exact YUYV match at 2000000000. When nothing fits, choice keeps its request and just negotiated
// is cleared.
base::Status negotiateFormat(std::span<const formatCap> caps, formatChoice& choice) {
  choice.negotiated = false;
  const std::int64_t W = choice.width, H = choice.height;
  const formatCap* best = nullptr;
  std::int64_t bestScore = 0;
  for (const auto& c : caps) {
    int rank = formatRank(c.fcc);
    if (rank < 0) continue;
    // Rank -1 makes the format part of the score 0, which puts the requested format ahead of NV12.
    if (choice.fcc != 0 && choice.fcc == c.fcc) rank = -1;
    const std::int64_t w = c.width, h = c.height;
    std::int64_t distance;
    if (w == W && h == H) {
      distance = 0;
    } else if (W > 0 && H > 0 && w >= W && h >= H) {
      distance = w * h - W * H;
    } else if (W > 0 && H > 0) {
      // A size that falls short on either side pays a penalty of 100 million, so covering sizes
      // win within a format. Asked for 1280x720, 1920x1080 costs 1152000, far less than 640x480 at
      // 100614400.
      distance = W * H - w * h + 100'000'000;
    } else {
      // Without a full requested size, the smallest area wins.
      distance = w * h;
    }
    const std::int64_t score = (rank + 1) * 1'000'000'000LL + distance;
    // The strict comparison keeps the earlier entry on a tie, so the device's own order decides.
    if (!best || score < bestScore) {
      best = &c;
      bestScore = score;
    }
  }
  if (!best) return base::Fail(nativeErr("camera provides no supported video format"));
  choice.width = best->width;
  choice.height = best->height;
  choice.fcc = best->fcc;
  choice.stride = best->stride;
  choice.bottomUp = best->bottomUp;
  choice.negotiated = true;
  return base::Ok();
}

// Unknown codes also come out as NV12, so callers check the rank or negotiate first.
std::string formatFromFCC(std::uint32_t fcc) {
  switch (formatRank(fcc)) {
    case 1:
      return "YUY2";
    case 2:
      return "RGB24";
    case 3:
      return "RGB32";
    case 4:
      return "MJPEG";
    default:
      return "NV12";
  }
}

// YUV sizes ignore the stride because convertBuffer packs those rows, while RGB and decoded JPEG
// keep theirs. At 640x480 this gives 614400 for YUYV, 460800 for NV12 and 921600 for BGR with
// stride 1920. A missing stride gives 0, which VideoRecord refuses.
std::int64_t frameBufSize(const formatChoice& f) {
  const std::int64_t w = f.width, h = f.height;
  switch (formatRank(f.fcc)) {
    case 1:
      return w * h * 2;
    case 2:
    case 3:
    case 4:
      return f.stride > 0 ? h * f.stride : 0;
    default:
      return w * h * 3 / 2;
  }
}

base::Result<std::vector<DeviceInfo>> List() {
  auto sys = CurrentV4L2Sys();
  auto nodes = sys->Nodes();
  if (!nodes) {
    const base::Error e = nativeErr("failed to enum device");
    return base::Fail(base::Wrapf(e, "failed to list camera: {}", e.Message()));
  }
  std::vector<DeviceInfo> out;
  for (const auto& node : *nodes) {
    const int fd = sys->Open(node);
    // A node that cannot be opened, for example because access is denied, is passed over so that
    // the others are still listed.
    if (fd < 0) continue;
    v4l2_capability cap{};
    const bool ok = xioctl(*sys, fd, VIDIOC_QUERYCAP, &cap) == 0 && capturable(cap);
    sys->Close(fd);
    if (!ok) continue;
    DeviceInfo d;
    d.ID = sys->StableName(node);
    // Open finds a device by this name alone, so a node without one could not be selected later.
    if (d.ID.empty()) continue;
    d.Name = fixedText(cap.card, sizeof cap.card);
    if (d.Name.empty()) d.Name = d.ID;
    out.push_back(std::move(d));
  }
  return out;
}

// Shared ownership is required here: VideoRecord calls shared_from_this to return the camera as
// its own reader.
std::shared_ptr<Device> NewDevice(std::string id) { return std::make_shared<camera>(std::move(id)); }

}  // namespace video::driver
