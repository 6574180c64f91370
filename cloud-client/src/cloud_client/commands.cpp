#include "cloud_client/commands.h"

#include "cloud_client/connect.h"
#include "cloud_client/login_commands.h"
#include "cloud_model/channel.h"
#include "cloud_model/model_keys.h"
#include "desktop_model_auth/model_auth.h"

namespace rivuzov::cloud_client {

void register_commands(velk::shell::App& app, const std::shared_ptr<Connection>& connection) {
  auto& dispatcher = app.dispatcher();
  std::weak_ptr<Connection> weak = connection;
  dispatcher.add("cloud_connection_info", [weak](const velk::shell::Invocation& call,
                                                 velk::shell::Responder responder) {
    if (auto conn = weak.lock()) cloud_connection_info(*conn, call, std::move(responder));
  });
  dispatcher.add("connect_cloud", [weak, &app](const velk::shell::Invocation& call,
                                               velk::shell::Responder responder) {
    if (auto conn = weak.lock()) connect_cloud(app, conn, call, std::move(responder));
  });
  // The other modules register their commands here, each with one call:
  // model channel, model keys, model sign-in, business and MCP login, shell updates.
  cloud_model::register_model_channel_commands(app, connection);
  cloud_model::register_model_key_commands(app, connection);
  desktop_model_auth::register_model_auth_commands(app, connection);
  register_login_commands(app, connection);
}

}  // namespace rivuzov::cloud_client
