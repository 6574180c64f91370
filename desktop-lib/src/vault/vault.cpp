/*
 * Remembers secrets in files and keeps the values in a cache so that later recalls need no disk
 * access. The public methods take the cache's guard and do all their work inside it, file access
 * included, so operations on one Vault do not interleave. Values under model key names go through
 * seal_model_key and open_model_key; other values are stored as they are. The free functions at
 * the end share one process-wide Vault.
 */
#include "vault/vault.h"

#include <openssl/crypto.h>

#include "velk/base/build_settings.h"
#include "vault/messages.h"
#include "vault/model_key.h"
#include "vault/secret_files.h"

namespace velk::vault {
namespace {

std::string file_name_of(std::string_view name) { return std::string(name) + std::string(secret_suffix); }

std::unexpected<Problem> unusable() { return problem(std::string(messages::cache_unusable)); }

}  // namespace

// The label matters only for model keys, where it must be 17 ASCII characters or sealing and
// opening fail. `inside_lock` may be empty; otherwise it runs under the guard before each
// operation, and an exception from it ends that operation with the cache message.
Vault::Vault(std::string key_label, std::function<void()> inside_lock)
    : label_(std::move(key_label)), inside_lock_(std::move(inside_lock)) {}

ProblemOr<void> Vault::remember(const std::filesystem::path& base, std::string_view name,
                                std::string_view value) {
  try {
    auto result = cache_.with([&](Cache& cache) {
      if (inside_lock_) inside_lock_();
      return remember_locked(cache, base, name, value);
    });
    // Two layers of failure: an empty outer result means the cache could not be used, while the
    // inner one carries the outcome of the vault operation.
    if (!result) return unusable();
    return std::move(*result);
  } catch (...) {
    return unusable();
  }
}

ProblemOr<std::optional<std::string>> Vault::recall(const std::filesystem::path& base, std::string_view name) {
  try {
    auto result = cache_.with([&](Cache& cache) {
      if (inside_lock_) inside_lock_();
      return recall_locked(cache, base, name);
    });
    if (!result) return unusable();
    return std::move(*result);
  } catch (...) {
    return unusable();
  }
}

ProblemOr<void> Vault::remember_locked(Cache& cache, const std::filesystem::path& base, std::string_view name,
                                       std::string_view value) {
  CacheKey key{base, std::string(name)};
  // An unchanged value returns without touching the disk. A different one is dropped from the
  // cache before the write, so if the write fails the next recall reads what the file really
  // holds.
  if (const auto found = cache.find(key); found != cache.end()) {
    if (found->second == value) return {};
    OPENSSL_cleanse(found->second.data(), found->second.size());
    cache.erase(found);
  }

  auto dir = vault_dir(base);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::string content;
  if (is_model_key_name(name)) {
    auto sealed = seal_model_key(*dir, label_, name, value);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    content = std::move(*sealed);
  } else {
    content = std::string(value);
  }
  auto written = write_secret_file(*dir, file_name_of(name), content);
  // Wiped before the result is looked at, so the failure path is covered as well.
  OPENSSL_cleanse(content.data(), content.size());
  if (!written) return std::unexpected(std::move(written.error()));
  // Cached only once the file is written. The cache holds the plain value, not the envelope.
  cache.emplace(std::move(key), std::string(value));
  return {};
}

ProblemOr<std::optional<std::string>> Vault::recall_locked(Cache& cache, const std::filesystem::path& base,
                                                           std::string_view name) {
  CacheKey key{base, std::string(name)};
  if (const auto found = cache.find(key); found != cache.end()) return std::optional<std::string>(found->second);

  auto dir = vault_dir(base);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto text = recall_secret_file(*dir, file_name_of(name));
  if (!text) return std::unexpected(std::move(text.error()));
  // Absence is not cached, so a file that appears later is found by the next recall.
  if (!*text) return std::optional<std::string>();

  std::string value = std::move(**text);
  if (is_model_key_name(name)) {
    if (value.starts_with(envelope_prefix)) {
      // The prefix is cut off because open_model_key expects only the Base64 part.
      auto opened = open_model_key(*dir, label_, name, std::string_view(value).substr(envelope_prefix.size()));
      if (!opened) return std::unexpected(std::move(opened.error()));
      value = std::move(*opened);
    } else {
      // A key written before encryption existed (or by hand): move it into an
      // envelope now, so it is never left in plain text once read.
      auto sealed = seal_model_key(*dir, label_, name, value);
      if (!sealed) return std::unexpected(std::move(sealed.error()));
      // If this write fails, the recall fails too and nothing is cached, so the next recall tries
      // the move again.
      auto written = write_secret_file(*dir, file_name_of(name), *sealed);
      if (!written) return std::unexpected(std::move(written.error()));
    }
  }
  cache.emplace(std::move(key), value);
  return std::optional<std::string>(std::move(value));
}

Vault& REMEMBERED() {
  // Created on the first call; C++ guarantees that this happens once even when several threads
  // arrive together.
  static Vault vault(BuildSettings::compiled().key_label);
  return vault;
}

ProblemOr<void> remember(const std::filesystem::path& base, std::string_view name, std::string_view value) {
  return REMEMBERED().remember(base, name, value);
}

ProblemOr<std::optional<std::string>> recall(const std::filesystem::path& base, std::string_view name) {
  return REMEMBERED().recall(base, name);
}

}  // namespace velk::vault
