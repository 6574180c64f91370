/*
 * Keeps the last size of each window by label and stores the sizes as a JSON object in one file.
 * The constructor loads the file, size and set_size work on the map in memory, and save writes the
 * map back. A mutex guards the map once the object is built.
 */
#include "velk/shell/window_state.h"

#include "velk/base/files.h"
#include "velk/base/json.h"

namespace velk::shell {

WindowStateStore::WindowStateStore(std::filesystem::path file) : file_(std::move(file)) {
  auto text = files::read(file_, true, 1 << 20);
  if (!text) return;
  auto doc = parse_json(*text);
  if (!doc || !doc->is_object()) return;
  for (const auto& [label, v] : doc->items()) {
    if (!v.is_object()) continue;
    auto w = v.find("width"), h = v.find("height");
    if (w == v.end() || h == v.end() || !w->is_number_integer() || !h->is_number_integer()) continue;
    long long wv = w->get<long long>(), hv = h->get<long long>();
    // The range is tested while the values are still long long, so the casts to int cannot
    // overflow. A bad entry is skipped and the others still load.
    if (wv < 1 || hv < 1 || wv > 100000 || hv > 100000) continue;
    sizes_[label] = WindowSize{static_cast<int>(wv), static_cast<int>(hv)};
  }
}

std::optional<WindowSize> WindowStateStore::size(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = sizes_.find(label);
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

void WindowStateStore::set_size(std::string_view label, WindowSize size) {
  if (size.width < 1 || size.height < 1) return;
  std::lock_guard lock(mutex_);
  sizes_[std::string(label)] = size;
}

Result<void> WindowStateStore::save() const {
  Json doc = Json::object();
  {
    // The lock covers just the copy into doc, so a slow disk write does not block size or
    // set_size.
    std::lock_guard lock(mutex_);
    for (const auto& [label, s] : sizes_) doc[label] = {{"width", s.width}, {"height", s.height}};
  }
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  return files::write_atomic(file_, to_json_text(doc), 0600);
}

}  // namespace velk::shell
