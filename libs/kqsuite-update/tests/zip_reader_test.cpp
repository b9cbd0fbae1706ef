/*
 * Drives extract_package end to end. Each test builds an archive in memory, with build_zip or
 * FixedDeflateWriter, writes it to package.zip under a per-test temporary root, extracts it into
 * dest_, and compares either the resulting file tree or the error text. plant_marker and
 * marker_kept show whether a refusal came before the destination was touched. The last tests
 * compare name decoding and whole archives against results produced by Python's zipfile.
 */
#include "kq/update/zip_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "deflate_writer.h"
#include "kq/os_error.h"
#include "oracle_support.h"
#include "zip_builder.h"

namespace kq::update {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::TestEntry;
using testing::build_zip;

// Takes the path's UTF-8 bytes as a plain std::string, which is the form extract_package receives.
std::string path_text(const fs::path& path) {
  std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, so marker_kept is false once the marker
  // is gone.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// The files below a folder, as relative UTF-8 paths with slashes, and their contents.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  // A missing root yields an empty map, so a destination that was never created compares equal to
  // an empty expected tree.
  std::map<std::string, std::string> files;
  if (!fs::exists(root)) return files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    std::string rel = path_text(fs::relative(e.path(), root));
    for (char& c : rel) {
      // Windows separators become slashes, so the keys match the expected maps on every platform.
      if (c == '\\') c = '/';
    }
    files[rel] = read_file(e.path());
  }
  return files;
}

class ZipReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random seed in the folder name keeps separate runs from sharing a temporary root. dest_
    // is only named here; creating it is left to the code under test or to plant_marker.
    root_ = fs::temp_directory_path() /
            ("kq_zip_test_" + std::to_string(testing::random_seed()));
    fs::create_directories(root_);
    dest_ = root_ / "nuevo";
  }
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(root_, ignored);
  }

  Result<std::size_t> extract(const std::string& archive) {
    const fs::path package = root_ / "package.zip";
    // Every call overwrites the same package.zip, so one test can extract several archives in
    // turn.
    write_file(package, archive);
    return extract_package(path_text(package), path_text(dest_));
  }

  std::string extract_text(const std::string& archive) {
    Result<std::size_t> r = extract(archive);
    // Success becomes "ok:" plus the count returned by extract_package; failure becomes the error
    // text.
    return r ? "ok:" + std::to_string(*r) : r.error_text();
  }

  // Puts a marker into the destination; refusals before any writing must leave it alone.
  void plant_marker() {
    fs::create_directories(dest_);
    write_file(dest_ / "marker", "keep");
  }
  bool marker_kept() { return read_file(dest_ / "marker") == "keep"; }

  fs::path root_;
  fs::path dest_;
};

// Only entries under the exact-case top folder are extracted, with that folder stripped. Tools and
// data folders right below it are skipped in any case ("DATA", "Data"), but a tools folder deeper
// down is kept. Names are decoded as code page 437 unless flag 0x800 marks them as UTF-8, are cut
// at a zero byte, and turn backslashes into slashes.
TEST_F(ZipReaderTest, ExtractsTheTopFolderWithItsRules) {
  std::vector<TestEntry> entries = {
      {.name = "KQStreamer/"},
      {.name = "KQStreamer/KQStreamer.exe", .content = "program"},
      {.name = "KQStreamer/bin/tools/x", .content = "nested tools folder is kept"},
      {.name = "KQStreamer/tools/x.exe", .content = "skipped"},
      {.name = "KQStreamer/DATA/config.json", .content = "skipped"},
      {.name = "KQStreamer/Data/notes.txt", .content = "skipped"},
      {.name = "KQStreamer/a//b", .content = "double slash"},
      {.name = "KQStreamer\\bin\\x.dll", .content = "backslashes"},
      {.name = "KQStreamer/\x81.txt", .content = "cp437"},
      {.name = "KQStreamer/\xC3\xB1-\xFF.txt", .content = "utf8 flag", .flags = 0x800},
      {.name = std::string("KQStreamer/cut.txt\0ignored", 26), .content = "cut at zero"},
      {.name = "KQStreamer/empty", .content = ""},
      {.name = "other/../x", .content = "outside"},
      {.name = "KQStreamer/../", .content = ""},
      {.name = "kqstreamer/lower", .content = "outside"},
      {.name = "KQStreamer/dup", .content = "first"},
      {.name = "KQStreamer/dup", .content = "second"},
  };
  // Ten is the nine files in expected plus the first "dup", which counts but is overwritten by the
  // second. The two directory entries are not counted.
  ASSERT_EQ(extract_text(build_zip(entries)), "ok:10");  // "dup" counts twice
  std::map<std::string, std::string> expected = {
      {"KQStreamer.exe", "program"},
      {"bin/tools/x", "nested tools folder is kept"},
      {"a/b", "double slash"},
      {"bin/x.dll", "backslashes"},
      {"\xC3\xBC.txt", "cp437"},
      {"\xC3\xB1-\xEF\xBF\xBD.txt", "utf8 flag"},
      {"cut.txt", "cut at zero"},
      {"empty", ""},
      {"dup", "second"},
  };
  EXPECT_EQ(tree_of(dest_), expected);
}

TEST_F(ZipReaderTest, ReplacesWhatTheDestinationHeld) {
  plant_marker();
  // The marker vanishing shows that extraction replaces the destination's earlier contents instead
  // of merging into them.
  ASSERT_EQ(extract_text(build_zip({{.name = "KQStreamer/a", .content = "1"}})), "ok:1");
  EXPECT_EQ(tree_of(dest_), (std::map<std::string, std::string>{{"a", "1"}}));
}

// Each unsafe name sits after a valid entry. The marker surviving shows that every name is checked
// before the first file is written.
TEST_F(ZipReaderTest, RefusesUnsafePathsBeforeTouchingAnything) {
  const char* names[] = {"KQStreamer/../evil.exe", "KQStreamer/a/./b", "KQStreamer/C:/x",
                         "KQStreamer//x",          "KQStreamer/a/..",  "KQStreamer/..\\x",
                         "KQStreamer/a:b",         "KQStreamer/.../x", "KQStreamer/. /x",
                         "KQStreamer/a/.. /b"};
  for (const char* name : names) {
    plant_marker();
    std::string normalized = name;
    for (char& c : normalized) {
      if (c == '\\') c = '/';
    }
    std::vector<TestEntry> entries = {{.name = "KQStreamer/ok", .content = "fine"},
                                      {.name = name, .content = "bad"}};
    // The error reports the name with its backslashes already turned into slashes, which is why
    // normalized is built above.
    EXPECT_EQ(extract_text(build_zip(entries)), "ruta no permitida en el paquete: " + normalized);
    EXPECT_TRUE(marker_kept()) << name;
  }
}

TEST_F(ZipReaderTest, NothingUnderTheTopFolder) {
  // The three archives are: an empty one; one whose names only resemble the top folder (wrong
  // case, or nested one level deeper); and one holding only the folder entry and skipped tools and
  // data content.
  const std::vector<std::vector<TestEntry>> archives = {
      {},
      {{.name = "kqstreamer/a", .content = "x"}, {.name = "other/KQStreamer/b", .content = "x"}},
      {{.name = "KQStreamer/"}, {.name = "KQStreamer/tools/t", .content = "x"},
       {.name = "KQStreamer/data/d", .content = "x"}},
  };
  for (const auto& entries : archives) {
    plant_marker();
    EXPECT_EQ(extract_text(build_zip(entries)), "el paquete no trae la carpeta KQStreamer");
    EXPECT_TRUE(marker_kept());
  }
}

TEST_F(ZipReaderTest, ArchiveStructureErrors) {
  const std::string good = build_zip({{.name = "KQStreamer/a", .content = "abc"}});
  // With no archive comment, the end record is the last 22 bytes, so end + 10, + 12 and + 16 hit
  // its entry count, directory size and directory offset.
  const std::size_t end = good.size() - 22;
  // Overwrites bytes in place at a fixed offset, keeping the length, so every patched archive
  // differs from good in one field only.
  auto patched = [&](std::size_t at, std::string bytes) {
    std::string copy = good;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  // The single central directory record starts at its signature. From there, + 8, 10, 16, 20, 24,
  // 28 and 42 are its flags, method, CRC, compressed size, uncompressed size, name length and
  // local header offset, as build_zip lays them out.
  const std::size_t dir = good.find("PK\x01\x02");
  struct Case {
    std::string archive;
    std::string text;
  } cases[] = {
      {"", "File is not a zip file"},
      {std::string(21, '\0'), "File is not a zip file"},
      {std::string(100, 'x'), "File is not a zip file"},
      {good + std::string(65536, ' '), "File is not a zip file"},  // end record too far back
      {patched(end + 10, "\xFF\xFF"s), "zip64 no soportado"},
      {patched(end + 16, "\xFF\xFF\xFF\xFF"s), "zip64 no soportado"},
      {patched(dir + 20, "\xFF\xFF\xFF\xFF"s), "zip64 no soportado"},
      {patched(dir + 24, "\xFF\xFF\xFF\xFF"s), "zip64 no soportado"},
      {patched(dir + 42, "\xFF\xFF\xFF\xFF"s), "zip64 no soportado"},
      {patched(end + 12, "\xFF\xFF\x00\x00"s), "File is not a zip file"},  // directory before 0
      {patched(dir, "PK\x01\x03"s), "Bad magic number for central directory"},
      {patched(end + 10, "\x02\x00"s), "Bad magic number for central directory"},
      {patched(dir + 28, "\xFF\x00"s), "File is not a zip file"},  // name past the end
      {patched(0, "PK\x03\x05"s), "Bad magic number for file header"},
      {patched(dir + 42, "\x00\x00\x01\x00"s), "Bad magic number for file header"},
      {patched(dir + 8, "\x01\x00"s), "File 'KQStreamer/a' is encrypted, password required for extraction"},
      {patched(dir + 10, "\x0C\x00"s), "compression type 12"},
      {patched(dir + 16, "\x00\x00\x00\x00"s), "Bad CRC-32 for file 'KQStreamer/a'"},
      {patched(dir + 20, "\xFF\x00\x00\x00"s), "File is not a zip file"},  // data past the end
      {patched(26, "\xFF\xFF"s), "File is not a zip file"},  // local name past the end
  };
  // Showing the first 60 bytes in hex identifies which patched archive failed.
  for (const Case& c : cases) EXPECT_EQ(extract_text(c.archive), c.text) << testing::tohex(c.archive.substr(0, 60));
}

// Unlike the path checks, these errors come while extracting. The first file stays written and the
// third is never reached.
TEST_F(ZipReaderTest, FailsAtTheFirstBadEntryKeepingEarlierFiles) {
  std::vector<TestEntry> entries = {
      {.name = "KQStreamer/first", .content = "written"},
      {.name = "KQStreamer/second", .content = "??", .method = 12, .data = "??"},
      {.name = "KQStreamer/third", .content = "never"},
  };
  EXPECT_EQ(extract_text(build_zip(entries)), "compression type 12");
  EXPECT_EQ(tree_of(dest_), (std::map<std::string, std::string>{{"first", "written"}}));

  testing::FixedDeflateWriter bad;
  bad.fixed_block(true);
  bad.match_258_at_1();
  // The replacement stream starts with a distance-1 match when nothing has been output yet. This
  // gives the zlib-style error -3 instead of the unsupported-method refusal.
  entries[1] = {.name = "KQStreamer/second", .content = "x", .method = 8, .data = bad.finish()};
  EXPECT_EQ(extract_text(build_zip(entries)),
            "Error -3 while decompressing data: invalid distance too far back");
}

TEST_F(ZipReaderTest, PrependedDataLongCommentAndDeflatedEntries) {
  testing::FixedDeflateWriter w;
  w.fixed_block(true);
  w.literal('z');
  w.match_258_at_1();
  w.end_of_block();
  // One literal 'z' plus a 258-byte copy at distance 1 yields 259 'z' bytes.
  const std::string zs(259, 'z');
  std::vector<TestEntry> entries = {
      {.name = "KQStreamer/stored", .content = "plain"},
      {.name = "KQStreamer/deflated", .content = zs, .method = 8, .data = w.finish()},
  };
  const std::map<std::string, std::string> expected = {{"stored", "plain"}, {"deflated", zs}};
  // build_zip writes the directory offset as if no prefix existed, so this checks that 10000
  // prepended bytes are accounted for.
  ASSERT_EQ(extract_text(build_zip(entries, std::string(10000, 'P'))), "ok:2");
  EXPECT_EQ(tree_of(dest_), expected);
  // A 65535-byte comment, the largest the end record's length field allows, forces the search for
  // the end record to reach that far back.
  ASSERT_EQ(extract_text(build_zip(entries, "", std::string(65535, 'c'))), "ok:2");
  EXPECT_EQ(tree_of(dest_), expected);
}

TEST_F(ZipReaderTest, BoundsAgainstHostileArchives) {
  // An entry whose stream inflates past its declared size.
  testing::FixedDeflateWriter w;
  w.fixed_block(true);
  w.literal(0);
  for (int i = 0; i < 100; ++i) w.match_258_at_1();
  w.end_of_block();
  // The stream inflates to 1 + 100 × 258 = 25801 bytes, against the declared size of 1000. The
  // check fires during inflation.
  const std::string big(1 + 100 * 258, '\0');
  EXPECT_EQ(extract_text(build_zip({{.name = "KQStreamer/bomb", .content = big, .method = 8,
                                     .data = w.finish(), .uncompressed_size = 1000}})),
            "Error -3 while decompressing data: salida mayor que el tamaño declarado");

  // Two directory entries that share one entry's data.
  plant_marker();
  // The second directory record points at the first entry's local header. Per the marker, this is
  // refused before anything is written.
  EXPECT_EQ(extract_text(build_zip({{.name = "KQStreamer/a", .content = "shared"},
                                    {.name = "KQStreamer/b", .content = "shared", .same_data_as = 0}})),
            "Overlapped entries: 'KQStreamer/b' (possible zip bomb)");
  EXPECT_TRUE(marker_kept());

  // Declared sizes that add up to more than the cap.
  std::vector<TestEntry> huge;
  for (int i = 0; i < 3; ++i) {
    // Each entry declares 0x20000000 = 536870912 bytes, so three declare 1610612736, more than the
    // 1073741824 cap.
    huge.push_back({.name = "KQStreamer/h" + std::to_string(i), .content = "", .method = 8,
                    .data = "\x03", .uncompressed_size = 0x20000000});
  }
  EXPECT_EQ(extract_text(build_zip(huge)),
            "el paquete descomprimido supera el tamaño máximo (1073741824 bytes)");
  EXPECT_TRUE(marker_kept());

  // One entry of almost 1 GiB is refused before anything is inflated (it would be held in memory whole).
  EXPECT_EQ(extract_text(build_zip({{.name = "KQStreamer/small", .content = "ok"},
                                    {.name = "KQStreamer/huge", .content = "", .method = 8, .data = "\x03",
                                     .uncompressed_size = 0x3FFFFF00}})),
            "el archivo 'KQStreamer/huge' del paquete supera el tamaño máximo (268435456 bytes)");
  EXPECT_TRUE(marker_kept());
}

TEST_F(ZipReaderTest, MissingPackageGivesTheSystemText) {
  Result<std::size_t> r = extract_package(path_text(root_ / "missing.zip"), path_text(dest_));
  ASSERT_FALSE(r.ok());
  // The expected text is whatever os_error_text gives for code 2, so the comparison does not
  // depend on the platform's wording.
  EXPECT_EQ(r.error_text(), os_error_text(2));
}

#ifndef _WIN32
TEST_F(ZipReaderTest, NeverFollowsLinks) {
  const fs::path outside = root_ / "outside";
  fs::create_directories(outside);
  write_file(outside / "precious", "untouched");

  // A link inside the old destination: removed, its target kept.
  fs::create_directories(dest_);
  // The old destination holds a link to a folder outside it. Extraction must delete the link
  // itself and write into a real folder.
  fs::create_directory_symlink(outside, dest_ / "link");
  ASSERT_EQ(extract_text(build_zip({{.name = "KQStreamer/link/precious", .content = "evil"}})), "ok:1");
  EXPECT_EQ(read_file(outside / "precious"), "untouched");
  EXPECT_FALSE(fs::is_symlink(dest_ / "link"));
  EXPECT_EQ(read_file(dest_ / "link" / "precious"), "evil");

  // The destination itself a link: the link goes, a real folder takes its place.
  fs::remove_all(dest_);
  // Here dest_ itself is the link. The precious file outside must stay "untouched" while a real
  // folder replaces the link.
  fs::create_directory_symlink(outside, dest_);
  ASSERT_EQ(extract_text(build_zip({{.name = "KQStreamer/precious", .content = "evil"}})), "ok:1");
  EXPECT_EQ(read_file(outside / "precious"), "untouched");
  EXPECT_FALSE(fs::is_symlink(dest_));
}
#endif

TEST(ZipNames, CodePage437AndUtf8) {
  std::string all;
  // Bytes 1 to 255, skipping zero.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  const std::string decoded = decode_cp437(all);
  // The first 127 bytes, 0x01 to 0x7F, must decode to themselves. Only higher bytes change.
  EXPECT_EQ(decoded.substr(0, 127), all.substr(0, 127));
  EXPECT_EQ(decode_cp437("\x80\x81\xFF"), "\xC3\x87\xC3\xBC\xC2\xA0");
  EXPECT_EQ(decode_cp437("\xE0\xB0"), "\xCE\xB1\xE2\x96\x91");
  EXPECT_EQ(normalize_zip_name("a\\b\\c/d"), "a/b/c/d");
  for (const testing::OracleCase& c : testing::kUtf8Cases) {
    // kUtf8Cases holds input bytes and the expected lossy-decoded output, both as hex.
    EXPECT_EQ(testing::tohex(decode_utf8_lossy(testing::unhex(c.field[0]))), c.field[1]) << c.field[0];
  }
}

TEST(ZipNames, Utf8ReplacementMatchesPythonOnRandomBytes) {
  const unsigned seed = testing::random_seed();
  std::vector<std::vector<std::string>> rows;
  // The oracle returns 500 random byte strings, each with the result of Python's UTF-8 decoding
  // with replacement. The test is skipped when the oracle cannot run. The seed is printed on
  // failure, so a run can be repeated.
  KQ_ORACLE_OR_SKIP("utf8 500 " + std::to_string(seed), rows);
  for (const auto& row : rows) {
    EXPECT_EQ(testing::tohex(decode_utf8_lossy(testing::unhex(row[0]))), row[1]) << "seed " << seed;
  }
}

// Small archives written by zipfile, committed, so that every build checks them.
TEST_F(ZipReaderTest, CommittedArchivesMadeByZipfile) {
  std::map<std::string, std::map<std::string, std::string>> expected;
  for (const testing::OracleCase& c : testing::kZipfileCases) {
    // kZipfileCases rows are archive hex, file name hex and content hex. They are grouped into one
    // expected tree per archive.
    expected[c.field[0]][testing::unhex(c.field[1])] = testing::unhex(c.field[2]);
  }
  ASSERT_EQ(expected.size(), 3u);
  for (const auto& [archive, files] : expected) {
    // Each archive is extracted into the same dest_, relying on replacement to clear the previous
    // archive's files.
    ASSERT_EQ(extract_text(testing::unhex(archive)), "ok:3");
    EXPECT_EQ(tree_of(dest_), files);
  }
}

// Archives written by Python's zipfile (stored, deflated at every level, with data prepended,
// with a 65,535-byte comment) unpack to exactly what zipfile itself reads from them.
TEST_F(ZipReaderTest, ArchivesMadeByZipfile) {
  std::vector<std::vector<std::string>> rows;
  KQ_ORACLE_OR_SKIP("zip " + path_text(root_), rows);
  std::map<std::string, std::map<std::string, std::string>> expected;
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    // Each row gives the archive path, its top folder, the full entry name and the content as hex.
    // The substr strips the folder and its slash to get the path under dest_.
    expected[row[0]][row[2].substr(row[1].size() + 1)] = testing::unhex(row[3]);
  }
  // Thirteen distinct archive paths are expected from the oracle.
  ASSERT_EQ(expected.size(), 13u);
  for (const auto& [archive, files] : expected) {
    Result<std::size_t> count = extract_package(archive, path_text(dest_));
    ASSERT_TRUE(count.ok()) << archive << ": " << count.error_text();
    EXPECT_EQ(*count, files.size()) << archive;
    EXPECT_EQ(tree_of(dest_), files) << archive;
  }
}

}  // namespace
}  // namespace kq::update
