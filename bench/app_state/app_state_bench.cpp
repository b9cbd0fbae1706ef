// Ten clients poll GET /api/state of a running application at once, each on its own kept-alive
// connection, and every answer time is recorded: first back to back for a while (the worst case
// the one-at-a-time request loop can meet), then at the page's own rate of one poll every 750 ms.
//
// Usage: app_state_bench PORT [SECONDS_PER_PHASE]
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kClients = 10;

struct Phase {
  const char* name;
  // An interval of 0 means the next request goes out as soon as the answer arrives.
  std::chrono::milliseconds interval;  // 0: back to back
};

// bytes ends up as the average body size per answer, and times are in microseconds.
struct Figures {
  std::size_t count = 0;
  double median_us = 0, p99_us = 0, max_us = 0;
  std::size_t failures = 0;
  std::size_t bytes = 0;
};

// Each client thread has its own io_context and socket, and all share one end time. Failures and
// bytes are atomics, and each thread's samples are merged under the mutex once it finishes.
Figures run_phase(std::uint16_t port, const Phase& phase, std::chrono::seconds length) {
  std::mutex lock;
  std::vector<double> samples;
  std::atomic<std::size_t> failures{0};
  std::atomic<std::size_t> bytes{0};
  auto end = Clock::now() + length;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      net::io_context io;
      tcp::socket socket(io);
      beast::error_code ec;
      socket.connect(tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port), ec);
      if (ec) {
        // A client that cannot connect counts one failure and adds no samples.
        failures.fetch_add(1);
        return;
      }
      beast::flat_buffer buffer;
      std::vector<double> mine;
      // Spread the page-rate clients over the interval, as ten windows opened at different times.
      if (phase.interval.count() > 0) std::this_thread::sleep_for(phase.interval * c / kClients);
      // next moves forward by whole intervals from a fixed start, so slow answers do not make the
      // polling rate drift. If an answer takes longer than the interval, the next request goes out
      // at once.
      auto next = Clock::now();
      while (Clock::now() < end) {
        http::request<http::empty_body> request(http::verb::get, "/api/state", 11);
        request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
        auto start = Clock::now();
        http::write(socket, request, ec);
        http::response<http::string_body> response;
        if (!ec) http::read(socket, buffer, response, ec);
        // The time measured covers both writing the request and reading the full answer.
        auto took = Clock::now() - start;
        if (ec || response.result_int() != 200) {
          failures.fetch_add(1);
          // The first error or non-200 answer ends this client, keeping the samples it already
          // has.
          break;
        }
        bytes.fetch_add(response.body().size());
        mine.push_back(std::chrono::duration<double, std::micro>(took).count());
        if (phase.interval.count() > 0) {
          next += phase.interval;
          std::this_thread::sleep_until(next);
        }
      }
      std::lock_guard<std::mutex> guard(lock);
      samples.insert(samples.end(), mine.begin(), mine.end());
    });
  }
  for (auto& client : clients) client.join();
  Figures figures;
  figures.failures = failures.load();
  figures.count = samples.size();
  if (!samples.empty()) {
    std::sort(samples.begin(), samples.end());
    figures.median_us = samples[samples.size() / 2];
    // With 1000 samples, the p99 is at index 990.
    figures.p99_us = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    figures.max_us = samples.back();
    figures.bytes = bytes.load() / samples.size();
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [SECONDS_PER_PHASE]\n", argv[0]);
    return 2;
  }
  auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  // The default is 10 seconds per phase.
  std::chrono::seconds length(argc > 2 ? std::atoi(argv[2]) : 10);
  const Phase phases[] = {
      {"back to back", std::chrono::milliseconds(0)},
      {"every 750 ms", std::chrono::milliseconds(750)},
  };
  std::printf("GET /api/state, %d clients at once, %lld s per phase\n", kClients,
              static_cast<long long>(length.count()));
  std::printf("%-14s %9s %12s %12s %12s %10s %9s\n", "phase", "answers", "median_us", "p99_us",
              "max_us", "bytes", "failures");
  int status = 0;
  for (const auto& phase : phases) {
    Figures f = run_phase(port, phase, length);
    std::printf("%-14s %9zu %12.1f %12.1f %12.1f %10zu %9zu\n", phase.name, f.count, f.median_us,
                f.p99_us, f.max_us, f.bytes, f.failures);
    // The exit status is 1 if any phase had a failure or no answers at all.
    if (f.failures || f.count == 0) status = 1;
  }
  return status;
}
