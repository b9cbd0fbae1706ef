// The updater's file and process work that differs between the systems: private folders, the
// download's part file, deleting a tree without following links, the hand-off copy, one rename
// attempt, waiting for a process and starting a detached one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kq/result.h"

namespace kq {

// A file being written from the start, owner-only on Linux; closed when dropped.
class PartFile {
 public:
  static Result<PartFile> create(const std::filesystem::path& path);
  PartFile(PartFile&& other) noexcept;
  PartFile& operator=(PartFile&&) = delete;
  PartFile(const PartFile&) = delete;
  ~PartFile();

  // Writes every byte: interrupted writes are repeated, partial writes continued; a write that
  // accepts nothing fails with "failed to write whole buffer".
  Status write_all(std::string_view bytes);
  void close();

 private:
  explicit PartFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

// Deletes a file, a link (never what it points to) or a folder with its content. A missing path
// is no error.
Status remove_tree(const std::filesystem::path& path);

// Copies the program file to `to` through a temporary name, executable and writable by its
// owner only; `to` is replaced.
Status copy_program_file(const std::filesystem::path& from, const std::filesystem::path& to);

// One attempt at renaming `from` to `to`, replacing an existing file. The error's system code
// comes with it so the caller can retry a file still in use.
struct MoveAttempt {
  bool ok = false;
  bool in_use = false;  // access denied (Windows) or busy (Linux): worth another attempt
  std::string error;
};
MoveAttempt move_entry_once(const std::filesystem::path& from, const std::filesystem::path& to);

// Waits until the process ends, at most `limit`; returns at once when it cannot be opened.
void wait_for_process_end(std::uint32_t pid, std::chrono::milliseconds limit);

// Starts the program with the arguments in its own process group, the working folder given,
// without waiting; its standard streams go nowhere.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& working_dir);

// Makes an unpacked program file runnable (the package reader writes plain files); nothing to
// do on Windows.
Status make_program_runnable(const std::filesystem::path& program);

// The running process's id.
std::uint32_t updater_process_id();

// Starts a setup program with administrator rights (Windows); true when the system accepted.
bool start_setup_elevated(const std::filesystem::path& program, const std::string& parameters,
                          const std::filesystem::path& working_dir);

}  // namespace kq
