#pragma once
// The merchant and MCP login commands, given what they need of the connection.
#include <memory>

#include "cloud_client/connection.h"
#include "velk/shell/app.h"

namespace rivuzov::cloud_client {

// Adds `authorize_business` and `mcp_login` to the app's dispatcher. The login
// module sits below the cloud client, so the connection's flag, the trust
// predicate, the service base and the business channel are handed to it.
void register_login_commands(velk::shell::App& app, const std::shared_ptr<Connection>& connection);

}  // namespace rivuzov::cloud_client
