/*
 * Carries the finished files of one encoding pass into a store and the database, then records the
 * pass and starts what depends on it. commitPass checks the outputs, moves them into a fresh
 * commit folder, swaps the stem rows in one transaction and tidies up; until that transaction
 * succeeds a failure calls undo, afterwards nothing is taken back. The Output list is the shared
 * state: its paths tell undo what has moved, and its other fields become the rows. recoverCommits
 * belongs before a new attempt, afterPass after a commit, and passCommitted tells a restarted job
 * that only afterPass is left.
 */
#include "server/pipeline/commit.h"

#include <chrono>
#include <filesystem>

#include "base/jsonvalue.h"
#include "base/fspath.h"
#include "console/console.h"
#include "db/read.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/events.h"
#include "mp4/indexjson.h"
#include "norm/caps.h"
#include "norm/trick.h"
#include "norm/verify.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/library/derived.h"
#include "server/library/hooks.h"
#include "server/library/storednames.h"
#include "server/pipeline/normalize.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/playback/stems.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace commit_impl {

// One output on its way into the store.
struct Output {
  std::string kind;  // "video", "audio", "sub", "trick", "original"
  std::string from;  // in the work folder
  // Empty means not moved yet; undo relies on this to leave such an output alone.
  std::string to;    // in the commit folder, once moved
  std::string rel;   // its stems.path
  int64_t size = 0;
  // Set for video, sound and those MP4 originals that could be indexed; writeStemRows turns it
  // into idxJSON and takes the bandwidth from it.
  std::optional<mp4::Index> idx;
  std::string idxJSON;  // the MP4 index, or the pack header of a trick stem
  std::string codec, lang, dynamic;
  int64_t width = 0, height = 0, channels = 0;
  StemInfo info;
};

void probeStep(App& app, std::string_view step) {
  if (app.pipeline && app.pipeline->commitProbe) app.pipeline->commitProbe(step);
}

// Puts every moved output back into the work folder and removes the commit folder.
void undo(std::vector<Output>& outs, const std::string& folder) {
  for (auto& o : outs) {
    if (o.to.empty()) continue;
    (void)moveFile(o.to, o.from);
    // Cleared so that a second undo would pass over this output.
    o.to.clear();
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
}

std::string signatureOf(App& app, const norm::VideoTarget& t, const norm::Profile& p) {
  // The version part stays empty while no capabilities are loaded, which leaves two bars side by
  // side in the signature.
  std::string version;
  if (auto caps = app.caps.load()) version = caps->ffmpeg;
  return t.encoder.name + "|" + t.encoder.family + "|" + version + "|" + p.mode;
}

}  // namespace commit_impl

void setCommitProbe(App& app, std::function<void(std::string_view)> probe) {
  // Needs an existing pipeline, while probeStep tolerates a missing one.
  app.pipeline->commitProbe = std::move(probe);
}

void recoverCommits(App& app, const MediaRow& m, const Store& store, int pass, const std::string& workDir) {
  const fs::path media = fs::path(store.path) / "media" / m.fp;
  // Pass 0 gives ".p1-". The closing dash keeps the folders of a tenth pass, ".p10-", from
  // matching.
  const std::string prefix = ".p" + std::to_string(pass + 1) + "-";
  std::error_code ec;
  fs::directory_iterator it(media, ec);
  if (ec) return;
  // The folders are gathered first, so that moving and removing below does not change the
  // directory being walked.
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().starts_with(prefix) && it->is_directory(ec)) folders.push_back(it->path());
  }
  if (folders.empty()) return;
  std::set<std::string> owned;
  // Both sides of the comparison are built from the store's path and normalised as text, so a
  // stem's relative path and a directory entry for the same file come out equal.
  for (const StemRow& s : queryStems(app, "WHERE media_id = ? AND store_id = ?", m.id, store.id))
    owned.insert((fs::path(store.path) / s.path).lexically_normal().string());
  for (const fs::path& f : folders) {
    bool held = false;
    for (fs::directory_iterator e(f, ec); !ec && e != fs::directory_iterator(); e.increment(ec)) {
      const fs::path file = e->path();
      if (owned.count(file.lexically_normal().string())) {
        held = true;  // committed: settleLayout moves it to its name
        continue;
      }
      const fs::path back = fs::path(workDir) / file.filename();
      std::error_code e2;
      // A file already in the work folder wins over the one left in the commit folder.
      if (!fs::exists(back, e2) && moveFile(file.string(), back.string())) continue;
      fs::remove_all(file, e2);
    }
    // A folder with at least one owned file stays, since committed rows still point into it.
    if (!held) fs::remove_all(f, ec);
  }
}

namespace commit_impl {

// The pass's video outputs, each indexed and of the size its rung asked for.
base::Result<void> addVideoOutputs(App& app, const MediaRow& m, const norm::Profile& profile,
                                   const norm::PassResult& res, std::vector<Output>& outs) {
  for (const auto& t : res.video) {
    auto idx = norm::indexWhole(t.file, m.duration);
    if (!idx) return base::fail(idx.error());
    // A rendition of the wrong size fails the whole commit here, while the files are still in the
    // work folder.
    if (idx->width != t.W || idx->height != t.H)
      return base::fail(fmt::format("{} is {}x{} instead of {}x{}", base::baseName(t.file), idx->width, idx->height,
                                    t.W, t.H));
    Output o{.kind = "video", .from = t.file};
    o.codec = idx->codec;
    o.width = idx->width;
    o.height = idx->height;
    o.dynamic = t.dynamic;
    o.info.rung = t.rung;
    o.info.encoder = t.encoder.name;
    o.info.signature = signatureOf(app, t, profile);
    // Moved last, because the codec and size above are read from the index.
    o.idx = std::move(*idx);
    outs.push_back(std::move(o));
  }
  return {};
}

// The pass's sound outputs, each indexed.
base::Result<void> addAudioOutputs(const norm::PassResult& res, std::vector<Output>& outs) {
  for (const auto& t : res.audio) {
    auto idx = mp4::indexFile(t.file);
    if (!idx) return base::fail(base::Error::wrap(std::string(base::baseName(t.file)), idx.error()));
    Output o{.kind = "audio", .from = t.file};
    o.codec = idx->codec;
    o.lang = t.lang;
    o.channels = t.rung.channels;
    o.info.audio = t.rung;
    o.info.title = t.title;
    o.info.isDefault = t.isDefault;
    o.info.night = t.night;
    o.info.track = static_cast<int>(t.track);
    o.idx = std::move(*idx);
    outs.push_back(std::move(o));
  }
  return {};
}

// The pass's subtitles, seek thumbnails and original tracks (an MP4 original is indexed when
// it reads).
void addOtherOutputs(const norm::PassResult& res, std::vector<Output>& outs) {
  for (const auto& t : res.subs) {
    Output o{.kind = "sub", .from = t.file};
    o.codec = t.kind;
    o.lang = t.lang;
    o.info.title = t.title;
    o.info.forced = t.forced;
    o.info.sdh = t.sdh;
    o.info.isDefault = t.isDefault;
    o.info.subKind = t.kind;
    o.info.srcCodec = t.codec;
    o.info.track = static_cast<int>(t.stream);
    outs.push_back(std::move(o));
  }
  // The pack needs both its file and its header. The header goes straight into idxJSON and idx
  // stays unset, so writeStemRows does not overwrite it.
  if (!res.trickFile.empty() && res.trick) {
    Output o{.kind = "trick", .from = res.trickFile};
    o.codec = res.trick->format;
    o.idxJSON = db::jsonString(*res.trick);
    outs.push_back(std::move(o));
  }
  for (const auto& t : res.original) {
    Output o{.kind = "original", .from = t.file};
    o.codec = t.codec;
    o.lang = t.lang;
    o.info.title = t.title;
    o.info.container = t.container;
    o.info.origKind = t.kind;
    o.info.track = static_cast<int>(t.stream);
    if (t.container == "mp4") {
      // An original that cannot be indexed is still committed, with the codec the pass named and a
      // width, height and channel count of 0; unlike video and sound, it never fails the commit.
      if (auto idx = mp4::indexFile(t.file)) {
        if (!idx->codec.empty()) o.codec = idx->codec;
        o.width = idx->width;
        o.height = idx->height;
        o.channels = idx->channels;
        o.idx = std::move(*idx);
      }
    }
    outs.push_back(std::move(o));
  }
}

// Every output, checked before anything moves.
base::Result<std::vector<Output>> checkedOutputs(App& app, const MediaRow& m, const norm::Profile& profile,
                                                 const norm::PassResult& res) {
  std::vector<Output> outs;
  if (auto r = addVideoOutputs(app, m, profile, res, outs); !r) return base::fail(r.error());
  if (auto r = addAudioOutputs(res, outs); !r) return base::fail(r.error());
  addOtherOutputs(res, outs);
  return outs;
}

// Moves the outputs into a new commit folder of the store and returns the folder; on a
// failure what moved goes back.
base::Result<std::string> moveIntoCommitFolder(App& app, const MediaRow& m, int pass, const Store& store,
                                               std::vector<Output>& outs) {
  // The clock value gives each attempt its own folder, such as media/<fp>/.p1-<ns> for pass 0, so
  // leftovers of an earlier attempt do not mix with the new files.
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string relFolder = fmt::format("media/{}/.p{}-{}", m.fp, pass + 1, ns);
  const std::string folder = (fs::path(store.path) / relFolder).string();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return base::fail(base::ErrorKind::IO, "mkdir " + folder + ": " + ec.message());
  for (auto& o : outs) {
    // The base name is kept, so recoverCommits can return the file to the work folder under the
    // name it had there. It also means that two outputs of a pass must not share a base name.
    const std::string name(base::baseName(o.from));
    const std::string to = (fs::path(folder) / name).string();
    if (auto r = moveFile(o.from, to); !r) {
      undo(outs, folder);
      return base::fail(r.error());
    }
    // Set only after the move succeeded and before the size is read: a failed move leaves this
    // output out of undo, a failed size check includes it.
    o.to = to;
    o.rel = relFolder + "/" + name;
    auto size = fs::file_size(to, ec);
    if (ec) {
      undo(outs, folder);
      return base::fail(base::ErrorKind::IO, "size of " + to + ": " + ec.message());
    }
    o.size = static_cast<int64_t>(size);
    probeStep(app, "moved");
  }
  return folder;
}

// The stems of the media's pass this commit replaces: all but those kept and the sound of
// tracks whose encode failed.
struct ReplacedStems {
  std::vector<int64_t> ids;
  std::vector<std::pair<int64_t, std::string>> files;  // (store, path)
};
ReplacedStems stemsReplaced(App& app, const MediaRow& m, int pass, const norm::PassResult& res,
                            const std::optional<std::set<int64_t>>& keep) {
  std::set<int64_t> failedTracks;
  for (const auto& f : res.audioFailed) failedTracks.insert(f.track);
  ReplacedStems out;
  // Only stems with the origin 'source' are candidates, so stems of another origin survive a
  // repeated pass. Without a keep set, all source stems of the pass are replaced except the sound
  // of failed tracks.
  for (const StemRow& s : queryStems(app, "WHERE media_id = ? AND pass = ? AND origin = 'source' ORDER BY stems.id",
                                     m.id, pass)) {
    if (keep && keep->count(s.id)) continue;
    // This run has no new rendition for the track, so dropping the old one would leave the media
    // without that sound.
    if (s.kind == "audio" && failedTracks.count(s.info.track)) continue;
    out.ids.push_back(s.id);
    out.files.emplace_back(s.storeID, s.path);
  }
  return out;
}

// The rows of the commit in one transaction: the replaced stems go, the new ones come, the
// media's chapters and the job's stage are set.
base::Result<void> writeStemRows(App& app, const MediaRow& m, const norm::Profile& profile, int pass,
                                 const Store& store, const norm::PassResult& res, std::vector<Output>& outs,
                                 const std::vector<int64_t>& replaced, int64_t job) {
  // The indexes are serialised before the transaction begins, which keeps that work out of the
  // time the writer is held.
  for (auto& o : outs)
    if (o.idx) o.idxJSON = mp4::indexJSON(*o.idx);
  const std::string chapters = res.chapters.empty() ? "" : db::jsonString(res.chapters);
  const std::string label = profileLabel(profile);
  auto tx = app.db->begin();
  if (!tx) return base::fail(tx.error());
  if (!replaced.empty()) {
    // The ids travel as one JSON array, for example [4,7], so a single parameter serves a list of
    // any length.
    if (auto r = tx->exec("DELETE FROM stems WHERE id IN (SELECT value FROM json_each(?))", db::jsonString(replaced));
        !r)
      return base::fail(r.error());
  }
  const int64_t now = db::now();
  for (const auto& o : outs) {
    mp4::Index::Rates bw;
    if (o.idx) bw = o.idx->bandwidth();
    auto ins = tx->exec(
        "INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, lang, width, height, channels, "
        "dynamic, bw_peak, bw_avg, info, profile, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        m.id, o.kind, pass, store.id, o.rel, o.size, o.codec, o.lang, o.width, o.height, o.channels, o.dynamic,
        bw.peak, bw.avg, db::jsonString(o.info), label, now);
    if (!ins) return base::fail(ins.error());
    // Written through the same transaction, so a stem row and its index appear together or not at
    // all.
    if (auto r = setStemIdx(*tx, ins->lastInsertId, o.idxJSON); !r) return r;
  }
  // A pass without chapters leaves those already stored on the media untouched.
  if (!chapters.empty()) {
    if (auto r = tx->exec("UPDATE media SET chapters = ? WHERE id = ?", chapters, m.id); !r)
      return base::fail(r.error());
  }
  // The job's row says its pass is in the library, so that a run after a stop between here
  // and afterPass records the pass instead of encoding it again.
  if (job != 0) {
    // If the job is no longer running, this matches no row and the commit still goes through, only
    // without the mark.
    if (auto r = tx->exec("UPDATE jobs SET stage = ? WHERE id = ? AND state = 'running'", kPassCommitted, job); !r)
      return base::fail(r.error());
  }
  return tx->commit();
}

// Tidying after the commit; failures are left alone. The replaced stems are forgotten before
// their files go.
void tidyAfterCommit(App& app, const MediaRow& m, const norm::Profile& profile, int pass, const Store& store,
                     const norm::PassResult& res, const ReplacedStems& replaced, const std::string& folder) {
  // Otherwise a cached stem could still lead a reader to a file that is about to be removed.
  forgetStems(app);
  for (const auto& [storeId, rel] : replaced.files) removeStoredFile(app, storeId, rel);
  auto& seams = pipelineSeams(app);
  // The bounds check guards the access to passes[pass], as the pass number may lie beyond what the
  // profile lists.
  const auto passes = norm::passes(profile);
  if (pass < static_cast<int>(passes.size()) && passes[pass].extras && seams.keepOneSubPerSlot)
    seams.keepOneSubPerSlot(app, m.id);
  // A pass that made no pack leaves the stored colour word as it is; a pack without statistics
  // resets it to NULL.
  if (res.trick) noteColors(app, m.id, res.trick->colors);
  // The new files leave the commit folder here, so this must come before the empty folders are
  // removed.
  canonicalize(app, m.id);
  removeEmptyDirs(folder, (fs::path(store.path) / "media").string());
  if (seams.dropSuperseded) seams.dropSuperseded(app, m.id);
}

}  // namespace commit_impl

base::Result<void> commitPass(App& app, const MediaRow& m, const norm::Profile& profile, int pass, const Store& store,
                              const norm::PassResult& res, const std::optional<std::set<int64_t>>& keep, int64_t job) {
  using namespace commit_impl;
  auto outs = checkedOutputs(app, m, profile, res);
  if (!outs) return base::fail(outs.error());
  auto folder = moveIntoCommitFolder(app, m, pass, store, *outs);
  if (!folder) return base::fail(folder.error());
  // Read before the new rows are written: these carry the same media and pass, so a later query
  // could pick them for deletion too.
  const ReplacedStems replaced = stemsReplaced(app, m, pass, res, keep);
  if (auto written = writeStemRows(app, m, profile, pass, store, res, *outs, replaced.ids, job); !written) {
    // The replaced files have not been touched yet, so after a failed transaction the old stems
    // still have their files.
    undo(*outs, *folder);
    return written;
  }
  app.db->settingsChanged();
  // From here on the rows own the files in the commit folder, so no later step may call undo.
  probeStep(app, "written");
  tidyAfterCommit(app, m, profile, pass, store, res, replaced, *folder);
  return {};
}

base::Result<void> afterPass(App& app, int64_t media, int pass, int passes, bool fill) {
  // Passes count from 0: with two passes, pass 0 gives 1 >= 2, not done, and pass 1 gives 2 >= 2,
  // done.
  const bool done = pass + 1 >= passes;
  auto tx = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // MAX keeps the count from falling when an early pass is made again: with 2 recorded,
    // repeating pass 0 gives MAX(2, 1) = 2. COALESCE keeps the present profile when the media has
    // no source stem.
    if (auto r = tx.exec("UPDATE media SET passes_done = MAX(passes_done, ?), norm_error = NULL, "
                         "profile = COALESCE((SELECT profile FROM stems WHERE media_id = media.id AND origin = 'source' "
                         "LIMIT 1), profile), updated_at = ? WHERE id = ?",
                         pass + 1, db::now(), media);
        !r)
      return base::fail(r.error());
    // The direct-play row goes only once an encoded video can take its place, and only for media
    // delivered encoded.
    if (auto r = tx.exec("DELETE FROM media_direct WHERE media_id = ? AND EXISTS (SELECT 1 FROM media m WHERE m.id = ? "
                         "AND m.delivery = 'encoded') AND EXISTS (SELECT 1 FROM stems s WHERE s.media_id = ? AND "
                         "s.origin = 'source' AND s.kind = 'video')",
                         media, media, media);
        !r)
      return base::fail(r.error());
    if (!done) {
      // After pass 0 the next job gets "1", or "1+" for a fill, at priority 200; after pass 1 it
      // gets "2" at 300. A lower number is more urgent, so first passes of other media come before
      // later ones.
      const std::string arg = std::to_string(pass + 1) + (fill ? "+" : "");
      if (auto r = enqueueIn(tx, "normalize", media, arg, 100 * pass + 200); !r) return base::fail(r.error());
    } else {
      if (auto r = enqueueIn(tx, "trash", media, "", 900); !r) return base::fail(r.error());
      if (auto r = enqueueIn(tx, "qa", media, "", 900); !r) return base::fail(r.error());
    }
    return {};
  });
  // The stems are already committed at this point; the job's stage lets a later run repeat just
  // this recording.
  if (!tx) return base::fail(base::Error::wrap(fmt::format("pass {} made, not recorded", pass + 1), tx.error()));

  int64_t one = 0;
  // The file is looked at only after the transaction, so a rollback cannot leave a row whose file
  // is gone. A media that never had a row also comes through here, and removing a missing file is
  // no error.
  if (!app.db->queryRow("SELECT 1 FROM media_direct WHERE media_id = ?", media).scan(one)) {
    std::string fp;
    if (app.db->queryRow("SELECT fp FROM media WHERE id = ?", media).scan(fp)) {
      if (auto p = derivedPath(app, "direct", fp); !p.empty()) {
        std::error_code ec;
        fs::remove(p, ec);
      }
    }
  }
  auto& seams = pipelineSeams(app);
  // Subtitle searches and picture priorities depend on the media becoming available, not on its
  // quality, so they start once, after the first pass.
  if (pass == 0) {
    if (seams.enqueueSubs) seams.enqueueSubs(app, media);
    if (seams.enqueueSubSearch) seams.enqueueSubSearch(app, media);
    promoteImages(app, media);
  }
  if (app.events)
    app.events->publish("media", base::Json{{"id", media}, {"state", done ? "done" : "partial"}, {"pass", pass + 1}});
  onMediaChanged(app, {media});
  if (pass == 0 && seams.grabsReady) seams.grabsReady(app, media);
  if (done && seams.replaceUpgraded) {
    auto slots = db::queryCol<int64_t>(*app.db, "SELECT DISTINCT slot_id FROM placements WHERE media_id = ?", media);
    if (!slots.empty()) seams.replaceUpgraded(app, slots);
  }
  return {};
}

bool passCommitted(App& app, int64_t job, int64_t media, int pass) {
  int64_t yes = 0;
  // The stage alone is not enough, since the pass's stems may have been deleted since. A failed
  // query counts as not committed.
  return app.db
             ->queryRow("SELECT EXISTS (SELECT 1 FROM jobs WHERE id = ? AND stage = ?) AND EXISTS (SELECT 1 FROM stems "
                        "WHERE media_id = ? AND pass = ? AND origin = 'source')",
                        job, kPassCommitted, media, pass)
             .scan(yes) &&
         yes;
}

void promoteImages(App& app, int64_t media) {
  const int64_t work = mediaWork(app, media);
  if (work == 0) return;
  std::optional<int64_t> parent;
  (void)app.db->queryRow("SELECT parent_id FROM works WHERE id = ?", work).scan(parent);
  const int64_t root = rootWork(app, work);
  // Jobs at 25 or below keep their priority. A work without a parent simply repeats its own id in
  // the list: work 12 that is its own root gives (12, 12, 12).
  db::bestEffort(app.db->exec(
      "UPDATE jobs SET priority = 25 WHERE kind = 'images' AND state = 'queued' AND priority > 25 AND ref IN "
      "(SELECT id FROM artwork WHERE owner = 'work' AND owner_id IN (?, ?, ?))",
      work, parent.value_or(work), root));
}

}  // namespace brindel::server
