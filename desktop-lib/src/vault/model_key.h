#pragma once
// Envelopes for model keys: AES-256-GCM under a key derived from the vault
// folder's key-encryption key, with the secret's name as associated data.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "problem/problem.h"
#include "vault/secret_files.h"

namespace velk::vault {

inline constexpr std::string_view envelope_prefix = "velk-model-key:v1:";
inline constexpr std::string_view key_file_name = "KEY_ENCRYPTION_KEY.secret";

// Values under these names are kept encrypted; the order is the order in which
// they are looked at before a new key is made.
inline constexpr std::array<std::string_view, 5> model_key_names = {
    "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_COMPATIBLE_CREDENTIAL", "CLAUDE_CODE_OAUTH_TOKEN",
    "CHATGPT_OAUTH_TOKEN"};

bool is_model_key_name(std::string_view name);

// An AES-256 key that is wiped when it goes away.
class AesKey {
 public:
  AesKey() = default;
  AesKey(const AesKey&) = delete;
  AesKey& operator=(const AesKey&) = delete;
  AesKey(AesKey&& other) noexcept;
  AesKey& operator=(AesKey&& other) noexcept;
  ~AesKey();

  std::array<std::uint8_t, 32>& bytes() { return bytes_; }
  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// The AES key of the vault folder: SHA-256 of `label` and the 32 bytes of the
// key-encryption key file. With `create` set, a missing key file is made,
// unless an envelope already exists that a new key could never open.
ProblemOr<AesKey> model_key_cipher(const VaultDir& dir, std::string_view label, bool create);

// "velk-model-key:v1:" + Base64(nonce | ciphertext | tag).
ProblemOr<std::string> seal_model_key(const VaultDir& dir, std::string_view label, std::string_view name,
                                      std::string_view value);

// `body` is the envelope without its prefix.
ProblemOr<std::string> open_model_key(const VaultDir& dir, std::string_view label, std::string_view name,
                                      std::string_view body);

}  // namespace velk::vault
