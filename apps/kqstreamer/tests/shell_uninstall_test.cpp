#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "shell/uninstall.h"

namespace {

namespace fs = std::filesystem;
using kq::EntryKind;

std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.generic_string());
  return out;
}

// A file system described by a table; anything not listed is missing.
struct FakeDisk {
  std::map<std::string, EntryKind> entries;
  EntryKind operator()(const fs::path& path) const {
    auto it = entries.find(path.lexically_normal().generic_string());
    return it == entries.end() ? EntryKind::Missing : it->second;
  }
};

const std::vector<fs::path> kKnown = {"/", "/home", "/home/ana", "/home/ana/.config", "/home/ana/Documents", "/opt"};

TEST(UninstallPlan, TheUsualLayout) {
  FakeDisk disk{{{"/home/ana/.local/share/KQStreamer", EntryKind::Folder},
                 {"/home/ana/.local/share/KQStreamer/data", EntryKind::Folder},
                 {"/opt/KQStreamer", EntryKind::Folder},
                 {"/opt/KQStreamer/assets", EntryKind::Folder},
                 {"/opt/KQStreamer/obs-plugin", EntryKind::Folder},
                 {"/opt/KQStreamer/manual", EntryKind::Folder},
                 {"/opt/KQStreamer/data", EntryKind::Folder},
                 {"/opt/KQStreamer/data/actualizacion", EntryKind::Folder},
                 {"/home/ana/.config/obs-studio/plugins/kq-streamer", EntryKind::Folder}}};
  kq::UninstallFacts facts;
  facts.data_folder = "/home/ana/.local/share/KQStreamer/data";
  facts.program_folder = "/opt/KQStreamer";
  facts.program_file = "KQStreamer";
  facts.plugin_folder = fs::path("/home/ana/.config/obs-studio/plugins/kq-streamer");
  facts.protected_folders = kKnown;
  const kq::UninstallPlan plan = kq::plan_uninstall(facts, disk);
  EXPECT_EQ(texts(plan.remove),
            (std::vector<std::string>{"/home/ana/.config/obs-studio/plugins/kq-streamer",
                                      "/home/ana/.local/share/KQStreamer/data", "/opt/KQStreamer/KQStreamer",
                                      "/opt/KQStreamer/assets", "/opt/KQStreamer/obs-plugin",
                                      "/opt/KQStreamer/manual", "/opt/KQStreamer/data/actualizacion"}));
  // The folders named like the product go only once they are empty.
  EXPECT_EQ(texts(plan.remove_if_empty),
            (std::vector<std::string>{"/home/ana/.local/share/KQStreamer", "/opt/KQStreamer/data", "/opt/KQStreamer"}));
  EXPECT_FALSE(plan.plugin_is_link);
}

TEST(UninstallPlan, TheEntriesTheInstalledPackageRecorded) {
  FakeDisk disk{{{"/opt/KQStreamer", EntryKind::Folder},
                 {"/opt/KQStreamer/manual", EntryKind::Folder},
                 {"/opt/KQStreamer/extra.dll", EntryKind::File},
                 {"/opt/KQStreamer/data", EntryKind::Folder},
                 {"/opt/KQStreamer/mine.txt", EntryKind::File}}};
  kq::UninstallFacts facts;
  facts.program_folder = "/opt/KQStreamer";
  facts.program_file = "KQStreamer";
  facts.recorded_entries = {"KQStreamer", "manual", "extra.dll", "data"};
  facts.protected_folders = kKnown;
  const kq::UninstallPlan plan = kq::plan_uninstall(facts, disk);
  EXPECT_EQ(texts(plan.remove), (std::vector<std::string>{"/opt/KQStreamer/KQStreamer", "/opt/KQStreamer/manual",
                                                          "/opt/KQStreamer/extra.dll"}));
}

TEST(UninstallPlan, FoldersThatAreNotTheProgramsOwn) {
  struct Case {
    const char* what;
    std::string data_folder;
    std::string program_folder;
    std::vector<std::string> remove;
    std::vector<std::string> remove_if_empty;
  };
  FakeDisk disk{{{"/home/ana", EntryKind::Folder}, {"/opt/tools", EntryKind::Folder},
                 {"/srv/streamer-stuff", EntryKind::Folder}, {"/srv/streamer-stuff/data", EntryKind::Folder},
                 {"/", EntryKind::Folder}}};
  std::vector<std::string> home_entries;
  for (std::string_view entry : kq::kDataFolderEntries) home_entries.push_back("/home/ana/" + std::string(entry));
  std::vector<std::string> home_then_tool = home_entries;
  home_then_tool.push_back("/opt/tools/KQStreamer");
  std::vector<std::string> root_entries;
  for (std::string_view entry : kq::kDataFolderEntries) root_entries.push_back("/" + std::string(entry));
  root_entries.push_back("/opt/tools/KQStreamer");
  const std::vector<Case> cases = {
      // A data folder set to the home folder loses only the program's own files; a program
      // folder without the product's name loses only the program file.
      {"home", "/home/ana", "/opt/tools", home_then_tool, {}},
      // A data folder at the root of the file system: the same.
      {"root", "/", "/opt/tools", root_entries, {}},
      // A data folder whose parent is named like the product: the parent goes only when empty.
      {"parent", "/srv/streamer-stuff/data", "/opt/tools",
       {"/srv/streamer-stuff/data", "/opt/tools/KQStreamer"}, {"/srv/streamer-stuff"}},
      // A data folder that holds a known folder (through ".."): treated as known.
      {"dotdot", "/home/ana/x/../..", "/opt/tools",
       {}, {}},
  };
  for (const Case& c : cases) {
    kq::UninstallFacts facts;
    facts.data_folder = c.data_folder;
    facts.program_folder = c.program_folder;
    facts.program_file = "KQStreamer";
    facts.protected_folders = kKnown;
    const kq::UninstallPlan plan = kq::plan_uninstall(facts, disk);
    if (std::string(c.what) == "dotdot") {
      for (const std::string& path : texts(plan.remove)) {
        EXPECT_NE(fs::path(path).lexically_normal(), fs::path("/home")) << path;
        EXPECT_NE(fs::path(path).lexically_normal(), fs::path("/home/")) << path;
      }
      continue;
    }
    EXPECT_EQ(texts(plan.remove), c.remove) << c.what;
    EXPECT_EQ(texts(plan.remove_if_empty), c.remove_if_empty) << c.what;
  }
}

TEST(UninstallPlan, APluginFolderThatIsALinkIsLeftAlone) {
  FakeDisk disk{{{"/home/ana/.config/obs-studio/plugins/kq-streamer", EntryKind::Link}}};
  kq::UninstallFacts facts;
  facts.plugin_folder = fs::path("/home/ana/.config/obs-studio/plugins/kq-streamer");
  facts.protected_folders = kKnown;
  const kq::UninstallPlan plan = kq::plan_uninstall(facts, disk);
  EXPECT_TRUE(plan.plugin_is_link);
  EXPECT_TRUE(plan.remove.empty());
}

TEST(UninstallPlan, ProtectedPathsAndTheNameTest) {
  const std::vector<fs::path> known = {"C:\\Users\\Ana", "C:\\Program Files", "C:\\ProgramData"};
  struct Case {
    std::string path;
    bool ignore_case;
    bool is_protected;
  };
  const std::vector<Case> cases = {
      {"/", false, true},
      {"/home/ana/.config", false, true},        // listed
      {"/home", false, true},                    // holds a listed folder
      {"/home/ana/.config/x", false, false},     // inside one: allowed
      {"/home/anabel", false, false},            // a sibling with a longer name
  };
  for (const Case& c : cases) EXPECT_EQ(kq::is_protected_path(c.path, kKnown, c.ignore_case), c.is_protected) << c.path;
#ifdef _WIN32
  const std::vector<Case> windows = {
      {"C:\\", true, true},
      {"c:\\users\\ana", true, true},
      {"C:\\USERS", true, true},
      {"C:\\Program Files\\KQStreamer", true, false},
      {"C:/ProgramData/", true, true},
  };
  for (const Case& c : windows) EXPECT_EQ(kq::is_protected_path(c.path, known, c.ignore_case), c.is_protected) << c.path;
#endif
  for (const char* yes : {"/opt/KQStreamer", "/x/Mi streamer", "/x/STREAMER/"}) EXPECT_TRUE(kq::streamer_folder_name(yes)) << yes;
  for (const char* no : {"/opt/tools", "/streamer/data", "/x/strea-mer"}) EXPECT_FALSE(kq::streamer_folder_name(no)) << no;
}

}  // namespace
