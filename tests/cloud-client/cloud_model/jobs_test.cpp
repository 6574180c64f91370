// MCP and inference jobs run by real worker processes (the scripted worker
// beside this executable) against the fake cloud.
#include "harness.h"

namespace rivuzov::cloud_model::testing {
namespace {

// Runs scripted jobs through a channel and checks what the fake cloud received, what was logged
// and which worker processes are still alive. A script is a JSON array of steps that the worker
// carries out in order, such as writing bytes, sleeping or exiting. A typical test queues its
// jobs, calls start(), waits for all_ended() and then reads the results, because until then the
// channel may still be claiming or posting. Two table tests at the top call the reply parsers
// directly, without a process. The later tests cover MCP receipts, streamed inference results, and
// the pool that keeps idle workers by scope.
Json write(std::string text) { return Json{{"write", std::move(text)}}; }

TEST(WorkerReceipt, Reasons) {
  // A nullopt means success, which takes the exact bytes "OK\n\n"; "OK\n" alone is already a
  // failure. A three-digit code becomes the reason itself, but it must be in range (600 is not),
  // all digits, and followed by a newline, so "503x" is refused. Letter case counts too: "DNS\n"
  // is known, "dns\n" is not.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"OK\n\n", std::nullopt},        {"OK\nx", "invalid-worker-reply"}, {"DNS\n", "dns"},
      {"TLS\n", "tls"},                {"TMO\n", "timeout"},              {"NET\n", "network"},
      {"INI\n", "mcp-initialize"},     {"RPC\n", "mcp-call"},             {"URL\n", "endpoint"},
      {"503\n", "503"},                {"429\n", "429"},                  {"600\n", "invalid-worker-reply"},
      {"50x\n", "invalid-worker-reply"}, {"503x", "invalid-worker-reply"}, {"dns\n", "invalid-worker-reply"},
      {"OK\n", "invalid-worker-reply"},
  };
  for (const auto& [receipt, reason] : cases) EXPECT_EQ(worker_receipt_failure(receipt), reason) << receipt;
}

TEST(WorkerStatusReply, Codes) {
  // Unlike a receipt, a status code here stands without a newline: "429" is complete after three
  // bytes. Whatever is neither "NO\n" nor a number gives "0", including the empty reply of a
  // worker that exits before writing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"NO\n", "401"}, {"429", "429"}, {"503", "503"}, {"NOx", "0"}, {"OKx", "0"}, {"", "0"}, {"4x9", "0"},
      {"ERR", "0"},
  };
  for (const auto& [reply, code] : cases) EXPECT_EQ(status_reply_code(reply), code) << reply;
}

using McpJobs = ChannelTest;

TEST_F(McpJobs, ReceiptsMapToResultsAndAFailedWorkerIsReplaced) {
  cloud.job(mcp_job("a", Json::array({write("OK\n\n")})));
  cloud.job(mcp_job("b", Json::array({write("OK\n\n")})));  // same worker
  cloud.job(mcp_job("c", Json::array({write("503\n")})));
  cloud.job(mcp_job("d", Json::array({write("OK\nx")})));   // a new worker each time after a failure
  cloud.job(mcp_job("e", Json::array({write("TMO\n")})));
  cloud.job(mcp_job("f", Json::array({write("OK\n\n")})));
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());

  auto results = cloud.results();
  ASSERT_EQ(results.size(), 6u);
  // The cloud sees just 204 or 502 for an MCP job; the particular reason, such as 503 or timeout,
  // goes to the log.
  const char* expected[] = {"204", "204", "502", "502", "502", "204"};
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].header("x-velk-status"), expected[i]) << i;
    EXPECT_EQ(results[i].header("cookie"), kCookie);
    // Results come in the order the jobs were queued, so index 0 belongs to job "a" and index 5 to
    // "f". The ids must stay consecutive letters for this to hold.
    EXPECT_EQ(results[i].header("x-velk-ticket"), "ticket-" + std::string(1, char('a' + i)));
    EXPECT_TRUE(results[i].body.empty());
  }
  EXPECT_EQ(log.count("INFO [desktop-mcp] task claimed"), 6);
  // One worker serves a, b and c and is dropped when c fails; d, e and f then need one each, which
  // makes 1 + 3 = 4.
  EXPECT_EQ(log.count("INFO [desktop-mcp] worker started"), 4);
  // This status is the cloud's answer to the post, not the outcome of the job, so the three failed
  // jobs count here as well.
  EXPECT_EQ(log.count("INFO [desktop-mcp] result posted status=200"), 6);
  EXPECT_TRUE(log.has("WARN [desktop-mcp] worker failed reason=503"));
  EXPECT_TRUE(log.has("WARN [desktop-mcp] worker failed reason=invalid-worker-reply"));
  EXPECT_TRUE(log.has("WARN [desktop-mcp] worker failed reason=timeout"));
  int status_lines = 0;
  // The elapsed time differs from run to run, so these lines are matched by pattern instead of
  // being compared as text.
  for (const auto& l : log.lines())
    status_lines += std::regex_match(l, std::regex("INFO \\[desktop-mcp\\] worker status=(204|502) elapsed_ms=[0-9]+"));
  EXPECT_EQ(status_lines, 6);
}

TEST_F(McpJobs, EndpointsMustBeAbsoluteHttps) {
  // An absolute URL with the wrong scheme and a URL without a scheme are refused with different
  // log lines. The scripts are empty because the refusal comes before a worker is started.
  cloud.job(mcp_job("a", Json::array(), "http://mcp.velk.test/mcp"));
  cloud.job(mcp_job("b", Json::array(), "/mcp"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());
  ASSERT_EQ(cloud.results().size(), 2u);
  EXPECT_EQ(cloud.results()[0].header("x-velk-status"), "502");
  EXPECT_TRUE(log.has("WARN [desktop-mcp] endpoint scheme rejected"));
  EXPECT_TRUE(log.has("WARN [desktop-mcp] endpoint invalid"));
  EXPECT_FALSE(log.has("INFO [desktop-mcp] worker started"));
}

TEST_F(McpJobs, MissingWorker) {
  velk::test::TempDir empty;
  auto e = env();
  e.worker_folder = empty.path();
  cloud.job(mcp_job("a", Json::array()));
  ASSERT_TRUE(start(true, e));
  ASSERT_TRUE(all_ended());
  ASSERT_EQ(cloud.results().size(), 1u);
  EXPECT_EQ(cloud.results()[0].header("x-velk-status"), "502");
  // Code 2 is ENOENT: the folder exists, but there is no worker executable in it.
  EXPECT_TRUE(log.has("WARN [desktop-mcp] spawn failed kind=NotFound os_code=Some(2)"));
}

TEST_F(McpJobs, WorkerExitingBeforeItsReceipt) {
  cloud.job(mcp_job("a", Json::array({Json{{"exit", 3}}})));
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());
  ASSERT_EQ(cloud.results().size(), 1u);
  EXPECT_EQ(cloud.results()[0].header("x-velk-status"), "502");
  auto lines = log.lines();
  // Exiting without output shows up first as end of file on the worker's stdout. The exit code
  // must be logged on the very next line, so the position is kept to look one entry further.
  auto at = std::find(lines.begin(), lines.end(), "WARN [desktop-mcp] stdout failed kind=UnexpectedEof os_code=None");
  ASSERT_NE(at, lines.end());
  ASSERT_NE(at + 1, lines.end());
  EXPECT_EQ(*(at + 1), "WARN [desktop-mcp] worker exit_code=3 exit_hex=0x00000003");
}

TEST_F(McpJobs, SilentWorkerMissesItsDeadlineAndIsReplaced) {
  auto e = env();
  e.receipt_deadline = 1s;  // 110 s in the shell
  auto pid_file = folder / "pid";
  // The pid is written before the sleep, so the test can still find the process after the channel
  // has given up on it.
  cloud.job(mcp_job("a", Json::array({Json{{"pid_file", pid_file.string()}}, Json{{"sleep_ms", 60000}}})));
  cloud.job(mcp_job("b", Json::array({write("OK\n\n")})));
  ASSERT_TRUE(start(true, e));
  ASSERT_TRUE(all_ended());
  auto results = cloud.results();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].header("x-velk-status"), "502");
  EXPECT_EQ(results[1].header("x-velk-status"), "204");
  EXPECT_TRUE(log.has("WARN [desktop-mcp] worker reply deadline exceeded"));
  EXPECT_EQ(log.count("INFO [desktop-mcp] worker started"), 2);
  // The script would sleep for 60 s, far beyond the 1 s deadline, so a process that is gone by now
  // was stopped and did not finish by itself.
  EXPECT_TRUE(process_gone(read_pid(pid_file)));
}

TEST_F(McpJobs, RefusedResultEndsTheChannel) {
  cloud.set_result_status(500);
  cloud.job(mcp_job("a", Json::array({write("OK\n\n")})));
  cloud.job(mcp_job("b", Json::array({write("OK\n\n")})));
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());
  // The fake cloud records a result even when it answers 500, hence one entry for "a"; job "b" is
  // not run after the refusal.
  EXPECT_EQ(cloud.results().size(), 1u);
  EXPECT_TRUE(log.has("WARN [desktop-transport] mcp-result failed status=Some(500) connect=false timeout=false"));
}

using Inference = ChannelTest;

TEST_F(Inference, WorkerProcessAndStreamedResult) {
  cloud.job(inference_job("j1", Json::array({write("OK\n"), Json{{"report", true}}, write("{\"r\":2}\n"),
                                             write("\n")})));
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());
  auto results = cloud.results();
  ASSERT_EQ(results.size(), 1u);
  const auto& r = results[0];
  EXPECT_EQ(r.path, kQueue + "result/j1");
  EXPECT_EQ(r.header("x-velk-status"), "200");
  EXPECT_EQ(r.header("content-type"), "application/x-ndjson");
  EXPECT_EQ(r.header("x-velk-ticket"), "ticket-j1");
  EXPECT_EQ(r.header("cookie"), kCookie);

  auto newline = r.body.find('\n');
  ASSERT_NE(newline, std::string::npos);
  auto report = velk::parse_json(r.body.substr(0, newline));
  ASSERT_TRUE(report) << r.body;
  // The leading "OK\n" and the closing empty line frame the stream between worker and channel, and
  // neither is part of the result body.
  EXPECT_EQ(r.body.substr(newline + 1), "{\"r\":2}\n");
  auto folder = executable_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ((*report)["argv"], Json::array({(*folder / "velk-model-worker").string(), "--session"}));
  // The worker is started with an empty environment, so nothing set for this process reaches it
  // that way.
  EXPECT_EQ((*report)["env"], Json::array());
  EXPECT_EQ((*report)["cwd"], folder->string());
  // The report travels to the cloud inside the result body, so the worker spells the key
  // backwards; in plain form it would trip the search that follows.
  EXPECT_EQ((*report)["apiKeyReversed"], "lacol-ks");
  // The key is handed to the worker only, never to the cloud.
  for (const auto& req : cloud.requests(kBase)) EXPECT_EQ(req.body.find("sk-local"), std::string::npos);
}

TEST_F(Inference, MissingKeys) {
  auto no_local_key = inference_job("a", Json::array());
  no_local_key.erase("localKey");
  cloud.job(inference_job("k", Json::array({write("OK\n\n")}), "no-key"));  // nothing stored: 428, goes on
  cloud.job(no_local_key);                                                  // ends without a request
  cloud.job(inference_job("never", Json::array({write("OK\n\n")})));
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());
  auto results = cloud.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].path, kQueue + "result/k");
  EXPECT_EQ(results[0].header("x-velk-status"), "428");
  // The claims are for "k" and "a". A key missing from the store fails one job, while a job
  // without the localKey field ends the channel, so "never" stays unclaimed.
  EXPECT_EQ(cloud.claims().size(), 2u);
}

TEST_F(Inference, StatusRepliesStopTheWorker) {
  struct Case {
    Json script;
    std::string code;
  };
  const Case cases[] = {
      {Json::array({write("NO\n")}), "401"},
      {Json::array({write("429")}), "429"},
      {Json::array({write("OKx")}), "0"},
      {Json::array({Json{{"exit", 0}}}), "0"},
  };
  std::vector<std::filesystem::path> pid_files;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    pid_files.push_back(folder / ("pid-" + std::to_string(i)));
    // The pid step goes first, because the reply that follows makes the channel stop the worker,
    // perhaps before a later step could run.
    Json script = Json::array({Json{{"pid_file", pid_files.back().string()}}});
    for (const auto& a : cases[i].script) script.push_back(a);
    // Keeps the worker alive after its reply, so that its disappearance shows it was stopped. The
    // script that exits does not get this far.
    script.push_back(Json{{"sleep_ms", 30000}});
    auto job = inference_job("s" + std::to_string(i), script);
    job["workerScope"] = "shared";  // a pooled worker would be reused; these must not be
    cloud.job(job);
  }
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());
  auto results = cloud.results();
  ASSERT_EQ(results.size(), std::size(cases));
  std::set<pid_t> pids;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i].header("x-velk-status"), cases[i].code) << i;
    EXPECT_TRUE(results[i].body.empty());
    pid_t pid = read_pid(pid_files[i]);
    pids.insert(pid);
    EXPECT_TRUE(process_gone(pid)) << i;
  }
  // Four different pids for four jobs of one scope: none of them was served by a worker left over
  // from the job before.
  EXPECT_EQ(pids.size(), std::size(cases));
  EXPECT_EQ(pool.size(), 0u);
}

TEST_F(Inference, JobNoLongerWantedStopsTheWorkerAndSendsNothing) {
  // Both answers to the active query mean that the job is no longer wanted, a plain 200 as much as
  // a 410.
  for (int status : {200, 410}) {
    auto pid_file = folder / ("pid-" + std::to_string(status));
    // Answered once the worker runs its script: a slow start (a sanitizer
    // build) would otherwise be stopped before there is a process to check.
    cloud.set_active_status(status, [pid_file] {
      // The error_code overload reports a file that does not exist yet instead of throwing. The
      // size check also waits out the moment when the file has been created but the pid is not in
      // it.
      std::error_code ec;
      const auto size = std::filesystem::file_size(pid_file, ec);
      return !ec && size > 0;
    });
    cloud.job(inference_job("j" + std::to_string(status),
                            Json::array({Json{{"pid_file", pid_file.string()}}, Json{{"sleep_ms", 60000}}})));
    cloud.poll({204});  // the channel goes on after the job
    // Polls add up over both rounds of the loop, so each round counts from its own starting point.
    const auto polls_before = cloud.polls().size();
    ASSERT_TRUE(start());
    ASSERT_TRUE(all_ended());
    EXPECT_TRUE(process_gone(read_pid(pid_file)));
    EXPECT_TRUE(cloud.results().empty());
    EXPECT_EQ(cloud.polls().size(), polls_before + 3);  // offer, 204, the final 500
    EXPECT_FALSE(cloud.requests(kQueue + "active/").empty());
  }
}

TEST_F(Inference, TextLinesGoToThePageWhileTheWorkerWrites) {
  auto release = folder / "release";
  // The first two text lines go to the page, although the second has an extra key and trailing
  // spaces. After the wait come lines with a space after a colon or with another key first; they
  // mean the same as JSON but are passed on as result lines, so the match is on how the line
  // begins, not on its parsed content.
  cloud.job(inference_job(
      "t1", Json::array({write("OK\n"), write(R"({"type":"desktop-text","id":"m1","delta":"Hel"})" "\n"),
                         write(R"({"type":"desktop-text","id":"m1","delta":"lo","extra":1}  )" "\n"),
                         Json{{"wait_file", release.string()}},
                         write(R"({"type": "desktop-text","id":"m1","delta":"x"})" "\n"),
                         write(R"({"id":"m1","type":"desktop-text","delta":"x"})" "\n"),
                         write(std::string(10000, 'a') + "\n"), write("\n")})));
  ASSERT_TRUE(start());
  // The worker is now blocked on the release file, so these two messages must have reached the
  // page while the stream was still open.
  ASSERT_TRUE(velk::test::wait_until([&] { return window().channel_messages().size() == 2; }));
  EXPECT_TRUE(cloud.results().empty());  // the result body has not ended yet
  std::filesystem::create_directory(release);

  ASSERT_TRUE(all_ended());
  auto messages = window().channel_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].channel_id, 7u);
  EXPECT_EQ(messages[0].message,
            (Json{{"actor", "agent"}, {"threadId", "th-1"}, {"runId", "run-1"}, {"id", "m1"}, {"delta", "Hel"}}));
  // The page sees the keys in this order, not sorted.
  EXPECT_EQ(messages[0].text, R"({"actor":"agent","threadId":"th-1","runId":"run-1","id":"m1","delta":"Hel"})");
  EXPECT_EQ(messages[1].message["delta"], "lo");
  auto results = cloud.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].body, R"({"type": "desktop-text","id":"m1","delta":"x"})" "\n"
                             R"({"id":"m1","type":"desktop-text","delta":"x"})" "\n" +
                                 std::string(10000, 'a') + "\n");
}

TEST_F(Inference, BrokenTextLineCutsTheResultAndEndsTheChannel) {
  // The third write begins like page text but has " x" after the object. Trailing spaces are
  // accepted, other trailing characters are not, and the line is not passed on as an ordinary
  // result line either.
  cloud.job(inference_job("t1", Json::array({write("OK\n"), write("{\"r\":1}\n"),
                                             write(R"({"type":"desktop-text","id":"m","delta":"a"} x)" "\n"),
                                             write("\n")})));
  cloud.job(inference_job("never", Json::array({write("OK\n\n")})));
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());
  EXPECT_TRUE(cloud.results().empty());  // the body never ended, so the cloud got no whole request
  EXPECT_EQ(cloud.claims().size(), 1u);
  EXPECT_TRUE(window().channel_messages().empty());
}

TEST_F(Inference, NoDeltasWithoutDisplayOrBodyChannel) {
  const std::string text = R"({"type":"desktop-text","id":"m","delta":"a"})" "\n";
  auto no_display = inference_job("a", Json::array({write("OK\n"), write(text), write("\n")}));
  no_display.erase("display");
  cloud.job(no_display);
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());
  cloud.job(inference_job("b", Json::array({write("OK\n"), write(text), write("\n")})));
  // This job does have a display, but the channel is started without a body channel. It needs a
  // start of its own because that choice is made per channel, not per job.
  ASSERT_TRUE(start(false));
  ASSERT_TRUE(all_ended());
  EXPECT_TRUE(window().channel_messages().empty());
  auto results = cloud.results();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_EQ(r.header("x-velk-status"), "200");
    // Text lines that cannot be shown are dropped; they do not fall back into the result body.
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(Inference, RefusedStreamEndsTheChannelAndDropsTheWorker) {
  cloud.set_result_status(500);
  auto job = inference_job("a", Json::array({write("OK\n"), Json{{"report", true}}, write("\n")}));
  // With a scope, a worker that finishes its script could be pooled, so the empty pool at the end
  // shows that the refused result prevented it.
  job["workerScope"] = "s";
  cloud.job(job);
  cloud.job(inference_job("never", Json::array({write("OK\n\n")})));
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());
  EXPECT_EQ(cloud.claims().size(), 1u);
  EXPECT_EQ(pool.size(), 0u);
}

using IdleWorkers = ChannelTest;

TEST_F(IdleWorkers, ReusedWithinAMinuteStoppedAfter) {
  auto job = [](const std::string& id, const std::string& scope) {
    auto j = inference_job(id, Json::array({write("OK\n"), Json{{"report", true}}, write("\n")}));
    j["workerScope"] = scope;
    return j;
  };
  cloud.job(job("a", "scope-1"));
  cloud.job(job("b", "scope-1"));
  cloud.job(job("c", "scope-2"));
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());
  auto results = cloud.results();
  ASSERT_EQ(results.size(), 3u);
  auto report = [&](std::size_t i) { return *velk::parse_json(results[i].body.substr(0, results[i].body.find('\n'))); };
  const pid_t first = report(0)["pid"].get<pid_t>();
  EXPECT_EQ(report(1)["pid"], first);
  // The worker counts its own jobs, so 2 confirms that "b" ran in the process that had served "a".
  EXPECT_EQ(report(1)["served"], 2);
  EXPECT_NE(report(2)["pid"], first);
  // Pooled workers are found by deployment URL, here with its trailing slash, together with the
  // scope; the same scope under another deployment is a different key.
  const WorkerKey key{url(cloud.deployment() + "/").str(), "scope-1"};
  EXPECT_EQ(pool.pid_of(key), first);
  EXPECT_EQ(pool.size(), 2u);

  clock.advance(59s);
  velk::test::wait_until([] { return false; }, 200ms);  // give a wrongly early expiry the chance to run
  EXPECT_EQ(pool.size(), 2u);
  // The hand-moved clock now stands at 59 + 1 = 60 s, which is when both idle workers expire.
  clock.advance(1s);
  ASSERT_TRUE(velk::test::wait_until([&] { return pool.size() == 0; }));
  EXPECT_TRUE(process_gone(first));
}

TEST_F(IdleWorkers, AFullPoolStopsTheNextWorker) {
  std::vector<pid_t> pooled;
  // Fills the pool to its limit of 32 with real processes, under keys that the job below does not
  // use.
  for (int i = 0; i < 32; ++i) {
    auto w = spawn();
    ASSERT_TRUE(w) << w.error().kind;
    // The pid has to be read here, before the worker is moved into the pool.
    pooled.push_back(*w->pid());
    ASSERT_TRUE(pool.put({"other", std::to_string(i)}, std::move(*w)));
  }
  ASSERT_EQ(pool.size(), 32u);
  auto job = inference_job("a", Json::array({write("OK\n"), Json{{"report", true}}, write("\n")}));
  job["workerScope"] = "new";
  cloud.job(job);
  ASSERT_TRUE(start());
  ASSERT_TRUE(all_ended());
  ASSERT_EQ(cloud.results().size(), 1u);
  auto body = cloud.results()[0].body;
  const pid_t used = (*velk::parse_json(body.substr(0, body.find('\n'))))["pid"].get<pid_t>();
  EXPECT_EQ(pool.size(), 32u);
  EXPECT_TRUE(process_gone(used));
  // The pool makes no room for the newcomer: the finished job's worker is stopped and the 32
  // already there keep running.
  for (pid_t p : pooled) EXPECT_FALSE(process_gone(p));
}

}  // namespace
}  // namespace rivuzov::cloud_model::testing
