// The webcam's choices made from settings and from what the system enumerates: stream size,
// rate and bit rate, pacing, the camera list for the page, the camera a stream opens, and the
// copy of a camera buffer into a packed picture.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kq/json.h"
#include "webcam/camera_source.h"
#include "webcam/webcam_devices.h"
#include "webcam/webcam_settings.h"

namespace {

// From the cases: only exact resolution strings are recognised, and anything else falls back to
// 1080x608. The fps setting becomes 60 or 30 (60→60, 120→60, 45→30, 59→30, 0→30). The bit rate
// follows the size: 12, 8 or 6.
TEST(WebcamRules, StreamSettingsFromTheConfiguration) {
  struct Case {
    const char* resolution;
    std::uint32_t fps_setting;
    std::uint32_t width, height, fps, bitrate;
    std::int64_t interval_ns;
  };
  const std::vector<Case> cases = {
      {"1920x1080", 60, 1920, 1080, 60, 12, 16'666'000},
      {"1280x720", 45, 1280, 720, 30, 8, 33'333'000},
      {"1080x608", 30, 1080, 608, 30, 6, 33'333'000},
      {"", 120, 1080, 608, 60, 6, 16'666'000},
      {"1920X1080", 59, 1080, 608, 30, 6, 33'333'000},  // compared exactly
      {"640x480", 0, 1080, 608, 30, 6, 33'333'000},
  };
  for (const Case& c : cases) {
    kq::AppConfig config;
    config.webcam_resolution = c.resolution;
    config.webcam_fps = c.fps_setting;
    config.webcam_device = "cam";
    config.codec = kq::VideoCodec::h264;
    const kq::WebcamStreamSettings s = kq::webcam_stream_settings(config);
    SCOPED_TRACE(c.resolution);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.fps, c.fps);
    EXPECT_EQ(s.bitrate_mbps, c.bitrate);
    // h264 in the configuration shows up in the settings as codec 1.
    EXPECT_EQ(s.codec, 1);
    EXPECT_EQ(s.device, "cam");
    // The interval is 1e9 / fps cut to whole microseconds: 1e9 / 60 = 16,666,666 becomes
    // 16,666,000.
    EXPECT_EQ(kq::webcam_interval_ns(s.fps), c.interval_ns);
  }
  // 10 fps gives the 15 fps interval, 1e9 / 15 cut to 66,666,000, so rates below 15 are raised.
  EXPECT_EQ(kq::webcam_interval_ns(10), 66'666'000);  // at least 15 fps
}

// Gaps are measured from the last picture taken, with 2 ms of slack: 32 ms ≥ 33.333 − 2 is taken.
// The 60 ms picture is only 28 ms after the one at 32 ms and is dropped, while 64 ms is 32 ms
// after it and is taken.
TEST(WebcamRules, PacerDropsPicturesThatComeTooSoon) {
  kq::WebcamPacer pacer(33'333'000);
  const std::int64_t ms = 1'000'000;
  EXPECT_TRUE(pacer.take(1'000 * ms));            // the first picture is used
  EXPECT_FALSE(pacer.take(1'000 * ms + 16 * ms)); // a 60 fps camera: every other one dropped
  EXPECT_TRUE(pacer.take(1'000 * ms + 32 * ms));  // within the 2 ms tolerance
  EXPECT_FALSE(pacer.take(1'000 * ms + 60 * ms));
  EXPECT_TRUE(pacer.take(1'000 * ms + 64 * ms));
}

// Builds a readable entry with no error. An unreadable entry instead has false and an error text,
// as in the cases below.
kq::CaptureDeviceEntry dev(const char* name, const char* link) { return {name, link, true, {}}; }

TEST(WebcamRules, ListForThePage) {
  using List = std::vector<kq::WebcamInfo>;
  struct Case {
    const char* what;
    std::vector<kq::CaptureDeviceEntry> entries;
    List expected;
  };
  // An id falls back to the name when the link is empty, a nameless entry is dropped, and a single
  // unreadable entry makes the whole list empty.
  const std::vector<Case> cases = {
      {"link as id, enumeration order",
       {dev("Cam B", "\\\\?\\usb#b"), dev("Cam A", "\\\\?\\usb#a")},
       List{{"\\\\?\\usb#b", "Cam B"}, {"\\\\?\\usb#a", "Cam A"}}},
      {"unreadable link: the name is the id", {dev("Cam", "")}, List{{"Cam", "Cam"}}},
      {"nameless device left out", {dev("", "/dev/video0"), dev("Cam", "/dev/video2")},
       List{{"/dev/video2", "Cam"}}},
      {"one unreadable device empties the list",
       {dev("Cam", "/dev/video0"), {"", "", false, "boom"}}, List{}},
      {"nothing enumerated", {}, List{}},
  };
  for (const Case& c : cases) EXPECT_EQ(kq::webcam_list_from_entries(c.entries), c.expected) << c.what;

  // The quote in the name is escaped, the UTF-8 bytes pass through unchanged, and each backslash
  // in the id is doubled in the JSON text.
  EXPECT_EQ(kq::to_json_compact(kq::webcam_list_json(
                {{"\\\\?\\usb#a", "C\xC3\xA1mara \"HD\""}, {"/dev/video2", "Cam"}})),
            R"([{"id":"\\\\?\\usb#a","name":"Cámara \"HD\""},{"id":"/dev/video2","name":"Cam"}])");
  EXPECT_EQ(kq::to_json_compact(kq::webcam_list_json({})), "[]");
}

// choose_webcam returns an index into the entries. The setting is matched exactly against a link
// or a name, and an unknown value falls back to the first entry.
TEST(WebcamRules, CameraChosenByTheSetting) {
  const std::vector<kq::CaptureDeviceEntry> two = {dev("Cam A", "link-a"), dev("Cam B", "link-b")};
  struct Case {
    const char* wanted;
    std::vector<kq::CaptureDeviceEntry> entries;
    std::size_t index;
    const char* error;
  };
  // The last case shows that an unreadable entry fails the choice with its own error, even when
  // the wanted camera is readable.
  const std::vector<Case> cases = {
      {"", two, 0, nullptr},
      {"link-b", two, 1, nullptr},
      {"Cam B", two, 1, nullptr},
      {"cam b", two, 0, nullptr},         // case-sensitive: falls back to the first
      {"unplugged", two, 0, nullptr},     // a camera no longer connected gives way to the first
      {"", {}, 0, "No se detectó ninguna webcam conectada"},
      {"Cam B", {dev("Cam A", "a"), {"", "", false, "Acceso denegado. (0x80070005)"}, dev("Cam B", "b")},
       0, "Acceso denegado. (0x80070005)"},
  };
  for (const Case& c : cases) {
    auto chosen = kq::choose_webcam(c.entries, c.wanted);
    SCOPED_TRACE(c.wanted);
    if (c.error != nullptr) {
      ASSERT_FALSE(chosen.ok());
      EXPECT_EQ(chosen.error_text(), c.error);
    } else {
      ASSERT_TRUE(chosen.ok()) << chosen.error_text();
      EXPECT_EQ(*chosen, c.index);
    }
  }
}

// A 2 x 3 picture whose pixel (x, y) has bytes {x, y, 10 + x, 0xFF}.
std::vector<std::uint8_t> rows(std::uint32_t pitch, bool bottom_up, std::size_t size) {
  // 0xEE fills row padding and any bytes not written, so a copy that takes padding as pixels shows
  // up as wrong values.
  std::vector<std::uint8_t> buffer(size, 0xEE);
  for (std::uint32_t y = 0; y < 3; ++y) {
    // A bottom-up picture stores row y at 2 − y.
    const std::uint32_t stored = bottom_up ? 2 - y : y;
    // Pixels that would not fit within size are not written, so short buffers hold a partial
    // picture.
    for (std::uint32_t x = 0; x < 2 && stored * pitch + x * 4 + 3 < size; ++x) {
      std::uint8_t* p = buffer.data() + stored * pitch + x * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(10 + x);
      p[3] = 0xFF;
    }
  }
  return buffer;
}

TEST(WebcamRules, CameraBufferCopiedWithoutReadingPastIt) {
  // This is the packed result: 8 bytes per row, top row first, whatever the source layout.
  const std::vector<std::uint8_t> expected = {0, 0, 10, 255, 1, 0, 11, 255, 0, 1, 10, 255,
                                              1, 1, 11, 255, 0, 2, 10, 255, 1, 2, 11, 255};
  struct Case {
    const char* what;
    std::int64_t stride;
    std::uint32_t pitch;
    bool bottom_up;
    std::size_t size;
    bool ok;
  };
  // A negative stride means bottom-up storage. The buffer must hold 3 full rows of pitch bytes, so
  // padded rows need 36 bytes; 32 fails even though the last row's pixels end at byte 32.
  const std::vector<Case> cases = {
      {"packed, top row first", 8, 8, false, 24, true},
      {"padded rows", 12, 12, false, 36, true},
      {"bottom-up picture", -8, 8, true, 24, true},
      {"bottom-up padded", -16, 16, true, 48, true},
      {"stride smaller than a row reads whole rows", 4, 8, false, 24, true},
      {"one byte short", 8, 8, false, 23, false},
      {"padded rows but the last padding missing", 12, 12, false, 32, false},
      {"empty buffer", 8, 8, false, 0, false},
  };
  for (const Case& c : cases) {
    // The buffer lives in a vector of exactly `size` bytes, so a read past it would show under
    // the sanitizers and in the copied values.
    std::vector<std::uint8_t> buffer = rows(c.pitch, c.bottom_up, c.size);
    std::vector<std::uint8_t> exact(buffer.begin(), buffer.begin() + static_cast<long>(c.size));
    kq::CameraPicture out;
    // An empty buffer is passed as a null pointer with size 0.
    const kq::Status status =
        kq::pack_camera_rows(exact.empty() ? nullptr : exact.data(), exact.size(), 2, 3, c.stride, out);
    EXPECT_EQ(status.ok(), c.ok) << c.what;
    if (c.ok && status.ok()) {
      EXPECT_EQ(out.width, 2u);
      EXPECT_EQ(out.height, 3u);
      EXPECT_EQ(out.bgra, expected) << c.what;
    }
  }
}

}  // namespace
