#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "shell/uninstall.h"
#include "update/update_settings.h"

namespace {

namespace fs = std::filesystem;
using kq::EntryKind;

std::vector<std::string> texts(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.generic_string());
  return out;
}

// A file system described by a table; anything not listed is missing. Links are listed with
// their targets (absolute, real paths). A path is resolved as the system does: every link on the
// way is followed, the last name only when asked, and ".." goes up from where a link led
// (Windows takes ".." apart from the text first).
struct FakeDisk {
  std::map<std::string, EntryKind> entries;
  std::map<std::string, std::string> links;
  bool lexical_dots = false;

  static std::string key(const fs::path& path) {
    std::string text = path.lexically_normal().generic_string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  }
  fs::path resolve(const fs::path& path, bool follow_last) const {
    std::vector<fs::path> parts;
    for (const fs::path& part : lexical_dots ? path.lexically_normal() : path) {
      if (!part.empty()) parts.push_back(part);
    }
    fs::path out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] == "." || parts[i] == "..") {
        if (parts[i] == "..") out = out.parent_path();
        continue;
      }
      out /= parts[i];
      if (i + 1 == parts.size() && !follow_last) break;
      for (auto link = links.find(key(out)); link != links.end(); link = links.find(key(out))) out = link->second;
    }
    return out;
  }
  EntryKind kind(const fs::path& path) const {
    const std::string found = key(resolve(path, false));
    if (links.count(found)) return EntryKind::Link;
    auto it = entries.find(found);
    return it == entries.end() ? EntryKind::Missing : it->second;
  }
  fs::path real(const fs::path& path) const { return resolve(path, true); }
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

  // Deletes as carry_out does: links as links, folders with what is in them, and then the
  // folders asked for when nothing is left in them.
  void carry_out(const kq::UninstallPlan& plan) {
    auto erase_below = [](auto& table, const std::string& folder) {
      std::erase_if(table, [&](const auto& entry) { return entry.first.rfind(folder + "/", 0) == 0; });
    };
    for (const fs::path& path : plan.remove) {
      const std::string found = key(resolve(path, false));
      if (links.erase(found)) continue;
      auto it = entries.find(found);
      if (it == entries.end()) continue;
      const bool folder = it->second == EntryKind::Folder;
      entries.erase(it);
      if (folder) {
        erase_below(entries, found);
        erase_below(links, found);
      }
    }
    for (const fs::path& path : plan.remove_if_empty) {
      const std::string found = key(resolve(path, false));
      if (kind(found) == EntryKind::Folder && names(found)->empty()) entries.erase(found);
    }
  }
  // What is left below `folder`, relative to it; links as "name -> target".
  std::vector<std::string> below(const std::string& folder) const {
    std::vector<std::string> out;
    for (const auto& [path, kind] : entries) {
      if (path.rfind(folder + "/", 0) == 0) out.push_back(path.substr(folder.size() + 1));
    }
    for (const auto& [path, target] : links) {
      if (path.rfind(folder + "/", 0) == 0) out.push_back(path.substr(folder.size() + 1) + " -> " + target);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The package's files as the tests know them (the build's own list differs by system).
const std::vector<std::string_view> kPackage = {"KQStreamer", "obs-plugin/kq-streamer.so", "obs-plugin/data/locale/es.ini",
                                                "manual/manual_es.md", "manual/manual_en.md"};

const std::vector<fs::path> kKnown = {"/", "/home", "/home/ana", "/home/ana/.config", "/home/ana/Documents", "/opt"};

// An installed program and its data folder, with Ana's OBS plug-in folder.
kq::UninstallFacts installed_facts(const fs::path& data_folder, const fs::path& program_folder) {
  kq::UninstallFacts facts;
  facts.data_folder = data_folder;
  facts.program_folder = program_folder;
  facts.program_file = "KQStreamer";
  facts.package_files = kPackage;
  facts.plugin_folder = fs::path("/home/ana/.config/obs-studio/plugins/kq-streamer");
  facts.protected_folders = kKnown;
  return facts;
}

TEST(UninstallPlan, TheUsualLayout) {
  FakeDisk disk{{{"/home/ana/.local/share/KQStreamer", EntryKind::Folder},
                 {"/home/ana/.local/share/KQStreamer/data", EntryKind::Folder},
                 {"/home/ana/.local/share/KQStreamer/data/config.json", EntryKind::File},
                 {"/opt/KQStreamer", EntryKind::Folder},
                 {"/opt/KQStreamer/KQStreamer", EntryKind::File},
                 {"/opt/KQStreamer/obs-plugin", EntryKind::Folder},
                 {"/opt/KQStreamer/obs-plugin/kq-streamer.so", EntryKind::File},
                 {"/opt/KQStreamer/manual", EntryKind::Folder},
                 {"/opt/KQStreamer/manual/manual_es.md", EntryKind::File},
                 {"/opt/KQStreamer/data", EntryKind::Folder},
                 {"/opt/KQStreamer/data/actualizacion", EntryKind::Folder},
                 {"/opt/KQStreamer/data/actualizacion/resultado.json", EntryKind::File},
                 {"/home/ana/.config/obs-studio/plugins/kq-streamer", EntryKind::Folder}}};
  const kq::UninstallFacts facts = installed_facts("/home/ana/.local/share/KQStreamer/data", "/opt/KQStreamer");
  const kq::UninstallPlan plan = kq::plan_uninstall(facts, disk.disk());
  EXPECT_EQ(texts(plan.remove), (std::vector<std::string>{"/home/ana/.config/obs-studio/plugins/kq-streamer",
                                                          "/home/ana/.local/share/KQStreamer/data/config.json",
                                                          "/opt/KQStreamer/KQStreamer",
                                                          "/opt/KQStreamer/obs-plugin/kq-streamer.so",
                                                          "/opt/KQStreamer/manual/manual_es.md",
                                                          "/opt/KQStreamer/data/actualizacion/resultado.json"}));
  // The folders go once they are empty, each after what is inside it.
  EXPECT_EQ(texts(plan.remove_if_empty),
            (std::vector<std::string>{"/home/ana/.local/share/KQStreamer/data", "/home/ana/.local/share/KQStreamer",
                                      "/opt/KQStreamer/data/actualizacion", "/opt/KQStreamer/data",
                                      "/opt/KQStreamer/obs-plugin", "/opt/KQStreamer/manual", "/opt/KQStreamer"}));
  EXPECT_FALSE(plan.plugin_is_link);
  disk.carry_out(plan);
  EXPECT_EQ(disk.below("/opt"), std::vector<std::string>{});
  EXPECT_EQ(disk.below("/home/ana"), std::vector<std::string>{});
}

// The program in a folder of the user's, beside the user's folders and files named like the
// package's: the package's files and the updater's entries go, and a folder only once it is left
// empty; the product-named folder goes when nothing else is left in it.
TEST(UninstallPlan, ProgramFolders) {
  auto with_package = [](FakeDisk& disk, const std::string& top) {
    for (const char* folder : {"", "/obs-plugin", "/obs-plugin/data", "/obs-plugin/data/locale", "/manual", "/data",
                               "/data/actualizacion", "/data/actualizacion/respaldo",
                               "/data/actualizacion/respaldo/assets"}) {
      disk.entries[top + folder] = EntryKind::Folder;
    }
    for (const char* file : {"/KQStreamer", "/obs-plugin/kq-streamer.so", "/obs-plugin/data/locale/es.ini",
                             "/manual/manual_es.md", "/manual/manual_en.md", "/data/actualizacion/resultado.json",
                             "/data/actualizacion/actualizacion.log", "/data/actualizacion/instalacion.json",
                             "/data/actualizacion/KQStreamer_v0.1.24.zip.part",
                             "/data/actualizacion/respaldo/assets/viejo.png"}) {
      disk.entries[top + file] = EntryKind::File;
    }
    disk.entries[top + "/data/actualizacion/" + std::string(kq::kAppDescriptor.program_file)] = EntryKind::File;
  };
  auto with_users_own = [](FakeDisk& disk, const std::string& top) {
    for (const char* folder : {"/assets", "/manual", "/obs-plugin", "/data", "/data/actualizacion"}) {
      disk.entries[top + folder] = EntryKind::Folder;
    }
    for (const char* file : {"/assets/mi-logo.png", "/manual/notas-del-curso.pdf", "/obs-plugin/mi-plugin.txt",
                             "/data/actualizacion/mis-notas.txt", "/kqstreamer_cian.ico"}) {
      disk.entries[top + file] = EntryKind::File;
    }
  };
  const std::vector<std::string> users_own = {"assets",     "assets/mi-logo.png",   "data",
                                              "data/actualizacion", "data/actualizacion/mis-notas.txt",
                                              "kqstreamer_cian.ico", "manual", "manual/notas-del-curso.pdf",
                                              "obs-plugin", "obs-plugin/mi-plugin.txt"};
  struct Case {
    std::string folder;
    bool users_files;
    std::vector<std::string> left;  // below the folder, empty with the folder gone
    bool folder_left;
  };
  const std::vector<Case> cases = {
      {"/opt/KQStreamer", false, {}, false},
      {"/opt/KQStreamer", true, users_own, true},
      {"/home/ana", true, users_own, true},
      {"/home/ana/Descargas", true, users_own, true},
      {"/home/ana/Descargas", false, {}, true},
      {"/home/ana/cosas", true, users_own, true},
      {"/home/ana/cosas", false, {}, true},
  };
  for (const Case& c : cases) {
    FakeDisk disk;
    with_package(disk, c.folder);
    if (c.users_files) with_users_own(disk, c.folder);
    kq::UninstallFacts facts;
    facts.program_folder = c.folder;
    facts.program_file = "KQStreamer";
    facts.package_files = kPackage;
    facts.protected_folders = {"/", "/home", "/home/ana", "/home/ana/Descargas", "/opt"};
    disk.carry_out(kq::plan_uninstall(facts, disk.disk()));
    EXPECT_EQ(disk.below(c.folder), c.left) << c.folder << (c.users_files ? " with the user's files" : "");
    EXPECT_EQ(disk.kind(c.folder) == EntryKind::Folder, c.folder_left) << c.folder;
  }

  // Never through a link: the package's places in folders the user linked there, or a folder
  // (or link) where the package has a file, stay as they are.
  FakeDisk disk{{{"/srv/prog", EntryKind::Folder},
                 {"/srv/prog/KQStreamer", EntryKind::File},
                 {"/srv/prog/manual", EntryKind::Folder},
                 {"/srv/prog/manual/manual_es.md", EntryKind::Folder},
                 {"/srv/prog/manual/manual_es.md/capitulo.md", EntryKind::File},
                 {"/srv/prog/manual/manual_en.md", EntryKind::File},
                 {"/srv/mine", EntryKind::Folder},
                 {"/srv/mine/kq-streamer.so", EntryKind::File},
                 {"/srv/mine/actualizacion", EntryKind::Folder},
                 {"/srv/mine/actualizacion/resultado.json", EntryKind::File}},
                {{"/srv/prog/obs-plugin", "/srv/mine"}, {"/srv/prog/data", "/srv/mine"}}};
  kq::UninstallFacts facts;
  facts.program_folder = "/srv/prog";
  facts.program_file = "KQStreamer";
  facts.package_files = kPackage;
  facts.protected_folders = kKnown;
  disk.carry_out(kq::plan_uninstall(facts, disk.disk()));
  EXPECT_EQ(disk.below("/srv"), (std::vector<std::string>{"mine", "mine/actualizacion",
                                                          "mine/actualizacion/resultado.json", "mine/kq-streamer.so",
                                                          "prog", "prog/data -> /srv/mine", "prog/manual",
                                                          "prog/manual/manual_es.md",
                                                          "prog/manual/manual_es.md/capitulo.md",
                                                          "prog/obs-plugin -> /srv/mine"}));
}

// The data folder as KQS_DATA may name it, from the working folder /home/ana: the program's own
// entries go, and the folder once it is left empty, unless it is a known folder or named through
// a link in any spelling.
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
                 {"/home/ana/kqdatos/actualizacion/estado.json", EntryKind::File},
                 {"/home/ana/kqdatos/actualizacion/nuevo", EntryKind::Folder},
                 {"/home/ana/kqdatos/actualizacion/nuevo/KQStreamer", EntryKind::File},
                 {"/home/ana/kqdatos/actualizacion/mis-notas.txt", EntryKind::File},
                 {"/home/ana/vacia", EntryKind::Folder},
                 {"/srv", EntryKind::Folder},
                 {"/srv/datos", EntryKind::Folder},
                 {"/srv/datos/config.json", EntryKind::File},
                 {"/srv/datos/channels.json.4242.0.tmp", EntryKind::File},
                 {"/srv/datos/config.jsonx", EntryKind::File},
                 {"/srv/datos/mine.txt", EntryKind::File},
                 {"/srv/solo", EntryKind::Folder},
                 {"/srv/solo/config.json", EntryKind::File},
                 {"/srv/solo/ventana", EntryKind::Folder},
                 {"/srv/streamer-stuff", EntryKind::Folder},
                 {"/srv/streamer-stuff/data", EntryKind::Folder},
                 {"/srv/streamer-stuff/data/instancia.json", EntryKind::File},
                 {"/home/ana/.local/share/KQStreamer", EntryKind::Folder},
                 {"/home/ana/.local/share/KQStreamer/data", EntryKind::Folder},
                 {"/home/ana/.local/share/KQStreamer/data/config.json", EntryKind::File},
                 {"/home/ana/.local/share/KQStreamer/data/paired.json.bad", EntryKind::File},
                 {"/home/ana/.local/share/KQStreamer/data/ventana_google-chrome", EntryKind::Folder}},
                {{"/home/ana/enlace", "/home/ana/Documents"},
                 {"/home/ana/kq", "/srv/solo"},
                 {"/srv/enlace-kq", "/srv/streamer-stuff"}}};
  struct Case {
    const char* data_folder;
    std::vector<std::string> remove;
    std::vector<std::string> remove_if_empty;
  };
  const std::vector<std::string> home_own = {"/home/ana/config.json", "/home/ana/kqstreamer.log",
                                             "/home/ana/ventana_chromium"};
  const std::vector<std::string> solo_own = {"/srv/solo/config.json", "/srv/solo/ventana"};
  const std::vector<Case> cases = {
      // The working folder, named or left empty: the home folder keeps everything of its own.
      {".", home_own, {}},
      {"", home_own, {}},
      {"./", home_own, {}},
      // A user's folder named relative to the working folder.
      {"Documents", {"/home/ana/Documents/config.json.bad", "/home/ana/Documents/paired.json"}, {}},
      // A relative folder: its own entries, the updater's in its work folder, then the folders.
      {"kqdatos",
       {"/home/ana/kqdatos/actualizacion/estado.json", "/home/ana/kqdatos/actualizacion/nuevo",
        "/home/ana/kqdatos/config.json"},
       {"/home/ana/kqdatos/actualizacion", "/home/ana/kqdatos"}},
      {"vacia/", {}, {"/home/ana/vacia"}},
      // An absolute folder holding a file of the user's (and one only named like the program's).
      {"/srv/datos", {"/srv/datos/channels.json.4242.0.tmp", "/srv/datos/config.json"}, {"/srv/datos"}},
      // A link to a user's folder: what the program keeps there goes, through the link.
      {"enlace", {"/home/ana/Documents/config.json.bad", "/home/ana/Documents/paired.json"}, {}},
      // A link to a folder holding only the program's files, however it is spelled: what the
      // program keeps there goes; the link and its folder stay.
      {"/home/ana/kq", solo_own, {}},
      {"kq", solo_own, {}},
      {"kq/", solo_own, {}},
      {"kq/.", solo_own, {}},
      {"./kq/./", solo_own, {}},
      {"kq/ventana/..", solo_own, {}},
      {"Documents/../kq", solo_own, {}},
      // A link further up the way is a link all the same.
      {"/srv/enlace-kq/data", {"/srv/streamer-stuff/data/instancia.json"}, {}},
      // The default folder; its parent, named like the product, goes when it is left empty.
      {"/home/ana/.local/share/KQStreamer/data",
       {"/home/ana/.local/share/KQStreamer/data/config.json", "/home/ana/.local/share/KQStreamer/data/paired.json.bad",
        "/home/ana/.local/share/KQStreamer/data/ventana_google-chrome"},
       {"/home/ana/.local/share/KQStreamer/data", "/home/ana/.local/share/KQStreamer"}},
      {"/srv/streamer-stuff/data", {"/srv/streamer-stuff/data/instancia.json"},
       {"/srv/streamer-stuff/data", "/srv/streamer-stuff"}},
      // The root, and a path that climbs to a known folder: never removed.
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

// The folders the program makes and fills itself go whole, with a user's files put in them;
// the folders holding a user's own entries stay, with them.
TEST(UninstallPlan, TheProgramsOwnFoldersGoWithWhateverIsInThem) {
  FakeDisk disk;
  for (const char* folder : {"/d", "/d/ventana", "/d/ventana/Default", "/d/ventana_chromium", "/d/actualizacion",
                             "/d/actualizacion/respaldo", "/d/actualizacion/respaldo/assets", "/d/actualizacion/nuevo",
                             "/d/mis-cosas", "/p", "/p/data", "/p/data/actualizacion", "/p/data/actualizacion/nuevo",
                             "/home/ana/.config/obs-studio/plugins/kq-streamer"}) {
    disk.entries[folder] = EntryKind::Folder;
  }
  for (const char* file : {"/d/config.json", "/d/ventana/boceto.svg", "/d/ventana/Default/Preferences",
                           "/d/ventana_chromium/mi-foto.png", "/d/actualizacion/respaldo/assets/mi-logo.png",
                           "/d/actualizacion/nuevo/mi-plan.txt", "/d/mis-cosas/notas.txt", "/p/KQStreamer",
                           "/p/data/actualizacion/nuevo/lista.txt", "/p/data/actualizacion/mis-notas.txt",
                           "/home/ana/.config/obs-studio/plugins/kq-streamer/mi-escena.json"}) {
    disk.entries[file] = EntryKind::File;
  }
  const kq::UninstallFacts facts = installed_facts("/d", "/p");
  disk.carry_out(kq::plan_uninstall(facts, disk.disk()));
  EXPECT_EQ(disk.below("/d"), (std::vector<std::string>{"mis-cosas", "mis-cosas/notas.txt"}));
  EXPECT_EQ(disk.below("/p"),
            (std::vector<std::string>{"data", "data/actualizacion", "data/actualizacion/mis-notas.txt"}));
  EXPECT_EQ(disk.below("/home/ana/.config/obs-studio/plugins"), std::vector<std::string>{});
}

#ifdef _WIN32
// Windows paths: a drive, letter case of the names ignored, a trailing separator, and junctions
// (the system takes ".." apart from the text before it follows one).
TEST(UninstallPlan, WindowsDataFolders) {
  const std::vector<fs::path> known = {"C:\\", "C:\\Users\\Ana", "C:\\Users\\Ana\\Documents"};
  FakeDisk disk{{{"C:/Users/Ana", EntryKind::Folder},
                 {"C:/Users/Ana/Notas.txt", EntryKind::File},
                 {"C:/Users/Ana/Config.json", EntryKind::File},
                 {"C:/Users/Ana/Ventana_Chrome", EntryKind::Folder},
                 {"C:/Users/Ana/AppData/Local/KQStreamer", EntryKind::Folder},
                 {"C:/Users/Ana/AppData/Local/KQStreamer/data", EntryKind::Folder},
                 {"C:/Users/Ana/AppData/Local/KQStreamer/data/config.json", EntryKind::File},
                 {"C:/Users/Ana/AppData/Local/KQStreamer/data/ventana", EntryKind::Folder},
                 {"D:/kq", EntryKind::Folder},
                 {"D:/kq/config.json", EntryKind::File},
                 {"D:/kq/sub", EntryKind::Folder}},
                {{"C:/Users/Ana/enlace", "D:/kq"}},
                true};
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
       {"C:/Users/Ana/AppData/Local/KQStreamer/data/config.json", "C:/Users/Ana/AppData/Local/KQStreamer/data/ventana"},
       {"C:/Users/Ana/AppData/Local/KQStreamer/data", "C:/Users/Ana/AppData/Local/KQStreamer"}},
      // A junction to a folder holding only the program's file, however it is spelled.
      {"enlace", {"D:/kq/config.json"}, {}},
      {"enlace\\", {"D:/kq/config.json"}, {}},
      {"enlace\\.", {"D:/kq/config.json"}, {}},
      {"C:\\Users\\Ana\\enlace\\sub\\..", {"D:/kq/config.json"}, {}},
      {"D:\\kq\\sub\\..", {"D:/kq/config.json"}, {"D:/kq"}},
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
  // The updater's work folder.
  for (const char* own : {"estado.json", "estado.tmp", "manifiesto.json", "resultado.json", "instalacion.json",
                          "actualizacion.log", "respaldo", "nuevo", "KQStreamer_v0.1.24.zip",
                          "KQStreamer_v0.1.24.zip.part", "KQStreamer_Setup_v0.2.0-beta.1.exe", "estado.json.12.0.tmp",
                          "resultado.json.bad"}) {
    EXPECT_TRUE(kq::is_update_work_entry(own, false)) << own;
  }
  for (const char* other : {"mis-notas.txt", "config.json", "KQStreamer_v.zip", "KQStreamer_v1..2.zip",
                            "KQStreamer_v0.1.24.zip.bak", "KQStreamer_Setup_v0.1.24.zip", "otro_v0.1.24.zip"}) {
    EXPECT_FALSE(kq::is_update_work_entry(other, false)) << other;
  }
  EXPECT_TRUE(kq::is_update_work_entry("RESPALDO", true));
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
