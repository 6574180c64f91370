#pragma once
// The connection procedure of the cloud window and its command.
#include <memory>
#include <string_view>

#include "cloud_client/connection.h"
#include "velk/base/result.h"
#include "velk/shell/app.h"
#include "velk/shell/commands.h"

namespace rivuzov::cloud_client {

inline constexpr auto kUiWait = std::chrono::seconds(10);

// Handshake, identity, then the sign-in page (or, for a changed identity, a
// cleared data store and the restart message). Blocks: run it on the pool.
velk::Result<void> connect(velk::shell::App& app, Connection& connection,
                           std::string_view window_label);

// `connect_cloud`: checks the caller on the calling thread, then runs connect
// on the pool; one procedure at a time.
void connect_cloud(velk::shell::App& app, const std::shared_ptr<Connection>& connection,
                   const velk::shell::Invocation& call, velk::shell::Responder responder);

// `cloud_connection_info`: answers at once on the calling (UI) thread.
void cloud_connection_info(Connection& connection, const velk::shell::Invocation& call,
                           velk::shell::Responder responder);

}  // namespace rivuzov::cloud_client
