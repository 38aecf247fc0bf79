// A film encoded by a remote worker: the server's normalize job cuts its video into chunks that
// this machine cannot encode, and the test worker, over HTTP on loopback, says hello, claims
// each chunk by long poll, reads the source through its signed link (ffmpeg itself, and once
// with a Range request), uploads the pieces and reports them done; the pass joins and commits.
#include <future>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "norm/caps.h"
#include "pipeline/fixture.h"
#include "server/assembly/server.h"
#include "server/accounts/passwords.h"
#include "server/web/http.h"
#include "server/workerclient.h"

namespace pipetest {

class RemoteWorker : public Pipeline {
 protected:
  void TearDown() override {
    if (srv) (void)srv->shutdown(std::chrono::seconds(3));
    if (serving.joinable()) serving.join();
    srv.reset();
    Pipeline::TearDown();
  }
  std::unique_ptr<http::Server> srv;
  std::thread serving;
};

TEST_F(RemoteWorker, AWorkerEncodesEveryChunkOfAPassThatCommits) {
  // This machine has no video encoder: every chunk is the worker's.
  norm::Capabilities local;
  local.ffmpeg = "5.1";
  local.audio = {{"aac", true}};
  app->caps.store(std::make_shared<const norm::Capabilities>(local));
  ASSERT_TRUE(db::setSetting(*app->db, "distribution", base::Json{{"enabled", true}, {"chunk_seconds", 12}}));
  film("Film (2020)/Film.mkv", 20);
  int64_t media = imported("Film (2020)/Film.mkv");
  ASSERT_TRUE(run("probe", media));

  srv = server::httpServer(*app);
  ASSERT_TRUE(srv->listen("127.0.0.1:0"));
  serving = std::thread([this] { (void)srv->serve(); });
  const std::string base = "http://" + srv->addr();
  const std::string token = server::randToken(24);
  exec("INSERT INTO workers (name, token, created_at) VALUES ('attic', ?, 0)", server::tokenHash(token));

  norm::Capabilities caps;
  caps.ffmpeg = "5.1";
  caps.os = "linux";
  caps.arch = "amd64";
  caps.encoders = {{"libx264", true}};
  brindel::testing::TestWorker hello(base, token);
  auto greeted = hello.hello({.name = "attic-box", .version = "1", .slots = 1, .caps = caps});
  ASSERT_EQ(greeted.status, 200) << greeted.body;

  auto pass = std::async(std::launch::async, [&] { return run("normalize", media, "0"); }).share();
  auto work = std::async(std::launch::async, [&, pass]() -> std::vector<std::string> {
    brindel::testing::TestWorker w(base, token);
    std::vector<std::string> seen;
    bool ranged = false;
    while (pass.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      auto task = w.claimTask("2");
      if (!task) continue;
      if (!ranged) {
        auto r = w.source(task->source, {"Range: bytes=0-99"});
        seen.push_back("range " + std::to_string(r.status) + " " + std::to_string(r.body.size()));
        ranged = true;
      }
      std::string err = w.encode(*task, caps, tmp.file("worker"));
      seen.push_back(fmt::format("chunk {} {}", task->index, err.empty() ? "done" : err));
    }
    return seen;
  });
  const auto& result = pass.get();
  ASSERT_TRUE(result) << result.error().message();
  auto seen = work.get();
  EXPECT_EQ(seen, (std::vector<std::string>{"range 206 100", "chunk 0 done", "chunk 1 done"}));

  EXPECT_EQ(value("SELECT passes_done FROM media WHERE id = ?", media), 1);
  EXPECT_GE(value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND kind = 'video'", media), 1);
  EXPECT_EQ(value("SELECT COUNT(*) FROM chunks"), 0) << "the commit leaves no chunk row";
}

}  // namespace pipetest
