/*
 * Ties a provider sign-in to the service of the window that asked for it. begin() starts an
 * attempt and binds it, finish() collects its result once, and cancel() or cancel_all() drops it.
 * They share the guarded Pending state: one optional binding and a generation counter whose
 * increase invalidates work in flight. begin() and finish() note the generation, release the lock
 * while the provider is asked, then compare generation and page again before going on. Because
 * they wait for the provider and the UI thread, their commands run them as pool tasks.
 */
#include "desktop_model_auth/model_auth.h"

#include <chrono>
#include <utility>

#include "cloud_client/page_trust.h"

namespace rivuzov::desktop_model_auth {
namespace shell = velk::shell;
namespace oauth = velk::provider_oauth;
namespace {

// How long a re-check waits for the UI thread to read the calling window.
constexpr std::chrono::seconds kUiWait{10};

// Answers the call with `fallback` when the task ends without an answer: it
// never ran, or it ended abnormally.
class Answer {
 public:
  // The fallback is kept as a view, so its text must outlive the Answer.
  Answer(shell::Responder responder, std::string_view fallback)
      : responder_(std::move(responder)), fallback_(fallback) {}
  // A copy would bring a second destructor, which could reject the call while the other holder is
  // still working on it.
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  ~Answer() {
    if (!responder_.answered()) responder_.reject(std::string(fallback_));
  }
  void with(velk::Result<velk::OrderedJson> result) {
    if (!result) {
      responder_.reject(std::move(result.error()));
      return;
    }
    responder_.resolve(velk::Json(*result));
  }

 private:
  shell::Responder responder_;
  std::string_view fallback_;
};

// The service of the calling window as it is now: its committed URL read
// afresh on the UI thread, checked like the call itself was.
velk::Result<velk::Url> current_service(shell::App& app, const cloud_client::Connection& connection,
                                        const std::string& label) {
  // The window is looked up by label inside the closure, so a window closed in the meantime gives
  // no URL instead of a stale pointer.
  auto page = app.run_on_ui(
      [&app, label]() -> std::optional<velk::Url> {
        auto* window = app.window(label);
        if (window == nullptr) return std::nullopt;
        return window->current_url();
      },
      kUiWait);
  // No reply from the UI thread and no window both become "no page", which leaves the verdict to
  // the same check that the original call went through.
  return cloud_client::model_auth_service(connection, label, page ? *page : std::nullopt);
}

bool has_desktop_sign_in(std::string_view provider) {
  return provider == "xai" || provider == "unbiased" || provider == "google";
}

std::string text(std::string_view message) { return std::string(message); }

}  // namespace

velk::Result<velk::OrderedJson> begin(shell::App& app, ModelAuth& auth,
                                      const cloud_client::Connection& connection, const Caller& caller,
                                      std::string_view provider) {
  // Refused before the shared state is touched, so an unknown provider does not disturb an attempt
  // already bound.
  if (!has_desktop_sign_in(provider)) return velk::fail(text(messages::kNoDesktopSignIn));
  auto service = cloud_client::model_auth_service(connection, caller.window_label, caller.page);
  if (!service) return velk::fail(service.error());

  // Claims a new generation and drops the previous attempt in one step. The old attempt is gone
  // even if the new one then fails to start.
  auto generation = auth.pending.with([](Pending& pending) {
    ++pending.generation;
    if (auto replaced = std::exchange(pending.binding, std::nullopt)) oauth::cancel(replaced->attempt_id);
    return pending.generation;
  });
  if (!generation) return velk::fail(text(messages::kCouldNotStart));

  // Starts as a failure and is replaced by the provider's reply. The call runs without the lock,
  // so a cancellation or a newer begin can get in.
  velk::Result<oauth::Authorization> started = velk::fail(text(messages::kCouldNotStart));
  try {
    started = oauth::begin_model_auth(provider, auth.context);
  } catch (...) {
    return velk::fail(text(messages::kCouldNotStart));
  }
  if (!started) return velk::fail(started.error());

  // The page may have changed, or a newer begin, cancel or navigation may
  // have come, while the provider was being asked.
  auto again = current_service(app, connection, caller.window_label);
  auto bound = auth.pending.with([&](Pending& pending) {
    // If this call took generation 4 and another begin has raised it to 5, the comparison fails
    // and the newer call keeps its place.
    if (!again || *again != *service || pending.generation != *generation) return false;
    pending.binding = Binding{started->attempt_id, *service, false};
    return true;
  });
  if (!bound || !*bound) {
    // This attempt was never bound, so cancel() could not find it later; it has to be ended here.
    oauth::cancel(started->attempt_id);
    return velk::fail(text(bound ? messages::kNoLongerBelongs : messages::kCouldNotStart));
  }

  // Only now that the attempt is bound may the user see the provider's page.
  if (auto url = velk::Url::parse(started->url)) (void)app.url_opener().open(*url);
  // Returned even when the URL could not be parsed or opened, as neither outcome is checked.
  return started->to_json();
}

velk::Result<velk::OrderedJson> finish(shell::App& app, ModelAuth& auth,
                                       const cloud_client::Connection& connection, const Caller& caller,
                                       std::string_view attempt_id) {
  auto service = cloud_client::model_auth_service(connection, caller.window_label, caller.page);
  if (!service) return velk::fail(service.error());

  // Gives two levels of result: the outer one fails when the lock is unusable, the inner optional
  // is empty when the attempt is not this page's or is already being finished.
  auto generation = auth.pending.with([&](Pending& pending) -> std::optional<std::uint64_t> {
    auto& binding = pending.binding;
    if (!binding || binding->attempt_id != attempt_id || binding->service != *service ||
        binding->finishing) {
      return std::nullopt;
    }
    // Set in the same step as the test, so of two finish calls for one attempt only the first
    // reaches the provider.
    binding->finishing = true;
    return pending.generation;
  });
  if (!generation) return velk::fail(text(messages::kCouldNotFinish));
  if (!*generation) return velk::fail(text(messages::kNoLongerBelongs));

  velk::Result<oauth::ModelAuthorization> result = velk::fail(text(messages::kCouldNotFinish));
  try {
    result = oauth::finish_model_auth(attempt_id, auth.context);
  } catch (...) {
    // The binding stays marked finishing: this attempt cannot be finished twice.
    return velk::fail(text(messages::kCouldNotFinish));
  }

  auto again = current_service(app, connection, caller.window_label);
  // Clearing the binding uses the attempt up, whether the provider reported success or failure.
  // The generation is left alone, because nothing else is in flight for this binding.
  auto delivered = auth.pending.with([&](Pending& pending) {
    if (pending.generation != **generation || !again || *again != *service || !pending.binding ||
        pending.binding->attempt_id != attempt_id) {
      return false;
    }
    pending.binding.reset();
    return true;
  });
  if (!delivered || !*delivered) {
    // Whatever the provider said, it is not this page's to see any more.
    oauth::cancel(attempt_id);
    return velk::fail(text(delivered ? messages::kNoLongerBelongs : messages::kCouldNotFinish));
  }
  // The provider's error is looked at only after the page check, so another page does not get to
  // see it either.
  if (!result) return velk::fail(result.error());
  return oauth::to_json(*result);
}

// An id that does not match the binding changes nothing and still counts as success, so a late
// cancel cannot hit a newer attempt.
velk::Result<void> cancel(ModelAuth& auth, std::string_view window_label, std::string_view attempt_id) {
  if (window_label != cloud_client::kCloudWindowLabel) return velk::fail(text(messages::kNoLongerBelongs));
  auto done = auth.pending.with([&](Pending& pending) {
    if (!pending.binding || pending.binding->attempt_id != attempt_id) return;
    // Makes a finish() that is waiting for the provider fail its second check, so its result is
    // discarded.
    ++pending.generation;
    pending.binding.reset();
    oauth::cancel(attempt_id);
  });
  if (!done) return velk::fail(text(messages::kNoLongerBelongs));
  return {};
}

void cancel_all(shell::App& app) {
  auto auth = app.state<ModelAuth>();
  if (!auth) return;
  try {
    (void)auth->pending.with([](Pending& pending) {
      // Raised even when nothing is bound, unlike in cancel(). A begin() still waiting for its
      // provider has no binding yet, and this is what stops it: it noted 7, finds 8 and gives up.
      ++pending.generation;
      if (auto dropped = std::exchange(pending.binding, std::nullopt)) oauth::cancel(dropped->attempt_id);
    });
  } catch (...) {
    // The lock is poisoned now, and every later command says so; the page
    // load that called us goes on.
  }
}

void model_auth_begin(shell::App& app, const std::shared_ptr<cloud_client::Connection>& connection,
                      const shell::Invocation& call, shell::Responder responder) {
  auto provider = shell::Args(call).string("provider");
  // Has to come before the responder is moved into the Answer below.
  if (!provider) return responder.reject(provider.error());
  auto auth = app.state<ModelAuth>();
  auto answer = std::make_shared<Answer>(std::move(responder), messages::kCouldNotStart);
  // Returning here destroys the only Answer, whose destructor rejects the call with the fallback.
  if (!auth) return;
  // The task outlives this function, so it takes copies of the caller's label and URL and shared
  // ownership of the rest.
  app.tasks().spawn([&app, auth, connection, answer, caller = Caller{call.window_label, call.caller_url},
                     provider = std::move(*provider)]() mutable {
    try {
      answer->with(begin(app, *auth, *connection, caller, provider));
    } catch (...) {
      // Left unanswered: the fallback says the sign-in could not start.
    }
    // Releases the reference when the work ends, so the fallback does not wait for the pool to
    // destroy the closure.
    answer.reset();
  });
}

void model_auth_finish(shell::App& app, const std::shared_ptr<cloud_client::Connection>& connection,
                       const shell::Invocation& call, shell::Responder responder) {
  auto attempt_id = shell::Args(call).string("attemptId");
  if (!attempt_id) return responder.reject(attempt_id.error());
  auto auth = app.state<ModelAuth>();
  auto answer = std::make_shared<Answer>(std::move(responder), messages::kCouldNotFinish);
  if (!auth) return;
  // If the pool drops this closure without running it, the last Answer reference goes with it and
  // the page still gets a reply.
  app.tasks().spawn([&app, auth, connection, answer, caller = Caller{call.window_label, call.caller_url},
                     attempt_id = std::move(*attempt_id)]() mutable {
    try {
      answer->with(finish(app, *auth, *connection, caller, attempt_id));
    } catch (...) {
      // Left unanswered: the fallback says the sign-in could not finish.
    }
    answer.reset();
  });
}

// Runs directly on the calling thread: cancel() reads no window through the UI thread, unlike the
// other two.
void model_auth_cancel(shell::App& app, const shell::Invocation& call, shell::Responder responder) {
  auto attempt_id = shell::Args(call).string("attemptId");
  if (!attempt_id) return responder.reject(attempt_id.error());
  auto auth = app.state<ModelAuth>();
  // Without managed state there is no attempt to cancel, so the call succeeds.
  if (!auth) return responder.resolve(nullptr);
  auto done = cancel(*auth, call.window_label, *attempt_id);
  if (!done) return responder.reject(done.error());
  responder.resolve(nullptr);
}

void register_model_auth_commands(shell::App& app,
                                  const std::shared_ptr<cloud_client::Connection>& connection) {
  (void)app.manage(std::make_shared<ModelAuth>());
  // The handlers capture the connection but look ModelAuth up on each call, which is why the
  // commands test for its absence.
  auto& dispatcher = app.dispatcher();
  dispatcher.add("model_auth_begin", [&app, connection](const shell::Invocation& call, shell::Responder r) {
    model_auth_begin(app, connection, call, std::move(r));
  });
  dispatcher.add("model_auth_finish", [&app, connection](const shell::Invocation& call, shell::Responder r) {
    model_auth_finish(app, connection, call, std::move(r));
  });
  dispatcher.add("model_auth_cancel", [&app](const shell::Invocation& call, shell::Responder r) {
    model_auth_cancel(app, call, std::move(r));
  });
}

}  // namespace rivuzov::desktop_model_auth
