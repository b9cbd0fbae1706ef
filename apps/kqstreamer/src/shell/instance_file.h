// Single instance: the running program announces itself in instancia.json in the data folder
// ({"pid":N,"port":P,"version":"0.1.23"}, compact, one line); a new start reads it and asks that
// port whether this program answers there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kq {

inline constexpr const char* kInstanceFileName = "instancia.json";

// The file's text for this process and port.
std::string instance_file_text(std::uint32_t pid, std::uint16_t port);

// Creates the folder when missing and writes the file (through a temporary name). Failures are
// ignored: the program runs without it.
void write_instance_file(const std::filesystem::path& data_dir, std::uint32_t pid, std::uint16_t port);

// The port named by the file: a non-negative integer taken modulo 65536; nullopt when the file
// is missing, unreadable, not JSON or "port" is not such a number.
std::optional<std::uint16_t> instance_file_port(const std::filesystem::path& data_dir);

// Deletes the file when its "pid" is `pid`; a file of another process stays.
void remove_instance_file(const std::filesystem::path& data_dir, std::uint32_t pid);

// Asks 127.0.0.1:port for /api/version (connect time-out 1.2 s, 1.5 s per read) and tells
// whether the answer, as far as it came, contains "kqstreamer".
bool instance_answers(std::uint16_t port);

}  // namespace kq
