#pragma once
// Inference jobs: the stored key goes into the request, a worker runs it, its
// output streams to the cloud as the result body and its text deltas go
// straight to the page.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "cloud_model/job_protocol.h"
#include "cloud_model/worker.h"
#include "velk/base/guarded.h"
#include "velk/base/http_client.h"
#include "velk/base/tasks.h"
#include "velk/base/url.h"
#include "velk/shell/page_channel.h"

namespace rivuzov::cloud_model {

inline constexpr std::size_t kIdleCap = 32;
inline constexpr std::chrono::seconds kIdleExpiry{60};
inline constexpr std::size_t kBodyPipeBytes = 65536;
inline constexpr std::size_t kBodyPiece = 4096;
inline constexpr std::string_view kTextPrefix = R"({"type":"desktop-text",)";

// (service base URL text, workerScope or job id).
using WorkerKey = std::pair<std::string, std::string>;
WorkerKey worker_key(const velk::Url& service, const Job& job);

// Idle workers by key, at most kIdleCap of them, each stopped once it has been
// idle for kIdleExpiry. Expiry runs on the given timer service and its clock.
class IdlePool {
 public:
  explicit IdlePool(velk::TimerService& timers = velk::TimerService::shared());
  ~IdlePool();
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  // Removes and returns the entry under key; Poisoned when the lock is broken.
  std::expected<std::optional<Worker>, velk::Poisoned> take(const WorkerKey& key);
  // Puts a worker back (or drops it when the pool is full); false when the lock is broken.
  bool put(const WorkerKey& key, Worker worker);

  std::size_t size();
  void clear();  // stops every idle worker
  std::optional<pid_t> pid_of(const WorkerKey& key);  // for tests and diagnostics
  velk::Clock& clock() const { return timers_.clock(); }

 private:
  struct State {
    velk::Guarded<std::map<WorkerKey, Worker>> workers;
  };
  velk::TimerService& timers_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The process-wide pool.
IdlePool& IDLE();

// Puts a stored provider key into the inference request; false when none fits.
using AddLocalKey = std::function<bool(const std::filesystem::path& app_folder, const velk::Url& service,
                                       const LocalKey& key, velk::Json& inference)>;

// What forward needs besides the job.
struct ForwardContext {
  const velk::Url& service;
  const std::string& cookie;
  std::optional<velk::http::Client>& client;  // the channel's inference client slot
  const std::filesystem::path& app_folder;
  const std::optional<velk::shell::PageChannel>& on_body;
  IdlePool& idle;
  const AddLocalKey& add_key;
  const std::filesystem::path& worker_folder;  // empty: beside the executable
  std::stop_token stop = {};                   // the channel's: ends the job at shutdown
};

// Runs one inference job; false when the channel must end (also once stopped).
bool forward(const Job& job, ForwardContext& context);

// The x-velk-status of a status reply that is not "OK\n".
std::string status_reply_code(std::string_view reply);

}  // namespace rivuzov::cloud_model
