/*
 * Turns URL text into a Url of separately stored, normalised parts plus a rebuilt text, and
 * converts strings to and from percent and form encoding. Url::parse is the hub: it checks
 * characters, splits the raw text, normalises each part with the helpers above it, then writes the
 * parts back out as text_. Url::join only assembles a target string and hands it to parse, so a
 * resolved reference meets the same checks as a typed one. The other Url methods read the stored
 * parts and depend on the form parse gave them: host_ without brackets, port_ empty when it is the
 * default, the fragment last in text_.
 */
#include "velk/base/url.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <vector>

namespace velk {
namespace {

// Everything here is parsed so that a URL we accept means the same thing to
// us as to the browser engine that will load it. Where GLib's RFC 3986 reading
// and a browser's URL parser could part ways (backslashes, white space, two
// "@", numeric host shorthands, non-ASCII hosts), the input is refused.

struct GFreeDeleter {
  void operator()(void* p) const { g_free(p); }
};
using GStr = std::unique_ptr<char, GFreeDeleter>;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// ASCII only and independent of the locale, unlike tolower; other bytes pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}
bool is_unreserved(char c) {
  return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The characters RFC 3986 allows anywhere in a URI, each "%" followed by two
// hex digits. Control characters, spaces, backslashes and non-ASCII bytes are
// all outside this set; a browser would strip or rewrite them.
bool uri_characters_valid(std::string_view text) {
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (is_alpha(c) || is_digit(c)) continue;
    if (kAllowed.find(c) == std::string_view::npos) return false;
    // The length test comes first so that text[i + 1] and text[i + 2] stay in range: "%4" fails
    // here without reading past the end. The two digits are then visited again as ordinary
    // characters.
    if (c == '%' && (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])))
      return false;
  }
  return true;
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp";
}
// Returns -1 for a scheme with no default; a parsed port lies in 0..65535, so it can't equal that.
int default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return -1;
}

std::optional<std::size_t> scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

// Canonical dotted-decimal IPv4 only: four parts, 0..255, no leading zeros.
bool canonical_ipv4(std::string_view host) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    while (i < host.size() && is_digit(host[i])) ++i;
    std::size_t len = i - start;
    // An empty part covers "1..2.3" and a trailing dot. The three-digit cap also keeps the value
    // at 999 or less, so the conversion below can't overflow.
    if (len == 0 || len > 3 || (len > 1 && host[start] == '0')) return false;
    int value = 0;
    std::from_chars(host.data() + start, host.data() + i, value);
    if (value > 255) return false;
    ++parts;
    if (i == host.size()) break;
    // A dot after the fourth part means a fifth would follow, so "1.2.3.4.5" stops here.
    if (host[i] != '.' || parts == 4) return false;
    ++i;
  }
  return parts == 4;
}

// A browser reads a host whose last label is a number ("0x7f.1", "2130706433",
// "127.1") as an IPv4 address in one of several shorthand forms.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is ignored, so "1.2.3.4." still counts as ending in a number; canonical_ipv4
  // then rejects it and parse() refuses the host.
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  std::string_view last = labels.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  // A bare "0x" counts as a number too, because all_of is true for an empty range.
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X'))
    return std::all_of(last.begin() + 2, last.end(), is_hex);
  return false;
}

// The compressed form a browser shows: lower-case hex, the first longest run
// of two or more zero pieces as "::", no embedded IPv4 notation.
std::string serialise_ipv6(const std::array<std::uint8_t, 16>& bytes) {
  std::array<unsigned, 8> pieces{};
  for (int i = 0; i < 8; ++i) pieces[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
  // Starting at length 1 means a lone zero piece doesn't qualify, and the strict comparison below
  // keeps the earlier of two equal runs. 2001:db8:0:0:1:0:0:1 has two runs of two and becomes
  // "2001:db8::1:0:0:1".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before the run has already written its own colon, so one more completes "::". At
      // the very start there is no such piece, so both are written here.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, end);
    if (i != 7) out += ':';
  }
  return out;
}

// "xn--" labels must be punycode that converts back to exactly themselves.
bool punycode_labels_valid(const std::string& host) {
  if (host.find("xn--") == std::string::npos) return true;
  // The host goes to Unicode and back, and must come out the same. It has to be lower-case
  // already, since only the converted side is lowered before the comparison. A failed conversion
  // gives null and refuses the host.
  GStr unicode(g_hostname_to_unicode(host.c_str()));
  if (!unicode) return false;
  GStr ascii(g_hostname_to_ascii(unicode.get()));
  return ascii && lowered(ascii.get()) == host;
}

bool single_dot(std::string_view s) { return s == "." || lowered(s) == "%2e"; }
bool double_dot(std::string_view s) {
  std::string l = lowered(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Dot segments as a browser removes them, including their percent-encoded forms.
std::string normalise_path(std::string_view path) {
  // Works as a stack of views into the path: "/a/b/../c" pushes a and b, pops b, pushes c and
  // gives "/a/c". Empty segments are kept, so "/a//b" is unchanged.
  std::vector<std::string_view> out;
  std::size_t start = 1;  // path starts with "/"
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view seg =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool last = slash == std::string_view::npos;
    if (double_dot(seg)) {
      // A ".." at the root has nothing to remove and is dropped.
      if (!out.empty()) out.pop_back();
      // A dot segment at the end leaves an empty segment behind to keep the trailing slash:
      // "/a/b/.." becomes "/a/", not "/a".
      if (last) out.emplace_back();
    } else if (single_dot(seg)) {
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    start = slash + 1;
  }
  std::string result;
  for (auto seg : out) {
    result += '/';
    result += seg;
  }
  return result.empty() ? "/" : result;
}

// Credentials the way a browser serialises them: an empty password is dropped,
// and the characters it percent-encodes in user names and passwords are encoded.
std::string normalise_userinfo(std::string_view userinfo) {
  // "%" is left alone, so text that is already encoded isn't encoded twice. join() relies on this
  // when it feeds stored credentials through parse() again.
  auto encode = [](std::string_view part) {
    std::string out;
    for (char c : part) {
      if (c == ';' || c == '=' || c == ':') {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[static_cast<unsigned char>(c) & 15];
      } else {
        out += c;
      }
    }
    return out;
  };
  // Only the first colon separates the two parts; later ones belong to the password, so "a:b:c"
  // becomes "a:b%3Ac".
  std::size_t colon = userinfo.find(':');
  std::string user = encode(userinfo.substr(0, colon));
  std::string pass = colon == std::string_view::npos ? "" : encode(userinfo.substr(colon + 1));
  return pass.empty() ? user : user + ":" + pass;
}

bool has_bracket(std::string_view s) {
  return s.find_first_of("[]") != std::string_view::npos;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  if (text.empty() || text.size() > (1u << 20) || !uri_characters_valid(text)) return std::nullopt;
  auto scheme_len = scheme_length(text);
  if (!scheme_len) return std::nullopt;

  Url url;
  url.scheme_ = lowered(text.substr(0, *scheme_len));
  if (url.scheme_ == "file") return std::nullopt;  // drive letters and hosts follow other rules
  const bool special = special_scheme(url.scheme_);
  std::string_view rest = text.substr(*scheme_len + 1);
  const bool has_authority = rest.starts_with("//");
  if (special && !has_authority) return std::nullopt;
  if (has_authority) {
    // With no delimiter, find_first_of gives npos, and npos - 2 is still far beyond the end, so
    // substr simply takes the rest.
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
    // GLib splits credentials at the first "@", browsers at the last.
    if (std::count(authority.begin(), authority.end(), '@') > 1) return std::nullopt;
  }

  // RFC 3986's own split of the raw text (GLib would re-encode parts of it,
  // and a browser keeps them as written); GLib then confirms the grammar.
  std::string owned(text);
  if (!g_uri_is_valid(owned.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS),
                      nullptr))
    return std::nullopt;
  std::string_view authority;
  if (has_authority) {
    std::size_t end = rest.find_first_of("/?#", 2);
    authority = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  std::optional<std::string_view> query, fragment;
  // The fragment is cut off before the query is looked for, because it may contain "?": "/a#b?c"
  // has the fragment "b?c" and no query. The optionals keep an empty query ("/a?") distinct from
  // none.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  std::string_view path_v = rest;
  // The character check lets brackets through for the sake of IPv6 hosts; in other positions they
  // are refused.
  if (has_bracket(path_v) || (query && has_bracket(*query)) || (fragment && has_bracket(*fragment)))
    return std::nullopt;

  bool ipv6 = false;
  std::string host_text;
  if (has_authority) {
    std::optional<std::string_view> userinfo;
    std::string_view hostport = authority;
    if (std::size_t at = authority.find('@'); at != std::string_view::npos) {
      userinfo = authority.substr(0, at);
      hostport = authority.substr(at + 1);
    }
    if (userinfo && has_bracket(*userinfo)) return std::nullopt;
    std::string_view raw_host, port_text;
    if (hostport.starts_with('[')) {
      std::size_t close = hostport.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      raw_host = hostport.substr(1, close - 1);
      std::string_view after = hostport.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port_text = after.substr(1);
      }
      std::array<std::uint8_t, 16> bytes{};
      std::string h(raw_host);
      if (inet_pton(AF_INET6, h.c_str(), bytes.data()) != 1) return std::nullopt;
      host_text = serialise_ipv6(bytes);
      ipv6 = true;
    } else {
      std::size_t colon = hostport.find(':');
      raw_host = hostport.substr(0, colon);
      if (colon != std::string_view::npos) port_text = hostport.substr(colon + 1);
      // "%" isn't in this set, so a percent-encoded host is refused rather than decoded.
      for (char c : raw_host)
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
      if (special) {
        host_text = lowered(raw_host);
        if (host_text.empty()) return std::nullopt;
        if (ends_in_number(host_text) && !canonical_ipv4(host_text)) return std::nullopt;
        if (!punycode_labels_valid(host_text)) return std::nullopt;
      } else {
        // Browsers keep the case of hosts of other schemes; refuse rather than differ.
        if (lowered(raw_host) != raw_host) return std::nullopt;
        host_text = raw_host;
      }
    }
    if (!port_text.empty()) {
      int port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return std::nullopt;
        port = port * 10 + (c - '0');
        // Testing after each digit keeps the number small however many digits follow, so the int
        // can't overflow. Leading zeros are harmless: "0080" is 80.
        if (port > 65535) return std::nullopt;
      }
      if (port != default_port(url.scheme_)) url.port_ = port;
    }
    if (userinfo) url.userinfo_ = normalise_userinfo(*userinfo);
    if (host_text.empty() && (!url.userinfo_.empty() || url.port_)) return std::nullopt;
  }
  url.host_ = host_text;

  if (has_authority || path_v.starts_with('/')) {
    if (path_v.empty()) {
      url.path_ = special ? "/" : "";
    } else {
      url.path_ = normalise_path(path_v);
    }
    // Without an authority a path starting "//" would read back as one.
    if (!has_authority && url.path_.starts_with("//")) return std::nullopt;
  } else {
    url.path_ = std::string(path_v);  // opaque: "about:srcdoc", "javascript:..."
  }

  if (query) {
    std::string q;
    for (char c : *query) {
      if (special && c == '\'') q += "%27";  // browsers encode it in special-scheme queries
      else q += c;
    }
    url.query_ = std::move(q);
  }
  if (fragment) url.fragment_ = std::string(*fragment);

  std::string out = url.scheme_ + ":";
  if (has_authority) {
    out += "//";
    if (!url.userinfo_.empty()) out += url.userinfo_ + "@";
    out += ipv6 ? "[" + url.host_ + "]" : url.host_;
    if (url.port_) out += ":" + std::to_string(*url.port_);
  }
  out += url.path_;
  if (url.query_) out += "?" + *url.query_;
  if (url.fragment_) out += "#" + *url.fragment_;
  url.text_ = std::move(out);
  return url;
}

// Gives -1 when no port is stored and the scheme has no default.
int Url::effective_port() const { return port_ ? *port_ : default_port(scheme_); }

HostKind Url::host_kind() const {
  // A colon is proof enough of IPv6, since parse() cuts other hosts at their first colon.
  if (host_.find(':') != std::string::npos) return HostKind::ipv6;
  if (canonical_ipv4(host_)) return HostKind::ipv4;
  return HostKind::name;
}

std::string Url::origin() const {
  // A URL without a host yields the text "null", so two such origins compare equal as strings.
  if (host_.empty()) return "null";
  std::string out = scheme_ + "://";
  out += host_kind() == HostKind::ipv6 ? "[" + host_ + "]" : host_;
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::optional<Url> Url::join(std::string_view reference) const {
  if (!uri_characters_valid(reference)) return std::nullopt;
  // A reference with its own scheme ignores the base entirely. "https:x" is therefore refused by
  // parse() for lacking "//", not resolved as a relative path.
  if (scheme_length(reference)) return parse(reference);
  std::string_view ref = reference;
  std::optional<std::string_view> ref_fragment;
  if (std::size_t hash = ref.find('#'); hash != std::string_view::npos) {
    ref_fragment = ref.substr(hash + 1);
    ref = ref.substr(0, hash);
  }
  const bool hierarchical = text_.starts_with(scheme_ + "://") || path_.starts_with('/');
  // A relative reference needs a hierarchical base ("about:blank" has none);
  // a fragment alone is fine on any base.
  if (!hierarchical && !ref.empty()) return std::nullopt;

  // RFC 3986 section 5.2.2; parse() removes the dot segments afterwards.
  std::string authority_prefix = scheme_ + ":";
  if (text_.starts_with(scheme_ + "://")) {
    authority_prefix += "//";
    if (!userinfo_.empty()) authority_prefix += userinfo_ + "@";
    authority_prefix += host_kind() == HostKind::ipv6 ? "[" + host_ + "]" : host_;
    if (port_) authority_prefix += ":" + std::to_string(*port_);
  }
  std::string target;
  // "//other/x" takes only the scheme from the base and replaces the rest.
  if (ref.starts_with("//")) {
    target = scheme_ + ":" + std::string(ref);
  } else {
    std::string_view ref_path = ref.substr(0, ref.find('?'));
    std::optional<std::string_view> ref_query;
    if (std::size_t mark = ref.find('?'); mark != std::string_view::npos) ref_query = ref.substr(mark + 1);
    target = authority_prefix;
    if (ref_path.empty()) {
      target += path_;
      if (ref_query) target += "?" + std::string(*ref_query);
      else if (query_) target += "?" + *query_;
    } else {
      if (ref_path.starts_with('/')) {
        target += ref_path;
      } else if (host_.empty() && path_.empty()) {
        target += "/" + std::string(ref_path);
      } else {
        // The base path is kept through its last slash: "/a/b" with "../c" gives "/a/../c", which
        // parse() reduces to "/c".
        target += path_.substr(0, path_.rfind('/') + 1);
        target += ref_path;
      }
      if (ref_query) target += "?" + std::string(*ref_query);
    }
  }
  // The base's own fragment is not carried over, so an empty reference yields the base without it.
  if (ref_fragment) target += "#" + std::string(*ref_fragment);
  return parse(target);
}

Url Url::without_fragment() const {
  Url copy = *this;
  if (copy.fragment_) {
    // Relies on parse() writing the fragment last: for "#top" it cuts three characters plus the
    // "#". An empty fragment loses just the "#".
    copy.text_.resize(copy.text_.size() - copy.fragment_->size() - 1);
    copy.fragment_.reset();
  }
  return copy;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_unreserved(c)) {
      out += c;
    } else {
      // char may be signed, and a negative value would index outside kHex. Encoding works byte by
      // byte, so a two-byte UTF-8 letter becomes two escapes.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

namespace {
// The application/x-www-form-urlencoded byte serialiser browsers use.
void form_append(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // This set differs from percent_encode's: "*" stays as it is and "~" is escaped. A literal "+"
    // becomes "%2B", which keeps it distinct from a space.
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
}
}  // namespace

std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    // Each field writes at least "=", so out is empty only before the first one. The pairs q, "a
    // b" and x, "1+1" give "q=a+b&x=1%2B1".
    if (!out.empty()) out += '&';
    form_append(out, name);
    out += '=';
    form_append(out, value);
  }
  return out;
}

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // One malformed escape refuses the whole text instead of passing it through or returning a
      // partial result.
      if (i + 2 >= text.size() || !is_hex(text[i + 1]) || !is_hex(text[i + 2])) return std::nullopt;
      int v = 0;
      std::from_chars(text.data() + i + 1, text.data() + i + 3, v, 16);
      out += static_cast<char>(v);
      // Skips the two digits; the loop steps past the "%". Decoded output isn't scanned again, so
      // "%2541" becomes "%41", not "A".
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace velk
