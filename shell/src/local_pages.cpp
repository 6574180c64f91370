/*
 * Answers requests for the application's own pages from memory. A request must match the local
 * origin; its path is then looked up among the routes and after that among the embedded assets,
 * which are unpacked on each request if compressed. Failures come back as plain-text 404 or 500
 * responses. The tables are used without a lock, so routes and assets must be added before
 * requests can arrive on another thread.
 */
#include "velk/shell/local_pages.h"

#include <brotli/decode.h>

#include "velk/shell/capabilities.h"

namespace velk::shell {
namespace {

// Assets are small; a bound keeps a damaged or hostile stream from growing without end.
constexpr std::size_t kMaxDecoded = 64u << 20;

// Gives nothing for a damaged stream, one cut short, one followed by extra bytes, or one that
// unpacks beyond kMaxDecoded. A cut stream ends the loop by asking for more input, which is not
// success.
std::optional<std::string> brotli_decode(std::span<const unsigned char> in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  const uint8_t* next_in = in.data();
  size_t avail_in = in.size();
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[16384];
    // The whole buffer is offered again each round, and the decoder lowers avail_out by what it
    // wrote: 384 left of 16384 means 16000 bytes to append.
    uint8_t* next_out = buf;
    size_t avail_out = sizeof buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    // Tested after each block, so the text can pass the bound by at most one buffer before it is
    // given up. Exactly 64 MiB is still accepted.
    if (out.size() > kMaxDecoded) r = BROTLI_DECODER_RESULT_ERROR;
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

LocalResponse text_response(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body), {}};
}

}  // namespace

std::string content_type_for(std::string_view name) {
  // Only the text after the last dot counts, in lower case: "a.min.js" is a script, while "A.PNG"
  // or a name without a dot gets the general binary type.
  auto dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

LocalPages::LocalPages(std::string csp) : csp_(std::move(csp)) {}

// Stores the span and not the bytes, so the data must outlive this object. Names carry no leading
// "/", since respond() strips it; adding a name again replaces the asset.
void LocalPages::add_asset(std::string name, std::span<const unsigned char> bytes, bool brotli) {
  assets_[std::move(name)] = Asset{bytes, brotli};
}

// Unlike asset names, route paths keep their leading "/".
void LocalPages::add_route(std::string path, std::function<LocalResponse(const Url&)> route) {
  routes_[std::move(path)] = std::move(route);
}

std::string LocalPages::origin() const {
  return std::string(kLocalScheme) + "://" + std::string(kLocalHost);
}

Url LocalPages::root() const { return *Url::parse(origin() + "/"); }

// The user name is tested separately because origin_of leaves it out of the text it builds.
bool LocalPages::is_local(const Url& url) const { return origin_of(url) == origin() && url.userinfo().empty(); }

Url LocalPages::page_url(std::string_view name) const {
  // The index page has one address, the root, whichever way it is named.
  if (name.empty() || name == "index.html" || name == "/index.html") return root();
  if (auto u = root().join(name)) return *u;
  return root();
}

LocalResponse LocalPages::respond(const Url& request) const {
  if (!is_local(request)) return text_response(404, "not found");
  std::string path = request.path().empty() ? "/" : request.path();
  // Routes are tried first, so a route hides an asset of the same path.
  if (auto r = routes_.find(path); r != routes_.end()) return r->second(request);
  // "/" becomes "index.html" and "/css/a.css" becomes "css/a.css", the form used as the asset key.
  std::string name = path == "/" ? "index.html" : path.substr(1);
  auto it = assets_.find(name);
  if (it == assets_.end()) return text_response(404, "not found");
  LocalResponse resp{200, content_type_for(name), {}, {}};
  if (it->second.brotli) {
    auto body = brotli_decode(it->second.bytes);
    if (!body) return text_response(500, "asset could not be decoded");
    resp.body = std::move(*body);
  } else {
    resp.body.assign(reinterpret_cast<const char*>(it->second.bytes.data()), it->second.bytes.size());
  }
  return resp;
}

}  // namespace velk::shell
