#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "update/plugin_installer.h"

namespace {

namespace fs = std::filesystem;

class PluginInstaller : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("kq_installer_" + std::to_string(random()));
    paths_.source_dir = root_ / "program" / "obs-plugin";
    paths_.destination = root_ / "plugins" / "kq-streamer";
    paths_.library_file = "kq-streamer.dll";
    fs::create_directories(paths_.source_dir / "data" / "locale" / "sub");
    write(paths_.source_dir / "kq-streamer.dll", "new library");
    write(paths_.source_dir / "data" / "locale" / "es-ES.ini", "Video=\"Video\"");
    write(paths_.source_dir / "data" / "locale" / "en-US.ini", "Video=\"Video\"");
    write(paths_.source_dir / "data" / "locale" / "sub" / "skip.ini", "x");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  static void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(kq::write_file_replace(path, bytes));
  }
  static std::string read(const fs::path& path) { return kq::read_file(path).value_or("(missing)"); }
  std::vector<std::string> tree(const fs::path& folder) const {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
      out.push_back(kq::path_to_utf8(fs::relative(it->path(), folder).generic_u8string()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path root_;
  kq::PluginInstallPaths paths_;
};

TEST_F(PluginInstaller, CopiesTheLibraryAndTheLocaleFilesOneLevel) {
  // An earlier layout: the library directly in the plug-in's folder, and old locale files.
  write(paths_.destination / "kq-streamer.dll", "old library");
  write(paths_.destination / "data" / "locale" / "es-ES.ini", "old");
  kq::PluginInstallOutcome outcome = kq::install_obs_plugin(paths_, false);
  ASSERT_TRUE(outcome.ok) << outcome.msg;
  EXPECT_EQ(outcome.msg, "Plugin de OBS 33 instalado en " + kq::path_to_utf8(paths_.destination) + ".");
  EXPECT_EQ(tree(paths_.destination),
            (std::vector<std::string>{"bin", "bin/64bit", "bin/64bit/kq-streamer.dll", "data", "data/locale",
                                      "data/locale/en-US.ini", "data/locale/es-ES.ini"}));
  EXPECT_EQ(read(paths_.destination / "bin" / "64bit" / "kq-streamer.dll"), "new library");
  EXPECT_EQ(read(paths_.destination / "data" / "locale" / "es-ES.ini"), "Video=\"Video\"");
  // A second installation over the first answers the same.
  write(paths_.source_dir / "kq-streamer.dll", "newer library");
  EXPECT_TRUE(kq::install_obs_plugin(paths_, false).ok);
  EXPECT_EQ(read(paths_.destination / "bin" / "64bit" / "kq-streamer.dll"), "newer library");
}

TEST_F(PluginInstaller, RefusalsLeaveNothingBehind) {
  kq::PluginInstallOutcome running = kq::install_obs_plugin(paths_, true);
  EXPECT_FALSE(running.ok);
  EXPECT_EQ(running.msg, "Cierra OBS Studio antes de instalar o actualizar el plugin.");
  EXPECT_FALSE(fs::exists(paths_.destination));

  fs::remove(paths_.source_dir / "kq-streamer.dll");
  fs::create_directories(paths_.source_dir / "kq-streamer.dll");  // a folder of that name does not count
  kq::PluginInstallOutcome missing = kq::install_obs_plugin(paths_, false);
  EXPECT_FALSE(missing.ok);
  // The program's file as this system names it.
#ifdef _WIN32
  const char* program = " junto a KQStreamer.exe.";
#else
  const char* program = " junto a KQStreamer.";
#endif
  EXPECT_EQ(missing.msg, "No se encontró " + kq::path_to_utf8(paths_.source_dir / "kq-streamer.dll") + program);
  EXPECT_FALSE(fs::exists(paths_.destination));
}

TEST_F(PluginInstaller, WithoutLocaleFilesTheLocaleFolderStillExists) {
  fs::remove_all(paths_.source_dir / "data");
  ASSERT_TRUE(kq::install_obs_plugin(paths_, false).ok);
  EXPECT_EQ(tree(paths_.destination / "data"), (std::vector<std::string>{"locale"}));
}

TEST_F(PluginInstaller, AFolderThatCannotBeCreatedIsReported) {
  write(root_ / "plugins" / "kq-streamer", "a file where the folder should be");
  kq::PluginInstallOutcome outcome = kq::install_obs_plugin(paths_, false);
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.msg.rfind("No se pudo crear " + kq::path_to_utf8(paths_.destination / "bin" / "64bit") + ": ", 0), 0u)
      << outcome.msg;
}

TEST_F(PluginInstaller, NeverWritesThroughALink) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(paths_.destination.parent_path());
  std::error_code linked;
  fs::create_directory_symlink(elsewhere, paths_.destination, linked);
  if (linked) GTEST_SKIP() << "CreateSymbolicLinkW refused here: " << linked.message();
  kq::PluginInstallOutcome outcome = kq::install_obs_plugin(paths_, false);
  EXPECT_FALSE(outcome.ok);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // A link standing where the library goes is replaced, not written through.
  fs::remove(paths_.destination);
  fs::create_directories(paths_.destination / "bin" / "64bit");
  write(elsewhere / "target.dll", "someone else's");
  fs::create_symlink(elsewhere / "target.dll", paths_.destination / "bin" / "64bit" / "kq-streamer.dll");
  ASSERT_TRUE(kq::install_obs_plugin(paths_, false).ok);
  EXPECT_EQ(read(elsewhere / "target.dll"), "someone else's");
  EXPECT_EQ(kq::entry_kind(paths_.destination / "bin" / "64bit" / "kq-streamer.dll"), kq::EntryKind::File);
}

}  // namespace
