// The apply step on real folders: the old installation goes to the backup and the new entries
// come in, in byte order; "data" and "tools" stay; a failure half-way restores everything it
// moved (the notes file included); resultado.json, the log and the relaunch.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "kq/json.h"
#include "update/package_files.h"
#include "update/update_apply.h"
#include "update/update_settings.h"
#include "update/update_state.h"
#include "update_test_support.h"
#include "zip_builder.h"

namespace kq {
namespace {

using namespace update_testing;

const std::string kProgram(kAppDescriptor.program_file);

struct Recorder {
  std::vector<std::pair<std::string, std::string>> moves;  // (from name, to folder name)
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<std::vector<std::string>> starts;
  std::vector<std::uint32_t> waited;
};

class ApplyStep : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    install_ = root() / "KQStreamer";
    fresh_ = root() / "fresh";
    put(install_ / kProgram, "old program");
    put(install_ / "assets" / "a.txt", "old asset");
    put(install_ / "obs-plugin" / "kq-streamer.so", "old plugin");
    put(install_ / "data" / "config.json", "{}");
    put(install_ / "tools" / "t.txt", "tool");
#ifndef _WIN32
    // Names are compared exactly: on a file system that tells cases apart "Data" moves.
    put(install_ / "Data" / "x.txt", "case differs");
#endif
    put(install_ / "notas_para_tevo.md", "old notes");
    put(fresh_ / kProgram, "new program");
    put(fresh_ / "obs-plugin" / "kq-streamer.so", "new plugin");
    put(fresh_ / "manual" / "manual_es.md", "manual");
    put(fresh_ / "notas_para_tevo.md", "new notes");
    put(fresh_ / "data" / "config.json", "package data");
  }

  ApplyEnv env(std::function<MoveAttempt(const fs::path&, const fs::path&)> move = move_entry_once) {
    ApplyEnv e;
    e.now = [] { return 1234.5; };
    e.sleep = [this](std::chrono::milliseconds d) { record_.sleeps.push_back(d); };
    e.wait_process = [this](std::uint32_t pid, std::chrono::milliseconds) { record_.waited.push_back(pid); };
    e.move_once = [this, move](const fs::path& from, const fs::path& to) {
      record_.moves.emplace_back(path_to_utf8(from.filename()), path_to_utf8(to.parent_path().filename()));
      return move(from, to);
    };
    e.start = [this](const fs::path& program, const std::vector<std::string>& args, const fs::path& dir) {
      std::vector<std::string> call{path_to_utf8(program), path_to_utf8(dir)};
      call.insert(call.end(), args.begin(), args.end());
      record_.starts.push_back(call);
      return ok_status();
    };
    return e;
  }

  UpdateApplyRequest request(const fs::path& new_dir) const {
    UpdateApplyRequest r;
    r.new_dir = path_to_utf8(new_dir);
    r.install_dir = path_to_utf8(install_);
    r.version = "0.1.24";
    r.from_version = "0.1.23";
    return r;
  }

  fs::path work() const { return install_ / "data" / "actualizacion"; }
  std::string log() const { return text_of(work() / "actualizacion.log"); }

  // The installation without the apply step's own work folder.
  std::map<std::string, std::string> installation() const {
    auto files = tree(install_);
    for (auto it = files.begin(); it != files.end();) {
      it = it->first.rfind("data/actualizacion/", 0) == 0 ? files.erase(it) : std::next(it);
    }
    return files;
  }

  fs::path install_, fresh_;
  Recorder record_;
};

TEST_F(ApplyStep, ReplacesTheOldEntriesInByteOrderAndKeepsDataToolsAndTheirCase) {
  const JsonValue result = apply_update(request(fresh_), env());

  EXPECT_EQ(to_json_compact(result),
            R"({"ok":true,"version":"0.1.24","from":"0.1.23","time":1234.5,"files":5,"clean":true})");
  EXPECT_EQ(text_of(work() / "resultado.json"), to_json_compact(result));
  std::vector<std::pair<std::string, std::string>> moves{
      // The installation's own entries aside, upper case first; "data" and "tools" never move,
      // and "Data", which is not the installation's, stays where it is.
      {kProgram, "respaldo"}, {"assets", "respaldo"}, {"obs-plugin", "respaldo"},
      // The package brings its notes: the old copy waits in the backup.
      {"notas_para_tevo.md", "respaldo"},
      // New entries in; the package's own data folder is left out.
      {kProgram, "KQStreamer"}, {"manual", "KQStreamer"}, {"notas_para_tevo.md", "KQStreamer"},
      {"obs-plugin", "KQStreamer"}};
  EXPECT_EQ(record_.moves, moves);
  std::map<std::string, std::string> expected{
      {kProgram, "new program"},          {"data/config.json", "{}"},
      {"manual/manual_es.md", "manual"},  {"notas_para_tevo.md", "new notes"},
      {"obs-plugin/kq-streamer.so", "new plugin"}, {"tools/t.txt", "tool"}};
#ifndef _WIN32
  expected["Data/x.txt"] = "case differs";
#endif
  EXPECT_EQ(installation(), expected);
  // What the package laid out is recorded for the next update and the uninstall.
  EXPECT_EQ(installation_entries(install_),
            (std::vector<std::string>{kProgram, "manual", "notas_para_tevo.md", "obs-plugin"}));
  EXPECT_FALSE(fs::exists(work() / "respaldo"));
  // A folder handed in from elsewhere is not deleted while it still holds something.
  EXPECT_EQ(tree(fresh_), (std::map<std::string, std::string>{{"data/config.json", "package data"}}));
  EXPECT_NE(log().find("Instalando v0.1.24 sobre v0.1.23 en " + path_to_utf8(install_) + "\n"), std::string::npos);
  const std::string moved_count = std::to_string(moves.size() - 5);
  EXPECT_NE(log().find("Listo: instalación limpia, 5 archivo(s); se quitaron " + moved_count +
                       " elemento(s) de la versión anterior.\n"),
            std::string::npos);
  ASSERT_EQ(record_.starts.size(), 1u);
  EXPECT_EQ(record_.starts[0], (std::vector<std::string>{path_to_utf8(install_ / kProgram),
                                                         path_to_utf8(install_), "--no-elevate"}));
  EXPECT_TRUE(record_.waited.empty());
}

TEST_F(ApplyStep, OnlyTheInstallationsOwnEntriesAreReplaced) {
  // A program kept in a shared folder: the user's files beside it are not the installation's.
  put(install_ / "user-file.txt", "mine");
  put(install_ / "Fotos" / "a.jpg", "photo");
  put(fresh_ / "extra.dll", "new in this version");
  ASSERT_EQ(apply_update(request(fresh_), env()).find("ok")->as_bool(), true);
  EXPECT_EQ(text_of(install_ / "user-file.txt"), "mine");
  EXPECT_EQ(text_of(install_ / "Fotos" / "a.jpg"), "photo");
  EXPECT_FALSE(fs::exists(install_ / "assets"));  // a release entry without a record: replaced
  EXPECT_EQ(text_of(install_ / "extra.dll"), "new in this version");

  // The next version drops extra.dll: the record says it was the installation's, so it goes; a
  // file the user added since, and an entry the new version brings over a user's file, are
  // handled apart: the first stays, the second is replaced.
  const fs::path next = root() / "next";
  put(next / kProgram, "newer program");
  put(next / "manual" / "manual_es.md", "newer manual");
  put(next / "user-file.txt", "the package's");
  put(install_ / "mio.txt", "also mine");
  ASSERT_EQ(apply_update(request(next), env()).find("ok")->as_bool(), true);
  EXPECT_FALSE(fs::exists(install_ / "extra.dll"));
  EXPECT_FALSE(fs::exists(install_ / "obs-plugin"));
  EXPECT_EQ(text_of(install_ / "mio.txt"), "also mine");
  EXPECT_EQ(text_of(install_ / "Fotos" / "a.jpg"), "photo");
  EXPECT_EQ(text_of(install_ / "user-file.txt"), "the package's");
  EXPECT_EQ(text_of(install_ / kProgram), "newer program");
}

TEST_F(ApplyStep, ARecordThatNamesOtherPlacesIsNotFollowed) {
  put(install_ / "data" / "actualizacion" / "instalacion.json", R"({"entries": ["manual", "../../fuera"]})");
  std::vector<std::string> fallback{kProgram};
  for (std::string_view entry : kReleaseEntries) fallback.emplace_back(entry);
  EXPECT_EQ(installation_entries(install_), fallback);
  put(install_ / "data" / "actualizacion" / "instalacion.json", R"(["manual"])");
  EXPECT_EQ(installation_entries(install_), fallback);
}

// Without a record an update still takes every entry the package lays out as the installation's.
TEST_F(ApplyStep, TheEntriesWithoutARecordHoldEveryEntryOfThePackage) {
  const std::vector<std::string> own = installation_entries(install_);
  for (std::string_view file : kPackageFiles) {
    const std::string top(file.substr(0, file.find('/')));
    EXPECT_NE(std::find(own.begin(), own.end(), top), own.end()) << top;
  }
}

TEST_F(ApplyStep, TheHandOffCopyGoesOnceTheApplyStepIsOver) {
  put(work() / kProgram, "hand-off copy");
  ASSERT_EQ(apply_update(request(fresh_), env()).find("ok")->as_bool(), true);
  EXPECT_FALSE(fs::exists(work() / kProgram));

  // The relaunched program removes a copy that was still running, never itself.
  put(work() / kProgram, "hand-off copy");
  EXPECT_FALSE(remove_hand_off_copy(install_, work() / kProgram, 1, std::chrono::milliseconds(0)));
  EXPECT_TRUE(fs::exists(work() / kProgram));
  EXPECT_TRUE(remove_hand_off_copy(install_, install_ / kProgram, 1, std::chrono::milliseconds(0)));
  EXPECT_FALSE(fs::exists(work() / kProgram));
}

TEST_F(ApplyStep, AMoveFailingHalfWayRestoresEveryEntryItMovedIncludingTheNotes) {
  const auto before = installation();
  auto failing = [&](const fs::path& from, const fs::path& to) {
    if (from == fresh_ / "obs-plugin") return MoveAttempt{false, false, "disco lleno (os error 28)"};
    return move_entry_once(from, to);
  };
  auto r = request(fresh_);
  r.quiet = true;
  const JsonValue result = apply_update(r, env(failing));

  EXPECT_EQ(to_json_compact(result),
            R"x({"ok":false,"version":"0.1.24","from":"0.1.23","time":1234.5,"error":"disco lleno (os error 28)"})x");
  EXPECT_EQ(installation(), before);
  EXPECT_NE(log().find("ERROR: disco lleno (os error 28). Restaurando la versión anterior…\n"), std::string::npos);
  // The restored version is started again, without a window after a quiet apply.
  ASSERT_EQ(record_.starts.size(), 1u);
  EXPECT_EQ(record_.starts[0].back(), "--no-window");
}

TEST_F(ApplyStep, AnEntryInUseIsTriedTenTimesOneSecondApartThenRolledBack) {
  const auto before = installation();
  int tries = 0;
  auto locked = [&](const fs::path& from, const fs::path& to) {
    if (from == install_ / "assets") return ++tries, MoveAttempt{false, true, "Acceso denegado. (os error 5)"};
    return move_entry_once(from, to);
  };
  auto r = request(fresh_);
  r.no_relaunch = true;
  r.pid = 4242;
  const JsonValue result = apply_update(r, env(locked));

  EXPECT_EQ(tries, 10);
  // The 1.5 s pause after waiting for the old process, then nine 1 s pauses between tries.
  std::vector<std::chrono::milliseconds> sleeps{std::chrono::milliseconds(1500)};
  sleeps.insert(sleeps.end(), 9, std::chrono::seconds(1));
  EXPECT_EQ(record_.sleeps, sleeps);
  EXPECT_EQ(record_.waited, std::vector<std::uint32_t>{4242});
  EXPECT_EQ(result.find("error")->as_string(), "Acceso denegado. (os error 5)");
  EXPECT_EQ(installation(), before);
  EXPECT_TRUE(record_.starts.empty());
}

TEST_F(ApplyStep, AMissingNewFolderMovesNothing) {
  const auto before = installation();
  const fs::path missing = root() / "nowhere";
  const JsonValue result = apply_update(request(missing), env());
  EXPECT_EQ(result.find("error")->as_string(), "no existe la carpeta de la versión nueva: " + path_to_utf8(missing));
  EXPECT_TRUE(record_.moves.empty());
  EXPECT_EQ(installation(), before);
}

TEST_F(ApplyStep, APackageFileIsUnpackedByTheApplyStepAndUnsafeOnesChangeNothing) {
  using update::testing::TestEntry;
  const fs::path good = root() / "good.zip";
  put(good, update::testing::build_zip({{"KQStreamer/" + kProgram, "zipped program"},
                                        {"KQStreamer/manual/manual_en.md", "manual"}}));
  const fs::path evil = root() / "evil.zip";
  put(evil, update::testing::build_zip({{"KQStreamer/" + kProgram, "zipped program"},
                                        {"KQStreamer/../../escape.txt", "outside"}}));

  const auto before = installation();
  JsonValue refused = apply_update(request(evil), env());
  EXPECT_EQ(refused.find("error")->as_string(), "ruta no permitida en el paquete: KQStreamer/../../escape.txt");
  EXPECT_EQ(installation(), before);
  EXPECT_FALSE(fs::exists(root() / "escape.txt"));
  EXPECT_FALSE(fs::exists(install_ / "escape.txt"));

  JsonValue done = apply_update(request(good), env());
  EXPECT_EQ(to_json_compact(done),
            R"({"ok":true,"version":"0.1.24","from":"0.1.23","time":1234.5,"files":2,"clean":true})");
  EXPECT_EQ(text_of(install_ / kProgram), "zipped program");
  EXPECT_EQ(text_of(install_ / "notas_para_tevo.md"), "old notes");  // the package brings none
  EXPECT_FALSE(fs::exists(work() / "nuevo"));                          // its own unpack folder goes
}

TEST_F(ApplyStep, CountAndListHelpers) {
  EXPECT_EQ(count_files(fresh_), 5u);
  EXPECT_EQ(count_files(root() / "nowhere"), 0u);
  auto names = list_dir_sorted(install_);
  ASSERT_TRUE(names);
  std::vector<std::string> expected{"Data", kProgram, "assets", "data", "notas_para_tevo.md", "obs-plugin", "tools"};
#ifdef _WIN32
  expected.erase(expected.begin());
#endif
  EXPECT_EQ(*names, expected);
  EXPECT_FALSE(list_dir_sorted(root() / "nowhere"));
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

using namespace update_testing;

// The hand-off's system calls: the private copy of a program and a detached start in a folder.
TEST_F(ScratchTest, HandOffCopyAndDetachedStart) {
  put(root() / "source.bin", "program bytes");
  ASSERT_TRUE(copy_program_file(root() / "source.bin", root() / "copy.bin"));
  ASSERT_TRUE(copy_program_file(root() / "source.bin", root() / "copy.bin"));  // replaces
  EXPECT_EQ(text_of(root() / "copy.bin"), "program bytes");
#ifndef _WIN32
  EXPECT_EQ(fs::status(root() / "copy.bin").permissions() & fs::perms::all, fs::perms::owner_all);
  const fs::path shell = "/bin/sh";
  const std::vector<std::string> args{"-c", "echo started > started.txt"};
#else
  wchar_t system_dir[MAX_PATH] = {};
  GetSystemDirectoryW(system_dir, MAX_PATH);
  const fs::path shell = fs::path(system_dir) / "cmd.exe";
  const std::vector<std::string> args{"/c", "echo started>started.txt"};
#endif
  ASSERT_TRUE(start_detached(shell, args, root()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(root() / "started.txt") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(fs::exists(root() / "started.txt"));
  EXPECT_FALSE(start_detached(root() / "missing-program", {}, root()));
}

}  // namespace
}  // namespace kq

#ifdef _WIN32
#include <aclapi.h>
#else
#include <sys/stat.h>
#endif

namespace kq {
namespace {

using namespace update_testing;

// Work folders are not writable by other users: owner only on Linux; on Windows a protected
// access list of SYSTEM, the Administrators and the owner.
TEST_F(ScratchTest, WorkFoldersArePrivate) {
  const fs::path folder = root() / "datos" / "actualizacion";
  ASSERT_TRUE(make_private_folder(folder));
  ASSERT_TRUE(make_private_folder(folder));  // an existing folder is made private again
#ifdef _WIN32
  PACL rules = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring path = folder.wstring();
  ASSERT_EQ(GetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                  &rules, nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(descriptor, &control, &revision);
  // wine keeps the access list but not the "protected" control bit of a file's descriptor.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const bool wine = ntdll && GetProcAddress(ntdll, "wine_get_version");
  if (!wine) {
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
  }
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(rules->AceCount, 3);
  LocalFree(descriptor);
#else
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  fs::permissions(folder, fs::perms::all);
  ASSERT_TRUE(make_private_folder(folder));
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // A link in the folder's place is refused, never followed.
  fs::create_directories(root() / "elsewhere");
  fs::create_directory_symlink(root() / "elsewhere", root() / "link");
  EXPECT_FALSE(make_private_folder(root() / "link"));
#endif
}

}  // namespace
}  // namespace kq
