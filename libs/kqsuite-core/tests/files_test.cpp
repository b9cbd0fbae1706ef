/*
 * Tests the core file helpers against a real temporary folder: whole-file replacement with
 * write_file_replace, its owner-only mode, its behaviour under concurrent writers and a reader,
 * the naming and clean-up of its temporary siblings, and appending and renaming. Each test makes
 * its own folder with fresh_folder and removes it at the end. Most tests also count the folder's
 * entries with entries_in to prove that no temporary sibling was left beside the target. Results
 * are observed through read_file. The stale-temporary test depends on the name pattern that
 * temporary_sibling builds and temporary_sibling_pid parses.
 */
#include "kq/core/files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kq {
namespace {

// The name carries the tag and the steady clock's tick count, so separate tests and reruns get
// different folders. The throwing create_directories fails the test if the folder cannot be made.
std::filesystem::path fresh_folder(const char* tag) {
  std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      (std::string("kq-files-") + tag + "-" +
       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);
  return folder;
}

// Counts direct children only, files and folders alike, without recursing. A count of 1 next to a
// single target proves that every temporary sibling was renamed or removed.
std::size_t entries_in(const std::filesystem::path& folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// The first content is longer than the second, so a write in place without truncation would leave
// a tail of the old text. The empty write checks that zero bytes also replace.
TEST(WriteFileReplace, CreatesAndReplacesWithoutLeavingTemporaryFiles) {
  const std::filesystem::path folder = fresh_folder("replace");
  const std::filesystem::path file = folder / "config.json";
  ASSERT_TRUE(write_file_replace(file, "first, the longer content").ok());
  EXPECT_EQ(read_file(file).value(), "first, the longer content");
  ASSERT_TRUE(write_file_replace(file, "second").ok());
  EXPECT_EQ(read_file(file).value(), "second");
  ASSERT_TRUE(write_file_replace(file, "").ok());
  EXPECT_EQ(read_file(file).value(), "");
  EXPECT_EQ(entries_in(folder), 1u);
  std::filesystem::remove_all(folder);
}

// The target's parent chain does not exist, so the write must fail. The zero count shows it
// neither created those folders nor left a temporary in the folder it was given.
TEST(WriteFileReplace, MissingFolderFailsAndKeepsNothing) {
  const std::filesystem::path folder = fresh_folder("missing");
  Status status = write_file_replace(folder / "no" / "such" / "x.json", "data");
  EXPECT_FALSE(status.ok());
  EXPECT_EQ(entries_in(folder), 0u);
  std::filesystem::remove_all(folder);
}

#ifndef _WIN32
// The default-access write followed by chmod 0644 stands for an existing readable file. OwnerOnly
// must still give 0600, and masking with 0777 drops the file-type bits of st_mode before
// comparing.
TEST(WriteFileReplace, OwnerOnlyFilesAreMode0600) {
  const std::filesystem::path folder = fresh_folder("mode");
  const std::filesystem::path file = folder / "paired.json";
  // Even over a file that others could read.
  ASSERT_TRUE(write_file_replace(file, "old").ok());
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_file_replace(file, "secret", FileAccess::OwnerOnly).ok());
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::filesystem::remove_all(folder);
}
#endif

// Eight writers each replace the same file 25 times with their own version while one reader polls
// it. Every successful read must equal one whole version, and no write may fail.
TEST(WriteFileReplace, ConcurrentWritersAndReadersSeeOnlyWholeVersions) {
  const std::filesystem::path folder = fresh_folder("concurrent");
  const std::filesystem::path file = folder / "channels.json";
  // Versions of different lengths, so a mix or a cut would show.
  std::vector<std::string> versions;
  for (int i = 0; i < 8; ++i) {
    // The lengths step by 7919 from 1000, so i = 7 gives 56433 bytes of 'h'. Each version uses its
    // own letter, so a mixed or truncated read can never equal an entry of allowed.
    versions.push_back(std::string(1000 + i * 7919, static_cast<char>('a' + i)));
  }
  // Written before the reader starts, so even its first read finds a whole version.
  ASSERT_TRUE(write_file_replace(file, versions[0]).ok());
  const std::set<std::string> allowed(versions.begin(), versions.end());

  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0}, reads{0}, failed_writes{0};
  std::mutex error_lock;
  std::string first_error;
  // Failed reads are not counted as bad: only content that was actually read must be whole. The
  // reads counter lets the test demand at least one success.
  std::thread reader([&] {
    while (!stop) {
      Result<std::string> bytes = read_file(file);
      if (bytes) {
        ++reads;
        if (allowed.count(*bytes) == 0) ++bad_reads;
      }
      // Windows cannot rename over a file while it is open; real readers leave gaps.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int round = 0; round < 25; ++round) {
        Status status = write_file_replace(file, versions[static_cast<std::size_t>(i)]);
        // Only the first error text is kept, under the mutex, so a non-zero failed_writes is
        // explained in the final expectation.
        if (!status) {
          ++failed_writes;
          std::lock_guard<std::mutex> guard(error_lock);
          if (first_error.empty()) first_error = status.error_text();
        }
      }
    });
  }
  // Writers are joined before stop is set, so the reader keeps checking for the whole duration of
  // the writes.
  for (std::thread& writer : writers) writer.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  EXPECT_EQ(failed_writes.load(), 0) << first_error;
  EXPECT_GT(reads.load(), 0);
  // After the race the file holds exactly one of the versions, and the single entry shows that no
  // temporary survived.
  EXPECT_EQ(allowed.count(read_file(file).value()), 1u);
  EXPECT_EQ(entries_in(folder), 1u);
  std::filesystem::remove_all(folder);
}

// In the table, names shaped as base.pid.counter.tmp with a non-empty base yield the pid. A
// missing counter, a non-numeric counter, an empty base, a trailing suffix and a plain name all
// yield nothing.
TEST(StaleTemporaries, OnlyTheProgramsOwnNamesOfEndedProcessesAreRemoved) {
  struct Case {
    const char* name;
    std::optional<unsigned long> pid;
  };
  const Case cases[] = {
      {"config.json.4242.7.tmp", 4242},
      {"a.1.0.tmp", 1},
      {"config.json.4242.tmp", std::nullopt},
      {"config.json.4242.x.tmp", std::nullopt},
      {".4242.7.tmp", std::nullopt},
      {"config.json.4242.7.tmp.bak", std::nullopt},
      {"config.json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(temporary_sibling_pid(c.name), c.pid) << c.name;
  // Round trip: the name temporary_sibling builds for pid 77 must parse back to 77. This ties the
  // writer's naming to the parser used by the clean-up.
  EXPECT_EQ(temporary_sibling_pid(temporary_sibling("/x/paired.json", 77).filename().string()), 77ul);

  const std::filesystem::path folder = fresh_folder("stale");
  // otro.tmp does not match the pattern, so it must survive every sweep. write_file_replace is
  // used here just to create files with content.
  for (const char* name : {"config.json.10.0.tmp", "config.json.20.0.tmp", "config.json", "otro.tmp"}) {
    ASSERT_TRUE(write_file_replace(folder / name, "x").ok());
  }
  // A folder with a matching name, so the sweeps can show that only files are removed, even when
  // the owning pid counts as ended.
  std::filesystem::create_directory(folder / "sub.30.0.tmp");
  // Process 20 still runs: its file may be about to be renamed.
  EXPECT_EQ(remove_stale_temporaries(folder, [](unsigned long pid) { return pid == 20; }), 1u);
  // The predicate reports whether a pid still runs. Pid 10 is ended, so its file goes; pid 20
  // runs, so its fresh file stays. The return value counts removed entries, here 1.
  EXPECT_FALSE(std::filesystem::exists(folder / "config.json.10.0.tmp"));
  EXPECT_TRUE(std::filesystem::exists(folder / "config.json.20.0.tmp"));
  EXPECT_TRUE(std::filesystem::exists(folder / "sub.30.0.tmp")) << "folders are left alone";
  // A file older than any save is taken whoever wrote it.
  std::filesystem::last_write_time(folder / "config.json.20.0.tmp",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // Every pid is now reported running, yet the file backdated by an hour is removed, so age alone
  // is enough. Three entries remain: config.json, otro.tmp and the folder sub.30.0.tmp.
  EXPECT_EQ(remove_stale_temporaries(folder, [](unsigned long) { return true; }), 1u);
  EXPECT_EQ(entries_in(folder), 3u);
  std::filesystem::remove_all(folder);
}

// append_file creates the file on first use and adds to its end afterwards. rename_replace then
// moves it, so the old name no longer reads and the new name holds the full log.
TEST(AppendFile, AppendsAndCreates) {
  const std::filesystem::path folder = fresh_folder("append");
  const std::filesystem::path file = folder / "log.txt";
  ASSERT_TRUE(append_file(file, "one\n").ok());
  ASSERT_TRUE(append_file(file, "two\n").ok());
  EXPECT_EQ(read_file(file).value(), "one\ntwo\n");
  ASSERT_TRUE(rename_replace(file, folder / "old.txt").ok());
  EXPECT_FALSE(read_file(file).ok());
  EXPECT_EQ(read_file(folder / "old.txt").value(), "one\ntwo\n");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kq
