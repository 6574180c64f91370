#pragma once
// The desktop model channel: a page asks for a channel value, and a thread of
// its own long-polls the cloud's job queue for that channel, claims each
// offered job, runs it and reports the outcome, until the cloud or a local
// check ends it. From outside, only the shell's shutdown ends channels.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "cloud_client/connection.h"
#include "cloud_model/forward.h"
#include "cloud_model/job_protocol.h"
#include "velk/base/clock.h"
#include "velk/base/http_client.h"
#include "velk/base/result.h"
#include "velk/base/url.h"
#include "velk/shell/app.h"
#include "velk/shell/commands.h"
#include "velk/shell/page_channel.h"

namespace rivuzov::cloud_model {

inline constexpr std::string_view kBusyMessage = "Desktop model transport is busy.";
inline constexpr std::string_view kKeyStorageUnavailable = "Desktop key storage unavailable.";
inline constexpr int kChannelPermits = 32;

// The process-wide channel permits (`WORKERS`): taking one never waits.
class ChannelPermits {
 public:
  explicit ChannelPermits(int permits) : total_(permits), free_(permits) {}
  bool try_take();
  void give_back();
  int in_use() const;

 private:
  const int total_;
  std::atomic<int> free_;
};
ChannelPermits& WORKERS();

inline constexpr std::chrono::seconds kShutdownLimit{5};

// The serving threads of the running channels. At shutdown they are asked to
// stop (their requests and waits honour the token) and joined, so none of them
// still touches the app or process-wide state while those are torn down.
class ChannelSet {
 public:
  ChannelSet();
  ~ChannelSet();  // stop_all(kShutdownLimit)
  ChannelSet(const ChannelSet&) = delete;
  ChannelSet& operator=(const ChannelSet&) = delete;

  // Runs serve on a thread of its own; false once the set is closed or when
  // no thread can be started.
  bool start(std::function<void(std::stop_token)> serve);
  // Closes the set to new channels, asks every running one to stop and waits
  // at most limit for them; returns how many still run after it (their
  // threads are then left to end on their own).
  std::size_t stop_all(std::chrono::milliseconds limit);
  // Serving threads not yet ended.
  std::size_t running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};
// The process's channels; never destroyed, stopped by stop_channels.
ChannelSet& CHANNELS();
// Shutdown, after the event loop has ended and before the app goes: stops
// every channel of the process, waiting at most limit.
std::size_t stop_channels(std::chrono::milliseconds limit = kShutdownLimit);

// What a channel uses from the process; tests replace the parts they control.
struct ChannelEnvironment {
  velk::shell::App* app = nullptr;  // the cloud window's app; outlives its channels
  std::string window_label = "main";
  IdlePool* idle = nullptr;         // null: IDLE()
  ChannelSet* channels = nullptr;   // null: CHANNELS()
  AddLocalKey add_key;              // the stored-key lookup of the model keys
  std::filesystem::path worker_folder;  // empty: beside the running executable
  velk::Clock* clock = nullptr;     // null: the steady clock (404 grace)
  std::chrono::milliseconds receipt_deadline = kReceiptDeadline;  // for an MCP worker's receipt
  // null: the application folder of the model keys
  std::function<velk::Result<std::filesystem::path>()> app_folder;
};

// The common start: a permit, the caller check, the application folder, a new
// value and the serving thread. Returns the channel value or the message.
velk::Result<std::string> start_channel(const ChannelEnvironment& env, const cloud_client::Connection& connection,
                                        std::string_view caller_label, const std::optional<velk::Url>& caller_url,
                                        std::optional<velk::shell::PageChannel> on_body);

// The merchant login's start: the cloud window's current page is the caller,
// there is no body channel. Blocks while the page URL is read (never call it on
// the UI thread with a lock the UI takes).
velk::Result<std::string> start_business_channel(const ChannelEnvironment& env,
                                                 const cloud_client::Connection& connection);
// The same with the shell's own environment, for the page of the window
// labelled caller_label (the merchant login's channel starter).
velk::Result<std::string> start_business_channel(velk::shell::App& app, const cloud_client::Connection& connection,
                                                 std::string_view caller_label);

// The command `start_model_channel`; answers on the app's task pool.
void start_model_channel(const ChannelEnvironment& env, const std::shared_ptr<cloud_client::Connection>& connection,
                         const velk::shell::Invocation& call, velk::shell::Responder responder);

// Adds `start_model_channel` to the app's dispatcher; jobs take their keys
// through add_local_key.
void register_model_channel_commands(velk::shell::App& app,
                                     const std::shared_ptr<cloud_client::Connection>& connection);

// One failed exchange with the job queue, for the Warn record.
struct TransportFailure {
  std::optional<int> status;  // an answer outside 200-299
  bool connect = false;
  bool timeout = false;
};
TransportFailure transport_failure(const velk::http::Error& error);
TransportFailure status_failure(int status);
void log_desktop_transport_error(std::string_view stage, const TransportFailure& failure);

}  // namespace rivuzov::cloud_model
