/*
 * Turns JSON text into an AppConfig and stops at the first fault with a message. Variables are
 * replaced throughout the parsed tree first, so the typed readers that follow see finished
 * strings. Those readers copy members into the config and leave its defaults where a member is
 * absent. Permissions must be gathered before capabilities, which are stored with their permission
 * names already expanded into command lists. The config is returned only at the end, so a failure
 * never hands out a half-filled one.
 */
#include "velk/shell/app_config.h"

namespace velk::shell {
namespace {

// One pass over the source text: inserted values are not searched again, so a value holding "${"
// stays as it is. With v = "1.2", "a${v}b" has start 1 and end 4, takes the name "v" and gives
// "a1.2b". A "$" without a brace is plain text.
Result<std::string> substitute(const std::string& text, const std::map<std::string, std::string>& vars) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto start = text.find("${", pos);
    if (start == std::string::npos) break;
    auto end = text.find('}', start + 2);
    if (end == std::string::npos) return fail("application configuration: unterminated variable in \"" + text + "\"");
    std::string name = text.substr(start + 2, end - start - 2);
    auto it = vars.find(name);
    if (it == vars.end()) return fail("application configuration: unknown variable " + name);
    out += text.substr(pos, start - pos);
    out += it->second;
    pos = end + 1;
  }
  // The tail after the last variable, or the whole text when there was none.
  out += text.substr(pos);
  return out;
}

// Works in place and depth first, on values only: object keys keep their "${". A failure leaves
// earlier strings already replaced, so the caller must drop the document.
Result<void> substitute_all(Json& value, const std::map<std::string, std::string>& vars) {
  if (value.is_string()) {
    auto s = substitute(value.get<std::string>(), vars);
    if (!s) return fail(s.error());
    value = *s;
  } else if (value.is_structured()) {
    for (auto& child : value) {
      if (auto r = substitute_all(child, vars); !r) return r;
    }
  }
  return {};
}

// Member readers: a missing member keeps the default; a present one must have the type.
Result<void> read_string(const Json& obj, const char* key, std::string& out, bool required = false) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return fail(std::string("application configuration: missing \"") + key + "\"");
    return {};
  }
  if (!it->is_string()) return fail(std::string("application configuration: \"") + key + "\" is not a string");
  out = it->get<std::string>();
  return {};
}

// The range is tested as long long before narrowing, so a large number fails instead of wrapping
// into an int. 1 and 100000 pass; 0, 100001 and 800.0 do not, the last because it is not an
// integer.
Result<void> read_int(const Json& obj, const char* key, int& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_number_integer() || it->get<long long>() < 1 || it->get<long long>() > 100000)
    return fail(std::string("application configuration: \"") + key + "\" is not a size");
  out = it->get<int>();
  return {};
}

// The presence test cannot be left to read_int, which succeeds on a missing member without saying
// so; an absent minimum would then become 0 instead of staying empty.
Result<void> read_opt_int(const Json& obj, const char* key, std::optional<int>& out) {
  if (!obj.contains(key)) return {};
  int v = 0;
  if (auto r = read_int(obj, key, v); !r) return r;
  out = v;
  return {};
}

Result<void> read_bool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_boolean()) return fail(std::string("application configuration: \"") + key + "\" is not a boolean");
  out = it->get<bool>();
  return {};
}

// A missing member and an empty list both give an empty vector, so callers cannot tell them apart.
Result<std::vector<std::string>> read_strings(const Json& obj, const char* key) {
  std::vector<std::string> out;
  auto it = obj.find(key);
  if (it == obj.end()) return out;
  if (!it->is_array()) return fail(std::string("application configuration: \"") + key + "\" is not a list");
  for (const auto& v : *it) {
    if (!v.is_string()) return fail(std::string("application configuration: \"") + key + "\" holds a non-string");
    out.push_back(v.get<std::string>());
  }
  return out;
}

// Rewraps the error, so a failed Result<void> can leave a function that returns another Result
// type. The do/while makes it a single statement that takes its semicolon like a call.
#define VELK_TRY(expr)                 \
  do {                                 \
    if (auto r_ = (expr); !r_) return fail(r_.error()); \
  } while (0)

}  // namespace

Result<AppConfig> parse_app_config(std::string_view json_text, const std::map<std::string, std::string>& vars) {
  auto parsed = parse_json(json_text);
  // Malformed text and a valid non-object such as [] give the same message; the parser's own error
  // is not passed on.
  if (!parsed || !parsed->is_object()) return fail("application configuration: not a JSON object");
  Json doc = std::move(*parsed);
  // Done after parsing, so a value with quotes or backslashes cannot break the JSON, and a
  // replaced string stays a string. An unknown variable fails the whole parse even in a member
  // that no reader looks at.
  VELK_TRY(substitute_all(doc, vars));

  AppConfig cfg;
  VELK_TRY(read_string(doc, "productName", cfg.product_name, true));
  VELK_TRY(read_string(doc, "version", cfg.version, true));
  VELK_TRY(read_string(doc, "identifier", cfg.identifier, true));

  if (auto it = doc.find("windows"); it != doc.end()) {
    if (!it->is_array()) return fail("application configuration: \"windows\" is not a list");
    for (const auto& w : *it) {
      if (!w.is_object()) return fail("application configuration: a window is not an object");
      // Fresh for each entry, so omitted members take the struct's defaults and not the previous
      // window's values.
      WindowConfig wc;
      VELK_TRY(read_string(w, "label", wc.label, true));
      VELK_TRY(read_string(w, "title", wc.title));
      VELK_TRY(read_string(w, "url", wc.url));
      VELK_TRY(read_int(w, "width", wc.width));
      VELK_TRY(read_int(w, "height", wc.height));
      VELK_TRY(read_opt_int(w, "minWidth", wc.min_width));
      VELK_TRY(read_opt_int(w, "minHeight", wc.min_height));
      VELK_TRY(read_bool(w, "resizable", wc.resizable));
      VELK_TRY(read_bool(w, "visible", wc.visible));
      cfg.windows.push_back(std::move(wc));
    }
  }

  if (auto it = doc.find("security"); it != doc.end()) {
    if (!it->is_object()) return fail("application configuration: \"security\" is not an object");
    VELK_TRY(read_string(*it, "csp", cfg.csp));
  }

  if (auto it = doc.find("permissions"); it != doc.end()) {
    if (!it->is_object()) return fail("application configuration: \"permissions\" is not an object");
    for (const auto& [name, commands] : it->items()) {
      // Wrapped in an object because read_strings looks its list up by key. Its errors therefore
      // name "commands" and not the permission.
      Json holder = {{"commands", commands}};
      auto list = read_strings(holder, "commands");
      if (!list) return fail(list.error());
      cfg.permissions[name] = std::move(*list);
    }
  }
  // The shell's own window permissions are always known.
  cfg.permissions.emplace(std::string(kWindowDragPermission), std::vector<std::string>{std::string(kWindowDragCommand)});
  // Here and just above, emplace leaves an existing entry alone, so a configuration that defines
  // the same permission name keeps its own command list.
  cfg.permissions.emplace(std::string(kWindowMaximizePermission),
                          std::vector<std::string>{std::string(kWindowMaximizeCommand)});

  if (auto it = doc.find("capabilities"); it != doc.end()) {
    if (!it->is_array()) return fail("application configuration: \"capabilities\" is not a list");
    for (const auto& c : *it) {
      if (!c.is_object()) return fail("application configuration: a capability is not an object");
      Capability cap;
      VELK_TRY(read_string(c, "identifier", cap.identifier, true));
      auto windows = read_strings(c, "windows");
      if (!windows) return fail(windows.error());
      cap.windows = std::move(*windows);
      VELK_TRY(read_bool(c, "local", cap.local));
      auto remote = read_strings(c, "remote");
      if (!remote) return fail(remote.error());
      cap.remote_urls = std::move(*remote);
      auto perms = read_strings(c, "permissions");
      if (!perms) return fail(perms.error());
      // Names become commands here, so later checks need no permission table. With p = {a, b} and
      // q = {b, c} the capability holds a, b, b, c; the repeat does no harm, as
      // Capabilities::allowed only searches the list.
      for (const auto& p : *perms) {
        auto set = cfg.permissions.find(p);
        if (set == cfg.permissions.end())
          return fail("application configuration: capability " + cap.identifier + " names unknown permission " + p);
        cap.commands.insert(cap.commands.end(), set->second.begin(), set->second.end());
      }
      cfg.capabilities.push_back(std::move(cap));
    }
  }

  if (auto it = doc.find("plugins"); it != doc.end()) {
    if (!it->is_object()) return fail("application configuration: \"plugins\" is not an object");
    // The whole object is kept with its variables replaced, "updater" included; the typed copy
    // below is in addition to it.
    cfg.plugins = *it;
    if (auto u = it->find("updater"); u != it->end()) {
      if (!u->is_object()) return fail("application configuration: \"updater\" is not an object");
      // Neither member is required: an empty "updater" object still sets cfg.updater, with no
      // endpoints.
      UpdaterConfig up;
      auto endpoints = read_strings(*u, "endpoints");
      if (!endpoints) return fail(endpoints.error());
      up.endpoints = std::move(*endpoints);
      VELK_TRY(read_string(*u, "pubkey", up.pubkey));
      cfg.updater = std::move(up);
    }
  }
  return cfg;
}

}  // namespace velk::shell
