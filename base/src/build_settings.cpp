/*
 * Gathers the macros of the generated values header into one BuildSettings, which compiled() hands
 * out by reference, so callers share a single instance.
 */
#include "velk/base/build_settings.h"

#include "velk/build_settings_values.h"

namespace velk {

const BuildSettings& BuildSettings::compiled() {
  // Built on the first call, and the language makes that thread-safe. Being const, it can then be
  // read from several threads without a lock. The initialisers must keep the member order of the
  // struct.
  static const BuildSettings settings{
      .version = VELK_VERSION_TEXT,
      .deployment_url = VELK_DEPLOYMENT_URL_VALUE,
      .bundle_id = VELK_BUNDLE_ID_VALUE,
      .merchant_login_url = VELK_MERCHANT_LOGIN_URL_VALUE,
      .merchant_signin_host = VELK_MERCHANT_SIGNIN_HOST_VALUE,
      .updater_endpoint = VELK_UPDATER_ENDPOINT_VALUE,
      .updater_pubkey = VELK_UPDATER_PUBKEY_VALUE,
      .google_accounts_origin = VELK_GOOGLE_ACCOUNTS_ORIGIN_VALUE,
      .google_token_origin = VELK_GOOGLE_TOKEN_ORIGIN_VALUE,
      .xai_auth_origin = VELK_XAI_AUTH_ORIGIN_VALUE,
      .xai_accounts_host = VELK_XAI_ACCOUNTS_HOST_VALUE,
      .xai_client_id = VELK_XAI_CLIENT_ID_VALUE,
      .unbiased_client_id = VELK_UNBIASED_CLIENT_ID_VALUE,
      .unbiased_platform_url = VELK_UNBIASED_PLATFORM_URL_VALUE,
      .key_label = VELK_KEY_LABEL_VALUE,
      .test_build = VELK_TEST_BUILD_VALUE != 0,
  };
  return settings;
}

}  // namespace velk
