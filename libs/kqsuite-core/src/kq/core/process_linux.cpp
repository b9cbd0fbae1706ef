/*
 * Runs a program with no input and collects its standard output and error under a time limit, and
 * also lists, names and kills processes by reading /proc and sending signals. run_child spawns the
 * child with posix_spawnp in its own process group, with stdin on /dev/null and both output
 * streams on pipes. It then loops over poll on the pipes, plus a process descriptor when one is
 * available, and reaps the child with waitpid. After the child ends, output is drained for a
 * bounded time; on time-out the whole group is killed. run_hidden and run_powershell both go
 * through run_child.
 */
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>

#include "kq/core/files.h"
#include "kq/core/process.h"
#include "kq/core/wide.h"
#include "kq/os_error.h"

// Passed to posix_spawnp so the child gets this process's environment.
extern char** environ;

namespace kq {
namespace {

using Clock = std::chrono::steady_clock;

// After the child has ended, output still arriving from processes it left behind (which hold
// its pipes) is read for this long at most.
constexpr std::chrono::milliseconds kDrainAfterExit{2000};

// Owns one file descriptor, with -1 meaning none, and closes it on destruction or reset; copying
// is deleted so each descriptor is closed once.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes any held descriptor before taking the new one, so reset() with no argument just closes.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Pairs the init and destroy calls of spawn file actions and attributes; each is destroyed only if
// its own init succeeded, and ok() is true only when both did.
class SpawnSetup {
 public:
  SpawnSetup() {
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
  }
  bool ok() const { return actions_ok_ && attr_ok_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attr_{};
  bool actions_ok_ = false;
  bool attr_ok_ = false;
};

// Returns a descriptor that polls readable when the child ends, or -1 when the syscall is unknown
// at build time or fails; run_child then looks for the exit every 20 ms instead.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// A normal exit gives its status; death by a signal gives 128 plus the signal number, so SIGKILL
// (9) gives 137; any other status gives -1.
std::int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Result for a child that never ran: code -1 and the operating system's text for the error as
// output.
CommandOutput start_failure(int code) {
  CommandOutput result;
  result.code = -1;
  result.output = os_error_text(code);
  return result;
}

// Reads what is available; false at end of input or on an error.
bool read_some(int fd, std::string& into) {
  // One read takes at most 64 KiB and returns after the first non-empty read, so the poll loop
  // alternates between both pipes.
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      into.append(buffer, static_cast<std::size_t>(got));
      return true;
    }
    if (got < 0 && errno == EINTR) continue;
    // An empty non-blocking pipe counts as still open; a read of zero (end of file) or another
    // error returns false, and the caller closes the pipe.
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Arguments are passed as C strings, so an embedded NUL would cut them short; a bad argument
// reports EINVAL and an empty or NUL-containing program reports ENOENT, before anything is
// created.
CommandOutput run_child(const std::string& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout) {
  for (const std::string& arg : args) {
    if (arg.find('\0') != std::string::npos) return start_failure(EINVAL);
  }
  if (program.empty() || program.find('\0') != std::string::npos) return start_failure(ENOENT);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec pipes reach the child only through the dup2 actions onto 1 and 2; each end is
  // wrapped in an Fd at once so every early return closes it.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return start_failure(errno);
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return start_failure(errno);
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnSetup setup;
  if (!setup.ok()) return start_failure(ENOMEM);
  // The child reads /dev/null and so never waits on this process's input.
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), out_write.get(), 1);
  posix_spawn_file_actions_adddup2(setup.actions(), err_write.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Nothing of this process but the three standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(setup.actions(), 3);
#endif
  // Its own process group, so that a time-out ends the processes it started as well; default
  // signal handling and an empty signal mask, whatever this process uses.
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  // Group 0 makes the child's group id equal its pid, which is why kill(-pid) below reaches every
  // process in that group.
  posix_spawnattr_setpgroup(setup.attr(), 0);
  posix_spawnattr_setsigmask(setup.attr(), &no_signals);
  posix_spawnattr_setsigdefault(setup.attr(), &all_signals);
  posix_spawnattr_setflags(setup.attr(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(),
                        environ);
  // posix_spawnp returns the error number rather than setting errno.
  if (rc != 0) return start_failure(rc);
  // This process's write ends must be closed, or the pipes would never reach end of file once the
  // child and what it started have closed theirs.
  out_write.reset();
  err_write.reset();
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  Fd pidfd(open_pidfd(pid));
  // drain_until stays at max until the child is reaped.
  const Clock::time_point deadline = Clock::now() + timeout;
  Clock::time_point drain_until = Clock::time_point::max();
  std::string out_bytes, err_bytes;
  bool exited = false;
  int status = 0;
  CommandOutput result;

  // Non-blocking unless block is set; once exited, it does nothing. A reap sets the drain limit to
  // 2 s from now, capped at 2 s past the deadline: with a 10 s limit and an exit at 3 s, output is
  // read until 5 s at most.
  const auto try_reap = [&](bool block) {
    if (exited) return;
    for (;;) {
      pid_t done = ::waitpid(pid, &status, block ? 0 : WNOHANG);
      if (done < 0 && errno == EINTR) continue;
      if (done == pid || done < 0) {
        exited = true;
        // As a wait status 0xFF00 reads as a normal exit with status 255, so the reported code is
        // 255.
        if (done < 0) status = 0xFF00;  // reaped elsewhere: report a failure
        drain_until = std::min(Clock::now() + kDrainAfterExit, deadline + kDrainAfterExit);
      }
      return;
    }
  };

  for (;;) {
    try_reap(false);
    const bool pipes_open = out_read.valid() || err_read.valid();
    const Clock::time_point now = Clock::now();
    // Stops once the child is reaped and both pipes have ended, or when the drain time runs out
    // even though processes left behind still hold the pipes.
    if (!pipes_open && exited) break;
    if (exited && now >= drain_until) break;
    // Kills the group and the child itself, then waits blocking so no zombie is left; output read
    // so far is kept.
    if (!exited && now >= deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      try_reap(true);
      result.timed_out = true;
      break;
    }

    // At most three entries; the slot of each pipe is recorded because a closed pipe is left out
    // and shifts the later positions.
    pollfd fds[3];
    nfds_t count = 0;
    int out_slot = -1, err_slot = -1;
    if (out_read.valid()) {
      out_slot = static_cast<int>(count);
      fds[count++] = {out_read.get(), POLLIN, 0};
    }
    if (err_read.valid()) {
      err_slot = static_cast<int>(count);
      fds[count++] = {err_read.get(), POLLIN, 0};
    }
    if (!exited && pidfd.valid()) fds[count++] = {pidfd.get(), POLLIN, 0};
    Clock::time_point until = exited ? drain_until : deadline;
    // The cast truncates, so 1 ms is added to keep poll from waking just short of the deadline:
    // 0.4 ms left casts to 0 and becomes a 1 ms wait.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                std::chrono::milliseconds(1);
    // Without a process descriptor the child's end is noticed by looking now and then.
    if (!exited && !pidfd.valid()) wait = std::min(wait, std::chrono::milliseconds(20));
    // poll takes an int, so waits longer than INT_MAX ms are clamped.
    int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(wait.count(), INT_MAX)));
    // On a poll failure other than an interrupt the child is killed and reaped; timed_out stays
    // false, so the code comes from its wait status.
    if (ready < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      try_reap(true);
      break;
    }
    // A time-out, an interrupt or a ready pidfd only loops back; the next pass's try_reap notices
    // the exit.
    if (ready <= 0) continue;
    // Any revents, including hang-up or error, triggers a read; end of file closes the pipe, and
    // it is left out of later polls.
    if (out_slot >= 0 && fds[out_slot].revents != 0 && !read_some(out_read.get(), out_bytes)) {
      out_read.reset();
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0 && !read_some(err_read.get(), err_bytes)) {
      err_read.reset();
    }
  }

  result.output = join_command_output(out_bytes, err_bytes);
  if (result.timed_out) {
    result.code = -1;
    if (!result.output.empty() && result.output.back() != '\n') result.output += '\n';
    result.output += timeout_text(timeout);
  } else {
    result.code = exit_code_of(status);
  }
  return result;
}

// Text after the last '/', or the whole string when there is none: "/usr/bin/ls" gives "ls".
std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Tries the exe link, then the first field of cmdline, then comm, and returns an empty name when
// all three fail.
std::string process_exe_name(const std::string& pid_dir) {
  std::string target(4096, '\0');
  ssize_t length = ::readlink((pid_dir + "/exe").c_str(), target.data(), target.size());
  // readlink neither terminates nor reports truncation; a length equal to the buffer size may be
  // cut, so that case falls through to cmdline.
  if (length > 0 && static_cast<std::size_t>(length) < target.size()) {
    target.resize(static_cast<std::size_t>(length));
    const std::string deleted = " (deleted)";
    // Strips the " (deleted)" suffix the kernel adds to the link when the executable file has been
    // removed.
    if (target.size() > deleted.size() &&
        target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0) {
      target.resize(target.size() - deleted.size());
    }
    return base_name(target);
  }
  Result<std::string> cmdline = read_file(pid_dir + "/cmdline");
  if (cmdline && !cmdline->empty()) {
    // cmdline separates arguments with NUL; the first is the program as it was started.
    std::string first = cmdline->substr(0, cmdline->find('\0'));
    if (!first.empty()) return base_name(first);
  }
  Result<std::string> comm = read_file(pid_dir + "/comm");
  if (comm) {
    std::string name = *comm;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }
  return std::string();
}

}  // namespace

CommandOutput run_hidden(std::string_view program, const std::vector<std::string>& args,
                         std::chrono::milliseconds timeout) {
  return run_child(std::string(program), args, timeout);
}

CommandOutput run_powershell(const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout) {
  // Runs pwsh, found through PATH, without a profile and with the execution policy bypassed,
  // followed by the arguments as returned by powershell_utf8_args.
  std::vector<std::string> full = {"-NoProfile", "-ExecutionPolicy", "Bypass"};
  const std::vector<std::string> utf8 = powershell_utf8_args(args);
  full.insert(full.end(), utf8.begin(), utf8.end());
  return run_child("pwsh", full, timeout);
}

// Admin here means an effective user id of 0.
bool running_as_admin() { return ::geteuid() == 0; }

// Each /proc entry whose name is all decimal digits and fits in 32 bits is listed; others such as
// "self" are skipped. The list is empty when /proc cannot be opened.
std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> entries;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return entries;
  while (dirent* entry = ::readdir(proc)) {
    const char* name = entry->d_name;
    char* end = nullptr;
    // Cleared so that an ERANGE set by strtoul can be told apart from a stale errno.
    errno = 0;
    unsigned long pid = std::strtoul(name, &end, 10);
    if (errno != 0 || end == name || *end != '\0' || pid > UINT32_MAX) continue;
    std::string exe = process_exe_name(std::string("/proc/") + name);
    entries.push_back({static_cast<std::uint32_t>(pid), utf8_lossy(exe)});
  }
  ::closedir(proc);
  return entries;
}

void terminate_process(std::uint32_t pid) {
  // 0 and values that read as negative would name a whole process group or every process.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
  ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Elevation is not offered here: this always returns false and ignores the arguments.
bool relaunch_elevated(const std::vector<std::string>& /*args*/) { return false; }

void show_uninstalled_message() {
  // Printed with an explicit length because a string_view need not end in NUL; flushed so the text
  // appears at once.
  std::fprintf(stdout, "%.*s\n", static_cast<int>(kUninstalledText.size()),
               kUninstalledText.data());
  std::fflush(stdout);
}

}  // namespace kq
