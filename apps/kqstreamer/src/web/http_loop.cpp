/*
 * Runs the API's request loop. http_server_loop pulls requests from the server and queues POSTs in
 * one lane served by a single worker, and everything else in a lane shared by kHttpReadWorkers
 * workers. answer_request applies the Host/Origin guard before it builds an ApiRequest and
 * dispatches it. When the server stops, both lanes are closed, the workers drain what is queued,
 * and then they are joined.
 */
#include "web/http_loop.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "web/http_guard.h"

namespace kq {

namespace {

// Requests waiting for one group of workers. Bounded by the server's connection limit: a
// connection sends its next request only after the answer to the previous one.
class RequestLane {
 public:
  void push(std::unique_ptr<HttpRequest> request) {
    {
      std::lock_guard<std::mutex> lock(lock_);
      queue_.push_back(std::move(request));
    }
    ready_.notify_one();
  }
  // The next request; nullptr once closed and empty.
  std::unique_ptr<HttpRequest> pop() {
    std::unique_lock<std::mutex> lock(lock_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return nullptr;
    auto request = std::move(queue_.front());
    queue_.pop_front();
    return request;
  }
  void close() {
    {
      std::lock_guard<std::mutex> lock(lock_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<HttpRequest>> queue_;
  bool closed_ = false;
};

}  // namespace

HttpAnswer answer_request(const HttpRequest& request, std::uint16_t bound_port, ApiBackend& backend,
                          const QuitAction& quit) {
  if (!request_allowed(request.headers(), bound_port)) {
    JsonValue refused = JsonValue::object();
    refused.set("error", "forbidden");
    return json_response(refused, 403);
  }
  ApiRequest api;
  api.method = request.method();
  api.target = request.target();
  // When there is no '?', find returns npos and substr takes the whole target.
  api.path = api.target.substr(0, api.target.find('?'));
  api.body = request.body();
  return handle_http_request(api, backend, quit);
}

void http_server_loop(std::shared_ptr<HttpServer> server, std::uint16_t bound_port,
                      QuitAction quit, std::shared_ptr<ApiBackend> backend) {
  RequestLane reads;
  RequestLane actions;
  // The lanes and the captured locals must outlive every worker, which the joins at the end
  // ensure.
  auto work = [&](RequestLane& lane) {
    while (auto request = lane.pop()) {
      HttpAnswer answer = answer_request(*request, bound_port, *backend, quit);
      request->respond(std::move(answer));
    }
  };
  std::vector<std::thread> workers;
  workers.emplace_back(work, std::ref(actions));
  for (int i = 0; i < kHttpReadWorkers; ++i) workers.emplace_back(work, std::ref(reads));
  for (;;) {
    auto request = server->next_request();
    if (!request) break;
    // Only POST goes to the single action worker, so state-changing requests are answered one at a
    // time and in arrival order.
    RequestLane& lane = (*request)->method() == HttpMethod::Post ? actions : reads;
    lane.push(std::move(*request));
  }
  // The lanes are closed only after next_request fails, so every request already pushed is
  // answered before the joins return.
  reads.close();
  actions.close();
  for (auto& worker : workers) worker.join();
}

}  // namespace kq
