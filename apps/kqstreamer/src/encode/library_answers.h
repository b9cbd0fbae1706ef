// Whether a software library still answers the encoder that feeds it: it has stopped once it
// refused a picture, or once it was fed pictures and gave no access unit for 2 s since the
// first of them. Such an encoder reports `stopped_answering` and is replaced, as the Windows
// encoder is when its transform falls silent. The Linux encoders keep one beside their
// LibraryUnits and tell it of every picture fed and every unit handed back. A library that
// holds the last picture it was fed until it gets the next one (SVT-AV1) while the screen
// stands still is not waited for: the wait starts with the first picture fed after its last
// unit. A new instance of the library (SVT-AV1 opens one for a key frame) starts its threads
// with its first picture: its first unit may take up to 10 s, as long as a busy machine makes
// it take, before the library counts as stopped.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace kq {

// Longest time a fed library may go without handing back a unit.
inline constexpr std::chrono::milliseconds kLibraryAnswerLimit{2000};
// Longest time a new instance of the library may take for its first unit.
inline constexpr std::chrono::milliseconds kNewInstanceAnswerLimit{10000};

// The error of the encode call that finds the library silent: "El codificador no respondió en
// 2000 ms", the Windows encoder's text.
inline std::string library_silent_text() {
  return "El codificador no respondió en " + std::to_string(kLibraryAnswerLimit.count()) + " ms";
}

class LibraryAnswers {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Clock = std::function<TimePoint()>;

  // `clock` reads the time; the steady clock when empty.
  explicit LibraryAnswers(Clock clock = {}) : clock_(std::move(clock)) {}

  // A picture went to the library.
  void fed() {
    if (!waiting_since_) waiting_since_ = now();
  }
  // The library handed back a unit.
  void answered() {
    waiting_since_.reset();
    new_instance_ = false;
  }
  // The library refused a picture.
  void refused() { stopped_ = true; }
  // A new instance of the library replaced the one fed (or is the first): what that one held is
  // not waited for, and the new one's first unit is waited for up to the longer limit.
  void restarted() {
    waiting_since_.reset();
    new_instance_ = true;
  }

  // Looks at the time: true, and for good, once the library refused a picture or a unit has been
  // waited for the whole limit.
  bool check() {
    const std::chrono::milliseconds limit =
        new_instance_ ? kNewInstanceAnswerLimit : kLibraryAnswerLimit;
    if (!stopped_ && waiting_since_ && now() - *waiting_since_ >= limit) {
      stopped_ = true;
    }
    return stopped_;
  }
  // What the last check found (or a refusal since).
  bool stopped() const { return stopped_; }

 private:
  TimePoint now() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }

  Clock clock_;
  std::optional<TimePoint> waiting_since_;  // the first picture fed after the last unit
  bool new_instance_ = false;                // no unit yet from the instance fed now
  bool stopped_ = false;
};

}  // namespace kq
