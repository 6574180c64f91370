#pragma once
// The credential vault: named secrets in files under a base folder the caller
// chooses, one file per secret in B/.secrets. Model keys (see model_key.h) are
// stored encrypted, any other name as owner-only plain text.
//
// All operations of one Vault run one after the other under a single lock,
// file input and output included, so two first seals can never create two
// different keys. They block: call them off the UI thread. If an operation
// ends abnormally while it holds the lock, the vault stays unusable for the
// rest of the process and says so, rather than trusting a half-updated cache.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "problem/problem.h"
#include "velk/base/guarded.h"

namespace velk::vault {

using CacheKey = std::pair<std::filesystem::path, std::string>;

class Vault {
 public:
  // `key_label`: the 17-byte key-derivation label; envelopes open only under
  // the label they were sealed with. `inside_lock` runs at the start of every
  // operation while the lock is held (a seam for tests; empty in the product).
  explicit Vault(std::string key_label, std::function<void()> inside_lock = {});

  ProblemOr<void> remember(const std::filesystem::path& base, std::string_view name, std::string_view value);
  // nullopt when no such secret exists.
  ProblemOr<std::optional<std::string>> recall(const std::filesystem::path& base, std::string_view name);

 private:
  using Cache = std::map<CacheKey, std::string, std::less<>>;
  ProblemOr<void> remember_locked(Cache& cache, const std::filesystem::path& base, std::string_view name,
                                  std::string_view value);
  ProblemOr<std::optional<std::string>> recall_locked(Cache& cache, const std::filesystem::path& base,
                                                      std::string_view name);

  std::string label_;
  std::function<void()> inside_lock_;
  Guarded<Cache> cache_;
};

// The process-wide vault, made on first use with the compiled key label.
Vault& REMEMBERED();

ProblemOr<void> remember(const std::filesystem::path& base, std::string_view name, std::string_view value);
ProblemOr<std::optional<std::string>> recall(const std::filesystem::path& base, std::string_view name);

}  // namespace velk::vault
