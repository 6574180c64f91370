#pragma once
// Cryptography on OpenSSL 3. Secrets pass through std::string/vector and are
// the caller's to wipe where that matters.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
Digest sha256(std::string_view data);
std::array<std::uint8_t, 64> blake2b512(std::span<const std::uint8_t> data);

std::string hex_lower(std::span<const std::uint8_t> data);

// From the operating system's CSPRNG; aborts the process if it fails (never returns weak bytes).
Bytes random_bytes(std::size_t n);

std::string base64_encode(std::span<const std::uint8_t> data);            // standard, padded
std::optional<Bytes> base64_decode(std::string_view text);                // strict, padded
std::string base64url_encode(std::span<const std::uint8_t> data);         // no padding
std::optional<Bytes> base64url_decode(std::string_view text);             // no padding

struct Sealed {
  std::array<std::uint8_t, 12> nonce;
  Bytes ciphertext;
  std::array<std::uint8_t, 16> tag;
};
// AES-256-GCM with a fresh random 12-byte nonce. nullopt if the cipher can't be set up.
std::optional<Sealed> aes256gcm_seal(std::span<const std::uint8_t, 32> key,
                                     std::span<const std::uint8_t> plaintext,
                                     std::span<const std::uint8_t> associated_data);
// nullopt when the tag does not verify.
std::optional<Bytes> aes256gcm_open(std::span<const std::uint8_t, 32> key, const Sealed& sealed,
                                    std::span<const std::uint8_t> associated_data);

bool ed25519_verify(std::span<const std::uint8_t, 32> public_key,
                    std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t, 64> signature);

// Constant-time comparison.
bool equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace velk::crypto
