// Every outside exchange of the shell against every transport fault a peer can
// produce. Each cell drives the real module function against a loopback HTTPS
// peer and expects the module's own classified message, within a generous
// bound over the exchange's time limit, with no canary in the error text or
// in what the module writes to standard error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "business_login/login_commands.h"
#include "business_login/merchant.h"
#include "business_login/messages.h"
#include "cloud_client/handshake.h"
#include "cloud_client/messages.h"
#include "provider_oauth/provider_oauth.h"
#include "release_fixture.h"
#include "velk/base/clock.h"
#include "velk/base/url.h"
#include "velk/shell/updater.h"
#include "velk/test/test_pki.h"
#include "velk/test/tls_server.h"

namespace {

using namespace std::chrono_literals;
using velk::test::HeaderList;
using velk::test::TestRequest;
using velk::test::TestResponder;
using velk::test::TlsServer;
namespace up = velk::shell::updater;

// Sent by the client (cookies, account ids) or by the peer (tokens in bodies);
// neither may come back in a message.
constexpr std::string_view kSentCanary = "canary-sent-5f1c0a9e77";
constexpr std::string_view kBodyCanary = "canary-body-c3d8e2b614";

// The path a redirect points at; a request for it means the redirect was followed.
constexpr std::string_view kFollowedPath = "/followed-redirect";

enum class Fault { refused, reset, stall, garbage, oversize, tls, status5xx, status3xx };

std::string fault_name(Fault fault) {
  switch (fault) {
    case Fault::refused: return "Refused";
    case Fault::reset: return "Reset";
    case Fault::stall: return "Stall";
    case Fault::garbage: return "Garbage";
    case Fault::oversize: return "Oversize";
    case Fault::tls: return "WrongHostCert";
    case Fault::status5xx: return "Status503";
    case Fault::status3xx: return "Status302";
  }
  return "?";
}

// A port nothing listens on: bound, then closed.
std::uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::string padding(std::size_t bytes) { return std::string(bytes, 'p'); }

// What a cell's message must be: the whole text, or the module's classified
// prefix before the HTTP library's description (empty: any text).
struct Expect {
  std::string text;
  bool whole = true;
};
Expect exactly(std::string_view text) { return {std::string(text), true}; }
Expect starting(std::string_view text) { return {std::string(text), false}; }

// One exchange: what a good answer looks like and how the module is called.
struct Exchange {
  std::string name;
  // A body the module would accept; `pad` bytes of filler make it oversize
  // without making it wrong, so only the module's size limit can refuse it.
  std::function<std::string(std::size_t pad)> good_body;
  std::size_t oversize_pad;
  // The stall cell's limit when the module lets a test shorten it; none: the
  // module's fixed limit (stall_note) is too long to wait for here.
  std::optional<std::chrono::milliseconds> stall_limit;
  std::string stall_note;
  // Calls the module against the peer at origin ("https://127.0.0.1:<port>");
  // the error text, or none when the module accepted the answer.
  std::function<std::optional<std::string>(const std::string& origin)> call;
  // The message each fault must give; none: the module passes on the HTTP
  // library's text, and only its absence of canaries is checked.
  std::function<Expect(Fault)> expected;
};

std::optional<std::string> error_of(const auto& result) {
  if (result) return std::nullopt;
  return result.error();
}

// ---- the exchanges ----

Exchange handshake_exchange() {
  Exchange e;
  e.name = "Handshake";
  e.good_body = [](std::size_t pad) {
    return std::string(R"({"mode":"sse","storage":"postgres","durableHistory":true,)"
                       R"("clientProtocol":{"min":1,"max":1},"minShellVersion":"1.0.0",)"
                       R"("deploymentId":"dep-)") +
           std::string(kBodyCanary) + R"(","pad":")" + padding(pad) + R"("})";
  };
  e.oversize_pad = 17u << 20;  // the default 16 MiB response limit of the HTTP client
  e.stall_limit = 10s;         // fixed in the module, short enough to wait for
  e.call = [](const std::string& origin) {
    velk::BuildSettings settings;
    settings.deployment_url = origin + "/velk-bot/bot";
    return error_of(rivuzov::cloud_client::request_handshake(settings));
  };
  e.expected = [](Fault) { return exactly(rivuzov::cloud_client::messages::kConnectionFailed); };
  return e;
}

Exchange account_check_exchange() {
  Exchange e;
  e.name = "AccountCheck";
  const std::string account = "acct-" + std::string(kSentCanary);
  e.good_body = [account](std::size_t pad) {
    return R"({"user":{"id":")" + account + R"("},"pad":")" + padding(pad) + R"("})";
  };
  e.oversize_pad = 17u << 20;
  e.stall_limit = 2s;  // the client factory takes the limit
  e.call = [account](const std::string& origin) -> std::optional<std::string> {
    auto client = velk::business_login::cloud_http_client(2s);
    if (!client) return "client: " + client.error();
    auto url = velk::Url::parse(origin + "/velk-bot/bot/api/me");
    if (!url) return "url";
    return error_of(velk::business_login::verify_login_account(
        *client, *url, "app_session=" + std::string(kSentCanary), account));
  };
  e.expected = [](Fault) { return exactly(velk::business_login::msg::kAccountCheckFailed); };
  return e;
}

std::string manifest_body(const std::string& artifact_url, std::size_t pad) {
  return R"({"version":"9.0.0","notes":")" + padding(pad) + R"(","pub_date":"2026-01-01T00:00:00Z",)"
         R"("platforms":{")" + up::current_platform().key() + R"(":{"url":")" + artifact_url +
         R"(","signature":"c2lnbmF0dXJl"}}})";
}

velk::test::SigningKey& signing_key() {
  static velk::test::SigningKey key;
  return key;
}

// The updater's messages: its stage, then the transport's kind or its own refusal.
Expect updater_expect(const std::string& stage, Fault fault, const std::string& unreadable) {
  switch (fault) {
    case Fault::refused: return starting(stage + "connect: ");
    case Fault::reset: return starting(stage + "protocol: ");
    case Fault::stall: return starting(stage + "timeout: ");
    case Fault::garbage: return exactly(stage + unreadable);
    case Fault::oversize: return exactly(stage + "too_large: The response body is larger than 65536 bytes");
    case Fault::tls: return starting(stage + "tls: ");
    case Fault::status5xx: return exactly(stage + "status 503");
    case Fault::status3xx: return exactly(stage + "status 302");
  }
  return starting(stage);
}

up::UpdaterOptions updater_options(const std::string& origin) {
  up::UpdaterOptions options;
  options.endpoint = *up::parse_endpoint(origin + "/latest.json");
  options.pubkey = signing_key().pubkey_base64();
  options.running_version = "1.0.11";
  options.timeout = 2s;
  options.max_manifest_bytes = 64u << 10;
  options.max_download_bytes = 64u << 10;
  return options;
}

Exchange manifest_exchange() {
  Exchange e;
  e.name = "ReleaseManifest";
  e.good_body = [](std::size_t pad) { return manifest_body("https://127.0.0.1:1/a.tar.gz", pad); };
  e.oversize_pad = 128u << 10;
  e.stall_limit = 2s;
  e.call = [](const std::string& origin) -> std::optional<std::string> {
    auto updater = up::Updater::build(updater_options(origin));
    if (!updater) return "build: " + updater.error();
    return error_of(updater->check());
  };
  e.expected = [](Fault fault) { return updater_expect("manifest: ", fault, "not a JSON object"); };
  return e;
}

// A correctly signed artifact: only its transport or its size can fail it.
std::string download_body(std::size_t pad) { return std::string(kBodyCanary) + padding(pad); }

Exchange download_exchange() {
  Exchange e;
  e.name = "ArtifactDownload";
  e.good_body = download_body;
  e.oversize_pad = 128u << 10;
  e.stall_limit = 2s;
  e.call = [](const std::string& origin) -> std::optional<std::string> {
    auto updater = up::Updater::build(updater_options(origin));
    if (!updater) return "build: " + updater.error();
    up::Release release;
    release.version = "9.0.0";
    release.running_version = "1.0.11";
    release.download_url = *velk::Url::parse(origin + "/a.tar.gz");
    release.signature = signing_key().sign(download_body(0));
    return error_of(updater->download(release, [](std::size_t, std::optional<std::uint64_t>) {}));
  };
  e.expected = [](Fault fault) { return updater_expect("download: ", fault, "signature: does not verify"); };
  return e;
}

Exchange xai_exchange() {
  Exchange e;
  e.name = "XaiDeviceStart";
  e.good_body = [](std::size_t pad) {
    return R"({"verification_uri_complete":"https://accounts.xai.velk.test/device?c=1",)"
           R"("user_code":"ABCD-EFGH","device_code":")" +
           std::string(kBodyCanary) + R"(","interval":5,"expires_in":600,"pad":")" + padding(pad) + R"("})";
  };
  e.oversize_pad = 17u << 20;
  e.stall_note = "limit 25s, not run";  // the provider client's limit is fixed
  e.call = [](const std::string& origin) -> std::optional<std::string> {
    velk::BuildSettings settings;
    settings.xai_auth_origin = origin;
    settings.xai_accounts_host = "accounts.xai.velk.test";
    settings.xai_client_id = "client-" + std::string(kSentCanary);
    velk::provider_oauth::Context context{&settings, &velk::Clock::steady()};
    auto begun = velk::provider_oauth::begin_model_auth("xai", context);
    if (begun) velk::provider_oauth::cancel(begun->attempt_id);
    return error_of(begun);
  };
  // Transport failures pass on the HTTP library's text as it stands.
  e.expected = [](Fault fault) {
    switch (fault) {
      case Fault::garbage: return exactly("The provider returned an unreadable sign-in response.");
      case Fault::status5xx: return exactly("Provider sign-in failed (503): request refused");
      case Fault::status3xx: return exactly("Provider sign-in failed (302): request refused");
      case Fault::oversize: return starting("The response body is larger than ");
      case Fault::tls: return starting("SSL: ");
      default: return starting("");
    }
  };
  return e;
}

std::vector<Exchange> exchanges() {
  return {handshake_exchange(), account_check_exchange(), manifest_exchange(), download_exchange(),
          xai_exchange()};
}

// ---- the peer ----

void serve_fault(Fault fault, const Exchange& exchange, const TlsServer* self, const TestRequest& request,
                 TestResponder& r) {
  const HeaderList json = {{"content-type", "application/json"}};
  if (request.path == kFollowedPath) return r.respond(200, json, exchange.good_body(0));
  switch (fault) {
    case Fault::reset: {
      std::string body = exchange.good_body(0);
      r.write_raw("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
                  std::to_string(body.size() + 4096) + "\r\n\r\n" + body.substr(0, body.size() / 2));
      return r.close();
    }
    case Fault::stall:
      r.write_raw("HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 4096\r\n\r\n");
      return r.stall();
    case Fault::garbage:
      return r.respond(200, json, std::string("\x00\xff<html>{\"", 10) + std::string(kBodyCanary) + "\x01]");
    case Fault::oversize: return r.respond(200, json, exchange.good_body(exchange.oversize_pad));
    case Fault::status5xx: return r.respond(503, json, exchange.good_body(0));
    case Fault::status3xx:
      return r.respond(302, {{"location", self->url(kFollowedPath)}, {"content-type", "application/json"}},
                       exchange.good_body(0));
    case Fault::refused:
    case Fault::tls: return r.respond(200, json, exchange.good_body(0));
  }
}

// The control: each exchange accepts its good answer, so a refusal in a
// fault cell comes from the fault and not from a wrong fixture.
class GoodAnswer : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GoodAnswer, IsAccepted) {
  const Exchange exchange = exchanges()[GetParam()];
  TlsServer server([&](const TestRequest&, TestResponder& r) {
    r.respond(200, {{"content-type", "application/json"}}, exchange.good_body(0));
  });
  auto error = exchange.call(server.url(""));
  EXPECT_FALSE(error.has_value()) << *error;
}

INSTANTIATE_TEST_SUITE_P(Exchanges, GoodAnswer, ::testing::Range<std::size_t>(0, exchanges().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return exchanges()[info.param].name;
                         });

struct Cell {
  std::size_t exchange;
  Fault fault;
};
void PrintTo(const Cell& cell, std::ostream* out) {
  *out << exchanges()[cell.exchange].name << " x " << fault_name(cell.fault);
}

class FaultMatrix : public ::testing::TestWithParam<Cell> {};

TEST_P(FaultMatrix, CleanClassifiedErrorWithoutSecrets) {
  const Exchange exchange = exchanges()[GetParam().exchange];
  const Fault fault = GetParam().fault;
  if (fault == Fault::stall && !exchange.stall_limit) GTEST_SKIP() << exchange.stall_note;

  const TlsServer* self = nullptr;
  velk::test::TlsServerOptions options;
  if (fault == Fault::tls) options.cert = velk::test::TestPki::shared().wrong_host();
  TlsServer server([&](const TestRequest& request, TestResponder& r) { serve_fault(fault, exchange, self, request, r); },
                   options);
  self = &server;
  std::string origin = server.url("");
  if (fault == Fault::refused) {
    std::uint16_t port = closed_port();
    ASSERT_NE(port, 0);
    origin = "https://127.0.0.1:" + std::to_string(port);
  }

  const auto limit = exchange.stall_limit.value_or(30s);
  const auto started = std::chrono::steady_clock::now();
  ::testing::internal::CaptureStderr();
  auto error = exchange.call(origin);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  const auto took = std::chrono::steady_clock::now() - started;

  ASSERT_TRUE(error.has_value()) << "the module accepted the faulty answer";
  std::cout << "[cell] " << exchange.name << " x " << fault_name(fault) << ": " << *error << "\n";
  EXPECT_FALSE(error->empty());
  const Expect expected = exchange.expected(fault);
  if (expected.whole) {
    EXPECT_EQ(*error, expected.text);
  } else {
    EXPECT_TRUE(error->starts_with(expected.text)) << *error;
  }
  for (std::string_view canary : {kSentCanary, kBodyCanary}) {
    EXPECT_EQ(error->find(canary), std::string::npos) << *error;
    EXPECT_EQ(logged.find(canary), std::string::npos) << logged;
  }
  // A generous bound: the limit plus slack for a loaded machine under ASan.
  EXPECT_LT(took, limit + 45s);

  for (const auto& request : server.requests()) {
    EXPECT_NE(request.path, kFollowedPath) << "redirect followed";
  }
}

std::vector<Cell> all_cells() {
  std::vector<Cell> cells;
  for (std::size_t i = 0; i < exchanges().size(); ++i)
    for (Fault f : {Fault::refused, Fault::reset, Fault::stall, Fault::garbage, Fault::oversize, Fault::tls,
                    Fault::status5xx, Fault::status3xx})
      cells.push_back({i, f});
  return cells;
}

INSTANTIATE_TEST_SUITE_P(Exchanges, FaultMatrix, ::testing::ValuesIn(all_cells()),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                           return exchanges()[info.param.exchange].name + "_" + fault_name(info.param.fault);
                         });

}  // namespace
