/*
 * Checks that remove_tree_no_follow deletes a folder tree while leaving intact whatever folder
 * links inside it point to. It also checks that entry_kind tells links, folders, files and missing
 * paths apart without following links. make_folder_link builds the links the test needs: a
 * symbolic link where allowed, or on Windows a junction whose mount-point reparse data is written
 * by hand. When neither kind of link can be made, the test is skipped rather than failed.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "kq/core/files.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include <vector>
#endif

namespace {

namespace fs = std::filesystem;

// A folder link: a symbolic link, or on Windows a junction (a mount-point reparse point, which
// needs no privilege) when symbolic links are refused.
std::error_code make_folder_link(const fs::path& target, const fs::path& link) {
  // An empty error code means success. Outside Windows the symlink result is returned unchanged.
  std::error_code error;
  fs::create_directory_symlink(target, link, error);
#ifdef _WIN32
  // If the symbolic link was made, no junction is needed; otherwise that error is dropped and a
  // junction is tried instead.
  if (!error) return error;
  error.clear();
  // A junction is an empty folder that receives reparse data, so the folder has to exist before
  // its handle is opened.
  if (!CreateDirectoryW(link.c_str(), nullptr)) return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  // FILE_FLAG_OPEN_REPARSE_POINT opens the folder itself rather than a target, and backup
  // semantics are needed to get a handle to a folder at all.
  HANDLE handle = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return std::error_code(static_cast<int>(GetLastError()), std::system_category());
  // The mount-point reparse data, as the file system documents it.
  const std::wstring substitute = L"\\??\\" + target.wstring();
  const std::wstring print = target.wstring();
  // Each name is stored with its own terminating null. For a 10-character target the substitute
  // has 14 characters, so path_bytes is (15 + 11) * 2 = 52.
  const std::size_t path_bytes = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  // Sixteen header bytes come before the names: the tag, the data length and two reserved bytes,
  // then four 16-bit name offsets and lengths. The reserved bytes stay zero from the vector's fill
  // value.
  std::vector<unsigned char> buffer(8 + 8 + path_bytes, 0);
  auto put16 = [&](std::size_t at, std::size_t value) {
    buffer[at] = static_cast<unsigned char>(value & 0xFF);
    buffer[at + 1] = static_cast<unsigned char>((value >> 8) & 0xFF);
  };
  const DWORD tag = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT
  std::memcpy(buffer.data(), &tag, 4);
  put16(4, 8 + path_bytes);                                         // data length
  put16(8, 0);                                                      // substitute name offset
  put16(10, substitute.size() * sizeof(wchar_t));                   // substitute name length
  put16(12, (substitute.size() + 1) * sizeof(wchar_t));             // print name offset
  put16(14, print.size() * sizeof(wchar_t));                        // print name length
  std::memcpy(buffer.data() + 16, substitute.c_str(), substitute.size() * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(), print.size() * sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL set = DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                   nullptr, 0, &returned, nullptr);
  // The error is read before CloseHandle, which could overwrite it.
  const DWORD code = GetLastError();
  CloseHandle(handle);
  if (!set) {
    // On failure the empty folder is removed, so no half-made link is left for the test to trip
    // over.
    RemoveDirectoryW(link.c_str());
    return std::error_code(static_cast<int>(code), std::system_category());
  }
#endif
  return error;
}

// A tree removed without following the links inside it: what they point to survives.
TEST(RemoveTree, LinksInsideAreRemovedNotFollowed) {
  std::random_device random;
  // A random suffix keeps repeated or parallel runs from sharing a root.
  const fs::path root = fs::temp_directory_path() / ("kq_tree_" + std::to_string(random()));
  fs::create_directories(root / "gone" / "sub");
  fs::create_directories(root / "outside");
  ASSERT_TRUE(kq::write_file_replace(root / "outside" / "keep.txt", "keep"));
  ASSERT_TRUE(kq::write_file_replace(root / "gone" / "sub" / "file.txt", "x"));
  const std::error_code linked = make_folder_link(root / "outside", root / "gone" / "link");
  // Creating links can need privileges the account lacks, so the root is removed and the test is
  // skipped instead of failed.
  if (linked) {
    fs::remove_all(root);
    GTEST_SKIP() << "CreateSymbolicLinkW and FSCTL_SET_REPARSE_POINT refused here: " << linked.message();
  }
  // Proves the link resolves before removal, so the later survival check is meaningful.
  ASSERT_TRUE(fs::exists(root / "gone" / "link" / "keep.txt")) << "the link leads to the folder outside";
  EXPECT_EQ(kq::entry_kind(root / "gone" / "link"), kq::EntryKind::Link);
  EXPECT_EQ(kq::entry_kind(root / "gone"), kq::EntryKind::Folder);
  EXPECT_EQ(kq::entry_kind(root / "outside" / "keep.txt"), kq::EntryKind::File);
  EXPECT_EQ(kq::entry_kind(root / "missing"), kq::EntryKind::Missing);

  // If removal followed the link it would delete outside/keep.txt, and the check after it would
  // catch that.
  EXPECT_TRUE(kq::remove_tree_no_follow(root / "gone"));
  EXPECT_EQ(kq::entry_kind(root / "gone"), kq::EntryKind::Missing);
  EXPECT_EQ(kq::entry_kind(root / "outside" / "keep.txt"), kq::EntryKind::File);
  // A link given directly: the link goes, its target stays.
  ASSERT_FALSE(make_folder_link(root / "outside", root / "direct"));
  EXPECT_TRUE(kq::remove_tree_no_follow(root / "direct"));
  EXPECT_EQ(kq::entry_kind(root / "direct"), kq::EntryKind::Missing);
  EXPECT_EQ(kq::entry_kind(root / "outside" / "keep.txt"), kq::EntryKind::File);
  // A missing path also counts as success, so removal can be repeated.
  EXPECT_TRUE(kq::remove_tree_no_follow(root / "missing"));
  fs::remove_all(root);
}

}  // namespace
