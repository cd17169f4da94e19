/*
 * Checks that a device name survives encoding to a fixed-length hex id and parsing back, and that
 * malformed ids come back as errors instead of values.
 */
#include "audio/device_id.h"

#include <string>

#include <gtest/gtest.h>

namespace audio {
namespace {

TEST(DeviceID, EncodesNamePaddedTo256BytesAndParsesBack) {
  struct Case {
    std::string name;
  } cases[] = {{"spk"}, {"alsa_output.pci-0000_00_1f.3.analog-stereo"}, {std::string(256, 'x')}, {"高清音频"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = encodeDeviceID(c.name);
    ASSERT_EQ(id.size(), 512u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto raw = parseDeviceID(id);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(deviceName(*raw), c.name);
  }
  // The letters a and b are bytes 61 and 62, and zero padding starts right after them: 4 digits of
  // name plus 508 zeros make the 512.
  EXPECT_EQ(encodeDeviceID("ab").substr(0, 6), "616200");
  EXPECT_EQ(encodeDeviceID("ab").substr(4), std::string(508, '0'));
  // Over-long names are cut at 256 bytes.
  EXPECT_EQ(deviceName(*parseDeviceID(encodeDeviceID(std::string(300, 'y')))), std::string(256, 'y'));
  // Upper-case hex is accepted on input.
  auto upper = encodeDeviceID("\xab");
  upper[0] = 'A';
  upper[1] = 'B';
  EXPECT_TRUE(parseDeviceID(upper).has_value());
}

// The length in the message counts bytes, not digits: "00ff" reports 2 and 514 digits report 257.
// The last two cases fail on an odd digit count and on a non-hex pair at full length.
TEST(DeviceID, RejectsMalformedText) {
  struct Case {
    std::string id;
    std::string err;  // exact message, or empty to only require failure
  } cases[] = {
      {"", "设备 ID 长度非法: 0"},
      {"00ff", "设备 ID 长度非法: 2"},
      {std::string(514, '0'), "设备 ID 长度非法: 257"},
      {"系统默认", ""},
      {std::string(511, '0'), ""},
      {std::string(510, '0') + "zz", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    auto r = parseDeviceID(c.id);
    ASSERT_FALSE(r.has_value());
    if (!c.err.empty()) {
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace audio
