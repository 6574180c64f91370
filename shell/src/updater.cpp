/*
 * Finds a newer release through a JSON manifest and fetches its archive over https. build
 * validates the options once, and check and download rely on that. check turns the manifest into a
 * Release, or into an empty optional when there is nothing to offer; the caller passes that
 * Release to download, which returns the archive bytes once their signature matches the configured
 * key. Both make a fresh client per call, and failures come back as Result errors.
 */
#include "velk/shell/updater.h"

#include <charconv>

#include "velk/base/http_client.h"
#include "velk/base/json.h"

namespace velk::shell::updater {
namespace {

http::Client make_client(const UpdaterOptions& options, std::uint64_t max_bytes) {
  http::ClientOptions client;
  client.total_timeout = options.timeout;
  // Connecting gets at most 10 seconds of the total: a 30 s timeout leaves 10 s for it, a 3 s
  // timeout all 3 s.
  client.connect_timeout = std::min(options.timeout, std::chrono::milliseconds(10000));
  client.user_agent = options.user_agent;
  client.max_response_bytes = static_cast<std::size_t>(max_bytes);
  client.https_only = true;
  return http::Client(client);
}

std::string describe(const http::Error& error) {
  return std::string(http::to_string(error.kind)) + ": " + error.message;
}

Result<std::string> string_member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fail("manifest: \"" + std::string(key) + "\" is not a string");
  return it->get<std::string>();
}

std::string optional_string(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Matches the header name in lower case only, and the first match decides. The whole value must be
// a decimal number that fits 64 bits: "120" gives 120, while "120x", an empty value or an overflow
// gives nullopt, the same as no header.
std::optional<std::uint64_t> content_length(const std::vector<http::Header>& headers) {
  for (const auto& h : headers) {
    if (h.name != "content-length") continue;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), value);
    if (ec == std::errc() && end == h.value.data() + h.value.size() && !h.value.empty()) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<Url> parse_endpoint(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return fail("endpoint: not an absolute URL");
  if (url->scheme() != "https") return fail("endpoint: not https");
  if (!url->userinfo().empty() || url->fragment()) return fail("endpoint: credentials or fragment");
  return *url;
}

Result<Updater> Updater::build(UpdaterOptions options) {
  if (options.endpoint.scheme() != "https") return fail("updater: the endpoint is not https");
  // Checking the version and the key here makes a bad configuration fail before any request is
  // sent, and lets check dereference the parsed running version.
  if (!parse_version(options.running_version)) return fail("updater: the running version is not a version");
  if (auto key = check_public_key(options.pubkey); !key) return fail("updater: " + key.error());
  if (options.platform.os.empty() || options.platform.arch.empty()) return fail("updater: unknown platform");
  if (!options.version_rule) options.version_rule = newer_release;
  return Updater(std::move(options));
}

Result<std::optional<Release>> Updater::check(std::stop_token stop) const {
  const auto client = make_client(options_, options_.max_manifest_bytes);
  http::Request request;
  request.url = options_.endpoint.str();
  request.headers = {{"accept", "application/json", false}};
  request.stop = stop;
  auto response = client.send(request);
  if (!response) return fail("manifest: " + describe(response.error()));
  // An empty optional is a success without an update, here and when the version rule declines;
  // failures become errors.
  if (response->status == 204) return std::optional<Release>();
  if (response->status != 200) return fail("manifest: status " + std::to_string(response->status));

  auto doc = parse_json(response->body);
  if (!doc || !doc->is_object()) return fail("manifest: not a JSON object");
  auto version_text = string_member(*doc, "version");
  if (!version_text) return fail(version_text.error());
  auto version = parse_version(*version_text);
  if (!version) return fail("manifest: \"version\" is not a version");
  const auto running = parse_version(options_.running_version);  // checked by build
  // The rule runs before the platform lookup, so a manifest without an entry for this platform is
  // an error only when its version would be offered.
  if (!options_.version_rule(*running, *version)) return std::optional<Release>();

  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object()) return fail("manifest: no \"platforms\"");
  auto entry = platforms->find(options_.platform.key());
  if (entry == platforms->end() || !entry->is_object())
    return fail("manifest: no entry for " + options_.platform.key());
  auto url_text = string_member(*entry, "url");
  if (!url_text) return fail(url_text.error());
  auto signature = string_member(*entry, "signature");
  if (!signature) return fail(signature.error());
  // Any absolute URL passes here; download is where a scheme other than https is refused.
  auto url = Url::parse(*url_text);
  if (!url) return fail("manifest: \"url\" is not an absolute URL");

  Release release{.version = *version_text,
                  .running_version = options_.running_version,
                  .download_url = *url,
                  .signature = *signature,
                  .notes = optional_string(*doc, "notes"),
                  .pub_date = optional_string(*doc, "pub_date")};
  return std::optional<Release>(std::move(release));
}

Result<std::string> Updater::download(const Release& release, const Progress& progress,
                                      std::stop_token stop) const {
  if (release.download_url.scheme() != "https") return fail("download: not https");
  const auto client = make_client(options_, options_.max_download_bytes);
  http::Request request;
  request.url = release.download_url.str();
  request.headers = {{"accept", "application/octet-stream", false}};
  request.stop = stop;
  std::optional<std::uint64_t> total;
  int status = 0;
  // Returns true only for a 200 whose announced length, if any, is within max_download_bytes. It
  // also fills status and total, which the chunk callback and the checks after the transfer read.
  request.on_head = [&](int code, const std::vector<http::Header>& headers) {
    status = code;
    total = content_length(headers);
    if (total && *total > options_.max_download_bytes) return false;
    return code == 200;
  };
  std::string bytes;
  auto response = client.send_streaming(request, [&](std::string_view chunk) {
    bytes.append(chunk);
    if (progress) progress(chunk.size(), total);
    return true;
  });
  // Tested before the response, so a 404 is reported as "status 404" and not as a transfer error
  // that refusing the head may cause. Zero means that on_head did not run.
  if (status != 0 && status != 200) return fail("download: status " + std::to_string(status));
  if (!response) return fail("download: " + describe(response.error()));
  if (response->status != 200) return fail("download: status " + std::to_string(response->status));
  if (total && bytes.size() != *total) return fail("download: shorter than announced");

  auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  // The bytes leave this function only after the signature over the complete archive matches,
  // which is why they are collected in memory first.
  if (auto verified = verify_minisign(options_.pubkey, release.signature, data); !verified)
    return fail("download: " + verified.error());
  return bytes;
}

}  // namespace velk::shell::updater
