/*
 * Removes the inbox source of a media once its encodes are complete, and computes the full hash of
 * a source. The deletion passes a series of checks first: the passes are finished, no subtitle or
 * quality job still needs the file, and no track exists only in the source. A check that may pass
 * later fails the job with a delay, while one that rules deletion out ends it without an error.
 */
#include "server/pipeline/detail/trash.h"

#include <algorithm>
#include <chrono>

#include "base/fspath.h"
#include "console/console.h"
#include "db/read.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/library/cleanup.h"
#include "server/library/sources.h"
#include "server/pipeline/media.h"

namespace brindel::server {

// Empty when nothing stands in the way. Subtitle jobs are asked about first, with a fixed delay of
// a minute.
std::optional<base::Error> trashWait(App& app, int64_t media) {
  using std::chrono::seconds;
  if (activeJobs(app, "subs", media) > 0) return errLater("the subtitle files next to it are not added yet", seconds(60));
  if (activeJobs(app, "qa", media) == 0) return std::nullopt;
  int64_t latest = 0;
  (void)app.db
      ->queryRow("SELECT COALESCE(MAX(not_before), 0) FROM jobs WHERE kind = 'qa' AND ref = ? AND state = 'queued'",
                 media)
      .scan(latest);
  // Waits until the latest queued quality job may start, but at least a minute. One due in 600
  // seconds gives 600; when the job is already running and none is queued, latest is 0 and the
  // result is 60.
  const int64_t wait = std::max<int64_t>(60, latest - jobNow(app));
  return errLater("its encodes are not measured yet", seconds(wait));
}

base::Result<void> jobTrash(App& app, const base::Context&, Job& job) {
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  std::string delivery;
  std::optional<std::string> trackErrors;
  if (auto r = app.db->queryRow("SELECT delivery, track_errors FROM media WHERE id = ?", m->id).scan(delivery, trackErrors);
      !r)
    return base::fail(r.error());
  // A total of 0 means no passes are recorded, which must not be taken for finished, although 0 of
  // 0 would pass the comparison after it.
  if (m->passesTotal == 0 || m->passesDone < m->passesTotal || delivery != "encoded") return {};
  if (auto wait = trashWait(app, m->id)) return base::fail(*wait);
  // Tracks that failed to encode, or originals that could not be copied, exist only in the
  // source: deleting it would lose them.
  if (trackErrors && !trackErrors->empty()) {
    pipelineLog().warnf("{} keeps its inbox source: some of its tracks are not in the library", mediaTag(app, m->id));
    return {};
  }

  // The rows are read in full and the query closed before the first file is removed. Both lists
  // are filled together, so folders[i] belongs to files[i].
  std::vector<std::pair<std::string, int64_t>> files;  // path, source id
  std::vector<std::string> folders;
  auto rows = app.db->query(
      "SELECT p.path, s.id, s.path FROM source_paths p JOIN sources s ON s.id = p.source_id "
      "WHERE p.fp = ? AND s.mode = 'inbox' ORDER BY p.path",
      m->fp);
  if (!rows) return base::fail(rows.error());
  while (rows->next()) {
    std::string path, folder;
    int64_t source = 0;
    if (auto r = rows->scan(path, source, folder); !r) return base::fail(r.error());
    files.emplace_back(std::move(path), source);
    folders.push_back(std::move(folder));
  }
  if (auto err = rows->err()) return base::fail(*err);
  rows->close();

  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [path, source] = files[i];
    if (auto r = removeSourceFile(app, m->fp, source, folders[i], path); !r) {
      // A refusal becomes a final error, as the source is itself what gets played; other errors
      // are passed on as they are.
      if (r.error().kind() == base::ErrorKind::Denied)
        return base::fail(jobs::final("{} is played as it is: its source stays", base::baseName(path)));
      return r;
    }
    console::burst("trash", "Deleted {} from its inbox folder", "Deleted {} encoded files from their inbox folder",
                   std::string(base::baseName(path)));
  }
  // Set only after every listed file was removed, so a failure partway leaves the media unmarked.
  // With no inbox file listed, the loop does nothing and the mark is still set.
  if (auto r = app.db->exec("UPDATE media SET inbox_done = 1 WHERE id = ?", m->id); !r) return base::fail(r.error());
  return {};
}

base::Result<void> jobHash(App& app, const base::Context&, Job& job) {
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  auto path = resolvePath(app, m->fp);
  // An unreachable source puts the hash off for an hour.
  if (!path) return base::fail(sourceLater(app, m->fp, std::chrono::hours(1), "source unavailable"));
  auto sum = fullHash(*path);
  if (!sum) return base::fail(sum.error());
  if (auto r = app.db->exec("UPDATE source_files SET full_hash = ? WHERE fp = ?", *sum, m->fp); !r)
    return base::fail(r.error());
  return {};
}

}  // namespace brindel::server
