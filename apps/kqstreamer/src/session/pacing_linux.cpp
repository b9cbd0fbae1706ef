#include <sys/prctl.h>

#include "session/pacing.h"

namespace kq {
namespace {
int previous_slack() {
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  return slack > 0 ? slack : 0;
}
}  // namespace

// Linux sleeps end up to the thread's timer slack (50 microseconds by default) after their
// time; 1 nanosecond leaves only the scheduler's wake-up.
TimerResolutionScope::TimerResolutionScope() : previous_slack_ns_(previous_slack()) {
  prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
}
TimerResolutionScope::~TimerResolutionScope() {
  // 0 gives the thread back its default slack.
  prctl(PR_SET_TIMERSLACK, previous_slack_ns_, 0, 0, 0);
}

std::int64_t system_sleep_margin_us() { return 250; }

}  // namespace kq
