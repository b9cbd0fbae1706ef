// The Linux encoder gives back everything it opened: after encoders of every codec have been
// made, used and dropped (as the pipeline replaces them on size, codec and HDR changes), the
// process has no more threads and no more open descriptors than before, once the instances
// shutting down on their own threads are gone.
#if defined(__linux__)
#include <gtest/gtest.h>
#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <thread>
#include <vector>

#include "encode/hw_encoder.h"
#include "video_repeat_test_support.h"

namespace kq {
namespace {

std::size_t entries(const char* folder) {
  std::size_t n = 0;
  if (DIR* dir = opendir(folder)) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

using testing_support::grey_picture;

TEST(EncoderLifetime, DroppedEncodersLeaveNoThreadsOrDescriptors) {
  const auto round = [] {
    for (const std::uint8_t codec : {kCodecH264, kCodecHevc, kCodecAv1}) {
      if (!hw_encoder_available(codec)) continue;
      for (const bool hdr : {false, true}) {
        auto encoder = create_hw_encoder(nullptr, {320, 180, 320, 180, 30, 10, codec, hdr});
        ASSERT_TRUE(encoder.ok()) << encoder.error_text();
        for (int i = 0; i < 3; ++i) {
          ASSERT_TRUE((*encoder)->encode(grey_picture(320, 180, static_cast<std::uint8_t>(40 * i)),
                                         i * 333'333, false, false, 1.0f)
                          .ok());
        }
      }
    }
  };
  // AV1 instances shut down on threads of their own, seconds after their encoder on a busy
  // machine: what they hold must be given back, not at once.
  const auto settled = [](std::size_t threads, std::size_t descriptors) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((entries("/proc/self/task") > threads || entries("/proc/self/fd") > descriptors) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  };
  round();  // libraries' one-time set-up happens here
  // Its instances are gone once the thread count has stood still for two seconds.
  for (auto [last, still_since] = std::pair{entries("/proc/self/task"), std::chrono::steady_clock::now()};
       std::chrono::steady_clock::now() - still_since < std::chrono::seconds(2);) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (const std::size_t now = entries("/proc/self/task"); now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    }
  }
  const std::size_t threads = entries("/proc/self/task");
  const std::size_t descriptors = entries("/proc/self/fd");
  for (int i = 0; i < 4; ++i) round();
  settled(threads, descriptors);
  EXPECT_LE(entries("/proc/self/task"), threads);
  EXPECT_LE(entries("/proc/self/fd"), descriptors);
}

}  // namespace
}  // namespace kq
#endif
