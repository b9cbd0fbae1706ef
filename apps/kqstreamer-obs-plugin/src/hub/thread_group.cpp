#include "hub/thread_group.h"

#include <system_error>
#include <utility>

namespace kq {

ThreadGroup::~ThreadGroup() {
  // A group is only destroyed when its process-wide owner is; threads still running then are
  // left to the process's end rather than ending it through std::terminate.
  for (Entry& entry : threads_) {
    if (entry.thread.joinable()) entry.thread.detach();
  }
}

Status ThreadGroup::start(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard<std::mutex> lock(mutex_);
  reap_finished_locked();
  try {
    std::thread thread([body = std::move(body), done]() mutable {
      body();
      body = nullptr;
      done->store(true, std::memory_order_release);
    });
    threads_.push_back(Entry{std::move(thread), std::move(done)});
  } catch (const std::system_error& error) {
    return make_error("start thread", error.what());
  } catch (const std::bad_alloc&) {
    return make_error("start thread", "out of memory");
  }
  return ok_status();
}

void ThreadGroup::reap_finished_locked() {
  for (auto it = threads_.begin(); it != threads_.end();) {
    if (it->done->load(std::memory_order_acquire)) {
      it->thread.join();  // the body has returned; only the thread's exit remains
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
}

void ThreadGroup::join_all() {
  for (;;) {
    std::vector<Entry> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (threads_.empty()) return;
      batch.swap(threads_);
    }
    for (Entry& entry : batch) {
      if (entry.thread.get_id() == std::this_thread::get_id()) {
        entry.thread.detach();
      } else if (entry.thread.joinable()) {
        entry.thread.join();
      }
    }
  }
}

std::size_t ThreadGroup::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t count = 0;
  for (const Entry& entry : threads_) {
    if (!entry.done->load(std::memory_order_acquire)) ++count;
  }
  return count;
}

}  // namespace kq
