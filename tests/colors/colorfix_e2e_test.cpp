// A colour fix changes what plays: a 10-bit HEVC film of PQ pictures tagged BT.709 is
// encoded by a running server into SDR renditions; once the administrator says it is PQ in
// BT.2020, the film is encoded again and its HDR renditions carry those tags (read back with
// ffprobe), while its colour issue waits to be measured again.
#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "colors/fixture.h"
#include "server/core/encodercaps.h"
#include "server/library/scanner.h"
#include "server/library/sources.h"
#include "server/library/stores.h"
#include "server/pipeline/normalize.h"
#include "server/playback/stems.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/library_e2e.h"

namespace {

using namespace brindel;
using brindel::testing::LibraryE2E;
using brindel::testsupport::eventually;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ColorFixE2E : public LibraryE2E {
 protected:
  void beforeStart() override {
    app_->detectCaps = [](server::App& a) { server::detectCaps(a, false); };
  }
  void SetUp() override {
    stable_.emplace("BRINDEL_STABLE_SECONDS", "1");
    LibraryE2E::SetUp();
    if (!app_->pipeline->runPass) GTEST_SKIP() << "this server has no encoder of passes";
    watchSource();
  }
  void TearDown() override {
    LibraryE2E::TearDown();
    stable_.reset();
  }
  template <class T = int64_t, class... A>
  T value(std::string_view sql, const A&... args) {
    T v{};
    (void)app_->db->queryRow(sql, args...).scan(v);
    return v;
  }
  // Every encode of the media over: its passes recorded and no normalize job left to run.
  bool encoded(int64_t id) {
    return value("SELECT passes_total > 0 AND passes_done >= passes_total FROM media WHERE id = ?", id) == 1 &&
           value("SELECT COUNT(*) FROM jobs WHERE kind = 'normalize' AND ref = ? AND state IN ('queued', 'running')",
                 id) == 0;
  }
  // The colour tags of each video rendition, "codec transfer/primaries/space/range", read
  // from the files with ffprobe.
  std::multiset<std::string> renditionTags(int64_t id) {
    std::multiset<std::string> out;
    for (const auto& s : server::queryStems(*app_, "WHERE media_id = ? AND kind = 'video' ORDER BY stems.id", id)) {
      auto p = ff::probeFile(base::background(), (store / s.path).string());
      EXPECT_TRUE(p) << s.path;
      if (!p || !p->probe.mainVideo()) continue;
      const ff::Stream& v = *p->probe.mainVideo();
      out.insert(v.codecName + " " + v.colorTransfer + "/" + v.colorPrimaries + "/" + v.colorSpace + "/" + v.colorRange);
    }
    return out;
  }

 private:
  std::optional<testsupport::EnvVar> stable_;
};

TEST_F(ColorFixE2E, TheFilmMadeAgainCarriesTheFixsTags) {
  // Made outside the folder, then moved in whole.
  const fs::path made = fs::path(work.path) / "washed.mkv";
  auto args = colortest::Films::washed();
  for (auto& a : args)
    if (a.starts_with("testsrc2=")) a.replace(a.find("duration=30"), 11, "duration=6");
    else if (a == "sine=frequency=440:duration=30") a = "sine=frequency=440:duration=6";
  args.push_back(made.string());
  fftest::ffmpegOrDie(args);
  fs::create_directories(source / "Washed (2020)");
  fs::rename(made, source / "Washed (2020)" / "Washed (2020).mkv");
  int64_t id = 0;
  ASSERT_TRUE(eventually([&] { return (id = value("SELECT id FROM media WHERE rel_path LIKE 'Washed%'")) > 0; }, 120s));
  ASSERT_TRUE(eventually([&] { return encoded(id); }, 1800s))
      << value<std::string>("SELECT COALESCE(norm_error, '') FROM media WHERE id = ?", id);
  const auto before = renditionTags(id);
  ASSERT_FALSE(before.empty());
  for (const auto& t : before) EXPECT_EQ(t.find("smpte2084"), std::string::npos) << t;
  EXPECT_EQ(value("SELECT colors IS NOT NULL FROM media WHERE id = ?", id), 1) << "measured by the commit";

  auto fixed = admin("POST", "/api/admin/media/" + std::to_string(id) + "/colorfix",
                     R"({"fix":{"transfer":"smpte2084","primaries":"bt2020","matrix":"bt2020nc","range":"tv"}})");
  ASSERT_EQ(fixed.status, 200) << fixed.body;
  EXPECT_EQ(fixed.body, "{\"done\":1}\n");
  EXPECT_EQ(value("SELECT colors IS NULL FROM media WHERE id = ?", id), 1) << "not measured again yet";
  // The encode asked again runs to its end.
  ASSERT_TRUE(eventually(
      [&] {
        return value("SELECT COUNT(*) FROM jobs WHERE kind = 'normalize' AND ref = ? AND state = 'done' AND priority = 150",
                     id) > 0 &&
               encoded(id);
      },
      1800s))
      << value<std::string>("SELECT COALESCE(norm_error, '') FROM media WHERE id = ?", id);
  const auto after = renditionTags(id);
  ASSERT_FALSE(after.empty());
  int pq = 0;
  for (const auto& t : after)
    if (t.starts_with("hevc ")) {
      EXPECT_EQ(t, "hevc smpte2084/bt2020/bt2020nc/tv");
      ++pq;
    }
  EXPECT_GT(pq, 0) << "the HEVC renditions keep the PQ the fix gave";
  EXPECT_EQ(value<std::string>("SELECT dynamic FROM media WHERE id = ?", id), "pq");
  EXPECT_EQ(value("SELECT colors IS NOT NULL FROM media WHERE id = ?", id), 1) << "its new pack measured it again";
}

}  // namespace
