#include "cloud_sim.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <unistd.h>

#include "velk/base/http_client.h"

namespace velk::test {
namespace {

std::optional<std::filesystem::path> find_node() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    auto candidate = std::filesystem::path(dir) / "node";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::filesystem::path source_dir() {
  const char* dir = std::getenv("VELK_SOURCE_DIR");
  return dir ? std::filesystem::path(dir) : std::filesystem::path(VELK_TEST_SOURCE_DIR);
}

}  // namespace

Result<CloudSim> CloudSim::start() {
  auto node = find_node();
  if (!node) return fail("node not found on PATH");
  auto script = source_dir() / "tools" / "cloud-sim" / "server.js";
  auto child = ChildProcess::spawn(*node, {script.string(), "--port", "0", "--exit-with-stdin"});
  if (!child) return fail("cloud-sim did not start: " + child.error());
  CloudSim sim(std::move(*child));
  auto line = sim.child_.read_line(4096, 60000);
  if (!line) return fail("cloud-sim printed no port");
  auto info = parse_json(*line);
  if (!info || !info->is_object() || !info->contains("port")) return fail("cloud-sim said: " + *line);
  sim.port_ = (*info)["port"].get<int>();
  sim.origin_ = (*info)["origin"].get<std::string>();
  sim.deployment_ = (*info)["deployment"].get<std::string>();
  return sim;
}

Result<Json> CloudSim::call(const std::string& method, const std::string& path,
                            const std::string& body) const {
  http::ClientOptions options;
  options.total_timeout = std::chrono::seconds(30);
  http::Client client(options);
  http::Request request;
  request.method = method;
  request.url = origin_ + path;
  request.body = body;
  if (!body.empty()) request.headers.push_back({"content-type", "application/json"});
  auto response = client.send(request);
  if (!response) return fail("cloud-sim control: " + response.error().message);
  auto value = parse_json(response->body);
  if (response->status != 200 || !value) {
    return fail("cloud-sim control " + path + ": " + std::to_string(response->status));
  }
  return *value;
}

Result<Json> CloudSim::set(const std::string& feature, const Json& patch) const {
  return call("POST", "/__sim/state/" + feature, to_json_text(patch));
}
Result<Json> CloudSim::state() const { return call("GET", "/__sim/state", ""); }
Result<Json> CloudSim::requests() const { return call("GET", "/__sim/requests", ""); }
Result<void> CloudSim::reset() const {
  auto r = call("POST", "/__sim/reset", "");
  if (!r) return fail(r.error());
  return {};
}

int CloudSim::count(const std::string& path) const {
  auto all = requests();
  if (!all) return -1;
  int n = 0;
  for (const auto& r : *all) {
    if (r.value("path", "") == path) ++n;
  }
  return n;
}

}  // namespace velk::test
