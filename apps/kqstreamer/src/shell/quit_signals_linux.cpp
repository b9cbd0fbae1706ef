// Linux: the termination signals wake a thread (through a pipe written by the handler) that runs
// the quit action, so a log-out or Ctrl+C ends the program with its quit steps.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "shell/quit.h"

namespace kq {

namespace {

int g_wake_fd = -1;

void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  if (g_wake_fd >= 0) {
    ssize_t ignored = ::write(g_wake_fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

}  // namespace

void quit_on_termination_request(QuitAction quit) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  g_wake_fd = fds[1];
  std::thread([quit, read_fd = fds[0]] {
    char byte = 0;
    for (;;) {
      const ssize_t n = ::read(read_fd, &byte, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    if (quit && *quit) (*quit)();
  }).detach();
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &action, nullptr);
}

}  // namespace kq
