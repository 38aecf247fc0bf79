// A media played as it is in a TempApp: a source file made by the test, its rows (source
// folder, path, stored probe, analysis, media with delivery 'direct') and a store, so that
// the jobs of files played as they are run on it for real.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/context.h"
#include "ff/fixtures.h"
#include "ff/probe.h"
#include "norm/analysis.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/library/stores.h"
#include "support/tempapp.h"

namespace brindel::testing {

struct DirectMedia {
  server::App& app;
  fftest::TempDir dir;
  std::string lib, store;
  int64_t storeId = 0, sourceId = 0;

  explicit DirectMedia(server::App& a) : app(a) {
    lib = dir.file("lib");
    store = dir.file("store");
    std::filesystem::create_directories(lib);
    std::filesystem::create_directories(store);
    auto st = server::addStore(app, store, 0);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    storeId = st ? st->id : 0;
    sourceId = exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", lib);
  }
  template <class... A>
  int64_t exec(std::string_view sql, const A&... a) {
    auto r = app.db->exec(sql, a...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // The file made by ffmpeg with the arguments (its output is the last), with its rows; the
  // media's id. fp is the fingerprint it is known by.
  int64_t add(const std::string& name, std::vector<std::string> args, const std::string& fp) {
    const std::string path = lib + "/" + name;
    args.push_back(path);
    fftest::ffmpegOrDie(args);
    auto probed = ff::probeFile(base::background(), path);
    EXPECT_TRUE(probed) << (probed ? "" : probed.error().message());
    if (!probed) return 0;
    const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, ?, 0)", fp, size);
    exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, ?, 0, 0)", sourceId, path,
         fp, size);
    exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, zprobe(?))", fp, probed->json);
    auto an = norm::describe(probed->probe);
    return exec(
        "INSERT INTO media(fp, source_id, rel_path, duration, width, height, analysis, delivery, created_at, "
        "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'direct', 0, 0)",
        fp, sourceId, name, probed->probe.duration(), an ? an->dispW : 0, an ? an->dispH : 0,
        an ? norm::analysisJSON(*an) : std::string("{}"));
  }
  // Queues a job of the kind for the media and runs its handler in this thread.
  base::Result<void> run(std::string_view kind, int64_t media,
                         const std::function<base::Result<void>(server::App&, const base::Context&, server::Job&)>& fn,
                         const base::Context& ctx = base::background()) {
    auto id = server::enqueue(app, kind, media, "", 100);
    EXPECT_TRUE(id);
    server::Job j;
    j.id = id ? *id : 0;
    j.kind = std::string(kind);
    j.ref = media;
    j.priority = 100;
    (void)app.db->exec("DELETE FROM jobs WHERE id = ?", j.id);
    return fn(app, ctx, j);
  }
};

}  // namespace brindel::testing
