#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell/self_process.h"

namespace kq {

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::vector<std::string> program_arguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

void write_standard_output(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void exit_process_now(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

void make_dpi_aware() {}

}  // namespace kq
