/*
 * Tests how channels.json is written, read and kept. They check the exact default text, a round
 * trip of edge values and which texts the reader rejects. At startup, a missing or unreadable file
 * is replaced by the defaults, and an unreadable one is kept aside as channels.json.bad.
 * set_audio_channels stores and saves exactly what it is given, even while eight threads save at
 * once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/channels.h"
#include "config_test_support.h"

namespace kq {
namespace {

using testing_support::DataFolderTest;
using testing_support::file_text;

// The expected default text: two-space indent, one key per line, and no newline at the end. The
// string is split after the hex escape because in C++ a following f would otherwise be read as one
// more hex digit.
const char* const kDefaultChannelsFile =
    "[\n"
    "  {\n"
    "    \"id\": 1,\n"
    "    \"name\": \"Juego (Warzone)\",\n"
    "    \"kind\": \"app_include\",\n"
    "    \"target\": \"cod.exe\",\n"
    "    \"muted\": false,\n"
    "    \"gain\": 1.0\n"
    "  },\n"
    "  {\n"
    "    \"id\": 2,\n"
    "    \"name\": \"Discord\",\n"
    "    \"kind\": \"app_include\",\n"
    "    \"target\": \"Discord.exe\",\n"
    "    \"muted\": false,\n"
    "    \"gain\": 1.0\n"
    "  },\n"
    "  {\n"
    "    \"id\": 3,\n"
    "    \"name\": \"Micr\xC3\xB3" "fono\",\n"
    "    \"kind\": \"mic\",\n"
    "    \"target\": \"\",\n"
    "    \"muted\": false,\n"
    "    \"gain\": 1.0\n"
    "  }\n"
    "]";

TEST(Channels, DefaultFileBytesAreExact) {
  EXPECT_EQ(channels_file_text(default_audio_channels()), kDefaultChannelsFile);
  EXPECT_EQ(channels_file_text({}), "[]");
}

TEST(Channels, FileRoundTripKeepsEveryChannelInOrder) {
  // Edge values: a duplicate id 7, ids 0 and 65535, an empty name and target, quotes, newline,
  // tab, backslash, and gains 0.0 and 2.0. Comparing whole vectors checks that order and
  // duplicates survive.
  const std::vector<AudioChannelInfo> channels = {
      {7, "Juego \"principal\" \xE2\x80\x99", AudioChannelKind::device_exclude_app, "game.exe", true, 0.8f},
      {7, "Duplicado", AudioChannelKind::device_loopback, "{0.0.0.00000000}.{abc}", false, 2.0f},
      {65535, "", AudioChannelKind::mic, "", false, 0.0f},
      {0, "line\nbreak\ttab", AudioChannelKind::app_include, "a\\b", false, 1.5f},
  };
  const std::string text = channels_file_text(channels);
  // 0.8f must be written in its shortest form, not as its double value 0.800000011920929.
  EXPECT_NE(text.find("\"gain\": 0.8\n"), std::string::npos) << text;
  Result<std::vector<AudioChannelInfo>> back = read_channels_file_text(text);
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(*back, channels);
}

TEST(Channels, FileTextMustBeOneArray) {
  EXPECT_TRUE(read_channels_file_text("[]\n").ok());
  EXPECT_TRUE(read_channels_file_text(kDefaultChannelsFile).ok());
  // Rejected: an object, two arrays, trailing text, empty text, an entry missing keys, gain 1e39
  // (beyond float's largest, about 3.4e38) and id 70000 (beyond 65535).
  for (const char* bad : {"{}", "[] []", "[]x", "", "[{\"id\": 1}]",
                          "[{\"id\":1,\"name\":\"a\",\"kind\":\"mic\",\"target\":\"\",\"muted\":false,\"gain\":1e39}]",
                          "[{\"id\":70000,\"name\":\"a\",\"kind\":\"mic\",\"target\":\"\",\"muted\":false,\"gain\":1}]"}) {
    EXPECT_FALSE(read_channels_file_text(bad).ok()) << bad;
  }
}

using StartupChannels = DataFolderTest;

TEST_F(StartupChannels, MissingFileGivesTheDefaultsWrittenAtOnce) {
  EXPECT_EQ(load_channels_file(), default_audio_channels());
  EXPECT_EQ(file_text(folder() / "channels.json"), kDefaultChannelsFile);
}

TEST_F(StartupChannels, FileContentDecides) {
  struct Case {
    std::string text;
    bool defaults;  // the default list replaces the content
    bool bad_copy;  // the content is kept as channels.json.bad
  };
  // "[]\r\n" loads as an empty list with no .bad copy. Each unreadable text gives the defaults,
  // and its exact bytes are kept as channels.json.bad.
  const Case cases[] = {
      {"[]", false, false},
      {"[]\r\n", false, false},
      {"{\"channels\": []}", true, true},
      {"[] x", true, true},
      {"[{\"id\": 1}]", true, true},
      {"", true, true},
  };
  std::filesystem::create_directories(folder());
  for (const Case& c : cases) {
    // Removes the previous case's .bad so each existence check belongs to its own case.
    std::filesystem::remove(folder() / "channels.json.bad");
    ASSERT_TRUE(write_file_replace(folder() / "channels.json", c.text).ok());
    std::vector<AudioChannelInfo> loaded = load_channels_file();
    EXPECT_EQ(loaded, c.defaults ? default_audio_channels() : std::vector<AudioChannelInfo>{})
        << c.text;
    // After loading, the file holds the writer's text of what was loaded, so "[]\r\n" is rewritten
    // as "[]".
    EXPECT_EQ(file_text(folder() / "channels.json"), channels_file_text(loaded)) << c.text;
    EXPECT_EQ(std::filesystem::exists(folder() / "channels.json.bad"), c.bad_copy) << c.text;
    if (c.bad_copy) {
      EXPECT_EQ(file_text(folder() / "channels.json.bad"), c.text);
    }
  }
}

using ProcessChannels = DataFolderTest;

TEST_F(ProcessChannels, SetStoresExactlyAndSavesEvenAnEmptyList) {
  std::vector<AudioChannelInfo> twins = {
      {4, "A", AudioChannelKind::mic, "", false, 1.0f},
      {4, "B", AudioChannelKind::mic, "", true, 0.5f},
  };
  set_audio_channels(twins);
  EXPECT_EQ(get_audio_channels(), twins);
  EXPECT_EQ(file_text(folder() / "channels.json"), channels_file_text(twins));
  set_audio_channels({});
  EXPECT_TRUE(get_audio_channels().empty());
  EXPECT_EQ(file_text(folder() / "channels.json"), "[]");
}

// Eight writers each save 20 lists of t + 1 channels while a reader parses the file every
// millisecond. No read may find unparseable text. At the end, the file must match the list held in
// memory.
TEST_F(ProcessChannels, EightThreadsSavingAtOnceNeverLeaveAnUnreadableFile) {
  set_audio_channels(default_audio_channels());
  const std::filesystem::path file = folder() / "channels.json";
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      Result<std::string> text = read_file(file);
      if (!text) continue;  // Windows: the file is being replaced at this moment
      ++reads;
      if (!read_channels_file_text(*text).ok()) ++unreadable;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        std::vector<AudioChannelInfo> list;
        for (int k = 0; k <= t; ++k) {
          list.push_back({static_cast<std::uint16_t>(k), "canal " + std::to_string(t),
                          AudioChannelKind::app_include, "x.exe", false, 0.1f * static_cast<float>(i)});
        }
        set_audio_channels(list);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  stop = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(file_text(file), channels_file_text(get_audio_channels()));
}

}  // namespace
}  // namespace kq
