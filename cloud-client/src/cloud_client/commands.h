#pragma once
// The shell's page commands and where each module adds its own.
#include <memory>

#include "cloud_client/connection.h"
#include "velk/shell/app.h"

namespace rivuzov::cloud_client {

// Adds every command of the application to the app's dispatcher. The
// dispatcher matches names exactly; an unknown name is the shell's "not found".
void register_commands(velk::shell::App& app, const std::shared_ptr<Connection>& connection);

}  // namespace rivuzov::cloud_client
