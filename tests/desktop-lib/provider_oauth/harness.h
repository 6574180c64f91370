#pragma once
// One fake provider with the settings and context that point the flows at it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "provider_oauth/provider_oauth.h"
#include "velk/base/url.h"
#include "velk/test/fake_provider.h"

namespace velk::provider_oauth {

struct Harness {
  explicit Harness(Clock& clock)
      : clock(clock), provider(&clock), settings(provider.settings()), context{&settings, &clock} {}

  std::future<Result<ModelAuthorization>> finish_async(const std::string& attempt_id) {
    return std::async(std::launch::async,
                      [this, attempt_id] { return finish_model_auth(attempt_id, context); });
  }

  // No code, token, verifier, device code or client secret in a message.
  void expect_no_secret(const std::string& text) const {
    for (const auto& secret : provider.secrets()) {
      if (secret.size() >= 8) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
      }
    }
  }

  // The form fields of the requests to this path, in order.
  std::vector<std::string> form_names(std::string_view path) const {
    std::vector<std::string> names;
    for (const auto& request : provider.server().requests()) {
      if (request.path != path) continue;
      for (const auto& [name, value] : test::query_pairs("?" + request.body)) names.push_back(name);
      break;
    }
    return names;
  }

  Clock& clock;
  test::FakeProvider provider;
  BuildSettings settings;
  Context context;
};

// The keys of a JSON object in order.
inline std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

inline std::uint64_t epoch_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace velk::provider_oauth
