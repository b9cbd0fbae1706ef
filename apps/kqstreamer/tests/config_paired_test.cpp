#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/paired_store.h"
#include "config_test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kq {
namespace {

using testing_support::DataFolderTest;
using testing_support::file_text;

PairedDevice device(const std::string& id, std::uint64_t seen) {
  return {id, "Equipo " + id, "192.168.1." + std::to_string(seen % 250), std::string(48, 'a'),
          seen};
}

using PairedStoreFile = DataFolderTest;

TEST_F(PairedStoreFile, MissingFileIsAnEmptyStoreAndTheFirstSaveCreatesIt) {
  EXPECT_TRUE(load_paired_store().empty());
  EXPECT_FALSE(std::filesystem::exists(folder()));
  ASSERT_TRUE(save_paired_store({}));
  EXPECT_EQ(file_text(folder() / "paired.json"), "{\n  \"devices\": []\n}");
  EXPECT_TRUE(load_paired_store().empty());
}

TEST_F(PairedStoreFile, ExactBytesAndRoundTrip) {
  const std::vector<PairedDevice> devices = {
      {"0123456789abcdef", "PC-OBS \xC3\xB1", "192.168.1.20",
       "00112233445566778899aabbccddeeff0011223344556677", 1765700000},
      {"fedcba9876543210", "", "10.0.0.5", "t", 0},
  };
  ASSERT_TRUE(save_paired_store(devices));
  EXPECT_EQ(file_text(folder() / "paired.json"),
            "{\n"
            "  \"devices\": [\n"
            "    {\n"
            "      \"device_id\": \"0123456789abcdef\",\n"
            "      \"name\": \"PC-OBS \xC3\xB1\",\n"
            "      \"ip\": \"192.168.1.20\",\n"
            "      \"token\": \"00112233445566778899aabbccddeeff0011223344556677\",\n"
            "      \"last_seen_unix\": 1765700000\n"
            "    },\n"
            "    {\n"
            "      \"device_id\": \"fedcba9876543210\",\n"
            "      \"name\": \"\",\n"
            "      \"ip\": \"10.0.0.5\",\n"
            "      \"token\": \"t\",\n"
            "      \"last_seen_unix\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(load_paired_store(), devices);
}

TEST_F(PairedStoreFile, ReadingRules) {
  struct Case {
    std::string text;
    std::size_t devices;
  };
  const std::string one =
      R"({"device_id":"a","name":"b","ip":"c","token":"d","last_seen_unix":1})";
  const Case cases[] = {
      {"{}", 0},
      {R"({"devices": 5})", 0},
      {R"({"devices": [], "devices": []})", 0},
      {R"({"extra": true, "devices": [)" + one + "]}", 1},
      {"[[" + one + "]]", 1},
      {"{\"devices\": [" + one + "]} x", 0},
      {R"({"devices": [{"device_id":"a"}]})", 0},
  };
  std::filesystem::create_directories(folder());
  for (const Case& c : cases) {
    ASSERT_TRUE(write_file_replace(folder() / "paired.json", c.text).ok());
    EXPECT_EQ(load_paired_store().size(), c.devices) << c.text;
  }
  // The extra key is not written back.
  ASSERT_TRUE(write_file_replace(folder() / "paired.json",
                                 R"({"extra": true, "devices": [)" + one + "]}")
                  .ok());
  ASSERT_TRUE(save_paired_store(load_paired_store()));
  EXPECT_EQ(file_text(folder() / "paired.json").find("extra"), std::string::npos);
}

#ifndef _WIN32
TEST_F(PairedStoreFile, OnlyItsOwnerMayReadIt) {
  ASSERT_TRUE(save_paired_store({device("x", 1)}));
  struct stat info {};
  ASSERT_EQ(::stat((folder() / "paired.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}
#endif

TEST_F(PairedStoreFile, AFileThatCannotBeReadIsNeverOverwritten) {
  // A folder in the file's place: it exists, but no read of it succeeds.
  std::filesystem::create_directories(folder() / "paired.json");
  EXPECT_TRUE(load_paired_store().empty());
  EXPECT_FALSE(save_paired_store({device("x", 1)}));
  bool changed = false;
  EXPECT_FALSE(update_paired_store([&](std::vector<PairedDevice>&) { changed = true; }));
  EXPECT_FALSE(changed);
  EXPECT_TRUE(std::filesystem::is_directory(folder() / "paired.json"));
}

TEST_F(PairedStoreFile, UnusableContentIsKeptAsBadBeforeASave) {
  std::filesystem::create_directories(folder());
  const std::string damaged = R"({"devices": [{"device_id": "a", "token": "secret"}]})";
  ASSERT_TRUE(write_file_replace(folder() / "paired.json", damaged).ok());
  ASSERT_TRUE(update_paired_store([](std::vector<PairedDevice>& devices) {
    EXPECT_TRUE(devices.empty());
    devices.push_back(device("nuevo", 5));
  }));
  EXPECT_EQ(file_text(folder() / "paired.json.bad"), damaged);
  EXPECT_EQ(load_paired_store(), std::vector<PairedDevice>{device("nuevo", 5)});
}

TEST_F(PairedStoreFile, ConcurrentPairingsAreNeverLost) {
  ASSERT_TRUE(save_paired_store({}));
  std::atomic<bool> stop{false};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (!stop) {
      Result<std::string> text = read_file(folder() / "paired.json");
      if (text && !read_paired_store(*text).ok()) ++unreadable;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        const std::string id = "dev" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(update_paired_store([&](std::vector<PairedDevice>& devices) {
          devices.push_back(device(id, static_cast<std::uint64_t>(t * 10 + i)));
        }));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  stop = true;
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
  EXPECT_EQ(load_paired_store().size(), 40u);
}

}  // namespace
}  // namespace kq
