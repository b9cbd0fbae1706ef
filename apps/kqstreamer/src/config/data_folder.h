// The application's data folder and its JSON files.
#pragma once

#include <filesystem>
#include <optional>

#include "kq/json.h"

namespace kq {

// KQS_DATA when set (taken as it stands, even empty or relative), else the per-user
// application-data folder joined with "KQStreamer" and "data", else the suite's exe_data_dir().
// Computed afresh on every call; the folder is not created here.
std::filesystem::path data_folder();

// One JSON document read from a file (only space, tab, CR and LF may follow it); nothing when
// the file is missing, unreadable, not UTF-8 or not JSON.
std::optional<JsonValue> load_json_file(const std::filesystem::path& path);

}  // namespace kq
