// Starting and stopping streaming sessions, their last error and privacy flips.
#include "session/streamer_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The number of the session whose thread this is.
thread_local int session_index = -1;

// A session environment whose sessions run until released by the test.
struct Harness {
  // Guards spawned, threads, log and the futures lookup. The session threads and the test both
  // touch these.
  std::mutex lock;
  // Counts spawn calls. Each count becomes that thread's session_index, so session numbers follow
  // start order.
  std::size_t spawned = 0;
  std::vector<std::thread> threads;
  std::atomic<int> pipelines{0};
  std::atomic<int> demos{0};
  std::atomic<bool> receiver{false};
  std::atomic<bool> published{false};
  std::atomic<int> stats_cleared{0};
  std::vector<std::string> log;
  // One promise per session. Each session's run_pipeline blocks on the matching future until
  // finish(session) sets it, so the test decides when and how each session ends. futures.at throws
  // for a session number beyond the count given to the constructor.
  std::vector<std::promise<kq::Status>> results;  // one per started pipeline
  std::vector<std::shared_future<kq::Status>> futures;

  kq::StreamerEnv env() {
    kq::StreamerEnv e;
    // Finds its own future through the thread_local index that the spawn wrapper set, then blocks
    // until the test calls finish.
    e.run_pipeline = [this](const kq::StopFlag&) {
      std::shared_future<kq::Status> mine;
      {
        std::lock_guard<std::mutex> g(lock);
        mine = futures.at(session_index);  // sessions are numbered in the order they started
        ++pipelines;
      }
      return mine.get();
    };
    // Counts demo runs and polls the stop flag every millisecond until the session is stopped.
    e.run_demo = [this](const kq::StopFlag& stop) {
      ++demos;
      while (!stop.is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    e.role_is_receiver = [this] { return receiver.load(); };
    e.publish_streaming = [this](bool on) { published = on; };
    e.clear_stats = [this] { ++stats_cleared; };
    e.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(lock);
      log.push_back(line);
    };
    // Records each thread for join_all. The wrapper sets session_index before running the body, so
    // run_pipeline can find its result.
    e.spawn = [this](std::function<void()> body) {
      std::lock_guard<std::mutex> g(lock);
      int index = static_cast<int>(spawned++);
      threads.emplace_back([index, body = std::move(body)] {
        session_index = index;
        body();
      });
    };
    return e;
  }

  explicit Harness(int sessions = 4) {
    results.resize(sessions);
    for (auto& p : results) futures.push_back(p.get_future().share());
  }

  void finish(int session, kq::Status result) { results.at(session).set_value(std::move(result)); }

  // Swaps the threads out under the lock, then joins outside it. A session thread that logs while
  // it ends takes the same lock, so joining while holding it could deadlock.
  void join_all() {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> g(lock);
      all.swap(threads);
    }
    for (auto& t : all) t.join();
  }
};

TEST(StreamerControl, ConcurrentStartsStartOneSession) {
  Harness h;
  kq::StreamerControl control(h.env());
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  // Eight callers start at once. All of them succeed, but only one thread may be spawned: a start
  // while a session runs succeeds without starting another.
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { ok += control.start().ok(); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 8);
  {
    std::lock_guard<std::mutex> g(h.lock);
    EXPECT_EQ(h.threads.size(), 1u);
  }
  EXPECT_TRUE(control.streaming());
  EXPECT_TRUE(h.published.load());
  // stop clears streaming and publishes false at once, even though the pipeline thread is still
  // blocked until finish below.
  control.stop();
  EXPECT_FALSE(control.streaming());
  EXPECT_FALSE(h.published.load());
  h.finish(0, kq::ok_status());
  h.join_all();
  EXPECT_FALSE(control.streaming());
  EXPECT_TRUE(control.last_error().empty());
}

TEST(StreamerControl, ReceiverRoleIsRefused) {
  Harness h;
  h.receiver = true;
  kq::StreamerControl control(h.env());
  auto refused = control.start();
  ASSERT_FALSE(refused.ok());
  // Refused before anything is spawned, so no thread exists to join.
  EXPECT_EQ(refused.error_text(), "Esta computadora está en modo PC de Streaming (receptor).");
  EXPECT_FALSE(control.streaming());
  EXPECT_FALSE(h.published.load());
  h.join_all();
  EXPECT_TRUE(h.threads.empty());
}

TEST(StreamerControl, PipelineFailureIsLoggedAndKeptUntilTheNextStart) {
  Harness h;
  kq::StreamerControl control(h.env());
  ASSERT_TRUE(control.start().ok());
  auto stop = control.current_stop();
  ASSERT_TRUE(stop.has_value());
  // The first session ends with an error on its own, with no stop call.
  h.finish(0, kq::make_error("No se encontró la ventana del juego"));
  h.join_all();
  EXPECT_TRUE(stop->is_set());  // every thread of the session sees the end
  EXPECT_FALSE(control.streaming());
  EXPECT_FALSE(h.published.load());
  EXPECT_EQ(control.last_error(), "No se encontró la ventana del juego");
  ASSERT_EQ(h.log.size(), 1u);
  EXPECT_EQ(h.log[0], "[STREAM] Detenido por error: No se encontró la ventana del juego");
  EXPECT_EQ(h.stats_cleared.load(), 0);  // the figures keep their last values

  control.stop();  // a stop clears nothing of the error
  EXPECT_EQ(control.last_error(), "No se encontró la ventana del juego");
  // Only a new start clears the kept error.
  ASSERT_TRUE(control.start().ok());
  EXPECT_TRUE(control.last_error().empty());
  control.stop();
  h.finish(1, kq::ok_status());
  h.join_all();
}

TEST(StreamerControl, OldSessionEndingLateLeavesTheNewOneAlone) {
  Harness h;
  kq::StreamerControl control(h.env());
  // Scenario: session 0 is stopped and session 1 starts, then session 0's pipeline returns an
  // error late. Only session 0's thread is joined, so session 1 keeps running.
  ASSERT_TRUE(control.start().ok());
  auto first = control.current_stop();
  control.stop();
  EXPECT_TRUE(first->is_set());
  EXPECT_EQ(h.stats_cleared.load(), 1);
  ASSERT_TRUE(control.start().ok());
  auto second = control.current_stop();
  EXPECT_FALSE(second->is_set());

  h.finish(0, kq::make_error("fallo tardío"));  // the first session ends only now
  {
    std::vector<std::thread> first_thread;
    {
      std::lock_guard<std::mutex> g(h.lock);
      first_thread.push_back(std::move(h.threads[0]));
      h.threads.erase(h.threads.begin());
    }
    first_thread[0].join();
  }
  EXPECT_TRUE(control.streaming());
  EXPECT_TRUE(h.published.load());
  EXPECT_FALSE(second->is_set());
  EXPECT_TRUE(control.last_error().empty());  // the running session has no error
  // The one line is the late failure's log entry. It is written, but it stops nothing, publishes
  // nothing and leaves last_error empty.
  EXPECT_EQ(h.log.size(), 1u);

  control.stop();
  h.finish(1, kq::ok_status());
  h.join_all();
}

TEST(StreamerControl, DemoRunsTheSimulatorUntilStopped) {
  Harness h;
  kq::StreamerControl control(h.env());
  // With demo on, start runs run_demo instead of run_pipeline.
  control.set_demo(true);
  ASSERT_TRUE(control.start().ok());
  control.stop();
  h.join_all();
  EXPECT_EQ(h.demos.load(), 1);
  EXPECT_EQ(h.pipelines.load(), 0);
  EXPECT_FALSE(control.streaming());
}

TEST(StreamerControl, FiguresOfAStoppedSessionAreNotPublished) {
  Harness h;
  kq::StreamerControl control(h.env());
  ASSERT_TRUE(control.start().ok());
  kq::StopFlag first = *control.current_stop();
  int published = 0;
  // while_current runs the callback only while the given flag belongs to a session that is running
  // and not stopped, and returns whether it ran.
  EXPECT_TRUE(control.while_current(first, [&] { ++published; }));
  control.stop();
  // The session's thread is still winding down; what it publishes now would outlive the stop.
  EXPECT_FALSE(control.while_current(first, [&] { ++published; }));
  ASSERT_TRUE(control.start().ok());
  EXPECT_FALSE(control.while_current(first, [&] { ++published; }));
  EXPECT_TRUE(control.while_current(*control.current_stop(), [&] { ++published; }));
  EXPECT_EQ(published, 2);
  control.stop();
  h.finish(0, kq::ok_status());
  h.finish(1, kq::ok_status());
  h.join_all();
}

// Even with no session, stop clears the figures once and leaves no error.
TEST(StreamerControl, StopWithoutSessionClearsFigures) {
  Harness h;
  kq::StreamerControl control(h.env());
  control.stop();
  EXPECT_FALSE(control.streaming());
  EXPECT_EQ(h.stats_cleared.load(), 1);
  EXPECT_TRUE(control.last_error().empty());
}

TEST(PrivacyFlip, ConcurrentFlipsAreNeverLost) {
  std::atomic<bool> flag{false};
  std::vector<std::thread> threads;
  std::atomic<int> turned_on{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // flip_flag returns whether this flip turned the flag on, so adding it up counts the
      // turn-ons.
      for (int i = 0; i < 10001; ++i) turned_on += kq::flip_flag(flag);
    });
  }
  for (auto& t : threads) t.join();
  // 80,008 flips: an even number, so the flag is back off, and exactly half turned it on.
  EXPECT_FALSE(flag.load());
  EXPECT_EQ(turned_on.load(), 8 * 10001 / 2);
}

}  // namespace
