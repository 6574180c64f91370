/*
 * Holds the sentences shown to the user when a vault operation fails, as compile-time views that
 * callers copy into a std::string. The first four head a problem that also carries the path and
 * the cause; the rest are reported without such detail.
 */
#pragma once
// The vault's user-facing messages, each defined once.
#include <string_view>

namespace velk::vault::messages {

inline constexpr std::string_view access =
    "rivuzov could not access the place it keeps your sign-in details.";
inline constexpr std::string_view make_private =
    "rivuzov could not make your saved sign-in details private to your account.";
inline constexpr std::string_view save = "rivuzov could not save your sign-in details on this computer.";
inline constexpr std::string_view read = "rivuzov could not read your saved sign-in details on this computer.";
inline constexpr std::string_view cache_unusable =
    "rivuzov could not access its credential cache. Restart velkbot and try again.";
// Also the answer when envelopes exist without their key file, so that making a new key is
// refused.
inline constexpr std::string_view key_missing = "The local model encryption key is missing.";
inline constexpr std::string_view key_invalid = "rivuzov's local encryption key is invalid.";
inline constexpr std::string_view cipher_setup = "rivuzov could not prepare local model-key encryption.";
inline constexpr std::string_view encrypt = "rivuzov could not encrypt the local model key.";
inline constexpr std::string_view envelope_invalid = "The local model-key envelope is invalid.";
// Covers decrypted bytes that are not UTF-8 too.
inline constexpr std::string_view decrypt = "The local model key could not be decrypted.";

}  // namespace velk::vault::messages
