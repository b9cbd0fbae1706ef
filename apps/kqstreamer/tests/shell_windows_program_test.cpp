// The Windows program as built: a GUI program that imports no Media Foundation DLL, carrying its
// icon and version, and Media Foundation loaded at run time.
#ifdef _WIN32
#include <gtest/gtest.h>
#include <windows.h>
#include <mfapi.h>
#include <wrl/client.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include "kq/core/files.h"
#include "kq/core/paths.h"
#include "kq/core/process.h"
#include "capture/media_foundation_win.h"

namespace {

std::uint32_t u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
  return v;
}
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at)) | (static_cast<unsigned char>(b.at(at + 1)) << 8));
}

struct PeFacts {
  std::uint16_t subsystem = 0;
  std::vector<std::string> imports;
};

// Reads the PE headers and the import directory by the published file format.
PeFacts read_pe(const std::string& b) {
  PeFacts facts;
  const std::uint32_t pe = u32(b, 0x3C);
  if (b.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return facts;
  const std::uint16_t sections = u16(b, pe + 6);
  const std::uint16_t optional_size = u16(b, pe + 20);
  const std::size_t optional = pe + 24;
  facts.subsystem = u16(b, optional + 68);
  const std::uint32_t import_rva = u32(b, optional + 112 + 8);  // data directory 1 (PE32+)
  const std::size_t section_table = optional + optional_size;
  auto file_offset = [&](std::uint32_t rva) -> std::size_t {
    for (std::uint16_t i = 0; i < sections; ++i) {
      const std::size_t s = section_table + 40u * i;
      const std::uint32_t va = u32(b, s + 12), size = u32(b, s + 8), raw = u32(b, s + 20);
      if (rva >= va && rva < va + size) return raw + (rva - va);
    }
    return 0;
  };
  for (std::size_t d = file_offset(import_rva); d != 0 && u32(b, d + 12) != 0; d += 20) {
    std::size_t name = file_offset(u32(b, d + 12));
    std::string text;
    while (name != 0 && b.at(name) != '\0') text.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(b.at(name++)))));
    facts.imports.push_back(text);
  }
  return facts;
}

TEST(WindowsProgram, GuiSubsystemNoMediaFoundationImportIconAndVersion) {
  const auto program = kq::exe_dir() / "KQStreamer.exe";
  auto bytes = kq::read_file(program);
  if (!bytes) GTEST_SKIP() << "KQStreamer.exe is not built beside the tests";
  const PeFacts facts = read_pe(*bytes);
  EXPECT_EQ(facts.subsystem, 2) << "IMAGE_SUBSYSTEM_WINDOWS_GUI";
  ASSERT_FALSE(facts.imports.empty());
  for (const std::string& dll : facts.imports) {
    for (const char* mf : {"mfplat.dll", "mf.dll", "mfreadwrite.dll", "mfplay.dll", "evr.dll"}) EXPECT_NE(dll, mf);
  }

  HMODULE image = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(image, nullptr);
  HRSRC group = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr) << "no icon";
  const auto* header = static_cast<const unsigned char*>(LockResource(LoadResource(image, group)));
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header[4] | (header[5] << 8), 7) << "images in the icon";
  HRSRC version = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
  ASSERT_NE(version, nullptr) << "no version information";
  const DWORD size = SizeofResource(image, version);
  const auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(image, version)));
  ASSERT_NE(data, nullptr);
  // VS_FIXEDFILEINFO follows the "VS_VERSION_INFO" key: signature 0xFEEF04BD, then 0.1.23.0.
  const std::string block(reinterpret_cast<const char*>(data), size);
  const std::size_t at = block.find(std::string("\xBD\x04\xEF\xFE", 4));
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(u32(block, at + 8), (0u << 16) | 1u);    // file version MS: 0.1
  EXPECT_EQ(u32(block, at + 12), (23u << 16) | 0u);  // file version LS: 23.0
  FreeLibrary(image);
}

// A user's folder named as the data folder, relative to the working folder, and the program in a
// folder of the user's beside the user's folders and files named like the package's: the user's
// files and folders stay, the program's and the package's files go.
void uninstall_keeps_the_users_files(const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("kq_uninstall_user_" + std::to_string(GetCurrentProcessId()));
  const fs::path programs = root / "Herramientas";
  const fs::path documents = root / "Documentos";
  auto make = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(kq::write_file_replace(path, "x"));
  };
  fs::create_directories(programs);
  fs::copy_file(program, programs / "KQStreamer.exe");
  make(documents / "tesis.docx");
  make(documents / "config.json");
  make(documents / "kqstreamer.log");
  make(documents / "ventana" / "Default" / "Preferences");
  make(programs / "obs-plugin" / "kq-streamer.dll");
  make(programs / "obs-plugin" / "mi-plugin.txt");
  make(programs / "manual" / "manual_es.md");
  make(programs / "assets" / "mi-logo.png");
  make(programs / "kqstreamer_cian.ico");
  make(programs / "data" / "actualizacion" / "resultado.json");
  make(programs / "data" / "actualizacion" / "mis-notas.txt");

  const fs::path before = fs::current_path();
  fs::current_path(root);
  _wputenv_s(L"KQS_DATA", L"Documentos");
  kq::CommandOutput result = kq::run_hidden(kq::path_to_utf8(programs / "KQStreamer.exe"),
                                            {"--uninstall", "--yes", "--no-elevate"}, std::chrono::seconds(120));
  _wputenv_s(L"KQS_DATA", L"");
  fs::current_path(before);
  EXPECT_EQ(result.code, 0) << result.output;

  EXPECT_TRUE(fs::exists(documents / "tesis.docx"));
  EXPECT_FALSE(fs::exists(documents / "config.json"));
  EXPECT_FALSE(fs::exists(documents / "kqstreamer.log"));
  EXPECT_FALSE(fs::exists(documents / "ventana"));
  EXPECT_FALSE(fs::exists(programs / "obs-plugin" / "kq-streamer.dll"));
  EXPECT_FALSE(fs::exists(programs / "manual"));
  EXPECT_FALSE(fs::exists(programs / "data" / "actualizacion" / "resultado.json"));
  for (const fs::path& own : {fs::path("obs-plugin") / "mi-plugin.txt", fs::path("assets") / "mi-logo.png",
                             fs::path("kqstreamer_cian.ico"), fs::path("data") / "actualizacion" / "mis-notas.txt"}) {
    EXPECT_TRUE(fs::exists(programs / own)) << own;
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

// The uninstall mode of the real program under wine, on a copy of it in a folder tree of its own:
// what it made goes, its neighbours stay. (wine has no PowerShell, so the copy's own file, which
// a helper deletes once the program has ended, stays behind here.)
TEST(WindowsProgram, UninstallRemovesWhatTheProgramMadeAndNothingElse) {
  namespace fs = std::filesystem;
  const auto program = kq::exe_dir() / "KQStreamer.exe";
  if (!fs::exists(program)) GTEST_SKIP() << "KQStreamer.exe is not built beside the tests";
  const fs::path root = fs::temp_directory_path() / ("kq_uninstall_" + std::to_string(GetCurrentProcessId()));
  const fs::path programs = root / "Programas" / "KQStreamer-suite";
  const fs::path data = root / "Local" / "KQStreamer" / "data";
  auto make = [](const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_TRUE(kq::write_file_replace(path, "x"));
  };
  fs::create_directories(programs);
  fs::copy_file(program, programs / "KQStreamer.exe");
  make(programs / "obs-plugin" / "kq-streamer.dll");
  make(programs / "otro.exe");
  make(root / "Programas" / "streamer-vecino" / "keep.txt");
  make(data / "config.json");
  make(root / "Local" / "Otro" / "keep.txt");
  const fs::path plugin = L"C:\\ProgramData\\obs-studio\\plugins\\kq-streamer";
  const fs::path other_plugin = L"C:\\ProgramData\\obs-studio\\plugins\\other";
  make(plugin / "bin" / "64bit" / "kq-streamer.dll");
  make(other_plugin / "other.dll");

  _wputenv_s(L"KQS_DATA", data.c_str());
  kq::CommandOutput result = kq::run_hidden(kq::path_to_utf8(programs / "KQStreamer.exe"), {"--uninstall", "--yes"},
                                            std::chrono::seconds(120));
  _wputenv_s(L"KQS_DATA", L"");
  EXPECT_EQ(result.code, 0) << result.output;

  EXPECT_FALSE(fs::exists(plugin));
  EXPECT_TRUE(fs::exists(other_plugin / "other.dll"));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(root / "Local" / "KQStreamer"));
  EXPECT_TRUE(fs::exists(root / "Local" / "Otro" / "keep.txt"));
  EXPECT_FALSE(fs::exists(programs / "obs-plugin"));
  EXPECT_TRUE(fs::exists(programs / "otro.exe"));
  EXPECT_TRUE(fs::exists(root / "Programas" / "streamer-vecino" / "keep.txt"));
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::remove_all(other_plugin, ignored);

  // One run after the other: an uninstall ends every other copy of the program it sees.
  uninstall_keeps_the_users_files(program);
}

TEST(MediaFoundation, LoadedAtRunTime) {
  auto mf = kq::media_foundation_for_thread();
  if (!mf) GTEST_SKIP() << mf.error_text();
  ASSERT_NE((*mf)->create_sample, nullptr);
  Microsoft::WRL::ComPtr<IMFSample> sample;
  EXPECT_TRUE(SUCCEEDED((*mf)->create_sample(sample.GetAddressOf())));
  EXPECT_NE(sample.Get(), nullptr);
  EXPECT_EQ(GetModuleHandleW(L"mfplat.dll") != nullptr, true);
}

}  // namespace
#endif
