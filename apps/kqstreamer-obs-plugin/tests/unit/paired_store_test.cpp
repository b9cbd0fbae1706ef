/*
 * Tests reading the paired-device store from a file and caching it. load_paired_store_from returns
 * devices in file order only for a complete store, which may be followed by white space. Anything
 * else gives an empty list: extra bytes, a missing key, an incomplete device, an empty file, a
 * byte-order mark, a missing file or an oversized file. PairedStoreCache wraps one path and reads
 * the file again only after it changes, with reads() counting actual reads.
 */
#include "receive/paired_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "receive/data_files.h"

namespace kq {
namespace {

namespace fs = std::filesystem;

class PairedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps concurrent runs and separate tests off each other's files.
    path_ = fs::temp_directory_path() /
            ("kq_obs_paired_" + std::to_string(current_process_id()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json");
  }
  void TearDown() override { fs::remove(path_); }
  // Binary mode avoids newline translation, and the temporary stream closes at the end of the
  // statement, so the file is complete before it is loaded.
  void write(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  fs::path path_;
};

constexpr const char* kTwoDevices =
    R"({"devices":[{"device_id":"a","name":"Gamer","ip":"192.168.1.20","token":"t1","last_seen_unix":5},)"
    R"({"device_id":"b","name":"Laptop","ip":"192.168.1.21","token":"t2","last_seen_unix":6}]})";

TEST_F(PairedStoreTest, ReadsTheDevicesInFileOrder) {
  // A trailing CR LF and spaces are accepted as white space after the store.
  write(std::string(kTwoDevices) + "\r\n  ");
  const PairedStore store = load_paired_store_from(path_);
  ASSERT_EQ(store.devices.size(), 2u);
  EXPECT_EQ(store.devices[0].ip, "192.168.1.20");
  EXPECT_EQ(store.devices[0].token, "t1");
  EXPECT_EQ(store.devices[1].device_id, "b");
}

TEST_F(PairedStoreTest, AnythingButAStoreGivesNoDevices) {
  const std::string cases[] = {
      std::string(kTwoDevices) + " x",                        // trailing bytes
      R"({"other":[]})",                                      // no "devices"
      R"({"devices":[{"device_id":"a"}]})",                   // incomplete device
      "",                                                     // empty file
      "\xEF\xBB\xBF" + std::string(kTwoDevices),              // byte-order mark
  };
  for (const auto& text : cases) {
    write(text);
    EXPECT_TRUE(load_paired_store_from(path_).devices.empty()) << text;
  }
  EXPECT_TRUE(load_paired_store_from(path_.string() + ".missing").devices.empty());
}

TEST_F(PairedStoreTest, OversizedFileIsNotRead) {
  // A store padded past the reading limit is refused without being parsed.
  write(std::string(kTwoDevices) + std::string(5u << 20, ' '));
  EXPECT_TRUE(load_paired_store_from(path_).devices.empty());
}

TEST_F(PairedStoreTest, CacheRereadsOnlyWhenTheFileChanged) {
  PairedStoreCache cache(path_);
  EXPECT_TRUE(cache.get().devices.empty());  // no file yet
  // A missing file gives an empty store without counting as a read.
  EXPECT_EQ(cache.reads(), 0u);
  write(kTwoDevices);
  EXPECT_EQ(cache.get().devices.size(), 2u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(cache.get().devices.size(), 2u);
  // Six gets on an unchanged file cause a single read.
  EXPECT_EQ(cache.reads(), 1u);
  write(R"({"devices":[{"device_id":"a","name":"G","ip":"10.0.0.1","token":"t","last_seen_unix":1}]})");
  ASSERT_EQ(cache.get().devices.size(), 1u);
  EXPECT_EQ(cache.get().devices[0].ip, "10.0.0.1");
  EXPECT_EQ(cache.reads(), 2u);
  fs::remove(path_);
  // After the file is removed, the cache gives no devices rather than the last contents.
  EXPECT_TRUE(cache.get().devices.empty());
}

}  // namespace
}  // namespace kq
