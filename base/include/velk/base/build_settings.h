#pragma once
// The build settings of a deployment, as one value. Code takes a BuildSettings
// instead of reading the generated macros, so tests can build their own.
#include <string>

namespace velk {

struct BuildSettings {
  std::string version;              // "1.0.11"
  std::string deployment_url;       // default deployment URL, no trailing "/"
  std::string bundle_id;            // names the per-user folders
  std::string merchant_login_url;
  std::string merchant_signin_host;
  std::string updater_endpoint;     // empty: no "updater" entry
  std::string updater_pubkey;       // Base64 of a minisign public key file
  std::string google_accounts_origin;
  std::string google_token_origin;
  std::string xai_auth_origin;
  std::string xai_accounts_host;
  std::string xai_client_id;
  std::string unbiased_client_id;
  std::string unbiased_platform_url;
  std::string key_label;            // 17 ASCII bytes
  bool test_build = false;          // test hooks compiled in

  // The values this executable was configured with.
  static const BuildSettings& compiled();
};

}  // namespace velk
