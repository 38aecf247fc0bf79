/*
 * Reads stem rows from the database and keeps what is costly to look up again: placed stems,
 * parsed indexes and files, all held in the App's stemIdx. Queries share one column list and one
 * row reader, and stemIndex fills the index cache on demand. Code that changes a stem has to call
 * forgetStem or forgetStems, or the caches go on answering with the old state. The functions work
 * without stemIdx too, just without keeping anything.
 */
#include "server/playback/stems.h"

#include <unistd.h>

#include "base/jsonvalue.h"
#include "base/threadcopy.h"
#include "db/read.h"
#include "db/tx.h"
#include "db/zdoc.h"
#include "mp4/indexjson.h"
#include "server/core/app.h"
#include "server/library/copies.h"

namespace brindel::server {

namespace stems_impl {

// The columns of a stemRow in order; the caller's clause follows the join.
constexpr std::string_view kSelect =
    "SELECT stems.id, stems.media_id, stems.kind, stems.pass, stems.store_id, stems.path, stems.size, stems.codec, "
    "stems.lang, stems.width, stems.height, stems.channels, stems.dynamic, stems.bw_peak, stems.bw_avg, "
    "COALESCE(stems.info, '{}'), CASE WHEN stems.kind = 'trick' THEN COALESCE(x.idx, '') ELSE '' END, "
    "COALESCE(stems.vmaf, 0), COALESCE(stems.vmaf_display, 0), stems.origin, COALESCE(stems.ext_sub, 0), "
    "x.stem_id IS NOT NULL, COALESCE(stems.profile, '') "
    "FROM stems LEFT JOIN stem_idx x ON x.stem_id = stems.id ";

// The numbers are positions in the column list of kSelect, so a column added or moved there must
// be changed here as well.
StemRow scanStem(const db::Rows& r) {
  StemRow s;
  std::string info;
  // A column that does not convert leaves its field as it was.
  (void)r.get(0, s.id);
  (void)r.get(1, s.media);
  (void)r.get(2, s.kind);
  (void)r.get(3, s.pass);
  (void)r.get(4, s.storeID);
  (void)r.get(5, s.path);
  (void)r.get(6, s.size);
  (void)r.get(7, s.codec);
  (void)r.get(8, s.lang);
  (void)r.get(9, s.W);
  (void)r.get(10, s.H);
  (void)r.get(11, s.channels);
  (void)r.get(12, s.dynamic);
  (void)r.get(13, s.peak);
  (void)r.get(14, s.avg);
  (void)r.get(15, info);
  (void)r.get(16, s.idx);
  (void)r.get(17, s.vmaf);
  (void)r.get(18, s.vmafDisplay);
  (void)r.get(19, s.origin);
  (void)r.get(20, s.extSub);
  (void)r.get(21, s.hasIdx);
  (void)r.get(22, s.profile);
  // Info that does not parse or is not an object leaves s.info at its defaults, and the row is
  // still returned.
  if (auto j = base::parseJSON(info); j && j->is_object()) from_json(*j, s.info);
  return s;
}

}  // namespace stems_impl

std::shared_ptr<const PlacedStem> StemPlaces::find(int64_t stem) const {
  std::shared_lock lk(mu_);
  auto it = m_.find(stem);
  // The thread's own copy: every request of the stem looks it up, on every thread.
  return it == m_.end() ? nullptr : base::threadCopy(it->second);
}

// Read this before looking a stem up in the database and hand it to keep with the result. If the
// number is 7 and a forget makes it 8 meanwhile, keep(7, ...) drops the entry, so a row read
// before the change is not stored after it.
uint64_t StemPlaces::generation() const {
  std::shared_lock lk(mu_);
  return gen_;
}

void StemPlaces::keep(uint64_t gen, std::shared_ptr<const PlacedStem> p) {
  std::unique_lock lk(mu_);
  if (gen != gen_) return;
  // A full map is emptied as a whole rather than by age; the entries come back as their stems are
  // looked up and kept again.
  if (m_.size() >= kMax) m_.clear();
  const int64_t id = p->file.row.id;
  m_[id] = std::move(p);
}

void StemPlaces::forget(int64_t stem) {
  std::unique_lock lk(mu_);
  // The count moves even when the stem was not kept, because a lookup of it may be under way. That
  // also turns away lookups of other stems in progress, which are merely not kept.
  ++gen_;
  m_.erase(stem);
}

void StemPlaces::forgetAll() {
  std::unique_lock lk(mu_);
  ++gen_;
  m_.clear();
}

// The clause is joined to the SQL as text, so values belong in args. An error partway through is
// reported under the caller's location, and the rows read up to then are still returned.
std::vector<StemRow> queryStemsArgs(App& app, std::string_view clause, db::Args args, std::source_location loc) {
  std::vector<StemRow> out;
  if (!app.db) return out;
  std::string sql(stems_impl::kSelect);
  sql += clause;
  auto rows = app.db->queryArgs(sql, args);
  if (!rows) {
    db::readFailed(rows.error(), loc);
    return out;
  }
  while (rows->next()) out.push_back(stems_impl::scanStem(*rows));
  if (auto e = rows->err()) db::readFailed(*e, loc);
  return out;
}

// Tries the cache, then the text carried by the row, then the stem_idx table; kSelect fills that
// text for trick stems only. An index that is absent, unreadable or has an initSize of 0 gives
// NotFound, and that outcome is not cached, so the next call looks again.
base::Result<std::shared_ptr<const mp4::Index>> stemIndex(App& app, const StemRow& s) {
  if (app.stemIdx) {
    if (auto hit = app.stemIdx->idx.loadThreadCopy(s.id)) return *hit;
  }
  std::string text = s.idx;
  if (text.empty() && app.db) {
    if (!app.db->queryRow("SELECT idx FROM stem_idx WHERE stem_id = ?", s.id).scan(text)) text.clear();
  }
  if (!text.empty()) {
    if (auto idx = mp4::parseIndexJSON(text); idx && idx->initSize != 0) {
      auto kept = std::make_shared<const mp4::Index>(std::move(*idx));
      if (app.stemIdx) app.stemIdx->idx.store(s.id, kept);
      return kept;
    }
  }
  return base::fail(base::ErrorKind::NotFound, "index missing");
}

// The object owns the descriptor, so a reader that borrows it must be done before the object goes.
OpenStemFile::~OpenStemFile() {
  if (fd >= 0) ::close(fd);
}

void forgetStems(App& app) {
  if (!app.stemIdx) return;
  app.stemIdx->places.forgetAll();
  app.stemIdx->idx.clear();
  app.stemIdx->files.clear();
}

void forgetStem(App& app, int64_t stemId) {
  if (!app.stemIdx) return;
  app.stemIdx->places.forget(stemId);
  app.stemIdx->idx.remove(stemId);
  app.stemIdx->files.remove(stemId);
}

// Maps codec strings to a common name, so "avc1.640028" and "avc3.640028" both give "h264". An
// unlisted codec is its own family.
std::string codecFamily(std::string_view codec) {
  if (codec.starts_with("avc")) return "h264";
  if (codec.starts_with("hvc") || codec.starts_with("hev")) return "hevc";
  if (codec.starts_with("av01")) return "av1";
  if (codec.starts_with("mp4a")) return "aac";
  if (codec == "ec-3" || codec == "ac-3") return "eac3";
  return std::string(codec);
}

// Collects each source video that another one replaces: same profile, height, dynamic and codec
// family, but a higher pass. With passes 1, 2 and 3 of one kind, 1 and 2 are returned; stems of
// equal pass do not replace each other.
std::set<int64_t> superseded(const std::vector<StemRow>& stems) {
  std::set<int64_t> out;
  auto sourceVideo = [](const StemRow& s) { return s.kind == "video" && s.origin == "source"; };
  for (const StemRow& a : stems) {
    if (!sourceVideo(a)) continue;
    const std::string family = codecFamily(a.codec);
    for (const StemRow& b : stems) {
      if (sourceVideo(b) && b.pass > a.pass && b.profile == a.profile && b.H == a.H && b.dynamic == a.dynamic &&
          codecFamily(b.codec) == family) {
        out.insert(a.id);
        break;
      }
    }
  }
  return out;
}

}  // namespace brindel::server
