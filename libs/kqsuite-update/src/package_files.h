// File operations of the package reader. Paths are UTF-8; errors are the system's texts
// ("<message> (os error N)").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kq/result.h"

namespace kq::update {

// The whole file, or an error when it cannot be read or holds more than max_bytes ("too_big"
// is then set).
Result<std::string> read_whole_file(const std::string& path, std::uint64_t max_bytes,
                                    bool& too_big);

// Deletes the folder and everything in it; links inside are removed, never followed. Errors
// are ignored.
void remove_tree(const std::string& path);

// Creates the folder (and its missing ancestors).
Status create_folder(const std::string& path);

// Creates root/pieces[0]/.../pieces[count-1], one level at a time. A level that exists must
// be a real folder, not a link; a link fails with link_found set.
Status create_folders_below(const std::string& root, const std::vector<std::string>& pieces,
                            std::size_t count, bool& link_found);

// root joined with the pieces by the system's separator.
std::string join_path(const std::string& root, const std::vector<std::string>& pieces);

// Writes the bytes to a new temporary file beside path, then renames it over path (which
// replaces a link at path rather than writing through it).
Status write_file_replacing(const std::string& path, std::string_view data);

}  // namespace kq::update
