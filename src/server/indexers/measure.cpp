#include "server/indexers/measure.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "base/unicode.h"
#include "db/cache.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "db/zdoc.h"
#include "ff/probe.h"
#include "lang/lang.h"
#include "release/parse.h"
#include "server/admin/onboarding.h"
#include "server/accounts/seams.h"
#include "server/core/app.h"
#include "server/indexers/criteria.h"
#include "server/indexers/detail/state.h"
#include "server/library/copies.h"
#include "server/library/sources.h"
#include "server/pipeline/media.h"

namespace brindel::server {

namespace {

constexpr std::string_view kHDRByCode[] = {"", "hlg", "hdr10", "hdr10plus", "dv"};
constexpr std::string_view kHDRLabels[] = {"SDR", "HLG", "HDR10", "HDR10+", "Dolby Vision"};

// ffprobe's codec names in the profile vocabulary.
std::string codecOf(std::string_view ffName) {
  static constexpr std::pair<std::string_view, std::string_view> kCodecs[] = {
      {"hevc", "h265"}, {"h264", "h264"},    {"av1", "av1"}, {"vp9", "vp9"},
      {"mpeg4", "xvid"}, {"mpeg2video", "mpeg2"}, {"vc1", "vc1"}};
  for (auto [from, to] : kCodecs)
    if (from == ffName) return std::string(to);
  return "";
}

// The sound format of an audio stream in the vocabulary of soundRanks ("" for none).
std::string soundOf(const ff::StreamFacts& s) {
  static constexpr std::string_view kSame[] = {"truehd", "dts", "eac3", "ac3", "aac", "flac", "opus", "mp3"};
  std::string f;
  if (std::find(std::begin(kSame), std::end(kSame), s.codecName) != std::end(kSame)) f = s.codecName;
  else if (s.codecName == "pcm_s16le" || s.codecName == "pcm_s24le") f = "pcm";
  if (f == "dts" && base::containsFold(s.profile, "ma")) f = "dtshdma";
  std::string named(s.profile);
  named += ' ';
  named += s.title;
  if (base::lowerText(named).find("atmos") != std::string::npos) f = "atmos";
  return f;
}

// The base language of a stream: "und" when it tells none.
// The title only ever adds a region to the normalized tag, which the base drops: it is not
// read (nor lower-cased) for each stream.
std::string langOf(const ff::StreamFacts& s) { return lang::base(lang::normalize(s.language, "")); }

bool dolbyVision(const ff::StreamFacts& s) {
  return std::any_of(s.sideDataTypes.begin(), s.sideDataTypes.end(),
                     [](std::string_view type) { return base::containsFold(type, "dovi"); });
}

// A whole decimal integer, or none.
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void appendOnce(std::vector<std::string>& list, std::string v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.push_back(std::move(v));
}

MeasuresState& measures(App& app) { return app.indexers->measures; }

// Keeps the measure unless a forget came since `forgets` was read: the probe it was made from
// may be older than the one a re-probe stored meanwhile.
void keepMeasure(App& app, const std::string& fp, std::shared_ptr<const MeasureOf> m, uint64_t forgets) {
  auto& st = measures(app);
  std::unique_lock lk(st.mu);
  if (st.forgets == forgets) st.byFP.insert_or_assign(fp, std::move(m));
}

uint64_t forgetsSoFar(App& app) {
  auto& st = measures(app);
  std::shared_lock lk(st.mu);
  return st.forgets;
}

using MediaFacts = RowMeasures::Row;

// Orders row positions by their rows' fingerprints, and finds a fingerprint among them.
struct FPOrder {
  const std::vector<MediaFacts>& rows;
  bool operator()(size_t a, std::string_view fp) const { return rows[a].fp < fp; }
  bool operator()(std::string_view fp, size_t a) const { return fp < rows[a].fp; }
};

}  // namespace

// ---- the record ----

void to_json(nlohmann::ordered_json& j, const Measured& m) {
  auto list = [](const std::optional<std::vector<std::string>>& v) -> nlohmann::ordered_json {
    if (!v) return nullptr;
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& s : *v) a.push_back(s);
    return a;
  };
  j = nlohmann::ordered_json::object();
  j["height"] = m.height;
  j["width"] = m.width;
  j["hdr"] = m.hdr;
  j["codec"] = m.codec;
  j["audio"] = list(m.audio);
  j["sound"] = m.sound;
  j["channels"] = m.chans;
  j["kbps"] = m.kbps;
  j["sounds"] = list(m.sounds);
  j["subs"] = list(m.subs);
  j["seconds"] = m.seconds;
  base::putOmitEmpty(j, "source", m.source);
  base::putOmitEmpty(j, "group", m.group);
  base::putOmitEmpty(j, "name", m.name);
}

void from_json(const nlohmann::ordered_json& j, Measured& m) {
  base::readMember(j, "height", m.height);
  base::readMember(j, "width", m.width);
  base::readMember(j, "hdr", m.hdr);
  base::readMember(j, "codec", m.codec);
  auto list = [&](std::string_view key, std::optional<std::vector<std::string>>& out) {
    std::vector<std::string> v;
    if (base::readEach(j, key, v)) out = std::move(v);
  };
  list("audio", m.audio);
  base::readMember(j, "sound", m.sound);
  base::readMember(j, "channels", m.chans);
  base::readMember(j, "kbps", m.kbps);
  list("sounds", m.sounds);
  list("subs", m.subs);
  base::readMember(j, "seconds", m.seconds);
  base::readMember(j, "source", m.source);
  base::readMember(j, "group", m.group);
  base::readMember(j, "name", m.name);
}

int64_t hdrCode(std::string_view name) {
  for (int64_t c = 1; c < 5; ++c)
    if (kHDRByCode[c] == name) return c;
  return kHDRNone;
}

std::string_view hdrNameOf(int64_t code) { return code > 0 && code < 5 ? kHDRByCode[code] : std::string_view(); }

std::string_view hdrLabel(int64_t code) { return code >= 0 && code < 5 ? kHDRLabels[code] : std::string_view(); }

// ---- measuring ----

namespace {

Measured measureFacts(std::string_view rel, int64_t width, int64_t height, int64_t size, const ff::ProbeFacts& p,
                      double seconds) {
  Measured m;
  const auto slash = rel.find_last_of("/\\");
  const std::string_view file = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  release::SourceAndGroup r = release::sourceAndGroup(file);
  m.source = std::move(r.source);
  m.group = std::move(r.group);
  m.name = std::string(file);
  m.width = width;
  m.height = height;
  m.seconds = seconds;
  m.audio.emplace();
  m.subs.emplace();
  if (const ff::StreamFacts* v = p.mainVideo()) {
    if (height == 0) {
      m.width = v->width;
      m.height = v->height;
    }
    m.codec = codecOf(v->codecName);
    const std::string_view range = v->dynamic();
    if (range == "pq") m.hdr = v->hdr10Plus ? kHDR10Plus : kHDR10;
    else if (range == "hlg") m.hdr = kHDRHLG;
    if (dolbyVision(*v)) m.hdr = kHDRDolbyVision;
  }
  if (m.seconds == 0) m.seconds = p.seconds();
  for (const ff::StreamFacts& s : p.streams) {
    if (s.codecType == "audio") {
      m.audio->push_back(langOf(s));
      std::string f = soundOf(s);
      m.sound = std::max(m.sound, soundRankOf(f));
      m.chans = std::max(m.chans, s.channels);
      if (!f.empty()) {
        if (!m.sounds) m.sounds.emplace();
        appendOnce(*m.sounds, std::move(f));
      }
    } else if (s.codecType == "subtitle") {
      if (s.forced) continue;
      appendOnce(*m.subs, langOf(s));
    }
  }
  if (auto b = decimal(p.bitRate); b && *b >= 1) m.kbps = *b / 1000;
  else if (m.seconds > 0) m.kbps = static_cast<int64_t>(static_cast<double>(size) * 8 / m.seconds / 1000);
  return m;
}

}  // namespace

// The facts are read in one pass over the text where it can tell they are what the whole
// reading gives, else from the probe read whole.
std::optional<Measured> measureProbe(std::string_view rel, int64_t width, int64_t height, int64_t size,
                                     std::string_view probe, double seconds) {
  if (auto facts = ff::probeFacts(probe)) return measureFacts(rel, width, height, size, *facts, seconds);
  auto p = ff::parseProbe(probe);
  if (!p) return std::nullopt;
  return measureFacts(rel, width, height, size, ff::factsOf(*p), seconds);
}

namespace {

// The count of the writes to source_files so far: read before a query that reads sizes.
uint64_t sourceWrites(App& app) { return app.db->changesOf({"source_files"}); }

// How a kept measure's source size is checked: against the size read after the count
// `sizesFrom` of the writes to source_files (known), else (not known) by that count alone.
struct SizeCheck {
  bool known = true;
  int64_t size = 0;
  uint64_t sizesFrom = MeasureOf::kNever;
};

// Hands the kept measure of the fingerprint to use(kept) when it still stands under the row's
// facts, looked up and used under the lock for this row alone; false when none stands. A kept
// measure found under a size read anew keeps the count that size was read after.
template <class Use>
bool standing(MeasuresState& st, std::string_view fp, std::string_view rel, int64_t w, int64_t h, double dur,
              const SizeCheck& size, Use&& use) {
  std::shared_lock lk(st.mu);
  auto it = st.byFP.find(fp);
  if (it == st.byFP.end()) return false;
  const MeasureOf& kept = *it->second;
  if (kept.rel != rel || kept.w != w || kept.h != h || kept.dur != dur) return false;
  if (!size.known) {
    if (size.sizesFrom == MeasureOf::kNever || kept.sizeSeen.load(std::memory_order_relaxed) != size.sizesFrom)
      return false;
  } else {
    if (kept.size != size.size) return false;
    if (size.sizesFrom != MeasureOf::kNever && kept.sizeSeen.load(std::memory_order_relaxed) != size.sizesFrom)
      kept.sizeSeen.store(size.sizesFrom, std::memory_order_relaxed);
  }
  use(it->second);
  return true;
}

bool sameFacts(const MediaFacts& a, const MediaFacts& b) {
  return a.fp == b.fp && a.rel == b.rel && a.w == b.w && a.h == b.h && a.dur == b.dur && a.size == b.size;
}

// Measures the rows from their stored probes (one query), handing each measure made to
// put(row's id, kept) and keeping it; rows of one fingerprint with the same facts share one
// measure. The rows' sizes were read after the count sizesFrom of the writes to source_files.
// The rows' strings are moved from.
template <class Put>
void measureRows(App& app, std::vector<MediaFacts>& toMeasure, uint64_t sizesFrom, Put&& put) {
  if (toMeasure.empty()) return;
  // The rows to measure in the order of their fingerprints (rows of one fingerprint in their
  // own order), so that each probe, read where SQLite holds it, is measured as its row comes.
  std::vector<size_t> byFP(toMeasure.size());
  for (size_t i = 0; i < byFP.size(); ++i) byFP[i] = i;
  std::stable_sort(byFP.begin(), byFP.end(), [&](size_t a, size_t b) { return toMeasure[a].fp < toMeasure[b].fp; });
  std::vector<std::string_view> fps;
  fps.reserve(toMeasure.size());
  for (size_t i : byFP)
    if (fps.empty() || fps.back() != toMeasure[i].fp) fps.push_back(toMeasure[i].fp);
  const uint64_t forgets = forgetsSoFar(app);
  // The stored probe is a column computed from its packed text each time the statement names
  // it: a probe that is none is passed over here, not in the WHERE, which would unpack every
  // probe twice.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT fp, probe FROM source_probes WHERE fp IN (SELECT value FROM json_each(?))",
                                db::jsonString(fps))) {
    if (r.isNull(1)) continue;
    const std::string_view fp = r.text(0);
    auto [from, to] = std::equal_range(byFP.begin(), byFP.end(), fp, FPOrder{toMeasure});
    if (from == to) continue;
    const std::string_view probe = r.text(1);
    const MediaFacts* made = nullptr;  // the last row measured, with what it gave
    std::shared_ptr<const MeasureOf> kept;
    for (auto at = from; at != to; ++at) {
      MediaFacts& row = toMeasure[*at];
      if (made && sameFacts(*made, row)) {
        if (kept) put(row.id, kept);
        continue;
      }
      kept = nullptr;
      made = &row;
      auto m = measureProbe(row.rel, row.w, row.h, row.size, probe, row.dur);
      if (!m) continue;
      kept = std::make_shared<const MeasureOf>(row.rel, row.w, row.h, row.dur, row.size, sizesFrom, std::move(*m));
      put(row.id, kept);
      keepMeasure(app, row.fp, kept, forgets);
    }
  }
}

// Hands each media's measure to put(id, kept), as the cache keeps it: the kept one when it
// still stands under the row's facts (handed over under the lock for that row alone), else
// the one measured now from its stored probe (and kept). One query for the rows, one for the
// probes of those not kept.
template <class Put>
void eachMeasure(App& app, const std::vector<int64_t>& media, Put&& put) {
  if (media.empty()) return;
  auto& st = measures(app);
  // The rows read in place: a kept measure that still stands goes out as it is; the rest is
  // measured.
  const uint64_t sizesFrom = sourceWrites(app);
  std::vector<MediaFacts> toMeasure;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT m.id, m.width, m.height, m.duration, COALESCE(f.size, 0), m.fp, m.rel_path "
                                "FROM media m LEFT JOIN source_files f ON f.fp = m.fp "
                                "WHERE m.id IN (SELECT value FROM json_each(?))",
                                db::jsonString(media))) {
    MediaFacts row;
    if (!r.scan(row.id, row.w, row.h, row.dur, row.size) || r.isNull(5) || r.isNull(6)) continue;
    const std::string_view fp = r.text(5), rel = r.text(6);
    if (standing(st, fp, rel, row.w, row.h, row.dur, SizeCheck{true, row.size, sizesFrom},
                 [&](const std::shared_ptr<const MeasureOf>& kept) { put(row.id, kept); }))
      continue;
    row.fp = fp;
    row.rel = rel;
    toMeasure.push_back(std::move(row));
  }
  measureRows(app, toMeasure, sizesFrom, put);
}

// Asks for the lines a copy of the measure reads, which lie wherever the cache made them.
void prefetchCopy(const Measured& m) {
  __builtin_prefetch(m.name.data());
  for (const auto* list : {&m.audio, &m.sounds, &m.subs})
    if (*list) __builtin_prefetch(list->value().data());
}

}  // namespace

MeasuredMap measureFiles(App& app, const std::vector<int64_t>& media) {
  // The kept measures are gathered first (in the rows' order, those measured now by
  // fingerprint; each media row once), then copied in id order, the lines of the next ones
  // asked for while one is copied.
  std::vector<std::pair<int64_t, std::shared_ptr<const MeasureOf>>> kept;
  kept.reserve(media.size());
  eachMeasure(app, media, [&](int64_t id, const std::shared_ptr<const MeasureOf>& m) { kept.emplace_back(id, m); });
  auto byId = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (std::adjacent_find(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first >= b.first; }) !=
      kept.end()) {
    std::sort(kept.begin(), kept.end(), byId);
    kept.erase(std::unique(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               kept.end());
  }
  constexpr size_t kAhead = 4;
  MeasuredMap::sequence_type got;
  got.reserve(kept.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i + 2 * kAhead < kept.size()) __builtin_prefetch(&kept[i + 2 * kAhead].second->m);
    if (i + kAhead < kept.size()) prefetchCopy(kept[i + kAhead].second->m);
    got.emplace_back(kept[i].first, kept[i].second->m);
  }
  MeasuredMap out;
  out.adopt_sequence(boost::container::ordered_unique_range, std::move(got));
  return out;
}

SharedMeasures sharedMeasures(App& app, const std::vector<int64_t>& media) {
  SharedMeasures out;
  out.reserve(media.size());
  eachMeasure(app, media, [&](int64_t id, const std::shared_ptr<const MeasureOf>& kept) {
    out.emplace(id, std::shared_ptr<const Measured>(kept, &kept->m));
  });
  return out;
}

RowMeasures::RowMeasures(App& app) : app_(app), sizesFrom_(sourceWrites(app)) {}

size_t RowMeasures::add(std::string_view fp, std::string_view rel, int64_t width, int64_t height, double seconds) {
  const size_t at = got_.size();
  if (!standing(measures(app_), fp, rel, width, height, seconds, SizeCheck{false, 0, sizesFrom_},
                [&](const std::shared_ptr<const MeasureOf>& kept) { got_.emplace_back(kept, &kept->m); })) {
    got_.emplace_back();
    missing_.push_back({static_cast<int64_t>(at), std::string(fp), std::string(rel), width, height, seconds, 0});
  }
  return at;
}

void RowMeasures::finish() {
  if (missing_.empty()) return;
  // The source sizes of the rows whose kept size was not known to hold (0 without a source
  // file), read after sizesFrom_: a kept measure that stands under its size is served as it is.
  std::vector<std::string_view> fps;
  fps.reserve(missing_.size());
  for (const Row& row : missing_) fps.push_back(row.fp);
  std::sort(fps.begin(), fps.end());
  fps.erase(std::unique(fps.begin(), fps.end()), fps.end());
  std::vector<int64_t> sizes(fps.size(), 0);
  for (db::Rows& r : db::rowsOf(*app_.db, "SELECT fp, size FROM source_files WHERE fp IN (SELECT value FROM json_each(?))",
                                db::jsonString(fps))) {
    auto it = std::lower_bound(fps.begin(), fps.end(), r.text(0));
    if (it != fps.end() && *it == r.text(0)) (void)r.get(1, sizes[static_cast<size_t>(it - fps.begin())]);
  }
  for (Row& row : missing_)
    row.size = sizes[static_cast<size_t>(std::lower_bound(fps.begin(), fps.end(), row.fp) - fps.begin())];
  auto& st = measures(app_);
  std::vector<Row> toMeasure;
  for (Row& row : missing_) {
    auto& place = got_[static_cast<size_t>(row.id)];
    if (!standing(st, row.fp, row.rel, row.w, row.h, row.dur, SizeCheck{true, row.size, sizesFrom_},
                  [&](const std::shared_ptr<const MeasureOf>& kept) {
                    place = std::shared_ptr<const Measured>(kept, &kept->m);
                  }))
      toMeasure.push_back(std::move(row));
  }
  missing_.clear();
  measureRows(app_, toMeasure, sizesFrom_, [&](int64_t at, const std::shared_ptr<const MeasureOf>& kept) {
    got_[static_cast<size_t>(at)] = std::shared_ptr<const Measured>(kept, &kept->m);
  });
}

std::string describeMeasured(const Measured& m) {
  std::string langs;
  if (m.audio)
    for (size_t i = 0; i < m.audio->size(); ++i) langs += (i ? "+" : "") + (*m.audio)[i];
  return fmt::format("{}p {} {} {} {} kb/s, audio {} (sound {}, {} channels), {:.0f} min", copyClass(m.width, m.height),
                     hdrLabel(m.hdr), m.source.empty() ? "?" : m.source, m.codec.empty() ? "?" : m.codec, m.kbps,
                     langs, m.sound, m.chans, m.seconds / 60);
}

std::vector<std::string> cutoffLacks(const Measured& m, const QualityProfile& p, std::string_view original) {
  std::vector<std::string> out;
  if (p.enoughRes > 0) {
    if (effectiveClass(m.kbps, m.codec, copyClass(m.width, m.height)) < p.enoughRes)
      out.push_back(fmt::format("res:{}", p.enoughRes));
  }
  if (p.enoughHDR && m.hdr == kHDRNone) out.emplace_back("hdr");
  if (!p.enoughSource.empty()) {
    auto score = [&](std::string_view s) -> int64_t {
      for (size_t i = 0; i < p.sources.size(); ++i)
        if (p.sources[i].name == s) return p.sources[i].on ? static_cast<int64_t>(p.sources.size() - i) : 0;
      return 0;
    };
    if (score(m.source == "dvdrip" ? "dvd" : m.source) < score(p.enoughSource))
      out.push_back("source:" + p.enoughSource);
  }
  if (m.audio) {
    const std::string originalBase = lang::base(original);
    auto has = [&](const std::string& b) {
      return !b.empty() && std::find(m.audio->begin(), m.audio->end(), b) != m.audio->end();
    };
    if (p.enoughLangs == "all") {
      for (const LangPick& a : p.audio) {
        if (!has(a.lang == "original" ? originalBase : lang::base(a.lang))) {
          out.emplace_back("langs:all");
          break;
        }
      }
    } else if (p.enoughLangs == "original" && !has(originalBase)) {
      out.emplace_back("langs:original");
    }
  }
  return out;
}

void forgetMeasures(App& app, std::string_view fp) {
  auto& st = measures(app);
  std::unique_lock lk(st.mu);
  ++st.forgets;
  if (auto it = st.byFP.find(fp); it != st.byFP.end()) st.byFP.erase(it);
}

void probeHDR10Plus(App& app) {
  db::onceFor(*app.db, "hdr10plus_checked", "1", [&app] {
    auto fps = db::queryCol<std::string>(*app.db, "SELECT fp FROM source_probes WHERE instr(probe, 'smpte2084') > 0");
    for (const auto& fp : fps) {
      if (app.ctx.done()) return false;
      auto path = resolvePath(app, fp);
      if (!path) continue;
      auto probed = ff::probeFile(app.ctx, *path);
      if (!probed) continue;
      const ff::Stream* v = probed->probe.mainVideo();
      if (!v || !v->hdr10Plus) continue;
      db::bestEffort(app.db->exec("UPDATE source_probes SET zprobe = ? WHERE fp = ?", db::Blob{db::zProbe(probed->json)},
                                  fp));
      forgetMeasures(app, fp);
    }
    return !app.ctx.done();
  });
}

// ---- the copies' ranking ----

CopyWants wantsOf(App& app, int64_t work) {
  CopyWants w;
  w.p = workProfile(app, work);
  std::optional<std::string> original;
  (void)app.db->queryRow("SELECT original_lang FROM works WHERE id = ?", work).scan(original);
  w.original = original.value_or("");
  return w;
}

std::vector<int64_t> copyRank(const Measured& m, const CopyWants& w) {
  std::vector<int64_t> out;
  for (const RankPart& part : Ranker(w.original, w.p).rank(m)) out.push_back(part.v);
  return out;
}

}  // namespace brindel::server
