#pragma once
// The registry of merchant login attempts: one runs at a time, and a cancel
// request that overtakes its own start request still stops that attempt.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "velk/base/guarded.h"
#include "velk/base/result.h"

namespace velk::business_login {

struct LoginRequests {
  // The running attempt: its window label and the cancellation token it shares.
  std::optional<std::pair<std::string, std::stop_source>> active;
  // The label of an attempt cancelled before it started.
  std::optional<std::string> pending_cancel;

  // A new token for the attempt; none when the label had been cancelled in
  // advance (the attempt must not start); the message when another runs.
  Result<std::optional<std::stop_source>> start(std::string_view label);
  // true when the running attempt had this label and is now cancelled;
  // otherwise the label is kept for its start request.
  bool cancel(std::string_view label);
  // Stops the running attempt whatever its label: the process is ending.
  void cancel_all();
};

// The process-wide registry.
Guarded<LoginRequests>& LOGIN_REQUESTS();

// Holds a running attempt's token; going away frees the registry for the next
// attempt, unless a newer attempt already took the slot.
class LoginAttempt {
 public:
  LoginAttempt(Guarded<LoginRequests>& registry, std::stop_source token)
      : registry_(&registry), token_(std::move(token)) {}
  ~LoginAttempt();
  LoginAttempt(const LoginAttempt&) = delete;
  LoginAttempt& operator=(const LoginAttempt&) = delete;

  const std::stop_source& token() const { return token_; }

 private:
  Guarded<LoginRequests>* registry_;
  std::stop_source token_;
};

}  // namespace velk::business_login
