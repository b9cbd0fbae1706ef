#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <optional>
#include <random>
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

// A file system described by a table; anything not listed is missing. Links are listed with
// their targets; a path through a link is resolved as the system would.
struct FakeDisk {
  std::map<std::string, EntryKind> entries;
  std::map<std::string, std::string> links;

  static std::string key(const fs::path& path) {
    std::string text = path.lexically_normal().generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  }
  EntryKind kind(const fs::path& path) const {
    if (links.count(key(path))) return EntryKind::Link;
    auto it = entries.find(key(path));
    return it == entries.end() ? EntryKind::Missing : it->second;
  }
  fs::path real(const fs::path& path) const {
    fs::path out;
    for (const fs::path& part : path.lexically_normal()) {
      if (part.empty()) continue;
      out /= part;
      if (auto link = links.find(key(out)); link != links.end()) out = link->second;
    }
    return out;
  }
  std::optional<std::vector<std::string>> names(const fs::path& folder) const {
    const fs::path real_folder = real(folder);
    if (kind(real_folder) != EntryKind::Folder) return std::nullopt;
    std::vector<std::string> out;
    auto add = [&](const std::string& path) {
      if (fs::path(path).parent_path() == fs::path(key(real_folder))) out.push_back(fs::path(path).filename().string());
    };
    for (const auto& [path, kind] : entries) add(path);
    for (const auto& [path, target] : links) add(path);
    std::sort(out.begin(), out.end());
    return out;
  }
  kq::UninstallDisk disk() const {
    return {[this](const fs::path& p) { return kind(p); }, [this](const fs::path& p) { return names(p); },
            [this](const fs::path& p) { return real(p); }};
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
  const kq::UninstallPlan plan = kq::plan_uninstall(facts, disk.disk());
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
  const kq::UninstallPlan plan = kq::plan_uninstall(facts, disk.disk());
  EXPECT_EQ(texts(plan.remove), (std::vector<std::string>{"/opt/KQStreamer/KQStreamer", "/opt/KQStreamer/manual",
                                                          "/opt/KQStreamer/extra.dll"}));
}

// The data folder as KQS_DATA may name it, from the working folder /home/ana: it goes as a whole
// only when it holds nothing but the program's own entries; otherwise only those go.
TEST(UninstallPlan, DataFolders) {
  FakeDisk disk{{{"/", EntryKind::Folder}, {"/home", EntryKind::Folder}, {"/home/ana", EntryKind::Folder},
                 {"/home/ana/notes.txt", EntryKind::File},
                 {"/home/ana/config.json", EntryKind::File},
                 {"/home/ana/kqstreamer.log", EntryKind::File},
                 {"/home/ana/ventana_chromium", EntryKind::Folder},
                 {"/home/ana/Documents", EntryKind::Folder},
                 {"/home/ana/Documents/tesis.odt", EntryKind::File},
                 {"/home/ana/Documents/paired.json", EntryKind::File},
                 {"/home/ana/Documents/config.json.bad", EntryKind::File},
                 {"/home/ana/kqdatos", EntryKind::Folder},
                 {"/home/ana/kqdatos/config.json", EntryKind::File},
                 {"/home/ana/kqdatos/actualizacion", EntryKind::Folder},
                 {"/home/ana/vacia", EntryKind::Folder},
                 {"/srv/datos", EntryKind::Folder},
                 {"/srv/datos/config.json", EntryKind::File},
                 {"/srv/datos/channels.json.4242.0.tmp", EntryKind::File},
                 {"/srv/datos/config.jsonx", EntryKind::File},
                 {"/srv/datos/mine.txt", EntryKind::File},
                 {"/srv/solo", EntryKind::Folder},
                 {"/srv/solo/config.json", EntryKind::File},
                 {"/srv/streamer-stuff", EntryKind::Folder},
                 {"/srv/streamer-stuff/data", EntryKind::Folder},
                 {"/srv/streamer-stuff/data/instancia.json", EntryKind::File},
                 {"/home/ana/.local/share/KQStreamer", EntryKind::Folder},
                 {"/home/ana/.local/share/KQStreamer/data", EntryKind::Folder},
                 {"/home/ana/.local/share/KQStreamer/data/config.json", EntryKind::File},
                 {"/home/ana/.local/share/KQStreamer/data/paired.json.bad", EntryKind::File},
                 {"/home/ana/.local/share/KQStreamer/data/ventana_google-chrome", EntryKind::Folder}},
                {{"/home/ana/enlace", "/home/ana/Documents"}, {"/home/ana/kq", "/srv/solo"}}};
  struct Case {
    const char* data_folder;
    std::vector<std::string> remove;
    std::vector<std::string> remove_if_empty;
  };
  const std::vector<std::string> home_own = {"/home/ana/config.json", "/home/ana/kqstreamer.log",
                                             "/home/ana/ventana_chromium"};
  const std::vector<Case> cases = {
      // The working folder, named or left empty: the home folder keeps everything of its own.
      {".", home_own, {}},
      {"", home_own, {}},
      {"./", home_own, {}},
      // A user's folder named relative to the working folder.
      {"Documents", {"/home/ana/Documents/config.json.bad", "/home/ana/Documents/paired.json"}, {}},
      // A relative folder with nothing but the program's entries goes as a whole.
      {"kqdatos", {"/home/ana/kqdatos"}, {}},
      {"vacia/", {"/home/ana/vacia"}, {}},
      // An absolute folder holding a file of the user's (and one only named like the program's).
      {"/srv/datos", {"/srv/datos/channels.json.4242.0.tmp", "/srv/datos/config.json"}, {}},
      // A link to a user's folder: what the program keeps there goes, through the link.
      {"enlace", {"/home/ana/Documents/config.json.bad", "/home/ana/Documents/paired.json"}, {}},
      // A link to a folder holding only the program's files: the link and its folder stay.
      {"/home/ana/kq", {"/srv/solo/config.json"}, {}},
      // The default folder; its parent, named like the product, goes when it is left empty.
      {"/home/ana/.local/share/KQStreamer/data",
       {"/home/ana/.local/share/KQStreamer/data"}, {"/home/ana/.local/share/KQStreamer"}},
      {"/srv/streamer-stuff/data", {"/srv/streamer-stuff/data"}, {"/srv/streamer-stuff"}},
      // The root, and a path that climbs to a known folder: never removed as a whole.
      {"/", {}, {}},
      {"/home/ana/x/../..", {}, {}},
      // A folder that is not there.
      {"/srv/nada", {}, {}},
  };
  for (const Case& c : cases) {
    kq::UninstallFacts facts;
    facts.data_folder = c.data_folder;
    facts.current_folder = "/home/ana";
    facts.protected_folders = kKnown;
    const kq::UninstallPlan plan = kq::plan_uninstall(facts, disk.disk());
    EXPECT_EQ(texts(plan.remove), c.remove) << "KQS_DATA=" << c.data_folder;
    EXPECT_EQ(texts(plan.remove_if_empty), c.remove_if_empty) << "KQS_DATA=" << c.data_folder;
  }
  // A known folder that holds only the program's files still stays.
  FakeDisk lonely{{{"/home/ana", EntryKind::Folder}, {"/home/ana/config.json", EntryKind::File}}, {}};
  kq::UninstallFacts facts;
  facts.data_folder = "/home/ana";
  facts.protected_folders = kKnown;
  EXPECT_EQ(texts(kq::plan_uninstall(facts, lonely.disk()).remove), (std::vector<std::string>{"/home/ana/config.json"}));
}

#ifdef _WIN32
// Windows paths: a drive, letter case of the names ignored, a trailing separator.
TEST(UninstallPlan, WindowsDataFolders) {
  const std::vector<fs::path> known = {"C:\\", "C:\\Users\\Ana", "C:\\Users\\Ana\\Documents"};
  FakeDisk disk{{{"C:/Users/Ana", EntryKind::Folder},
                 {"C:/Users/Ana/Notas.txt", EntryKind::File},
                 {"C:/Users/Ana/Config.json", EntryKind::File},
                 {"C:/Users/Ana/Ventana_Chrome", EntryKind::Folder},
                 {"C:/Users/Ana/AppData/Local/KQStreamer", EntryKind::Folder},
                 {"C:/Users/Ana/AppData/Local/KQStreamer/data", EntryKind::Folder},
                 {"C:/Users/Ana/AppData/Local/KQStreamer/data/config.json", EntryKind::File},
                 {"C:/Users/Ana/AppData/Local/KQStreamer/data/ventana", EntryKind::Folder}},
                {}};
  struct Case {
    const char* data_folder;
    std::vector<std::string> remove;
    std::vector<std::string> remove_if_empty;
  };
  const std::vector<Case> cases = {
      {".", {"C:/Users/Ana/Config.json", "C:/Users/Ana/Ventana_Chrome"}, {}},
      {"", {"C:/Users/Ana/Config.json", "C:/Users/Ana/Ventana_Chrome"}, {}},
      {"C:\\Users\\Ana\\", {"C:/Users/Ana/Config.json", "C:/Users/Ana/Ventana_Chrome"}, {}},
      {"AppData\\Local\\KQStreamer\\data",
       {"C:/Users/Ana/AppData/Local/KQStreamer/data"}, {"C:/Users/Ana/AppData/Local/KQStreamer"}},
  };
  for (const Case& c : cases) {
    kq::UninstallFacts facts;
    facts.data_folder = c.data_folder;
    facts.current_folder = "C:\\Users\\Ana";
    facts.protected_folders = known;
    facts.ignore_case = true;
    const kq::UninstallPlan plan = kq::plan_uninstall(facts, disk.disk());
    EXPECT_EQ(texts(plan.remove), c.remove) << "KQS_DATA=" << c.data_folder;
    EXPECT_EQ(texts(plan.remove_if_empty), c.remove_if_empty) << "KQS_DATA=" << c.data_folder;
  }
}
#endif

// The system's own answer: an absolute path, ".." taken apart, a missing tail kept, and on Linux
// a link on the way resolved.
TEST(UninstallPlan, RealFolderPathOfThisSystem) {
  std::random_device random;
  const fs::path base = fs::weakly_canonical(fs::temp_directory_path()) / ("kq_real_" + std::to_string(random()));
  fs::create_directories(base / "a");
  fs::create_directories(base / "b");
  EXPECT_EQ(texts({kq::real_folder_path(base / "a" / ".." / "b" / "missing" / "x")}),
            texts({base / "b" / "missing" / "x"}));
#ifndef _WIN32
  fs::create_directory_symlink(base / "b", base / "link");
  EXPECT_EQ(kq::real_folder_path(base / "link" / "missing"), base / "b" / "missing");
  EXPECT_EQ(kq::real_folder_path(base / "link"), base / "b");
#endif
  fs::remove_all(base);
}

// The program's own names in its data folder, and names that only look like them.
TEST(UninstallPlan, TheDataFolderEntriesThatAreTheProgramsOwn) {
  for (const char* own : {"config.json", "channels.json", "paired.json", "instancia.json", "kqstreamer.log",
                          "kqstreamer.anterior.log", "kqstreamer_cian.ico", "actualizacion", "ventana",
                          "ventana_chrome", "ventana_brave", "ventana_vivaldi", "ventana_opera", "ventana_chromium",
                          "ventana_chromium-browser", "ventana_google-chrome", "ventana_google-chrome-stable",
                          "config.json.bad", "paired.json.bad", "config.json.77.3.tmp", "instancia.json.1.0.tmp"}) {
    EXPECT_TRUE(kq::is_own_data_entry(own, false)) << own;
  }
  for (const char* other : {"notes.txt", "Documents", "config.json.old", "mine.json.1.0.tmp", "config.json.x.0.tmp",
                            "ventana_firefox", "Config.json", ".bad", "config.jsonbad"}) {
    EXPECT_FALSE(kq::is_own_data_entry(other, false)) << other;
  }
  EXPECT_TRUE(kq::is_own_data_entry("Config.JSON", true));
  EXPECT_TRUE(kq::is_own_data_entry("VENTANA_CHROME", true));
  EXPECT_EQ(kq::absolute_data_folder("", "/home/ana"), fs::path("/home/ana"));
  EXPECT_EQ(kq::absolute_data_folder("d", "/home/ana"), fs::path("/home/ana/d"));
  EXPECT_EQ(kq::absolute_data_folder("/srv/d", "/home/ana"), fs::path("/srv/d"));
}

TEST(UninstallPlan, APluginFolderThatIsALinkIsLeftAlone) {
  FakeDisk disk{{{"/home/ana/.config/obs-studio/plugins/kq-streamer", EntryKind::Link}}};
  kq::UninstallFacts facts;
  facts.plugin_folder = fs::path("/home/ana/.config/obs-studio/plugins/kq-streamer");
  facts.protected_folders = kKnown;
  const kq::UninstallPlan plan = kq::plan_uninstall(facts, disk.disk());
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
