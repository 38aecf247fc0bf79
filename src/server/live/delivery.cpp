/*
 * Moves media between the two deliveries and reports directly played files that cannot be
 * converted. Both routes end in setDelivery, which judges each media from rows read once, cancels
 * the queued work of the delivery being left, writes the row and enqueues the new job, all in one
 * transaction. Only after that succeeds are the memo dropped and the change hook called. On the
 * reporting side, directFacts feeds the memo behind untranscodable, and transcodingUnavailable
 * joins its result with playback incidents.
 */
#include "server/live/delivery.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/jsonfields.h"
#include "console/console.h"
#include "db/read.h"
#include "ff/probe.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "http/request.h"
#include "norm/profile.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/jobs/chunks.h"
#include "server/jobs/queue.h"
#include "server/library/duplicates.h"
#include "server/library/hooks.h"
#include "server/direct/ladder.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

// The key ties untranscodable's memo to the forgetting in setDelivery; with differing keys a
// switched file could stay wrongly listed until the memo's age runs out.
constexpr const char* kFactsKey = "transcode facts";
constexpr auto kFactsAge = std::chrono::seconds(60);

const char* kSkipGone = "its source file is gone";
const char* kSkipInbox = "its folder pre-encodes its files, then removes them";
const char* kSkipNoQualities =
    "its encoding profile makes no qualities: give it some in Administration → Settings → Encoding";
const char* kSkipBusy = "being prepared: try again once it is done";

// The answer of both routes: {"changed", "skipped"}, or the error.
base::Result<base::Json> deliveryAnswer(const DeliveryOutcome& o) {
  if (o.err) return base::fail(*o.err);
  base::Json j = base::Json::object();
  j["changed"] = o.changed;
  j["skipped"] = o.skipped;
  return j;
}

constexpr base::Fields kDeliverySkip{
    base::field("media_id", &DeliverySkip::mediaID),
    base::field("reason", &DeliverySkip::reason)};
}  // namespace

void to_json(base::Json& j, const DeliverySkip& s) { kDeliverySkip.write(j, s); }

// True means busy, and then nothing has been cancelled. The running test covers both kinds
// whatever cancelKind says, while the cancelling touches that kind alone. The caller's transaction
// must hold the write lock, or a job could be claimed between the two statements.
base::Result<bool> switchDelivery(db::Dbtx& tx, int64_t media, std::string_view cancelKind) {
  int64_t running = 0;
  if (auto r = tx.queryRow("SELECT EXISTS (SELECT 1 FROM jobs WHERE kind IN ('normalize', 'direct') AND ref = ? "
                           "AND state = 'running')",
                           media)
                   .scan(running);
      !r)
    return base::fail(r.error());
  if (running) return true;
  if (auto r = cancelQueued(tx, "kind = ? AND ref = ?", std::string(cancelKind), media); !r)
    return base::fail(r.error());
  return false;
}

namespace {

// What the switch reads of one media, all media at once.
struct DeliveryRow {
  std::string now, kind, profile;
  // present and inbox look at every known path with the media's fingerprint, fromInbox only at the
  // media's own source. A media of a watched source with a copy in an inbox thus has inbox true
  // and fromInbox false.
  bool present = false, inbox = false, fromInbox = false;
};

// The ids travel as one JSON array in a single parameter, so the statement stays the same for a
// batch of any size. A row that does not scan is left out, and setDelivery then treats that id as
// unknown.
std::map<int64_t, DeliveryRow> deliveryRows(db::Dbtx& tx, const std::vector<int64_t>& ids) {
  std::map<int64_t, DeliveryRow> out;
  for (db::Rows& r : db::rowsOf(tx,
                                "SELECT m.id, m.delivery, m.kind_guess, "
                                "EXISTS (SELECT 1 FROM source_paths p WHERE p.fp = m.fp), "
                                "EXISTS (SELECT 1 FROM source_paths p JOIN sources s ON s.id = p.source_id "
                                "WHERE p.fp = m.fp AND s.mode = 'inbox'), "
                                "COALESCE((SELECT s.mode = 'inbox' FROM sources s WHERE s.id = m.source_id), 0), " +
                                    followedSQL("m") + " FROM media m WHERE m.id IN (SELECT value FROM json_each(?))",
                                db::jsonString(ids))) {
    int64_t id = 0;
    DeliveryRow row;
    if (r.scan(id, row.now, row.kind, row.present, row.inbox, row.fromInbox, row.profile)) out[id] = std::move(row);
  }
  return out;
}

}  // namespace

DeliveryOutcome setDelivery(App& app, const std::vector<int64_t>& ids, std::string_view delivery) {
  DeliveryOutcome out;
  if (delivery != "encoded" && delivery != "direct") {
    out.err = http::errStatus(400, "delivery: encoded or direct");
    return out;
  }
  const bool encoded = delivery == "encoded";
  std::vector<int64_t> once;
  std::set<int64_t> seen;
  // [5, 3, 5] becomes [5, 3]. The rows are read once before the loop, so a repeated id would still
  // show its old delivery and be switched and counted twice.
  for (int64_t id : ids)
    if (seen.insert(id).second) once.push_back(id);
  std::vector<int64_t> changed;
  const int64_t at = base::unixSeconds(app.clock->now());
  // One transaction for the batch: the rows, the busy tests and the writes see one state, and
  // no job can be claimed in between (the transaction holds the write lock).
  auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // Both lists are filled inside this body, so they are emptied here in case inTx runs it more
    // than once.
    out.skipped.clear();
    changed.clear();
    const auto rows = deliveryRows(tx, once);
    // The pass count of each profile name as planned for an inbox or a watched source, or why
    // it cannot be used: each profile read once.
    std::map<std::pair<std::string, bool>, base::Result<int64_t>> passesOf;
    // Failures are remembered like counts, so a broken profile is loaded once and gives each of
    // its media the same reason. fromInbox is part of the key because forMedia shapes the profile
    // by it. The returned reference stays valid as entries are added, since a std::map does not
    // move its nodes.
    auto passes = [&](const DeliveryRow& row) -> const base::Result<int64_t>& {
      auto key = std::make_pair(row.profile, row.fromInbox);
      if (auto it = passesOf.find(key); it != passesOf.end()) return it->second;
      base::Result<int64_t> n = [&]() -> base::Result<int64_t> {
        auto prof = loadProfileIn(tx, row.profile);
        if (!prof) return base::fail(prof.error());
        const auto split = norm::passes(norm::forMedia(*prof, row.fromInbox));
        // Passes without any video would leave the media with no quality to play, so such a
        // profile is refused here, before a job is queued.
        if (std::none_of(split.begin(), split.end(), [](const norm::Pass& p) { return !p.video.empty(); }))
          return base::fail(base::ErrorKind::Invalid, kSkipNoQualities);
        return static_cast<int64_t>(split.size());
      }();
      return passesOf.emplace(key, std::move(n)).first->second;
    };
    for (int64_t id : once) {
      auto it = rows.find(id);
      if (it == rows.end() || it->second.now == delivery) continue;
      const DeliveryRow& row = it->second;
      if (!row.present) {
        out.skipped.push_back({id, kSkipGone});
        continue;
      }
      // Direct play needs the original to stay in place, and one copy in an inbox is enough to
      // refuse. Switching to encoded is not held back by this.
      if (!encoded && row.inbox) {
        out.skipped.push_back({id, kSkipInbox});
        continue;
      }
      int64_t n = 0;
      if (encoded) {
        const auto& p = passes(row);
        if (!p) {
          // A profile that cannot be used skips this media only; the rest of the batch goes on.
          out.skipped.push_back({id, p.error().message()});
          continue;
        }
        n = *p;
      }
      // Comes after the refusals above because it cancels queued jobs: a media skipped for one of
      // those reasons must keep the work of the delivery it stays in. The kind passed belongs to
      // the delivery being left.
      auto busy = switchDelivery(tx, id, encoded ? "direct" : "normalize");
      // Unlike a busy media, a database error ends the whole batch, so that no part of it is kept.
      if (!busy) return base::fail(busy.error());
      if (*busy) {
        out.skipped.push_back({id, kSkipBusy});
        continue;
      }
      if (encoded) {
        // Besides the delivery, sets the pass count the profile now plans and clears the error of
        // an earlier attempt.
        if (auto r = tx.exec("UPDATE media SET delivery = 'encoded', passes_total = ?, norm_error = NULL, "
                             "updated_at = ? WHERE id = ?",
                             n, at, id);
            !r)
          return base::fail(r.error());
        // Enqueued in the transaction of the update, so a media is not committed as encoded
        // without its job.
        if (auto j = enqueueIn(tx, "normalize", id, "0", 150); !j) return base::fail(j.error());
      } else {
        // passes_total is left as it was, since only the encoded branch works out a count.
        if (auto r = tx.exec("UPDATE media SET delivery = 'direct', norm_error = NULL, updated_at = ? WHERE id = ?",
                             at, id);
            !r)
          return base::fail(r.error());
        if (auto j = enqueueIn(tx, "direct", id, "", 100); !j) return base::fail(j.error());
      }
      changed.push_back(id);
    }
    return {};
  });
  if (!w) {
    // The reasons gathered so far describe a batch that was undone, so they are dropped; changed
    // is still 0 because it is set further down.
    out.err = w.error();
    out.skipped.clear();
    return out;
  }
  out.changed = static_cast<int64_t>(changed.size());
  if (!changed.empty()) {
    // Done after the commit: forgotten earlier, the memo could be rebuilt by another thread from
    // the old rows and then kept for up to 60 seconds.
    forgetKept(app, {kFactsKey});
    onMediaChanged(app, changed);
  }
  return out;
}

std::map<int64_t, LiveFacts> directFacts(App& app) {
  std::map<int64_t, LiveFacts> out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT d.media_id, m.rel_path, d.video FROM media_direct d "
                                "JOIN media m ON m.id = d.media_id WHERE m.delivery = 'direct'")) {
    int64_t id = 0;
    std::string rel, video;
    if (!r.scan(id, rel, video)) continue;
    auto j = base::parseJSON(video);
    if (!j || !j->is_object()) continue;
    // Takes a member stored as a string or as an integer, so 10 and "10" both give "10"; anything
    // else, or an absent member, gives an empty text.
    auto text = [&](const char* k) -> std::string {
      const base::Json* v = base::findMember(*j, k);
      if (!v) return "";
      if (v->is_string()) return v->get<std::string>();
      if (v->is_number_integer()) return std::to_string(v->get<int64_t>());
      return "";
    };
    LiveFacts f;
    f.relPath = rel;
    f.codec = text("source");
    // The recorded source name wins; the codec string is translated only when there is none.
    if (f.codec.empty()) f.codec = codecFromString(text("codec"));
    // A stream with just these two fields filled is enough for videoFormat to work out bit depth
    // and chroma.
    ff::Stream s;
    s.pixFmt = text("pix_fmt");
    s.bitsPerRawSample = text("bits");
    std::tie(f.bits, f.chroma) = videoFormat(s);
    const base::Json* h = base::findMember(*j, "h");
    f.h = 0;
    // A height that cannot be read counts as 0, the same as an absent one, and the row is still
    // kept.
    if (h && !base::readValue(*h, f.h)) f.h = 0;
    out[id] = std::move(f);
  }
  return out;
}

TranscodeFacts untranscodable(App& app) {
  App* a = &app;
  auto got = keptFor<TranscodeFacts>(app, kFactsKey, kFactsAge, [a] {
    TranscodeFacts t;
    // The decoder switch and the capabilities are read once, so all files of one computation are
    // judged alike.
    const bool chip = hwDecodeOn(*a);
    auto caps = a->caps.load();
    for (const auto& [id, f] : directFacts(*a)) {
      auto [ok, why] = liveDecodable(caps.get(), chip, f.codec, f.bits, f.chroma, f.h);
      if (ok) continue;
      // Both maps get the same ids, which transcodingUnavailable relies on when it looks up a path
      // with at().
      t.reasons[id] = why;
      t.paths[id] = f.relPath;
    }
    return t;
  });
  // Without a kept value the answer is empty, so callers see no unconvertible files rather than an
  // error.
  return got ? *got : TranscodeFacts{};
}

std::vector<MaintItem> transcodingUnavailable(App& app) {
  const TranscodeFacts t = untranscodable(app);
  std::map<int64_t, int64_t> devices;
  if (!t.reasons.empty()) {
    // Counts devices, not incidents: one device that failed five times on a file adds 1. The query
    // is skipped when there is no file to report.
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT media_id, COUNT(DISTINCT device) FROM playback_incidents "
                                  "WHERE cause = 'no_live' AND media_id IS NOT NULL GROUP BY media_id")) {
      int64_t id = 0, n = 0;
      if (r.scan(id, n)) devices[id] = n;
    }
  }
  std::vector<MaintItem> out;
  for (const auto& [id, why] : t.reasons) {
    MaintItem m;
    m.mediaID = id;
    m.relPath = t.paths.at(id);
    m.detail = why;
    if (auto it = devices.find(id); it != devices.end()) m.devices = it->second;
    out.push_back(std::move(m));
  }
  // The items arrive in id order from the map, and the stable sort keeps that order among equal
  // paths.
  std::stable_sort(out.begin(), out.end(), [](const MaintItem& x, const MaintItem& y) { return x.relPath < y.relPath; });
  return out;
}

void apiDelivery(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "POST /api/admin/delivery", [a](http::Request& r) -> base::Result<base::Json> {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto ids = http::memberOf<std::vector<int64_t>>(*body, "ids", "a list of media ids");
    if (!ids) return base::fail(ids.error());
    auto delivery = http::memberOf<std::string>(*body, "delivery", "a text");
    if (!delivery) return base::fail(delivery.error());
    // An absent delivery becomes an empty text, which setDelivery refuses with its 400; absent ids
    // become an empty list, which changes nothing.
    const std::string d = delivery->value_or("");
    const DeliveryOutcome o = setDelivery(*a, ids->value_or(std::vector<int64_t>{}), d);
    if (o.changed > 0)
      console::infof("Delivery: {} {}", console::plural(o.changed, "file", "files"),
                     d == "encoded" ? "pre-encoded from now on" : "played directly from now on");
    return deliveryAnswer(o);
  });
  adminRoute(mux, "POST /api/admin/sources/{id}/apply-delivery", [a](http::Request& r) -> base::Result<base::Json> {
    const int64_t source = http::pathID(r, "id");
    int64_t direct = 0;
    if (auto row = a->db->queryRow("SELECT direct FROM sources WHERE id = ?", source).scan(direct); !row) {
      // Tells an unknown source, a 404, from a failed query, whose error is passed on.
      if (db::isNoRows(row.error())) return base::fail(http::errStatus(404, "not found"));
      return base::fail(row.error());
    }
    const std::string d = direct ? "direct" : "encoded";
    // Picked outside the write transaction, so this list is only a first selection: setDelivery
    // reads each media again and passes over those switched in the meantime.
    auto ids = db::queryCol<int64_t>(*a->db, "SELECT id FROM media WHERE source_id = ? AND delivery != ? ORDER BY id",
                                     source, d);
    return deliveryAnswer(setDelivery(*a, ids, d));
  });
}

}  // namespace brindel::server
