#pragma once
// The camera driver: Linux capture devices through V4L2.
//
// List enumerates the capture nodes; a Device opened on one of them reads
// its capabilities (pixel format x frame size), negotiates a format for a
// request by the ranking of negotiateFormat, and runs one capture thread
// that converts every buffer into a planar layout in the driver's own
// memory and hands it to the reader:
//
//   kernel buffer --DQBUF--> convert into the capture buffer --QBUF-->
//   copy into a hand-off buffer --unbuffered hand-off--> Reader::Read
//
// The hand-off holds no queue: the capture thread waits until the reader
// takes the frame (or the device closes) and the kernel drops frames
// meanwhile. Two hand-off buffers alternate, so the image a Read returned
// stays intact until the next Read.
//
// Formats, best first: NV12 (delivered as YCbCr 4:2:0), YUYV ("YUY2",
// delivered as YCbCr 4:2:2), BGR24 ("RGB24") and BGR32/XBGR32/ABGR32
// ("RGB32") as RawFrame, then MJPEG, decoded by libturbojpeg into BGR rows
// and delivered as an RGB24 RawFrame (so a camera that offers nothing but
// MJPEG still works). Other formats are listed but never chosen.
//
// Threads: Open, VideoRecord, Info, Properties and Close may come from any
// task (guarded by the device's lock); one reader at a time calls Read; the
// capture thread is the device's own, a dedicated thread that blocks in
// poll on the camera and a wake-up eventfd from VideoRecord until Close,
// which wakes it, joins it and only then releases the buffers.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "video/image.h"

namespace video::driver {

// The end of a device's stream: Read after Close, or after the device
// failed ("视频流已结束").
const base::Error& ErrEndOfStream();

struct DeviceInfo {
  std::string ID;    // stable node name (by-id link, by-path link or node)
  std::string Name;  // the card name, or the ID when the card has none
  bool operator==(const DeviceInfo&) const = default;
};

// The negotiated format of an open device.
struct FormatInfo {
  int Width = 0;
  int Height = 0;
  int Stride = 0;      // bytes per row of the capture buffer
  std::string Format;  // "NV12", "YUY2", "RGB24", "RGB32" or "MJPEG"
  bool BottomUp = false;
};

// What VideoRecord reads of a capture request: the size and, optionally,
// the format ("NV12" or "YUY2"; RGB formats cannot be requested).
struct RecordRequest {
  int Width = 0;
  int Height = 0;
  std::string FrameFormat;
};

// One image from Read and the action that gives it back (may be empty).
struct Capture {
  const Image* Img = nullptr;
  std::function<void()> Release;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Waits for the next frame; ErrEndOfStream once the device is closed.
  // The image stays valid until the next Read (and as long as the Reader).
  virtual base::Result<Capture> Read() = 0;
};

class Device {
 public:
  virtual ~Device() = default;
  // Stops capture and releases the device; always succeeds, twice too.
  virtual base::Status Close() = 0;
  virtual FormatInfo Info() = 0;
  // Opens the node and reads its capabilities.
  virtual base::Status Open() = 0;
  // Negotiates, allocates the buffers, starts capture.
  virtual base::Result<std::shared_ptr<Reader>> VideoRecord(const RecordRequest& req) = 0;
  // (width, height, format name) of every capability in a usable format.
  virtual std::vector<std::tuple<int, int, std::string>> Properties() = 0;
};

// The capture devices in node order. Fails with "failed to list camera:
// failed to enum device" when the device folder cannot be read.
base::Result<std::vector<DeviceInfo>> List();

// A device for the ID (as List gives it); nothing is opened yet.
std::shared_ptr<Device> NewDevice(std::string id);

// ---- Format negotiation (pure) ----

// Four-character codes as V4L2 spells them.
constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(static_cast<std::uint8_t>(a)) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(b)) << 8) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(c)) << 16) |
         (static_cast<std::uint32_t>(static_cast<std::uint8_t>(d)) << 24);
}
inline constexpr std::uint32_t kFmtNV12 = fourcc('N', 'V', '1', '2');
inline constexpr std::uint32_t kFmtYUYV = fourcc('Y', 'U', 'Y', 'V');
inline constexpr std::uint32_t kFmtBGR24 = fourcc('B', 'G', 'R', '3');
inline constexpr std::uint32_t kFmtBGR32 = fourcc('B', 'G', 'R', '4');
inline constexpr std::uint32_t kFmtXBGR32 = fourcc('X', 'R', '2', '4');
inline constexpr std::uint32_t kFmtABGR32 = fourcc('A', 'R', '2', '4');
inline constexpr std::uint32_t kFmtMJPEG = fourcc('M', 'J', 'P', 'G');
inline constexpr std::uint32_t kFmtJPEG = fourcc('J', 'P', 'E', 'G');

// One capability of a device.
struct formatCap {
  int width = 0;
  int height = 0;
  std::uint32_t fcc = 0;
  int stride = 0;
  bool bottomUp = false;
};

// The request and, once negotiated, the chosen capability.
struct formatChoice {
  int width = 0;
  int height = 0;
  std::uint32_t fcc = 0;  // requested code (0: no preference), then the chosen one
  int stride = 0;
  bool bottomUp = false;
  bool negotiated = false;
};

// The rank of a format in negotiation (lower is better), -1 for a format
// that is never chosen.
int formatRank(std::uint32_t fcc);
// Bytes per row of a capture buffer; imageSize 0 when unknown. For MJPEG
// the rows of the decoded BGR picture.
int rowStride(int width, int height, std::uint32_t fcc, std::int64_t imageSize);
// Chooses among caps for the request in `choice`; "camera provides no
// supported video format" when no capability has a usable format.
base::Status negotiateFormat(std::span<const formatCap> caps, formatChoice& choice);
// "NV12", "YUY2", "RGB24", "RGB32" or "MJPEG".
std::string formatFromFCC(std::uint32_t fcc);
// The size of the capture buffer for a negotiated format; 0 when the
// format gives none.
std::int64_t frameBufSize(const formatChoice& f);

}  // namespace video::driver
