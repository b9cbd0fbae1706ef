#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "kq/core/files.h"

namespace {

namespace fs = std::filesystem;

// A tree removed without following the links inside it: what they point to survives.
TEST(RemoveTree, LinksInsideAreRemovedNotFollowed) {
  std::random_device random;
  const fs::path root = fs::temp_directory_path() / ("kq_tree_" + std::to_string(random()));
  fs::create_directories(root / "gone" / "sub");
  fs::create_directories(root / "outside");
  ASSERT_TRUE(kq::write_file_replace(root / "outside" / "keep.txt", "keep"));
  ASSERT_TRUE(kq::write_file_replace(root / "gone" / "sub" / "file.txt", "x"));
  std::error_code linked;
  fs::create_directory_symlink(root / "outside", root / "gone" / "link", linked);
  if (linked) {
    fs::remove_all(root);
    GTEST_SKIP() << "CreateSymbolicLinkW refused here: " << linked.message();
  }
  EXPECT_EQ(kq::entry_kind(root / "gone" / "link"), kq::EntryKind::Link);
  EXPECT_EQ(kq::entry_kind(root / "gone"), kq::EntryKind::Folder);
  EXPECT_EQ(kq::entry_kind(root / "outside" / "keep.txt"), kq::EntryKind::File);
  EXPECT_EQ(kq::entry_kind(root / "missing"), kq::EntryKind::Missing);

  EXPECT_TRUE(kq::remove_tree_no_follow(root / "gone"));
  EXPECT_EQ(kq::entry_kind(root / "gone"), kq::EntryKind::Missing);
  EXPECT_EQ(kq::entry_kind(root / "outside" / "keep.txt"), kq::EntryKind::File);
  // A link given directly: the link goes, its target stays.
  fs::create_directory_symlink(root / "outside", root / "direct");
  EXPECT_TRUE(kq::remove_tree_no_follow(root / "direct"));
  EXPECT_EQ(kq::entry_kind(root / "direct"), kq::EntryKind::Missing);
  EXPECT_EQ(kq::entry_kind(root / "outside" / "keep.txt"), kq::EntryKind::File);
  EXPECT_TRUE(kq::remove_tree_no_follow(root / "missing"));
  fs::remove_all(root);
}

}  // namespace
