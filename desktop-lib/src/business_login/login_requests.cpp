#include "business_login/login_requests.h"

#include "business_login/messages.h"

namespace velk::business_login {

Result<std::optional<std::stop_source>> LoginRequests::start(std::string_view label) {
  if (pending_cancel && *pending_cancel == label) {
    pending_cancel.reset();
    return std::optional<std::stop_source>();
  }
  if (active) return fail(std::string(msg::kLoginWindowOpen));
  std::stop_source token;
  active.emplace(std::string(label), token);
  return std::optional<std::stop_source>(std::move(token));
}

bool LoginRequests::cancel(std::string_view label) {
  if (active && active->first == label) {
    auto token = std::move(active->second);
    active.reset();
    token.request_stop();
    return true;
  }
  pending_cancel = std::string(label);
  return false;
}

void LoginRequests::cancel_all() {
  pending_cancel.reset();
  if (active) active->second.request_stop();  // the attempt frees its own slot
}

Guarded<LoginRequests>& LOGIN_REQUESTS() {
  static Guarded<LoginRequests> registry;
  return registry;
}

LoginAttempt::~LoginAttempt() {
  // The same shared token, not the same label: a cancelled attempt's guard
  // must not free a newer attempt of that label.
  (void)registry_->with([&](LoginRequests& requests) {
    if (requests.active && requests.active->second == token_) requests.active.reset();
  });
}

}  // namespace velk::business_login
