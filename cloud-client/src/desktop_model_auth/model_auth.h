#pragma once
// Model sign-in for the cloud's model editor: the page commands around the
// provider flows. The single attempt is bound to the page and service that
// began it, so its result only ever reaches that page of that service; a
// generation counter lets every begin, cancel and cloud-window navigation
// invalidate the operations that started before it.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_client/connection.h"
#include "provider_oauth/provider_oauth.h"
#include "velk/base/guarded.h"
#include "velk/base/json.h"
#include "velk/base/result.h"
#include "velk/base/url.h"
#include "velk/shell/app.h"
#include "velk/shell/commands.h"

namespace rivuzov::desktop_model_auth {

namespace messages {
inline constexpr std::string_view kNoDesktopSignIn = "This provider has no desktop model sign-in.";
inline constexpr std::string_view kCouldNotStart = "Model sign-in could not start.";
inline constexpr std::string_view kCouldNotFinish = "Model sign-in could not finish.";
inline constexpr std::string_view kNoLongerBelongs =
    "This sign-in no longer belongs to the current model editor. Start again.";
}  // namespace messages

// The attempt that belongs to the page.
struct Binding {
  std::string attempt_id;
  velk::Url service;  // the service base URL of the page that began it
  bool finishing = false;
};

struct Pending {
  std::optional<Binding> binding;
  // Raised by every begin, every cancel that matched and every cancel_all.
  std::uint64_t generation = 0;
};

// Managed state of the application.
class ModelAuth {
 public:
  // Tests point the provider flows at local peers and a clock of their own;
  // the pointers in context must outlive this value.
  explicit ModelAuth(velk::provider_oauth::Context context = {}) : context(context) {}

  const velk::provider_oauth::Context context;
  velk::Guarded<Pending> pending;
};

// What a command needs to know about its caller. The service is checked again
// after each wait by reading the window's committed URL afresh.
struct Caller {
  std::string window_label;
  std::optional<velk::Url> page;  // the calling document's URL at the call
};

// The three commands as blocking steps: run them off the UI thread. They wait
// for the provider without holding any lock.
velk::Result<velk::OrderedJson> begin(velk::shell::App& app, ModelAuth& auth,
                                      const cloud_client::Connection& connection,
                                      const Caller& caller, std::string_view provider);
velk::Result<velk::OrderedJson> finish(velk::shell::App& app, ModelAuth& auth,
                                       const cloud_client::Connection& connection,
                                       const Caller& caller, std::string_view attempt_id);
velk::Result<void> cancel(ModelAuth& auth, std::string_view window_label, std::string_view attempt_id);

// The page commands: argument checks on the calling thread, the rest on the
// app's task pool.
void model_auth_begin(velk::shell::App& app, const std::shared_ptr<cloud_client::Connection>& connection,
                      const velk::shell::Invocation& call, velk::shell::Responder responder);
void model_auth_finish(velk::shell::App& app, const std::shared_ptr<cloud_client::Connection>& connection,
                       const velk::shell::Invocation& call, velk::shell::Responder responder);
void model_auth_cancel(velk::shell::App& app, const velk::shell::Invocation& call,
                       velk::shell::Responder responder);

// Drops the attempt, whatever it is; the cloud window calls it every time it
// starts loading a page. Does nothing when ModelAuth is not managed.
void cancel_all(velk::shell::App& app);

// Manages a ModelAuth (unless one is managed already) and adds the three commands.
void register_model_auth_commands(velk::shell::App& app,
                                  const std::shared_ptr<cloud_client::Connection>& connection);

}  // namespace rivuzov::desktop_model_auth
