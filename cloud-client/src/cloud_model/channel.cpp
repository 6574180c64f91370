/*
 * Runs model channels: background threads that poll the service for work on behalf of a window.
 * start_channel takes a permit, checks the caller through model_auth_service and gives a Channel
 * to a ChannelSet, which runs serve on a detached thread. serve repeats poll, offer, claim and
 * job, and hands the job to forward or run_mcp_job; apart from early 404 answers, a failed request
 * ends the channel. The page URL and session cookie are read again along the way, so leaving the
 * service or changing session ends it too. stop_all requests a stop and waits for a bounded time.
 */
#include "cloud_model/channel.h"

#include <algorithm>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "business_login/cookies.h"
#include "cloud_client/page_trust.h"
#include "cloud_model/model_keys.h"
#include "velk/shell/log.h"

namespace rivuzov::cloud_model {
namespace {

using velk::http::Header;
using Steady = std::chrono::steady_clock;

// Longer than the 5 seconds the poll asks the service to wait, so an idle poll can be answered
// before the client gives up.
constexpr std::chrono::seconds kPollLimit{10};
constexpr std::chrono::seconds kGrace{3};
constexpr std::chrono::milliseconds kGracePause{200};
constexpr std::chrono::milliseconds kUiReadLimit{3000};

// Gives the permit back however the holder ends.
class Permit {
 public:
  Permit() = default;
  explicit Permit(ChannelPermits* permits) : permits_(permits) {}
  // The exchange empties the source, so a permit that moves through several holders is given back
  // once, by the last one.
  Permit(Permit&& other) noexcept : permits_(std::exchange(other.permits_, nullptr)) {}
  Permit& operator=(Permit&&) = delete;
  ~Permit() {
    if (permits_) permits_->give_back();
  }

 private:
  ChannelPermits* permits_ = nullptr;
};

// Everything the serving thread owns for its whole life.
struct Channel {
  ChannelEnvironment env;
  velk::Url service;
  std::string value;
  std::filesystem::path app_folder;
  std::optional<velk::shell::PageChannel> on_body;
  Permit permit;
};

// The outer optional is empty when the UI thread gave no answer in time; the inner one is empty
// when the window is missing or has no URL. Callers check both.
std::optional<std::optional<velk::Url>> page_url(velk::shell::App& app, const std::string& label) {
  return app.run_on_ui(
      [&app, label]() -> std::optional<velk::Url> {
        velk::shell::Window* window = app.window(label);
        if (!window) return std::nullopt;
        return window->current_url();
      },
      kUiReadLimit);
}

// The same on a channel's thread: a stop ends the wait, so a shutdown (when
// the event loop no longer runs) is not held for the whole read limit.
std::optional<std::optional<velk::Url>> page_url(velk::shell::App& app, const std::string& label,
                                                 std::stop_token stop) {
  // Shared with the posted task, which may run after this wait has given up and its stack frame is
  // gone. The _any variant of the condition variable is what accepts a stop token.
  struct Slot {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<std::optional<velk::Url>> value;
  };
  if (stop.stop_requested()) return std::nullopt;
  // Waiting here on the UI thread would block the loop that has to run the posted task, so that
  // case uses the other overload.
  if (app.on_ui_thread()) return page_url(app, label);
  auto slot = std::make_shared<Slot>();
  app.post_to_ui([slot, &app, label] {
    velk::shell::Window* window = app.window(label);
    std::optional<velk::Url> url = window ? window->current_url() : std::nullopt;
    std::lock_guard lock(slot->mutex);
    slot->value.emplace(std::move(url));
    slot->ready.notify_all();
  });
  std::unique_lock lock(slot->mutex);
  // The result is that of the predicate: false means a stop or the limit came before a value.
  if (!slot->ready.wait_for(lock, stop, kUiReadLimit, [&] { return slot->value.has_value(); })) return std::nullopt;
  return std::move(slot->value);
}

// Reads the window's cookie anew at each call, which lets serve notice a changed session.
std::optional<std::string> session_cookie(Channel& ch, const velk::Url& next) {
  return velk::business_login::app_session_cookie(*ch.env.app, ch.env.window_label, next);
}

void info(std::string message) { VELK_LOG_INFO(kLogTarget, std::move(message)); }

// The MCP procedure; false when the channel must end.
bool run_mcp_job(Channel& ch, const Job& job, const std::string& cookie, const velk::http::Client& queue,
                 std::optional<Worker>& mcp_worker, std::stop_token stop) {
  info("[desktop-mcp] task claimed");
  const auto started = Steady::now();
  const bool ok =
      call_mcp(*job.mcp, ch.service, mcp_worker, ch.env.worker_folder, ch.env.receipt_deadline, stop);
  if (stop.stop_requested()) return false;  // shutting down: no outcome to report
  if (!ok) mcp_worker.reset();  // the next MCP job starts a fresh worker
  auto result_url = ch.service.join("api/desktop-model/result/" + job.id);
  if (!result_url) return false;
  // Reports the job's outcome to the service, separate from the status of this POST. A failed job
  // is posted as 502 and, if the service accepts that, the function returns true, so one failed
  // job does not end the channel.
  const std::string code = ok ? "204" : "502";
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started);
  info("[desktop-mcp] worker status=" + code + " elapsed_ms=" + std::to_string(elapsed.count()));

  velk::http::Request request;
  request.method = "POST";
  request.url = result_url->str();
  request.headers.push_back(Header{"cookie", cookie, true});
  request.headers.push_back(Header{"x-velk-ticket", job.ticket, true});
  request.headers.push_back(Header{"x-velk-status", code, false});
  request.stop = stop;
  auto answer = queue.send(request);
  if (!answer) {
    log_desktop_transport_error("mcp-result", transport_failure(answer.error()));
    return false;
  }
  if (answer->status < 200 || answer->status > 299) {
    log_desktop_transport_error("mcp-result", status_failure(answer->status));
    return false;
  }
  info("[desktop-mcp] result posted status=" + std::to_string(answer->status));
  return true;
}

// Owns the channel by value, so each return also releases its permit. The stop token goes into the
// requests and the waits, so a shutdown can interrupt them.
void serve(Channel ch, std::stop_token stop) {
  // A null clock or idle pool in the environment selects the shared default; a caller can supply
  // its own.
  velk::Clock& clock = ch.env.clock ? *ch.env.clock : velk::Clock::steady();
  IdlePool& idle = ch.env.idle ? *ch.env.idle : IDLE();
  auto next = ch.service.join("api/desktop-model/next");
  if (!next) return;
  std::optional<velk::http::Client> queue;
  try {
    velk::http::ClientOptions options;
    options.total_timeout = kPollLimit;
    options.connect_timeout = kPollLimit;
    queue.emplace(options);
  } catch (...) {
    return;
  }
  // Taken once and used for the whole life of the channel, which is thereby tied to this session.
  // Without a cookie there is nothing to poll with.
  const std::optional<std::string> cookie = session_cookie(ch, *next);
  if (!cookie) return;

  std::optional<Worker> mcp_worker;                  // dropped (and stopped) when the channel ends
  std::optional<velk::http::Client> inference_client;
  const velk::Clock::time_point grace_start = clock.now();
  bool in_grace = true;  // until the first answer other than a 404 in time
  // A missing cookie counts as changed, so signing out ends the channel as well.
  auto cookie_unchanged = [&] {
    auto now = session_cookie(ch, *next);
    return now && *now == *cookie;
  };

  while (true) {
    if (stop.stop_requested()) return;
    // Checked in each round, before the poll, so a page that has moved out of the service gets no
    // further work.
    auto current = page_url(*ch.env.app, ch.env.window_label, stop);
    if (!current || !*current || !cloud_client::page_in_service(**current, ch.service)) return;

    velk::http::Request poll;
    poll.method = "POST";
    poll.url = next->str();
    poll.headers.push_back(Header{"cookie", *cookie, true});
    poll.headers.push_back(Header{"x-velk-model-channel", ch.value, false});
    poll.headers.push_back(Header{"prefer", "wait=5", false});
    poll.stop = stop;
    auto offered = queue->send(poll);
    if (!offered) return;
    // A 404 is retried only at the start. One that arrives after 2.9 seconds pauses 200 ms and
    // polls again; one after 3.1 seconds falls through to the status check and ends the channel.
    // Once any other status has arrived, a 404 is final even within the 3 seconds.
    if (offered->status == 404 && in_grace && clock.now() - grace_start < kGrace) {
      if (!clock.sleep_for(kGracePause, stop)) return;
      continue;
    }
    in_grace = false;
    // No work was offered during the wait; the next round starts by checking the page again.
    if (offered->status == 204) continue;
    if (offered->status < 200 || offered->status > 299) return;
    auto offer = decode_offer(offered->body);
    if (!offer) return;
    // The poll may have waited for seconds, during which the session can change. Checked before
    // the claim, so no job is taken for the old session.
    if (!cookie_unchanged()) return;

    velk::http::Request claim;
    claim.method = "POST";
    claim.url = next->str();
    claim.headers.push_back(Header{"cookie", *cookie, true});
    claim.headers.push_back(Header{"x-velk-model-channel", ch.value, false});
    if (offer->step) {
      // Agent steps stream text to the page; without a body channel they cannot be served.
      if (!ch.on_body) return;
      claim.headers.push_back(Header{"x-velk-step-command", std::string(step_command(*offer->step)), false});
    }
    // Names the offer being claimed; the job that comes back must carry the same value as its id.
    claim.headers.push_back(Header{"x-velk-job", offer->challenge, false});
    claim.stop = stop;
    auto claimed = queue->send(claim);
    // Comes before the error check, so a claim cut off by a stop is not logged as a transport
    // failure.
    if (stop.stop_requested()) return;
    if (!claimed) {
      log_desktop_transport_error("claim", transport_failure(claimed.error()));
      return;
    }
    if (claimed->status == 204) continue;
    if (claimed->status < 200 || claimed->status > 299) {
      log_desktop_transport_error("claim", status_failure(claimed->status));
      return;
    }
    auto job = decode_job(claimed->body);
    if (!job) {
      // An empty record logs status=None with both flags false: the claim was answered, but its
      // body could not be decoded.
      log_desktop_transport_error("claim-decode", TransportFailure{});
      return;
    }
    if (job->id != offer->challenge) {
      VELK_LOG_WARN(kLogTarget, "[desktop-transport] claim did not match offer");
      return;
    }
    // Checked again because the claim was another round trip; the job must not run under a cookie
    // the window no longer has.
    if (!cookie_unchanged()) return;

    if (!job->mcp) {
      ForwardContext context{ch.service, *cookie, inference_client,     ch.app_folder, ch.on_body,
                             idle,       ch.env.add_key, ch.env.worker_folder, stop};
      if (!forward(*job, context)) return;
    } else if (!run_mcp_job(ch, *job, *cookie, *queue, mcp_worker, stop)) {
      return;
    }
  }
}

}  // namespace

// ---- permits ----

bool ChannelPermits::try_take() {
  int free = free_.load();
  // When another thread changes the count first, the failed exchange reloads free and the loop
  // tests it again. With one permit left and two callers, one moves 1 to 0 and the other then sees
  // 0 and returns false, so the count cannot go below zero.
  while (free > 0)
    if (free_.compare_exchange_weak(free, free - 1)) return true;
  return false;
}

void ChannelPermits::give_back() { free_.fetch_add(1); }

int ChannelPermits::in_use() const { return total_ - free_.load(); }

ChannelPermits& WORKERS() {
  static ChannelPermits permits(kChannelPermits);
  return permits;
}

// ---- the running channels ----

// Shared with the threads, so one left running past a stop_all that gave up
// on it still finds its entry.
struct ChannelSet::State {
  // Threads are detached at once: a finished channel leaves no thread to
  // join behind it, and the set only needs to know which ones still run.
  struct Entry {
    std::stop_source stop;
    bool done = false;
  };
  std::mutex mutex;
  std::condition_variable ended;
  // A list, because each thread keeps an iterator to its own entry, which must stay valid while
  // other entries are added or removed.
  std::list<Entry> entries;
  bool closed = false;

  // The caller must hold the mutex. Removing a done entry is possible because its thread sets done
  // as its last use of the iterator.
  void drop_done() {
    entries.remove_if([](const Entry& e) { return e.done; });
  }
};

ChannelSet::ChannelSet() : state_(std::make_shared<State>()) {}

// Threads that outlast the limit keep running; their own reference to the state keeps their
// entries alive.
ChannelSet::~ChannelSet() { stop_all(kShutdownLimit); }

bool ChannelSet::start(std::function<void(std::stop_token)> serve) {
  std::lock_guard lock(state_->mutex);
  state_->drop_done();
  if (state_->closed) return false;
  // The entry exists before the thread so the thread can capture it. The lock is held until start
  // returns, so even a channel that ends at once cannot mark itself done before then.
  auto it = state_->entries.emplace(state_->entries.end());
  try {
    std::thread([state = state_, it, stop = it->stop.get_token(), serve = std::move(serve)]() mutable {
      serve(stop);
      serve = nullptr;  // the channel's parts go before it counts as ended
      std::lock_guard done_lock(state->mutex);
      it->done = true;
      state->ended.notify_all();
    }).detach();
  } catch (...) {
    // Creating a thread can throw; without this the entry would never become done, and stop_all
    // would wait its full limit for it.
    state_->entries.erase(it);
    return false;
  }
  return true;
}

std::size_t ChannelSet::stop_all(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // Set under the same lock that start takes, so no channel can slip in after the stop requests.
  // Nothing resets it: a stopped set stays closed.
  state_->closed = true;
  for (auto& entry : state_->entries) entry.stop.request_stop();
  state_->ended.wait_for(lock, limit, [&] {
    return std::all_of(state_->entries.begin(), state_->entries.end(), [](const State::Entry& e) { return e.done; });
  });
  state_->drop_done();
  // The number still running after the limit. With three channels of which one does not end in
  // time, the result is 1 and that entry stays in the list.
  return state_->entries.size();
}

std::size_t ChannelSet::running() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->entries.begin(), state_->entries.end(),
                                                [](const State::Entry& e) { return !e.done; }));
}

ChannelSet& CHANNELS() {
  // Never destroyed: stop_channels ends its threads at shutdown, and a thread
  // that outlived that bound must still find it.
  static ChannelSet* channels = new ChannelSet();
  return *channels;
}

std::size_t stop_channels(std::chrono::milliseconds limit) { return CHANNELS().stop_all(limit); }

// ---- start ----

velk::Result<std::string> start_channel(const ChannelEnvironment& env, const cloud_client::Connection& connection,
                                        std::string_view caller_label, const std::optional<velk::Url>& caller_url,
                                        std::optional<velk::shell::PageChannel> on_body) {
  if (!env.app) return velk::fail(std::string(kBusyMessage));
  ChannelPermits& permits = WORKERS();
  // Taken before the other checks, so when no permit is free the caller gets the busy message
  // whatever its page.
  if (!permits.try_take()) return velk::fail(std::string(kBusyMessage));
  Permit permit(&permits);  // given back at once on every failure below

  auto service = cloud_client::model_auth_service(connection, caller_label, caller_url);
  if (!service) return velk::fail(service.error());
  auto folder = env.app_folder ? env.app_folder() : application_folder(connection.settings);
  if (!folder) return velk::fail(std::string(kKeyStorageUnavailable));

  // Held through a shared_ptr because std::function needs a copyable callable, and Channel cannot
  // be copied since Permit only moves.
  auto channel = std::make_shared<Channel>(
      Channel{env, *service, new_channel_value(), *folder, std::move(on_body), std::move(permit)});
  channel->env.window_label = std::string(caller_label);
  // Copied before channel is moved into the lambda. The caller receives the same value that serve
  // sends in the x-velk-model-channel header.
  std::string value = channel->value;
  ChannelSet& channels = env.channels ? *env.channels : CHANNELS();
  // A closed set (the shell is shutting down) starts nothing; the permit goes back with the channel.
  if (!channels.start([channel = std::move(channel)](std::stop_token stop) mutable {
        // Moves the parts out and drops the shared pointer, so serve alone owns them and the
        // permit returns when it ends.
        Channel owned = std::move(*channel);
        channel.reset();
        serve(std::move(owned), stop);
      }))
    return velk::fail(std::string(kBusyMessage));
  return value;
}

velk::Result<std::string> start_business_channel(const ChannelEnvironment& env,
                                                 const cloud_client::Connection& connection) {
  if (!env.app) return velk::fail(std::string(kBusyMessage));
  // No caller URL is passed in here, so it is read from the window. If that gives nothing,
  // start_channel refuses with the message from model_auth_service.
  auto current = page_url(*env.app, env.window_label);
  std::optional<velk::Url> caller = current ? *current : std::nullopt;
  // No body channel is passed, so serve ends this channel if it is offered an agent step.
  return start_channel(env, connection, env.window_label, caller, std::nullopt);
}

velk::Result<std::string> start_business_channel(velk::shell::App& app, const cloud_client::Connection& connection,
                                                 std::string_view caller_label) {
  ChannelEnvironment env;
  env.app = &app;
  env.window_label = std::string(caller_label);
  env.add_key = add_local_key;
  return start_business_channel(env, connection);
}

void start_model_channel(const ChannelEnvironment& env, const std::shared_ptr<cloud_client::Connection>& connection,
                         const velk::shell::Invocation& call, velk::shell::Responder responder) {
  auto on_body = velk::shell::Args(call).optional_channel("onBody");
  if (!on_body) return responder.reject(on_body.error());
  auto value = start_channel(env, *connection, call.window_label, call.caller_url, std::move(*on_body));
  if (!value) return responder.reject(value.error());
  responder.resolve(velk::Json(*value));
}

void register_model_channel_commands(velk::shell::App& app,
                                     const std::shared_ptr<cloud_client::Connection>& connection) {
  ChannelEnvironment env;
  env.app = &app;
  env.add_key = add_local_key;
  // Weak, so the registered command does not keep the connection alive.
  std::weak_ptr<cloud_client::Connection> weak = connection;
  app.dispatcher().add("start_model_channel", [env, weak, &app](const velk::shell::Invocation& call,
                                                                velk::shell::Responder responder) {
    // The call is copied and the responder moved into the task, because both must outlive this
    // handler.
    app.tasks().spawn([env, weak, call, responder = std::move(responder)]() mutable {
      if (auto conn = weak.lock()) start_model_channel(env, conn, call, std::move(responder));
    });
  });
}

// ---- records ----

TransportFailure transport_failure(const velk::http::Error& error) {
  // An error of another kind leaves both flags false and has no status.
  TransportFailure failure;
  failure.connect = error.kind == velk::http::ErrorKind::connect;
  failure.timeout = error.kind == velk::http::ErrorKind::timeout;
  return failure;
}

TransportFailure status_failure(int status) {
  TransportFailure failure;
  failure.status = status;
  return failure;
}

void log_desktop_transport_error(std::string_view stage, const TransportFailure& failure) {
  // A status of 502 at stage "claim" gives "claim failed status=Some(502) connect=false
  // timeout=false".
  VELK_LOG_WARN(kLogTarget, "[desktop-transport] " + std::string(stage) + " failed status=" +
                                (failure.status ? "Some(" + std::to_string(*failure.status) + ")"
                                                : std::string("None")) +
                                " connect=" + (failure.connect ? "true" : "false") +
                                " timeout=" + (failure.timeout ? "true" : "false"));
}

}  // namespace rivuzov::cloud_model
