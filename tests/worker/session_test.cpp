// The line protocol of "--session": order, malformed and oversized lines, and
// a worker that goes away.
#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

#include "harness.h"
#include "velk/test/test_pki.h"
#include "velk/test/wait.h"

namespace velk::worker_test {
namespace {

// Drives a worker through its input and output pipes and checks that each line gets its own reply,
// in order, even when lines are malformed, too long or sent in one batch. The model provider and
// the MCP server are started once and shared, while each test has its own workers. Replies have no
// common length: an inference status is three bytes, an MCP receipt or a refused line four, so the
// sizes passed to read must follow the order of the requests. The last tests cover how a worker
// process ends.
class WorkerSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto cert = test::TestPki::shared().issue({"127.0.0.1"});
    provider_ = Peer::start("llm", cert.cert, cert.key, {"--api-key", kApiKey});
    mcp_ = Peer::start("mcp", cert.cert, cert.key, {"--ticket", "t"});
  }
  static void TearDownTestSuite() {
    provider_.reset();
    mcp_.reset();
  }
  static inline std::unique_ptr<Peer> provider_, mcp_;
};

TEST_F(WorkerSession, PipelinedRequestsAreAnsweredInOrder) {
  Worker worker;
  std::string batch;
  batch += "this is not JSON\n";
  batch += to_json_text(mcp_request(mcp_->url("/broken"), "t", "echo")) + "\n";
  // Valid JSON, but not an object, so it must be refused like the broken line before it.
  batch += "[1,2,3]\n";
  batch += to_json_text(inference_request("openai", provider_->url("/v1"), "status-429")) + "\n";
  // An empty line counts as a request too and gets its own 400; skipping it would leave one reply
  // too few below.
  batch += "\n";
  batch += R"({"operation":"something-else"})" "\n";
  batch += to_json_text(mcp_request(mcp_->url("/mcp"), "t", "echo", {{"text", "last"}})) + "\n";
  batch += to_json_text(inference_request("openai", provider_->url("/v1"), "ok")) + "\n";
  ASSERT_TRUE(worker.send_raw(batch));

  EXPECT_EQ(worker.read(4), "400\n");
  EXPECT_EQ(worker.read(4), "503\n");
  EXPECT_EQ(worker.read(4), "400\n");
  // Three bytes, because an inference error status has no line feed. Reading four here would
  // swallow the first byte of the next reply.
  EXPECT_EQ(worker.read(3), "429");
  EXPECT_EQ(worker.read(4), "400\n");
  EXPECT_EQ(worker.read(4), "400\n");
  EXPECT_EQ(worker.read(4), "OK\n\n");
  // Only the status is read here; the lines of the streamed answer follow and are collected by
  // read_output.
  EXPECT_EQ(worker.read(3), "OK\n");
  auto lines = worker.read_output();
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->back(), R"({"type":"done"})");
}

TEST_F(WorkerSession, OversizedLineIsRefusedWithoutLosingStep) {
  Worker worker;
  // Past the 64 MiB bound, written in pieces while the worker skips it.
  std::string piece(1 << 20, 'x');
  ASSERT_TRUE(worker.send_raw(R"({"connection":{"provider":"openai"},"body":")"));
  // 65 pieces of 1 MiB make 65 MiB, just past the bound. The line feed comes only with the next
  // write, so the worker has to find the line's end after giving up on its content.
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(worker.send_raw(piece));
  ASSERT_TRUE(worker.send_raw("\"}\n"));
  EXPECT_EQ(worker.read(4), "413\n");
  ASSERT_TRUE(worker.send(to_json_text(inference_request("openai", provider_->url("/v1"), "status-503"))));
  EXPECT_EQ(worker.read(3), "503");
}

TEST_F(WorkerSession, EndsWhenInputClosesAndCanBeKilledMidRequest) {
  {
    Worker worker;
    ::close(worker.process().stdin_fd());
    // Closing the input is the only signal given; the worker has to leave by itself.
    EXPECT_TRUE(test::wait_until([&] { return !worker.process().alive(); }));
  }
  {
    Worker worker;
    ASSERT_TRUE(worker.send(to_json_text(inference_request("openai", provider_->url("/v1"), "stall-head"))));
    ASSERT_TRUE(provider_->next_event());  // the request is in flight
    worker.process().kill();
    EXPECT_FALSE(worker.process().alive());
    // A worker killed before the provider answered must not have written a partial status.
    EXPECT_EQ(worker.read(3, 2000), "");
  }
  // Neither the provider nor a new worker is bothered by it.
  Worker next;
  ASSERT_TRUE(next.send(to_json_text(inference_request("openai", provider_->url("/v1"), "status-429"))));
  EXPECT_EQ(next.read(3), "429");
}

TEST(WorkerCommandLine, RefusesToRunWithoutSession) {
  // Two command lines must be refused: one with no arguments, and one where an unknown option
  // follows the right one.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--session", "--bogus"}}) {
    auto process = ChildProcess::spawn(worker_path(), args, true);
    ASSERT_TRUE(process);
    // It exits without reading anything: its input stays open and unread.
    EXPECT_TRUE(test::wait_until([&] { return !process->alive(); }));
  }
}

}  // namespace
}  // namespace velk::worker_test
