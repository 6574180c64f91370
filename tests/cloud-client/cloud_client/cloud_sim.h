#pragma once
// cloud-sim (tools/cloud-sim) as a child process on an ephemeral port, with
// its control routes. Needs the test CA of velk-testenv in the system store.
#include <optional>
#include <string>

#include "velk/base/child_process.h"
#include "velk/base/json.h"
#include "velk/base/result.h"

namespace velk::test {

class CloudSim {
 public:
  // Starts node tools/cloud-sim/server.js and waits for its port line.
  static Result<CloudSim> start();

  int port() const { return port_; }
  const std::string& origin() const { return origin_; }          // "https://127.0.0.1:N"
  const std::string& deployment() const { return deployment_; }  // origin + "/velk-bot/bot"

  // Merges patch into the state of one feature ("handshake", "pages", "session", ...).
  Result<Json> set(const std::string& feature, const Json& patch) const;
  Result<Json> state() const;
  Result<Json> requests() const;
  Result<void> reset() const;
  // How many requests for path (exact) the sim has seen.
  int count(const std::string& path) const;

 private:
  CloudSim(ChildProcess child) : child_(std::move(child)) {}
  Result<Json> call(const std::string& method, const std::string& path, const std::string& body) const;

  ChildProcess child_;
  int port_ = 0;
  std::string origin_, deployment_;
};

}  // namespace velk::test
