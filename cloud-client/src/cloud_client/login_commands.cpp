/*
 * Wires the business login module to one connection by filling a LoginEnvironment with callbacks
 * and registering it. The settings are copied, while live state is looked up at each call.
 */
#include "cloud_client/login_commands.h"

#include "business_login/login_commands.h"
#include "cloud_client/page_trust.h"
#include "cloud_model/channel.h"

namespace rivuzov::cloud_client {

void register_login_commands(velk::shell::App& app, const std::shared_ptr<Connection>& connection) {
  velk::business_login::LoginEnvironment login;
  login.app = &app;
  login.settings = connection->settings;
  // Held weakly so the registered callbacks do not keep the connection alive. Once it is gone,
  // verified answers false and a channel start fails with the busy message.
  std::weak_ptr<Connection> weak = connection;
  login.verified = [weak] {
    auto conn = weak.lock();
    return conn && conn->verified.load();
  };
  login.trusted_page = [settings = connection->settings](const velk::Url& url) {
    return trusted_page(url, settings);
  };
  login.service_base = [settings = connection->settings] { return origin(settings); };
  login.start_business_channel = [&app, weak](std::string_view caller) -> velk::Result<std::string> {
    auto conn = weak.lock();
    if (!conn) return velk::fail(std::string(cloud_model::kBusyMessage));
    return cloud_model::start_business_channel(app, *conn, caller);
  };
  velk::business_login::register_login_commands(std::move(login));
}

}  // namespace rivuzov::cloud_client
