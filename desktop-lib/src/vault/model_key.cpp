/*
 * Encrypts and decrypts model keys for storage in the vault folder. Sealing and opening both get
 * their AES key from model_key_cipher, which reads the key file, or makes it when sealing, and
 * hashes it together with the label. An envelope therefore opens only with the label, key file and
 * secret name it was sealed with.
 */
#include "vault/model_key.h"

#include <algorithm>
#include <openssl/crypto.h>

#include "velk/base/crypto.h"
#include "vault/messages.h"
#include "vault/text.h"

namespace velk::vault {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// OPENSSL_cleanse is used because a plain memset just before the memory is freed may be optimised
// away.
void wipe(crypto::Bytes& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool ascii_label(std::string_view label) {
  return label.size() == 17 &&
         std::all_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool is_model_key_name(std::string_view name) {
  return std::find(model_key_names.begin(), model_key_names.end(), name) != model_key_names.end();
}

// Moving a std::array copies it, so the source has to be wiped explicitly or the key would exist
// twice.
AesKey::AesKey(AesKey&& other) noexcept : bytes_(other.bytes_) { OPENSSL_cleanse(other.bytes_.data(), 32); }

AesKey& AesKey::operator=(AesKey&& other) noexcept {
  // Without this check a self-assignment would wipe the key it is meant to keep.
  if (this != &other) {
    bytes_ = other.bytes_;
    OPENSSL_cleanse(other.bytes_.data(), 32);
  }
  return *this;
}

AesKey::~AesKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

ProblemOr<AesKey> model_key_cipher(const VaultDir& dir, std::string_view label, bool create) {
  auto text = recall_secret_file(dir, key_file_name);
  if (!text) return std::unexpected(std::move(text.error()));

  if (!*text) {
    if (!create) return problem(std::string(messages::key_missing));
    // An envelope on disk means its key file has been lost, and a fresh key would hide that. A
    // file that cannot be read stops the creation as well, since it might hold an envelope; a
    // plain-text value does not.
    for (const std::string_view name : model_key_names) {
      auto existing = recall_secret_file(dir, std::string(name) + std::string(secret_suffix));
      if (!existing) return std::unexpected(std::move(existing.error()));
      if (*existing && existing->value().starts_with(envelope_prefix)) {
        return problem(std::string(messages::key_missing));
      }
    }
    crypto::Bytes fresh = crypto::random_bytes(32);
    std::string encoded = crypto::base64_encode(fresh);
    wipe(fresh);
    auto written = write_secret_file(dir, key_file_name, encoded);
    if (!written) {
      OPENSSL_cleanse(encoded.data(), encoded.size());
      return std::unexpected(std::move(written.error()));
    }
    *text = std::move(encoded);
  }

  // A key just made takes the same path as one read from disk, so both pass the same checks.
  std::optional<crypto::Bytes> raw = crypto::base64_decode(**text);
  OPENSSL_cleanse((*text)->data(), (*text)->size());
  if (!raw || raw->size() != 32) {
    if (raw) wipe(*raw);
    return problem(std::string(messages::key_invalid));
  }
  if (!ascii_label(label)) {
    wipe(*raw);
    return problem(std::string(messages::cipher_setup));
  }
  // The hash input is the label first, then the key: 17 + 32 = 49 bytes. Changing the order or the
  // label makes existing envelopes impossible to open.
  crypto::Bytes material(label.begin(), label.end());
  material.insert(material.end(), raw->begin(), raw->end());
  wipe(*raw);
  AesKey key;
  key.bytes() = crypto::sha256(material);
  wipe(material);
  return key;
}

ProblemOr<std::string> seal_model_key(const VaultDir& dir, std::string_view label, std::string_view name,
                                      std::string_view value) {
  auto key = model_key_cipher(dir, label, true);
  if (!key) return std::unexpected(std::move(key.error()));
  // The name is authenticated but not stored in the envelope, so an envelope copied to another
  // secret's file fails to open there.
  const auto sealed = crypto::aes256gcm_seal(key->bytes(), as_bytes(value), as_bytes(name));
  if (!sealed) return problem(std::string(messages::encrypt));
  crypto::Bytes joined(sealed->nonce.begin(), sealed->nonce.end());
  joined.insert(joined.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
  joined.insert(joined.end(), sealed->tag.begin(), sealed->tag.end());
  return std::string(envelope_prefix) + crypto::base64_encode(joined);
}

ProblemOr<std::string> open_model_key(const VaultDir& dir, std::string_view label, std::string_view name,
                                      std::string_view body) {
  const auto raw = crypto::base64_decode(body);
  // The nonce (12 bytes) and the tag (16) make 28, which is exactly what an empty value seals to.
  // The check also keeps the iterator arithmetic below inside the buffer.
  if (!raw || raw->size() < 28) return problem(std::string(messages::envelope_invalid));
  // No key is created here, because a new one could not open an existing envelope.
  auto key = model_key_cipher(dir, label, false);
  if (!key) return std::unexpected(std::move(key.error()));

  crypto::Sealed sealed;
  std::copy_n(raw->begin(), 12, sealed.nonce.begin());
  // For a 3-byte value raw has 31 bytes: 0 to 11 are the nonce, 12 to 14 the ciphertext and 15 to
  // 30 the tag.
  sealed.ciphertext.assign(raw->begin() + 12, raw->end() - 16);
  std::copy(raw->end() - 16, raw->end(), sealed.tag.begin());
  auto plain = crypto::aes256gcm_open(key->bytes(), sealed, as_bytes(name));
  if (!plain) return problem(std::string(messages::decrypt));
  std::string value(plain->begin(), plain->end());
  wipe(*plain);
  if (!valid_utf8(value)) {
    OPENSSL_cleanse(value.data(), value.size());
    return problem(std::string(messages::decrypt));
  }
  return value;
}

}  // namespace velk::vault
