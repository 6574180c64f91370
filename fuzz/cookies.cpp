// Cookie records against URLs. The input is JSON:
//   {"url": "...", "name": "...", "cookies": [{"name", "value", "domain", "path", "secure"}, ...]}
// A chosen value always belongs to a cookie of that name that applies to the URL.
#include <vector>

#include "business_login/cookies.h"
#include "support.h"
#include "velk/base/json.h"
#include "velk/base/url.h"

using velk::fuzz::require;
namespace bl = velk::business_login;

namespace {
std::optional<std::string> string_at(const velk::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = velk::parse_json(velk::fuzz::text(data, size));
  if (!doc || !doc->is_object()) return 0;
  auto url_text = string_at(*doc, "url");
  if (!url_text) return 0;
  auto url = velk::Url::parse(*url_text);
  if (!url) return 0;
  // Only a missing or non-string "name" falls back to the session cookie's name; an explicit ""
  // stays empty and is looked up as such.
  std::string name = string_at(*doc, "name").value_or(std::string(bl::session_cookie_name));

  std::vector<bl::CookieRecord> cookies;
  if (auto list = doc->find("cookies"); list != doc->end() && list->is_array()) {
    for (const auto& item : *list) {
      // A bad element is skipped instead of ending the run, so [1, {"name": "a"}] still yields one
      // record.
      if (!item.is_object()) continue;
      bl::CookieRecord record;
      record.name = string_at(item, "name").value_or("");
      record.value = string_at(item, "value").value_or("");
      // Domain and path stay nullopt when absent, so the scope check sees "no domain" as distinct
      // from an empty one. Name and value lose that difference and become "".
      record.domain = string_at(item, "domain");
      record.path = string_at(item, "path");
      if (auto s = item.find("secure"); s != item.end() && s->is_boolean()) record.secure = s->get<bool>();
      (void)bl::cookie_in_scope(record, *url);
      cookies.push_back(std::move(record));
    }
  }

  // Several records may share the name, so the check accepts any one record that matches name,
  // value and scope together. A nullopt answer is not checked.
  if (auto value = bl::scoped_cookie(cookies, *url, name)) {
    bool found = false;
    for (const auto& c : cookies) found = found || (c.name == name && c.value == *value && bl::cookie_in_scope(c, *url));
    require(found);
  }
  return 0;
}
