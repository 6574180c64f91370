// The arguments of `authorize_business` and `mcp_login` as the cloud page
// sends them (a JSON object), read the way the commands read them and passed
// to the checks that pick the login window and its first page.
#include "business_login/login_commands.h"
#include "support.h"
#include "velk/base/build_settings.h"
#include "velk/base/json.h"
#include "velk/shell/commands.h"

namespace bl = velk::business_login;

namespace {
std::optional<std::string> optional(const velk::shell::Args& args, std::string_view key) {
  auto value = args.optional_string(key);
  return value ? *value : std::nullopt;
}

velk::BuildSettings merchant_settings() {
  velk::BuildSettings settings = velk::BuildSettings::compiled();
  settings.merchant_login_url = "https://merchant.velk.test/admin/login";
  settings.merchant_signin_host = "merchant.velk.test";
  return settings;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const velk::BuildSettings settings = merchant_settings();
  auto doc = velk::parse_json(velk::fuzz::text(data, size));
  if (!doc) return 0;
  velk::shell::Invocation call;
  call.command = "authorize_business";
  call.args = std::move(*doc);
  velk::shell::Args args(call);

  for (auto key : {"expectedAccountId", "serverId", "version"}) (void)args.string(key);
  (void)args.optional_boolean("cancel");
  auto challenge = optional(args, "challengeId");
  auto request = optional(args, "requestId");
  auto bot = optional(args, "botId");
  (void)bl::business_window_label(challenge, request);
  if (auto entry = bl::resolve_business_login_page(bot.has_value(), optional(args, "loginUrl"),
                                                   optional(args, "siteId"), settings)) {
    (void)entry->permits(entry->entry_url);
  }
  if (request) (void)bl::uuid_text(*request);
  return 0;
}
