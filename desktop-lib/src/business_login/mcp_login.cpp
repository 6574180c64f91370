#include "business_login/login_commands.h"
#include "business_login/messages.h"
#include "velk/base/json.h"
#include "velk/shell/window.h"

namespace velk::business_login {
namespace {

std::string mcp_title(const Url& url) { return "MCP 登录 · " + url.host() + " · Velk Bot"; }

bool https_without_credentials(const Url& url) { return url.scheme() == "https" && url.userinfo().empty(); }

}  // namespace

Result<void> mcp_window(const LoginEnvironment& env, std::string_view request_id,
                        const std::optional<std::string>& address) {
  if (!uuid_text(request_id)) return fail(std::string(msg::kInvalidLoginRequestId));
  shell::App& app = *env.app;
  const std::string label = std::string(kMcpWindowPrefix) + std::string(request_id);

  if (!address) {
    app.post_to_ui([&app, label] {
      if (auto* window = app.window(label)) window->close();
    });
    return {};
  }

  auto url = address->size() <= kMaxLoginUrlBytes ? Url::parse(*address) : std::nullopt;
  if (!url) return fail(std::string(msg::kInvalidLoginAddress));
  if (!https_without_credentials(*url)) return fail(std::string(msg::kMcpNeedsHttps));

  shell::WindowDefinition definition;
  definition.label = label;
  definition.title = mcp_title(*url);
  definition.url = *url;
  definition.width = kLoginWindowWidth;
  definition.height = kLoginWindowHeight;
  definition.on_navigation = [](shell::Window& window, const shell::NavigationRequest& request) {
    if (request.is_new_window || !https_without_credentials(request.url)) return shell::NavigationDecision::deny;
    window.set_title(mcp_title(request.url));
    return shell::NavigationDecision::allow;
  };

  // The check and the build are one UI step, so two requests cannot both pass
  // the one-window rule.
  auto built = app.run_on_ui(
      [&app, definition = std::move(definition)]() mutable -> Result<void> {
        if (app.has_window_with_prefix(kMcpWindowPrefix) || app.has_window_with_prefix(kBusinessWindowPrefix))
          return fail(std::string(msg::kLoginWindowOpen));
        if (!app.create_window(std::move(definition))) return fail(std::string(msg::kMcpWindowFailed));
        return {};
      },
      std::chrono::seconds(30));
  if (!built) {
    app.post_to_ui([&app, label] {
      if (auto* window = app.window(label)) window->close();
    });
    return fail(std::string(msg::kMcpWindowFailed));
  }
  return *built;
}

void mcp_login(const std::shared_ptr<const LoginEnvironment>& env, const shell::Invocation& call,
               shell::Responder responder) {
  shell::Args args(call);
  auto request_id = args.string("requestId");
  if (!request_id) return responder.reject(request_id.error());
  auto address = args.optional_string("url");
  if (!address) return responder.reject(address.error());
  if (call.window_label != kCloudWindowLabel || !env->trusted_page || !env->trusted_page(call.caller_url) ||
      !env->verified || !env->verified())
    return responder.reject(std::string(msg::kUntrustedMcpCaller));
  auto done = mcp_window(*env, *request_id, *address);
  if (done) responder.resolve(nullptr);
  else responder.reject(std::move(done.error()));
}

}  // namespace velk::business_login
