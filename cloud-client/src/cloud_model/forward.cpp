#include "cloud_model/forward.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "velk/base/byte_pipe.h"
#include "velk/base/json.h"

namespace rivuzov::cloud_model {
namespace {

using velk::http::Header;

// Text lines are decoded whole; anything longer is not a text delta the page can use.
constexpr std::size_t kMaxTextLine = 16u << 20;
constexpr std::chrono::seconds kActivePollLimit{10};

std::vector<Header> job_headers(const std::string& cookie, const Job& job) {
  std::vector<Header> headers;
  headers.push_back(Header{"cookie", cookie, true});
  headers.push_back(Header{"x-velk-ticket", job.ticket, true});
  return headers;
}

// One result request without a body; true when an answer arrived.
bool send_bodyless_result(const velk::http::Client& client, const velk::Url& url, const std::string& cookie,
                          const Job& job, const std::string& code, std::stop_token stop) {
  velk::http::Request request;
  request.stop = stop;
  request.method = "POST";
  request.url = url.str();
  request.headers = job_headers(cookie, job);
  request.headers.push_back(Header{"x-velk-status", code, false});
  return client.send(request).has_value() && !stop.stop_requested();
}

// Stopped when either of two tokens is: a race's own and the channel's.
class EitherStop {
 public:
  EitherStop(std::stop_token a, std::stop_token b)
      : on_a_(std::move(a), Stop{&source_}), on_b_(std::move(b), Stop{&source_}) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  struct Stop {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Stop> on_a_, on_b_;
};

bool coin_flip() {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return (rng() & 1u) != 0;
}

struct FirstOutcome {
  bool replied = false;  // A: the worker's status reply (or its failure) came first
  std::expected<std::string, IoError> reply = std::unexpected(IoError{});
};

enum class Relay { done, failed };

// Copies the worker's output into the pipe line by line until the end line;
// text lines go to the page instead.
Relay relay_output(Worker& worker, velk::BytePipe& pipe, const Job& job,
                   const std::optional<velk::shell::PageChannel>& on_body, const std::atomic<bool>& request_done,
                   std::stop_token stop) {
  // Result bytes go to the pipe in pieces of up to kBodyPiece rather than
  // line by line; whatever is gathered goes before the relay waits for the
  // worker again, so nothing is held back while the worker is quiet.
  std::string pending;
  auto flush = [&] {
    bool ok = pending.empty() || pipe.write(pending, stop);
    pending.clear();
    return ok;
  };
  auto pass_on = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t n = std::min(bytes.size(), kBodyPiece - pending.size());
      pending.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (pending.size() == kBodyPiece && !flush()) return false;
    }
    return true;
  };
  auto read_part = [&](std::string& out, std::size_t max) {
    if (worker.buffered() == 0 && !flush()) return false;
    return worker.read_line_part(out, max, stop).has_value();
  };
  while (true) {
    std::string head;
    // Enough of the line to tell a text line from a result line.
    while (head.size() < kTextPrefix.size() && (head.empty() || head.back() != '\n')) {
      if (!read_part(head, kTextPrefix.size() - head.size())) return Relay::failed;
    }
    if (head == "\n") {
      // The request must still be waiting for its body, or the cloud answered early.
      if (request_done.load() || !flush()) return Relay::failed;
      pipe.close_write();
      return Relay::done;
    }
    if (head.starts_with(kTextPrefix)) {
      std::string line = std::move(head);
      while (line.back() != '\n') {
        if (line.size() > kMaxTextLine) return Relay::failed;
        if (!read_part(line, kBodyPiece)) return Relay::failed;
      }
      auto text = velk::parse_json(std::string_view(line).substr(0, line.size() - 1));
      if (!text || !text->is_object()) return Relay::failed;
      auto id = text->find("id");
      auto delta = text->find("delta");
      if (id == text->end() || !id->is_string() || delta == text->end() || !delta->is_string())
        return Relay::failed;
      if (on_body && job.display) {
        velk::OrderedJson message = velk::OrderedJson::object();
        message["actor"] = job.display->actor;
        message["threadId"] = job.display->thread_id;
        message["runId"] = job.display->run_id;
        message["id"] = *id;
        message["delta"] = *delta;
        (void)on_body->send_ordered(std::move(message));  // a page that is gone misses the text
      }
      continue;
    }
    // A result line: pass it on in pieces as it arrives.
    if (!pass_on(head)) return Relay::failed;
    bool ended = head.back() == '\n';
    while (!ended) {
      std::string piece;
      if (!read_part(piece, kBodyPiece)) return Relay::failed;
      ended = piece.back() == '\n';
      if (!pass_on(piece)) return Relay::failed;
    }
  }
}

}  // namespace

WorkerKey worker_key(const velk::Url& service, const Job& job) {
  return {service.str(), job.worker_scope ? *job.worker_scope : job.id};
}

std::string status_reply_code(std::string_view reply) {
  if (reply == "NO\n") return "401";
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (reply.size() == 3 && (reply[0] == '4' || reply[0] == '5') && digit(reply[1]) && digit(reply[2]))
    return std::string(reply);
  return "0";
}

// ---- IdlePool ----

IdlePool::IdlePool(velk::TimerService& timers) : timers_(timers) {}
IdlePool::~IdlePool() = default;

std::expected<std::optional<Worker>, velk::Poisoned> IdlePool::take(const WorkerKey& key) {
  return state_->workers.with([&](std::map<WorkerKey, Worker>& workers) -> std::optional<Worker> {
    auto it = workers.find(key);
    if (it == workers.end()) return std::nullopt;
    std::optional<Worker> found(std::move(it->second));
    workers.erase(it);
    return found;
  });
}

bool IdlePool::put(const WorkerKey& key, Worker worker) {
  auto pid = worker.pid();
  if (!pid) return true;  // nothing left to keep
  velk::Clock* clock = &timers_.clock();
  std::optional<Worker> dropped;  // stopped after the lock is released
  auto pooled = state_->workers.with([&](std::map<WorkerKey, Worker>& workers) {
    if (workers.size() > kIdleCap - 1) {
      dropped.emplace(std::move(worker));
      return false;
    }
    worker.last_used = clock->now();
    auto it = workers.find(key);
    if (it != workers.end()) {
      dropped.emplace(std::move(it->second));
      it->second = std::move(worker);
    } else {
      workers.emplace(key, std::move(worker));
    }
    return true;
  });
  if (!pooled) {
    dropped.emplace(std::move(worker));
    return false;
  }
  if (*pooled) {
    std::weak_ptr<State> weak = state_;
    timers_.after(kIdleExpiry, [weak, key, pid = *pid, clock] {
      auto state = weak.lock();
      if (!state) return;
      std::optional<Worker> expired;
      (void)state->workers.with([&](std::map<WorkerKey, Worker>& workers) {
        auto it = workers.find(key);
        if (it == workers.end() || it->second.pid() != pid) return;
        if (clock->now() - it->second.last_used < kIdleExpiry) return;
        expired.emplace(std::move(it->second));
        workers.erase(it);
      });
    });
  }
  return true;
}

std::size_t IdlePool::size() {
  auto n = state_->workers.with([](std::map<WorkerKey, Worker>& workers) { return workers.size(); });
  return n ? *n : 0;
}

std::optional<pid_t> IdlePool::pid_of(const WorkerKey& key) {
  auto pid = state_->workers.with([&](std::map<WorkerKey, Worker>& workers) -> std::optional<pid_t> {
    auto it = workers.find(key);
    if (it == workers.end()) return std::nullopt;
    return it->second.pid();
  });
  return pid ? *pid : std::nullopt;
}

void IdlePool::clear() {
  std::map<WorkerKey, Worker> gone;
  (void)state_->workers.with([&](std::map<WorkerKey, Worker>& workers) { gone.swap(workers); });
}

IdlePool& IDLE() {
  // Never destroyed: channel threads may still be using it while the process
  // exits. Its idle processes are stopped at exit instead.
  static IdlePool* pool = [] {
    auto* p = new IdlePool(velk::TimerService::shared());
    std::atexit([] { IDLE().clear(); });
    return p;
  }();
  return *pool;
}

// ---- forward ----

bool forward(const Job& job, ForwardContext& ctx) {
  if (!ctx.client) {
    try {
      velk::http::ClientOptions options;
      options.total_timeout = std::chrono::milliseconds(0);
      options.connect_timeout = std::chrono::seconds(10);
      ctx.client.emplace(options);
    } catch (...) {
      return false;
    }
  }
  const velk::http::Client& client = *ctx.client;
  auto result_url = ctx.service.join("api/desktop-model/result/" + job.id);
  if (!result_url) return false;
  if (!job.inference || !job.local_key) return false;

  velk::Json inference = *job.inference;
  if (!ctx.add_key || !ctx.add_key(ctx.app_folder, ctx.service, *job.local_key, inference))
    return send_bodyless_result(client, *result_url, ctx.cookie, job, "428", ctx.stop);

  const WorkerKey key = worker_key(ctx.service, job);
  auto taken = ctx.idle.take(key);
  if (!taken) return false;
  std::optional<Worker> worker = std::move(*taken);
  if (worker) {
    auto ended = worker->has_exited();
    if (!ended) return false;
    if (*ended) worker.reset();
  }
  if (!worker) {
    auto started = ctx.worker_folder.empty() ? spawn() : spawn_from(ctx.worker_folder);
    if (!started) return false;
    worker.emplace(std::move(*started));
  }

  std::string line;
  try {
    line = velk::to_json_text(inference) + "\n";
  } catch (...) {
    return false;
  }
  if (!worker->write_all(line, std::chrono::steady_clock::now() + kReceiptDeadline, ctx.stop)) return false;

  // The worker's status reply against the cloud losing interest in the job.
  auto active_url = ctx.service.join("api/desktop-model/active/" + job.id);
  std::function<FirstOutcome(std::stop_token)> read_reply = [&](std::stop_token race_stop) {
    EitherStop stop(race_stop, ctx.stop);
    FirstOutcome outcome;
    outcome.replied = true;
    outcome.reply = worker->read_exact(3, std::nullopt, stop.token());
    return outcome;
  };
  std::function<FirstOutcome(std::stop_token)> still_wanted = [&](std::stop_token race_stop) {
    if (!active_url) return FirstOutcome{};
    EitherStop either(race_stop, ctx.stop);
    const std::stop_token stop = either.token();
    velk::http::ClientOptions options;
    options.total_timeout = kActivePollLimit;
    options.connect_timeout = kActivePollLimit;
    velk::http::Client active(options);
    velk::http::Request request;
    request.method = "POST";
    request.url = active_url->str();
    request.headers = job_headers(ctx.cookie, job);
    request.stop = stop;
    while (!stop.stop_requested()) {
      auto answer = active.send(request);
      if (!answer || answer->status != 204) break;
    }
    return FirstOutcome{};
  };
  FirstOutcome first = coin_flip() ? velk::race<FirstOutcome>(read_reply, still_wanted)
                                   : velk::race<FirstOutcome>(still_wanted, read_reply);
  if (ctx.stop.stop_requested()) return false;  // shutting down: the job is dropped
  if (!first.replied) return true;  // no longer wanted: the worker goes with this scope

  const std::string reply = first.reply ? *first.reply : std::string();
  if (reply != "OK\n") {
    return send_bodyless_result(client, *result_url, ctx.cookie, job, status_reply_code(reply), ctx.stop);
  }

  auto pipe = std::make_shared<velk::BytePipe>(kBodyPipeBytes);
  velk::http::Request request;
  request.method = "POST";
  request.url = result_url->str();
  request.headers = job_headers(ctx.cookie, job);
  request.headers.push_back(Header{"x-velk-status", "200", false});
  request.headers.push_back(Header{"content-type", "application/x-ndjson", false});
  request.body_pipe = pipe;
  std::stop_source request_stop, relay_stop;
  request.stop = request_stop.get_token();
  // A shutdown cuts the stream off like a failed relay.
  std::stop_callback stop_request(ctx.stop, [&] { request_stop.request_stop(); });
  std::stop_callback stop_relay(ctx.stop, [&] { relay_stop.request_stop(); });
  std::atomic<bool> request_done{false};
  std::optional<std::expected<velk::http::Response, velk::http::Error>> answer;
  std::jthread sender([&] {
    answer.emplace(client.send(request));
    request_done.store(true);
    relay_stop.request_stop();
  });
  Relay relay = relay_output(*worker, *pipe, job, ctx.on_body, request_done, relay_stop.get_token());
  if (relay == Relay::failed) {
    request_stop.request_stop();  // cut the body off instead of ending it cleanly
    pipe->close_read();
    sender.join();
    return false;
  }
  sender.join();
  if (ctx.stop.stop_requested()) return false;
  if (!*answer || (*answer)->status < 200 || (*answer)->status > 299) return false;
  return ctx.idle.put(key, std::move(*worker));
}

}  // namespace rivuzov::cloud_model
