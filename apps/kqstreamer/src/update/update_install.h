// Download and install: the package of the offer recorded by the last successful check is
// downloaded to a ".part" file, hashed as it arrives, checked against the signed SHA-256, and
// then either started as a setup program (Windows) or unpacked and handed to a copy of the
// program that replaces the installation once this process has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kq/json.h"
#include "kq/proto/crypto.h"
#include "update/update_files.h"
#include "update/update_state.h"

namespace kq {

// The target of one package download.
struct DownloadSink {
  PartFile* file = nullptr;
  std::optional<std::string> error;
  Sha256 digest;
  std::uint64_t written = 0;
  std::uint64_t expected_size = 0;  // 0: not given
  std::function<void(std::uint32_t)> progress;
};

// Writes one piece and feeds the digest; false stops the download (the reason is in `error`).
// A download never grows past the signed size (or, without one, the package size limit).
bool download_sink_write(DownloadSink& sink, std::string_view piece);

// The blocking reasons: a running stream, and OBS running with the plug-in installed.
std::vector<std::string> update_blockers_from(bool streaming, bool plugin_installed, bool obs_is_running);

// The package form and its file name for an offer.
struct PackageChoice {
  bool setup_program = false;
  std::string file_name;
};
PackageChoice choose_package(std::string_view url, std::string_view version_text);
// A download's file name: the prefix, the offer's version and the suffix.
inline constexpr std::string_view kPackageDownloadPrefix = "KQStreamer_v";
inline constexpr std::string_view kPackageDownloadSuffix = ".zip";
inline constexpr std::string_view kSetupDownloadPrefix = "KQStreamer_Setup_v";
inline constexpr std::string_view kSetupDownloadSuffix = ".exe";

// True for a file name choose_package gives a download, or that name with ".part" (the download
// while it arrives).
bool is_package_download_name(std::string_view name);

// A version text that may become part of a file name: not empty, no path separators, no drive
// or stream colon, no control characters and no "..".
bool version_fits_file_name(std::string_view version_text);

// True when the expected digest text equals the digest, ignoring ASCII case; an empty text
// never matches.
bool sha256_matches(std::string_view expected, std::string_view actual_hex);

// The answer of POST /api/update/install.
JsonValue request_update_install(const std::shared_ptr<UpdateState>& state);

// The installation thread's body.
void update_download_install(JsonValue latest, std::shared_ptr<UpdateState> state);

// Download limits: the time-out of every phase and the deadline of the whole download.
inline constexpr std::int32_t kDownloadTimeoutMs = 30000;
inline constexpr std::chrono::minutes kDownloadDeadline{60};

}  // namespace kq
