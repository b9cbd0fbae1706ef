// Download and install: the package form, the file-name check of the version, the download sink
// (digest, progress, the signed size as a hard limit), and the installation thread's outcomes
// against a stand-in server, up to the hand-off.
#include <gtest/gtest.h>

#include "kq/proto/crypto.h"
#include "update/update_install.h"
#include "update_test_support.h"
#include "zip_builder.h"

namespace kq {
namespace {

using namespace update_testing;

TEST(UpdatePackage, FormAndFileNameFollowTheAddress) {
  struct Case {
    std::string url;
    bool setup;
    std::string file;
  };
  // The form follows the path of the address alone: the query is ignored both ways, an upper-case
  // '.EXE' still counts as a setup program, and 'p.exe.zip' ends in .zip so it is a zip. The file
  // name always comes from the version, never from the address.
  const std::vector<Case> cases{
      {"https://h/KQStreamer_Setup.EXE?token=1", true, "KQStreamer_Setup_v0.1.24.exe"},
      {"https://h/p.exe", true, "KQStreamer_Setup_v0.1.24.exe"},
      {"https://h/p.exe.zip", false, "KQStreamer_v0.1.24.zip"},
      {"https://h/p.zip?name=a.exe", false, "KQStreamer_v0.1.24.zip"},
  };
  for (const Case& c : cases) {
    PackageChoice choice = choose_package(c.url, "0.1.24");
    EXPECT_EQ(choice.setup_program, c.setup) << c.url;
    EXPECT_EQ(choice.file_name, c.file) << c.url;
  }
  // Accepted versions mix letters, digits, dots and a dash; the rejected ones are empty, contain a
  // separator of either kind, a drive colon, a double dot or a newline.
  for (const char* good : {"0.1.24", "v1.2-beta", "2"}) EXPECT_TRUE(version_fits_file_name(good)) << good;
  for (const char* bad : {"", "../0.1.24", "0.1/24", "0.1\\24", "C:0", "1..2", "a\nb"}) {
    EXPECT_FALSE(version_fits_file_name(bad)) << bad;
  }
  // Hex digests compare without regard to letter case, while an empty pair or a length mismatch
  // never matches.
  EXPECT_TRUE(sha256_matches("ABCDEF", "abcdef"));
  EXPECT_FALSE(sha256_matches("", ""));
  EXPECT_FALSE(sha256_matches("abc", "abcd"));
}

class Install : public ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    UpdateHooks hooks;
    hooks.fetch = server_.fetch();
    hooks.quit = [this] { ++quits_; };
    hooks.blockers = [this] { return blockers_; };
    // Running the body inline makes install() synchronous; with run_thread_ false the body is
    // dropped, so the installation counts as running and never ends.
    hooks.spawn = [this](std::function<void()> body) {
      if (run_thread_) body();
    };
    // The new folder is read at hand-off time, so the test sees exactly what was unpacked;
    // returning success lets the installer go on to quit.
    hooks.launch_helper = [this](const fs::path& program_dir, const fs::path& new_dir,
                                 const std::string& version, const std::string& current) {
      handed_ = {path_to_utf8(program_dir), path_to_utf8(new_dir), version, current};
      handed_tree_ = tree(new_dir);
      return ok_status();
    };
    state_ = init_update_state(test_config(root()), hooks);
  }

  // size defaults to the package's real length, and passing one lets a case sign a size the server
  // will not match. The digest is always taken from package, so changing server_.body afterwards
  // makes the download disagree with the signed digest.
  void offer(const std::string& package, JsonValue size = nullptr, std::string version = "0.1.24",
             std::string url = "https://127.0.0.1/KQStreamer_v0.1.24.zip") {
    server_.body = package;
    JsonValue latest = JsonValue::object();
    latest.append_member("version", version);
    latest.append_member("url", url);
    latest.append_member("size", size.is_null() ? JsonValue::from_u64(package.size()) : size);
    latest.append_member("sha256", to_hex(sha256(package)));
    std::lock_guard<std::mutex> guard(state_->lock());
    state_->fields().latest = latest;
  }
  JsonValue install() { return request_update_install(state_); }
  std::string phase() { return update_status_json(*state_).find("phase")->as_string(); }
  std::string msg() { return update_status_json(*state_).find("msg")->as_string(); }
  fs::path work() const { return root() / "datos" / "actualizacion"; }

  FakeServer server_;
  std::shared_ptr<UpdateState> state_;
  std::vector<std::string> blockers_;
  bool run_thread_ = true;
  int quits_ = 0;
  std::vector<std::string> handed_;
  std::map<std::string, std::string> handed_tree_;
};

// Only entries under KQStreamer/ are unpacked, with that prefix stripped; data/config.json and
// Other/x must stay out of the handed tree.
TEST_F(Install, AVerifiedPackageIsUnpackedAndHandedOver) {
  const std::string package = update::testing::build_zip(
      {{"KQStreamer/KQStreamer", "program"}, {"KQStreamer/obs-plugin/kq-streamer.so", "plugin"},
       {"KQStreamer/data/config.json", "never unpacked"}, {"Other/x", "outside"}});
  offer(package);
  EXPECT_EQ(to_json_compact(install()), R"({"ok":true})");
  EXPECT_EQ(phase(), "installing");
  EXPECT_EQ(msg(), "Preparando instalación…");
  // After the hand-off the status stays at 99 percent in the installing phase.
  EXPECT_EQ(update_status_json(*state_).find("pct")->as_u64(), 99u);
  EXPECT_EQ(text_of(work() / "KQStreamer_v0.1.24.zip"), package);
  // The finished download sits under its final name; the .part name is gone.
  EXPECT_FALSE(fs::exists(work() / "KQStreamer_v0.1.24.zip.part"));
  // Program folder, unpacked folder, offered version and the current version from test_config, in
  // that order.
  EXPECT_EQ(handed_, (std::vector<std::string>{path_to_utf8(root() / "programa"), path_to_utf8(work() / "nuevo"),
                                               "0.1.24", "0.1.23"}));
  EXPECT_EQ(handed_tree_, (std::map<std::string, std::string>{{"KQStreamer", "program"},
                                                              {"obs-plugin/kq-streamer.so", "plugin"}}));
  EXPECT_EQ(quits_, 1);
  // Exactly one request, made with a 30-second timeout.
  EXPECT_EQ(server_.timeouts, std::vector<std::int32_t>{30000});
}

TEST_F(Install, EveryFailureEndsWithItsTextAndNoHandOver) {
  const std::string zip = update::testing::build_zip({{"KQStreamer/KQStreamer", "program"}});
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string msg;
    bool part_left;
  };
  const std::vector<Case> cases{
      {"wrong digest",
       [&] {
         // The signed size is one more than the zip, and the server sends zip plus one byte, so
         // the length stays within the limit and only the digest differs; the rejected part file
         // is removed.
         offer(zip, JsonValue::from_u64(zip.size() + 1));
         server_.body = zip + "x";
       },
       "El archivo descargado no coincide con el SHA-256 firmado.", false},
      {"not found",
       [&] {
         offer(zip);
         // An HTTP error keeps the .part file, and the HTML body never reaches the unpacking step.
         server_.status = 404;
         server_.body = "<html>no</html>";
       },
       "HTTP Error 404", true},
      {"network", [&] { offer(zip); server_.error = "error de red 12029 (no se pudo conectar: un firewall, antivirus o VPN lo está bloqueando)"; },
       "error de red 12029 (no se pudo conectar: un firewall, antivirus o VPN lo está bloqueando)", true},
      {"larger than signed",
       [&] {
         // 100 bytes past the signed size: the sink stops at the limit and the part file is left
         // behind.
         offer(zip);
         server_.body = zip + std::string(100, 'x');
       },
       "La descarga supera el tamaño firmado (" + std::to_string(zip.size()) + " bytes).", true},
      {"truncated zip", [&] { offer(zip.substr(0, zip.size() - 10)); }, "File is not a zip file", false},
      {"escaping entry",
       [&] { offer(update::testing::build_zip({{"KQStreamer/../evil", "x"}})); },
       "ruta no permitida en el paquete: KQStreamer/../evil", false},
      // Only white space around a version is read leniently, so this is the reachable bad name.
      {"version unfit for a file name", [&] { offer(zip, nullptr, "0.1.24\n"); },
       "La versión de la actualización no es válida; no se instalará nada.", false},
#ifndef _WIN32
      {"setup program here", [&] { offer(zip, nullptr, "0.1.24", "https://127.0.0.1/Setup.exe"); },
       "Esta actualización es un instalador de Windows (.exe) y no se puede usar en este sistema; no se "
       "instalará nada.",
       false},
#endif
  };
  // Every case gets a new server and state but keeps the fixture's hooks, so handed_ and quits_
  // build up across cases and must stay empty and zero after each one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_ = FakeServer{};
    state_ = init_update_state(test_config(root()), state_->hooks());
    c.arrange();
    // The request itself is always accepted; the failure shows only in the status afterwards.
    EXPECT_EQ(to_json_compact(install()), R"({"ok":true})");
    EXPECT_EQ(phase(), "error");
    EXPECT_EQ(msg(), c.msg);
    EXPECT_EQ(fs::exists(work() / "KQStreamer_v0.1.24.zip.part"), c.part_left);
    EXPECT_TRUE(handed_.empty());
    EXPECT_EQ(quits_, 0);
    // An entry that climbs out with '..' must not land next to the scratch root's folders.
    EXPECT_FALSE(fs::exists(root() / "evil"));
    // The installing flag is cleared again after any failure.
    EXPECT_FALSE(state_->installing.load());
  }
}

// Each refusal happens before any download: no manifest yet, a version not newer than 0.1.23, open
// blockers joined with '. ', and a second request while the first still runs.
TEST_F(Install, RefusedRequests) {
  EXPECT_EQ(to_json_compact(install()), R"({"ok":false,"msg":"Primero busca actualizaciones."})");
  offer("zip", nullptr, "0.1.23");
  EXPECT_EQ(to_json_compact(install()),
            R"({"ok":false,"msg":"La versión ofrecida no es más nueva que la instalada."})");
  offer("zip");
  blockers_ = {"Hay una transmisión en curso", "Cierra OBS Studio un momento para actualizar su plugin"};
  EXPECT_EQ(to_json_compact(install()),
            R"({"ok":false,"msg":"Hay una transmisión en curso. Cierra OBS Studio un momento para actualizar su plugin"})");
  blockers_.clear();
  run_thread_ = false;  // the first installation stays "running"
  EXPECT_EQ(to_json_compact(install()), R"({"ok":true})");
  EXPECT_EQ(to_json_compact(install()), R"({"ok":false,"msg":"Ya hay una actualización en curso."})");
  // No request reached the server, because even the accepted install had its body dropped by
  // spawn.
  EXPECT_TRUE(server_.urls.empty());
}

TEST(DownloadSink, HashesCountsReportsProgressAndStopsAtTheSignedSize) {
  const fs::path file = scratch_folder("sink") / "p.part";
  auto part = PartFile::create(file);
  ASSERT_TRUE(part);
  std::vector<std::uint32_t> progress;
  DownloadSink sink;
  sink.file = &*part;
  // With a 300-byte limit, the first 100 bytes report 33 percent and the full 300 report 99, held
  // below 100. One more byte is refused, sets the error and is not written.
  sink.expected_size = 300;
  sink.progress = [&](std::uint32_t pct) { progress.push_back(pct); };
  EXPECT_TRUE(download_sink_write(sink, std::string(100, 'a')));
  EXPECT_TRUE(download_sink_write(sink, std::string(200, 'b')));
  EXPECT_FALSE(download_sink_write(sink, "c"));
  EXPECT_EQ(*sink.error, "La descarga supera el tamaño firmado (300 bytes).");
  EXPECT_EQ(progress, (std::vector<std::uint32_t>{33, 99}));
  // The refused byte is not counted.
  EXPECT_EQ(sink.written, 300u);
  part->close();
  // The digest covers only the accepted bytes, 100 'a' followed by 200 'b'.
  EXPECT_EQ(to_hex(sink.digest.finalize()), to_hex(sha256(std::string(100, 'a') + std::string(200, 'b'))));
  EXPECT_EQ(text_of(file).size(), 300u);
  fs::remove_all(file.parent_path());
}

}  // namespace
}  // namespace kq
