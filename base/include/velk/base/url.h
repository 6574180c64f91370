#pragma once
// An absolute URL, parsed strictly (GLib's GUri underneath) and kept in
// normalised form: lower-case scheme and host, default port dropped, path
// dot-segments removed. Inputs from outside are parsed, checked, and passed on
// in this normalised form.
//
// It fails closed: anything a browser's URL parser would read differently is
// refused rather than guessed at — white space, controls, backslashes and raw
// non-ASCII anywhere; two "@" in the authority; percent signs, upper case (for
// non-http(s)/ws(s)/ftp schemes) or invalid punycode in host names; IPv4
// shorthands ("0x7f.1", "127.1", "2130706433"); "file:" URLs; http(s) without
// "//host". What is accepted matches the browser: IPv6 hosts in compressed
// form, "%2e" segments removed as dots, "'" encoded in http(s) queries.
#include <optional>
#include <string>
#include <string_view>

namespace velk {

enum class HostKind { name, ipv4, ipv6 };

class Url {
 public:
  // nullopt unless text is an absolute URL with a scheme (and, for http/https, a host).
  static std::optional<Url> parse(std::string_view text);

  const std::string& scheme() const { return scheme_; }      // "https"
  const std::string& host() const { return host_; }          // "example.com", "127.0.0.1", "::1"
  std::optional<int> port() const { return port_; }          // explicit non-default port
  int effective_port() const;                                // port or the scheme's default, -1 if none
  const std::string& path() const { return path_; }          // "/a/b" (may be empty for opaque URLs)
  const std::optional<std::string>& query() const { return query_; }        // without "?"
  const std::optional<std::string>& fragment() const { return fragment_; }  // without "#"
  const std::string& userinfo() const { return userinfo_; }
  HostKind host_kind() const;

  // "https://host[:port]" (no trailing "/"); "null" for schemes without a host.
  std::string origin() const;
  // The whole normalised URL.
  const std::string& str() const { return text_; }

  // Resolves a reference (absolute or relative) against this URL, RFC 3986.
  std::optional<Url> join(std::string_view reference) const;
  Url without_fragment() const;

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  std::string text_, scheme_, userinfo_, host_, path_;
  std::optional<int> port_;
  std::optional<std::string> query_, fragment_;
};

// application/x-www-form-urlencoded and percent-encoding helpers.
std::string percent_encode(std::string_view text);  // unreserved kept, the rest %XX
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields);
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space = false);

}  // namespace velk
