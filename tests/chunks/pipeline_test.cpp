// A film through the pipeline's normalize job with the chunked pass as its runner: probed,
// encoded in chunks beside its audio, committed into the store, and no chunk row left.
#include "base/jsonvalue.h"
#include "db/settings.h"
#include "norm/caps.h"
#include "pipeline/fixture.h"

namespace pipetest {

class ChunkedPass : public Pipeline {};

TEST_F(ChunkedPass, AFilmEncodesInChunksAndCommits) {
  norm::Capabilities caps;
  caps.ffmpeg = "5.1";
  caps.encoders = {{"libx264", true}};
  caps.audio = {{"aac", true}};
  app->caps.store(std::make_shared<const norm::Capabilities>(caps));
  // Every chunk row the pass writes, kept apart from the rows the commit removes.
  exec("CREATE TABLE seen_chunks (job_id INTEGER, idx INTEGER, start REAL, \"end\" REAL)");
  exec("CREATE TRIGGER seen_chunks AFTER INSERT ON chunks BEGIN "
       "INSERT INTO seen_chunks VALUES (NEW.job_id, NEW.idx, NEW.start, NEW.\"end\"); END");

  // Chunks of the shortest length the settings allow: a 20 s film is cut in two, as a longer
  // film is by the 120 s of the default, for a sixth of the encoding.
  ASSERT_TRUE(db::setSetting(*app->db, "distribution", base::Json{{"chunk_seconds", 12}}));
  film("Film (2020)/Film.mkv", 20);
  int64_t media = imported("Film (2020)/Film.mkv");
  ASSERT_TRUE(run("probe", media));
  auto pass = run("normalize", media, "0");
  ASSERT_TRUE(pass) << pass.error().message();

  EXPECT_EQ(value("SELECT COUNT(*) FROM seen_chunks"), 2);
  EXPECT_NEAR(value<double>("SELECT \"end\" FROM seen_chunks WHERE idx = 1"), 32, 0.1) << "the media's length plus one chunk";
  EXPECT_EQ(value("SELECT COUNT(*) FROM chunks"), 0) << "the commit leaves no chunk row";
  EXPECT_EQ(value("SELECT passes_done FROM media WHERE id = ?", media), 1);
  EXPECT_GE(value("SELECT COUNT(*) FROM stems WHERE media_id = ? AND kind = 'video'", media), 1);
  EXPECT_FALSE(fs::exists(storeDir + "/.brindel-tmp/job-" + std::to_string(lastJob))) << "the work folder goes";
}

}  // namespace pipetest
