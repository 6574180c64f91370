// The real worker against a real MCP server (the official SDK) over HTTPS with
// the test CA.
#include <gtest/gtest.h>

#include <memory>

#include "harness.h"
#include "velk/test/test_pki.h"

namespace velk::worker_test {
namespace {

// Sends MCP requests to a worker process one at a time and checks the short receipt that comes
// back, in two tests together with the events the server recorded. Two servers run for the whole
// suite and are shared by its tests: one has a certificate from the test CA, the other a
// self-signed one. Each test starts its own worker, so leftover bytes cannot pass from one test to
// the next. Within a test every receipt has to be read in full before the next request, or the
// later comparisons would be shifted.
constexpr const char* kTicket = "ticket-abc-123";

class WorkerMcp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Both names are needed: some URLs reach the server by IP address, and the resolver test uses
    // the host name, which has to match the certificate too.
    auto cert = test::TestPki::shared().issue({"127.0.0.1", "mcp.velk.test"});
    server_ = Peer::start("mcp", cert.cert, cert.key, {"--ticket", kTicket});
    // The address matches here as well, so the missing trust in the issuer is what the TLS case
    // tests, not a name mismatch.
    auto untrusted = test::TestPki::shared().self_signed({"127.0.0.1"});
    untrusted_ = Peer::start("mcp", untrusted.cert, untrusted.key, {"--ticket", kTicket});
  }
  static void TearDownTestSuite() {
    server_.reset();
    untrusted_.reset();
  }

  // Reads exactly four bytes, the length of each receipt expected here: three letters or digits
  // and a line feed, or "OK", a line feed and an empty line.
  static std::string call(Worker& worker, const Json& request) {
    EXPECT_TRUE(worker.send(to_json_text(request)));
    return worker.read(4);
  }

  static inline std::unique_ptr<Peer> server_, untrusted_;
};

TEST_F(WorkerMcp, ToolCallOverEventStreamAndJsonAnswers) {
  Worker worker;
  for (const char* path : {"/mcp", "/mcp-json"}) {
    Json arguments = {{"text", "hi"}, {"n", 2}};
    EXPECT_EQ(call(worker, mcp_request(server_->url(path), kTicket, "echo", arguments)), "OK\n\n") << path;

    // Waits for the close to be recorded; the receipt alone does not show that the final DELETE is
    // already in the list.
    auto events = server_->events_until([](const Json& e) { return e.contains("closed"); });
    std::vector<Json> http;
    std::optional<Json> tool;
    for (const auto& e : events) {
      if (e.contains("http")) http.push_back(e);
      if (e.contains("tool")) tool = e;
    }
    ASSERT_TRUE(tool) << path;
    EXPECT_EQ((*tool)["tool"], "echo");
    EXPECT_EQ((*tool)["arguments"], arguments);
    // initialize, notifications/initialized, tools/call, then the session is closed.
    ASSERT_EQ(http.size(), 4u) << path;
    // The first request cannot carry a session id yet. The second one shows which id was handed
    // out, and the later requests must repeat it.
    EXPECT_TRUE(http[0]["session"].is_null());
    std::string session = http[1]["session"].get<std::string>();
    for (std::size_t i = 0; i < http.size(); ++i) {
      EXPECT_EQ(http[i]["auth"], true) << path << " #" << i;
      EXPECT_EQ(http[i]["path"], path);
      if (i > 0) {
        EXPECT_EQ(http[i]["session"], session) << path << " #" << i;
        EXPECT_EQ(http[i]["protocol"], "2025-06-18") << path << " #" << i;
      }
    }
    EXPECT_EQ(http[3]["http"], "DELETE");
  }
}

TEST_F(WorkerMcp, OperationOnlyOpensASessionWithoutCallingATool) {
  Worker worker;
  EXPECT_EQ(call(worker, mcp_request(server_->url("/mcp"), kTicket, "echo", {{"text", "x"}}, true)), "OK\n\n");
  auto events = server_->events_until([](const Json& e) { return e.contains("closed"); });
  for (const auto& e : events) EXPECT_FALSE(e.contains("tool")) << e.dump();
  // Without this check the loop above would also pass on an empty list.
  EXPECT_FALSE(events.empty());
}

TEST_F(WorkerMcp, FailuresGiveTheirReceiptsAndTheWorkerStaysInStep) {
  struct Case {
    const char* name;
    Json request;
    std::string receipt;
  };
  auto no_ticket = mcp_request(server_->url("/mcp"), kTicket, "echo");
  // Removed afterwards, so that this request differs from a good one in the missing member alone.
  no_ticket["mcp"].erase("ticket");
  int closed_port = 1;
  const std::vector<Case> cases = {
      {"tool reports an error", mcp_request(server_->url("/mcp"), kTicket, "fail"), "RPC\n"},
      {"unknown tool", mcp_request(server_->url("/mcp-json"), kTicket, "no-such-tool"), "RPC\n"},
      {"invalid arguments", mcp_request(server_->url("/mcp"), kTicket, "echo", {{"text", 5}}), "RPC\n"},
      {"no tool name", mcp_request(server_->url("/mcp"), kTicket), "RPC\n"},
      {"ticket refused", mcp_request(server_->url("/mcp"), "wrong-ticket", "echo"), "401\n"},
      {"server down", mcp_request(server_->url("/broken"), kTicket, "echo"), "503\n"},
      {"unknown protocol revision", mcp_request(server_->url("/old-version"), kTicket, "echo"), "INI\n"},
      {"not an MCP endpoint", mcp_request(server_->url("/nothing-here"), kTicket, "echo"), "404\n"},
      {"plain http", mcp_request("http://127.0.0.1:1/mcp", kTicket, "echo"), "URL\n"},
      {"not a URL", mcp_request("mcp server", kTicket, "echo"), "URL\n"},
      {"credentials in the URL", mcp_request("https://u:p@127.0.0.1:1/mcp", kTicket, "echo"), "URL\n"},
      {"name does not resolve", mcp_request("https://nosuch.invalid/mcp", kTicket, "echo"), "DNS\n"},
      {"untrusted certificate", mcp_request(untrusted_->url("/mcp"), kTicket, "echo"), "TLS\n"},
      {"nothing listening", mcp_request("https://127.0.0.1:" + std::to_string(closed_port) + "/mcp", kTicket, "echo"),
       "NET\n"},
      {"no ticket", no_ticket, "400\n"},
  };
  Worker worker;
  // One worker takes all the cases in turn, so a receipt that is a byte too long or too short also
  // makes the following cases fail.
  for (const auto& c : cases) EXPECT_EQ(call(worker, c.request), c.receipt) << c.name;
  EXPECT_EQ(call(worker, mcp_request(server_->url("/mcp"), kTicket, "echo", {{"text", "after"}})), "OK\n\n");
}

TEST_F(WorkerMcp, SilentServerTimesOutWithinTheTimeLimit) {
  // Four seconds is well below the 30000 ms the sleeping tool is asked for, so the limit ends the
  // second call, not the tool.
  Worker worker({"--mcp-time-limit-ms=4000"});
  EXPECT_EQ(call(worker, mcp_request(server_->url("/silent"), kTicket, "echo")), "TMO\n");
  // Also when the answer's head has come and the tool is what takes too long.
  EXPECT_EQ(call(worker, mcp_request(server_->url("/mcp"), kTicket, "sleep", {{"ms", 30000}})), "TMO\n");
}

TEST_F(WorkerMcp, TestHostNameWorksThroughTheSystemResolver) {
  Worker worker;
  // Built by hand to put the host name in place of the address. The machine running the test has
  // to resolve that name.
  std::string url = "https://mcp.velk.test:" + std::to_string(server_->port()) + "/mcp";
  EXPECT_EQ(call(worker, mcp_request(url, kTicket, "echo", {{"text", "by name"}})), "OK\n\n");
}

}  // namespace
}  // namespace velk::worker_test
