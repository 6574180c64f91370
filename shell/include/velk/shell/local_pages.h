#pragma once
// Local pages: one custom-scheme origin served from memory. Every response
// carries the content security policy. "/" serves "index.html"; no other name
// is rewritten. Dynamic routes answer from a callback on the UI thread.
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velk/base/url.h"

namespace velk::shell {

inline constexpr std::string_view kLocalScheme = "velk-app";
inline constexpr std::string_view kLocalHost = "localhost";

struct LocalResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // added to the CSP header
};

class LocalPages {
 public:
  explicit LocalPages(std::string csp = {});

  // name: the path without the leading "/" ("index.html", "assets/app.js").
  // bytes must outlive this object (embedded data); brotli: stored compressed,
  // decoded when served. The content type follows the name's extension.
  void add_asset(std::string name, std::span<const unsigned char> bytes, bool brotli = false);
  // path: "/connection.json". Runs on the UI thread for each request.
  void add_route(std::string path, std::function<LocalResponse(const Url& request)> route);

  std::string origin() const;  // "velk-app://localhost"
  Url root() const;            // "velk-app://localhost/"
  // True when url is of the local-page origin.
  bool is_local(const Url& url) const;
  // Resolves a configured page name ("index.html") to its URL (the root for index.html).
  Url page_url(std::string_view name) const;

  // The response for a request URL: 404 for unknown paths or another origin,
  // 500 when a compressed asset does not decode. Query and fragment are ignored.
  LocalResponse respond(const Url& request) const;
  const std::string& csp() const { return csp_; }

 private:
  struct Asset {
    std::span<const unsigned char> bytes;
    bool brotli;
  };
  std::string csp_;
  std::map<std::string, Asset, std::less<>> assets_;
  std::map<std::string, std::function<LocalResponse(const Url&)>, std::less<>> routes_;
};

// The content type for a file name by extension; "application/octet-stream" if unknown.
std::string content_type_for(std::string_view name);

}  // namespace velk::shell
