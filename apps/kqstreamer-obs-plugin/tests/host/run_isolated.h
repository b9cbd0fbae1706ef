// Runs a command inside a network namespace of its own (unshare -rn, loopback up), so that the
// plug-in's sockets never reach the host's network. Returns the exit status and the output.
#pragma once

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

namespace kq::test {

struct RunResult {
  int exit_code = -1;
  std::string output;
};

inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

inline RunResult run_in_private_network(const std::string& command) {
  const std::string line = "unshare -rn sh -c " +
                           shell_quote("ip link set lo up && " + command) + " 2>&1";
  RunResult result;
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) result.output.append(buffer.data(), n);
  const int status = pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return result;
}

// Runs a command inside a network namespace of its own with an X server of its own: Xvfb picks
// a free display number and reports it on the file descriptor it is given.
inline RunResult run_with_private_display(const std::string& command) {
  return run_in_private_network(
      "exec 3>\"$(mktemp)\"; Xvfb -displayfd 3 -nolisten tcp >/dev/null 2>&1 & xpid=$!; "
      "for i in $(seq 100); do d=$(cat /proc/self/fd/3 2>/dev/null); [ -n \"$d\" ] && break; sleep 0.1; done; "
      "DISPLAY=:$d " + command + "; rc=$?; kill $xpid; exit $rc");
}

}  // namespace kq::test
