// The plug-in's threads: started through one group so that a thread the system cannot create
// is an error value (never the end of OBS), and so that unloading the module can wait for
// every thread to leave the module's code.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kq/result.h"

namespace kq {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup();

  // Starts body on a new thread; an error when the system cannot create one.
  Status start(std::function<void()> body);

  // Waits for every thread started so far, and for threads those start meanwhile.
  void join_all();

  // Threads started and not yet ended.
  std::size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap_finished_locked();

  mutable std::mutex mutex_;
  std::vector<Entry> threads_;
};

}  // namespace kq
