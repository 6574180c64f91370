/*
 * Takes the cloud window from the connection page to the deployment's sign-in page. The command
 * checks its caller on the calling thread, claims the connecting flag and hands the blocking
 * procedure to the pool, where handshake, identity comparison and saving come before navigation.
 * The page's answer to an accepted call is sent from a destructor, so it goes out however the task
 * ends. A changed deployment ends in an error, and the new identity takes effect when the identity
 * file is loaded at the next start.
 */
#include "cloud_client/connect.h"

#include "cloud_client/handshake.h"
#include "cloud_client/messages.h"
#include "cloud_client/page_trust.h"

namespace rivuzov::cloud_client {
namespace shell = velk::shell;
namespace {

// Clears `connecting` and answers once the procedure's task has ended, also
// when it never ran or ended abnormally.
class Flight {
 public:
  Flight(std::shared_ptr<Connection> connection, shell::Responder responder)
      : connection_(std::move(connection)), responder_(std::move(responder)) {}
  Flight(const Flight&) = delete;
  Flight& operator=(const Flight&) = delete;
  ~Flight() {
    // Lowered before the answer goes out, so a page that retries as soon as it hears back is not
    // told that a connection is already under way.
    connection_->connecting = false;
    if (!result_) {
      responder_.reject(std::string(messages::kConnectIncomplete));
    } else if (*result_) {
      responder_.resolve(nullptr);
    } else {
      responder_.reject(result_->error());
    }
  }
  void finish(velk::Result<void> result) { result_ = std::move(result); }
  Connection& connection() { return *connection_; }

 private:
  std::shared_ptr<Connection> connection_;
  shell::Responder responder_;
  // Empty until finish is called, which the destructor reports as incomplete.
  std::optional<velk::Result<void>> result_;
};

}  // namespace

velk::Result<void> connect(shell::App& app, Connection& connection, std::string_view window_label) {
  const std::string failed(messages::kConnectionFailed);
  auto deployment_id = request_handshake(connection.settings);
  if (!deployment_id) return velk::fail(deployment_id.error());
  auto base = origin(connection.settings);
  if (!base) return velk::fail(base.error());

  auto remembered = connection.stored.with([](auto& stored) { return stored; });
  if (!remembered) return velk::fail(failed);
  // remembered is a copy taken under the earlier lock, so the two locks are not nested.
  auto next = connection.identity.with([&](Identity& identity) {
    return next_identity(*remembered, *deployment_id, identity, connection.settings.deployment_url);
  });
  if (!next) return velk::fail(failed);

  // Saving comes before identity_changed is set: after a failure here, a later attempt compares
  // against the old record again.
  if (auto saved = save_connection(connection, next->connection); !saved) {
    if (saved.error() == SaveError::no_path) {
      return velk::fail(std::string(messages::kConnectionStateUnreadable));
    }
    return velk::fail(failed);
  }

  const std::string label(window_label);
  if (!next->changed) {
    connection.verified = true;
    auto sign = base->join(kSignPath);
    if (!sign) return velk::fail(failed);
    // The outer result covers the call to the UI thread itself; an inner false means the window is
    // gone.
    auto navigated = app.run_on_ui(
        [&app, label, url = *sign] {
          auto* window = app.window(label);
          if (!window) return false;
          window->navigate(url);
          return true;
        },
        kUiWait);
    if (!navigated || !*navigated) return velk::fail(failed);
    return {};
  }

  connection.identity_changed = true;
  // The outcome of clearing is ignored, because the saved record already names a fresh profile for
  // the next start.
  app.post_to_ui([&app, label] {
    if (auto* window = app.window(label)) window->clear_browsing_data([](velk::Result<void>) {});
  });
  return velk::fail(std::string(messages::kIdentityChanged));
}

void connect_cloud(shell::App& app, const std::shared_ptr<Connection>& connection,
                   const shell::Invocation& call, shell::Responder responder) {
  if (auto page = require_connection_page(call); !page) {
    responder.reject(page.error());
    return;
  }
  if (connection->identity_changed.load()) {
    responder.reject(std::string(messages::kRestartToSignIn));
    return;
  }
  // Of two simultaneous calls only one reads false. The refusals above leave the flag alone, since
  // lowering it is the flight's job.
  if (connection->connecting.exchange(true)) {
    responder.reject(std::string(messages::kAlreadyConnecting));
    return;
  }
  auto flight = std::make_shared<Flight>(connection, std::move(responder));
  app.tasks().spawn([&app, flight, label = call.window_label]() mutable {
    try {
      flight->finish(connect(app, flight->connection(), label));
    } catch (...) {
      // Left unfinished: the flight answers that the connection did not complete.
    }
    // Lets go of the flight now instead of when the pool destroys the closure; the last owner to
    // let go sends the answer.
    flight.reset();
  });
}

void cloud_connection_info(Connection& connection, const shell::Invocation& call,
                           shell::Responder responder) {
  // Checked before connection_info empties the notice, so a refused caller cannot use it up.
  if (auto page = require_connection_page(call); !page) {
    responder.reject(page.error());
    return;
  }
  responder.answer(connection_info(connection));
}

}  // namespace rivuzov::cloud_client
