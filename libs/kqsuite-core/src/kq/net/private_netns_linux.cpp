// Private network namespaces through unshare(1) and ip(8).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "kq/net/private_netns.h"
#include "kq/os_error.h"

extern char** environ;

namespace kq {

namespace {

// Carries the parent's namespace link text to the child, and in_private_netns compares against it.
constexpr const char* kParentVariable = "KQ_PRIVATE_NETNS_PARENT";

std::string own_netns() {
  // readlink adds no terminator, so exactly n bytes are used. The link text names the namespace,
  // so processes in the same namespace read the same text.
  char buf[128];
  ssize_t n = ::readlink("/proc/self/ns/net", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string own_program() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Runs argv (found on PATH) with the given extra environment entry; returns its exit code.
Result<int> spawn_and_wait(const std::vector<std::string>& argv, const std::string& extra_env) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  // The child inherits the current environment plus the one extra entry. The pointers stay valid
  // until posix_spawnp returns.
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  if (!extra_env.empty()) env.push_back(const_cast<char*>(extra_env.c_str()));
  env.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), env.data());
  if (rc != 0) return make_error(argv[0], os_error_text(rc));
  int status = 0;
  // A wait interrupted by a signal is retried, and any other failure is reported.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return make_error("waitpid", last_os_error_text());
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Death by a signal is reported the way a shell reports it, 128 plus the signal number: SIGKILL
  // (9) gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The tool's usual place, so that a PATH without the sbin folders still finds it.
std::string tool(const char* name) {
  // The first executable match wins. Otherwise the bare name is returned, and posix_spawnp then
  // searches PATH for it.
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

}  // namespace

bool in_private_netns() {
  const char* parent = std::getenv(kParentVariable);
  if (parent == nullptr || *parent == '\0') return false;
  std::string own = own_netns();
  // Private only when the parent text is set and the own link is readable and differs from it.
  return !own.empty() && own != parent;
}

Result<int> run_in_private_netns(const std::vector<std::string>& args) {
  std::string parent = own_netns();
  std::string program = own_program();
  if (parent.empty() || program.empty()) return make_error("/proc/self", "no disponible");
  // -r maps the current user to root in a new user namespace, which lets the child configure the
  // new network namespace that -n creates.
  std::vector<std::string> argv{tool("unshare"), "-rn", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn_and_wait(argv, std::string(kParentVariable) + "=" + parent);
}

Status setup_private_netns_loopback() {
  // The check keeps these link and route changes from ever running in the starting process's
  // namespace.
  if (!in_private_netns()) return make_error("red privada", "este proceso no está en su propio espacio de red");
  const std::vector<std::vector<std::string>> steps{
      {"ip", "link", "set", "lo", "up"},
      {"ip", "link", "set", "lo", "multicast", "on"},
      {"ip", "route", "add", "224.0.0.0/4", "dev", "lo", "src", "127.0.0.1"},
      {"ip", "route", "add", "255.255.255.255/32", "dev", "lo", "src", "127.0.0.1"},
  };
  // Each step is copied so that its first word can become the full ip path. The steps run in
  // order, and the first spawn failure or nonzero exit stops the rest.
  for (auto step : steps) {
    step[0] = tool("ip");
    auto rc = spawn_and_wait(step, {});
    if (!rc) return rc.error();
    if (*rc != 0) return make_error("ip", "código de salida " + std::to_string(*rc));
  }
  return {};
}

}  // namespace kq
