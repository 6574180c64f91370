/*
 * Asks the deployment who it is and decides whether this shell can work with it. request_handshake
 * builds the URL from the settings, sends one GET through an HTTPS-only client and passes the
 * parsed body to handshake. That function checks readiness, then compatibility, then the
 * identifier, and the first failed check chooses the message for the page. Transport failures,
 * statuses outside 2xx and unparsable bodies share one general message; details of a failed send
 * go to standard error.
 */
#include "cloud_client/handshake.h"

#include <charconv>
#include <cstdio>

#include "cloud_client/connection.h"
#include "cloud_client/messages.h"

namespace rivuzov::cloud_client {
namespace {

// Used for both connecting and the whole exchange, so a slow connect uses up the same ten seconds.
constexpr auto kRequestLimit = std::chrono::seconds(10);

bool is_https(std::string_view url) {
  auto parsed = velk::Url::parse(url);
  return parsed && parsed->scheme() == "https";
}

// Floats, strings and negative numbers give nullopt, as does anything below low.
std::optional<std::uint64_t> integer_at_least(const velk::Json& v, std::uint64_t low) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n >= low) return n;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    // The sign is tested before the cast; -1 would otherwise become the largest uint64 and pass.
    if (n >= 0 && static_cast<std::uint64_t>(n) >= low) return static_cast<std::uint64_t>(n);
  }
  return std::nullopt;
}

// The server's range must contain kProtocolVersion, which is 1. A min of 0 with a max of 2 fits;
// min 2 fails on the lower bound and max 0 on the upper.
bool protocol_fits(const velk::Json& answer) {
  auto it = answer.find("clientProtocol");
  if (it == answer.end() || !it->is_object()) return false;
  auto min = it->find("min");
  auto max = it->find("max");
  if (min == it->end() || max == it->end()) return false;
  auto lo = integer_at_least(*min, 0);
  auto hi = integer_at_least(*max, kProtocolVersion);
  return lo && *lo <= static_cast<std::uint64_t>(kProtocolVersion) && hi;
}

bool shell_version_fits(const velk::Json& answer) {
  auto it = answer.find("minShellVersion");
  if (it == answer.end() || !it->is_string()) return false;
  auto minimum = version(it->get_ref<const std::string&>());
  auto ours = version(kShellVersion);
  // Compared as numbers, not text: a minimum of 1.0.9 accepts 1.0.11 because 9 is below 11, while
  // 1.1.0 is refused at the second number.
  return minimum && ours && *ours >= *minimum;  // lexicographic: major, minor, patch
}

// 1 to 200 bytes, no C0 control, DEL or C1 control (U+0080..U+009F is C2 80..C2 9F).
bool valid_deployment_id(const std::string& id) {
  if (id.empty() || id.size() > 200) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and be refused
    // as control characters.
    auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == 0xc2 && i + 1 < id.size()) {
      auto next = static_cast<unsigned char>(id[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

std::string_view kind_name(velk::http::ErrorKind kind) {
  switch (kind) {
    case velk::http::ErrorKind::connect: return "connect";
    case velk::http::ErrorKind::timeout: return "timeout";
    case velk::http::ErrorKind::tls: return "tls";
    case velk::http::ErrorKind::cancelled: return "cancelled";
    case velk::http::ErrorKind::too_large: return "too_large";
    case velk::http::ErrorKind::protocol: return "protocol";
    case velk::http::ErrorKind::other: break;
  }
  return "other";
}

std::string without(std::string text, const std::string& part) {
  // An empty part is found at every position and erases nothing, so the loop would not end.
  if (part.empty()) return text;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos)) {
    text.erase(pos, part.size());
  }
  return text;
}

}  // namespace

std::expected<velk::http::Response, velk::http::Error> CloudHttpClient::send(
    const velk::http::Request& request) const {
  // Checked at each send, so the rule holds for whatever request a caller builds.
  if (!is_https(request.url)) {
    return std::unexpected(velk::http::Error{velk::http::ErrorKind::other,
                                             "refused: only https URLs are allowed"});
  }
  return client_.send(request);
}

velk::Result<CloudHttpClient> cloud_http_client() {
  velk::http::ClientOptions options;
  options.total_timeout = kRequestLimit;
  options.connect_timeout = kRequestLimit;
  options.user_agent.clear();
  return CloudHttpClient(velk::http::Client(options));
}

std::optional<std::array<std::uint64_t, 3>> version(std::string_view text) {
  std::array<std::uint64_t, 3> out{};
  std::size_t part = 0;
  while (true) {
    auto dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    // Must come before out[part] is written, since a fourth piece would land outside the array.
    if (part >= 3) return std::nullopt;
    if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
    if (piece.empty()) return std::nullopt;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), out[part]);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    ++part;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (part != 3) return std::nullopt;
  return out;
}

velk::Result<std::string> handshake(const velk::Json& answer) {
  auto field = [&](const char* key) -> const velk::Json* {
    // An answer that is not an object has no fields and so counts as not ready; the later checks
    // can then rely on having an object.
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    return it == answer.end() ? nullptr : &*it;
  };
  const auto* mode = field("mode");
  const auto* storage = field("storage");
  const auto* durable = field("durableHistory");
  bool ready = mode && mode->is_string() && *mode == "sse" && storage && storage->is_string() &&
               *storage == "postgres" && durable && durable->is_boolean() && durable->get<bool>();
  if (!ready) return velk::fail(std::string(messages::kNotReady));

  // Checked before the identifier, so an incompatible deployment is reported as such even if its
  // identifier is also bad.
  if (!protocol_fits(answer) || !shell_version_fits(answer)) {
    return velk::fail(std::string(messages::kIncompatible));
  }

  const auto* id = field("deploymentId");
  if (!id || !id->is_string() || !valid_deployment_id(id->get_ref<const std::string&>())) {
    return velk::fail(std::string(messages::kBadDeploymentId));
  }
  return id->get<std::string>();
}

velk::Result<std::string> request_handshake(const velk::BuildSettings& settings) {
  const std::string failed(messages::kConnectionFailed);
  auto client = cloud_http_client();
  if (!client) return velk::fail(failed);
  auto base = origin(settings);
  if (!base) return velk::fail(base.error());
  auto url = base->join(kHandshakePath);
  if (!url) return velk::fail(failed);

  velk::http::Request request;
  request.method = "GET";
  request.url = url->str();
  auto response = client->send(request);
  if (!response) {
    // The description must not carry the URL: it names the deployment.
    std::string line = std::string(messages::kHandshakeFailedPrefix) + "Error { kind: " +
                       std::string(kind_name(response.error().kind)) + ", message: " +
                       without(without(response.error().message, url->str()), base->str()) + " }\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    return velk::fail(failed);
  }
  // A redirect status such as 302 is a failure too.
  if (response->status < 200 || response->status > 299) return velk::fail(failed);
  auto answer = velk::parse_json(response->body);
  if (!answer) return velk::fail(failed);
  return handshake(*answer);
}

}  // namespace rivuzov::cloud_client
