/*
 * Builds the list of a media's subtitles for display and reports the jobs still working on them.
 * subtitleViews loads the external rows, lets subTracksFrom join them with the stored stems, makes
 * one view per track and then appends the rows no track used as pending. Progress on image tracks
 * of the source comes from readingsUnderWay and is merged into their views, while
 * translationsUnderWay reports translations separately, since they are keyed by language and not
 * by track.
 */
#include "server/subs/sublist.h"

#include <charconv>
#include <map>

#include <fmt/format.h>

#include "base/fspath.h"
#include "base/jsonfields.h"
#include "db/db.h"
#include "db/read.h"
#include "server/core/app.h"
#include "server/playback/stems.h"
#include "server/subs/external.h"
#include "server/subs/tracks.h"

namespace brindel::server {

namespace sublist_impl {

// The whole text as a decimal number.
std::optional<int64_t> decimal(std::string_view s) {
  // Text left over after the digits, an overflow or empty text gives none. A leading minus is
  // accepted, so callers check the range themselves.
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return n;
}

// An external row with what the list shows of it beside the track.
struct ShownRow {
  ExtSub row;
  std::string release, matched;
  bool shown = false;
};

std::vector<ShownRow> rowsOf(App& app, std::string_view fp) {
  std::vector<ShownRow> out;
  // The audio index is moved up by one so that 0 can mean "no audio track": NULL gives 0 and index
  // 0 gives 1. The order by id also fixes the order of the pending entries.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, fp, origin, path, COALESCE(ext_id, ''), lang, forced, sdh, "
                                "COALESCE(audio + 1, 0), COALESCE(title, ''), COALESCE(release, ''), "
                                "COALESCE(matched, '') FROM external_subs WHERE fp = ? ORDER BY id",
                                fp)) {
    ShownRow s;
    ExtSub& e = s.row;
    if (r.scan(e.id, e.fp, e.origin, e.path, e.extID, e.lang, e.forced, e.sdh, e.audio, e.title, s.release, s.matched))
      out.push_back(std::move(s));
  }
  return out;
}

// Matched, Model and Title from the row.
void fromRow(SubView& v, const ShownRow& s) {
  // The release column serves two purposes: for the three origins tested first it is shown as the
  // model, for downloads as the title.
  v.matched = s.matched;
  const std::string& o = s.row.origin;
  if (o == "ocr" || o == "translation" || o == "transcription") v.model = s.release;
  else if (o == "opensubtitles") v.title = s.release;
  else if (o == "file") v.title = std::string(base::baseName(s.row.path));
  // Comes last so that a title stored in the row wins over the release or file name.
  if (!s.row.title.empty()) v.title = s.row.title;
}

bool namedByRow(std::string_view origin) { return origin == "file" || origin == "ocr"; }

}  // namespace sublist_impl

namespace {
constexpr base::Fields kSubView{
    base::field("key", &SubView::key),
    base::omitEmpty("lang_key", &SubView::langKey),
    base::field("pass", &SubView::pass),
    base::field("lang", &SubView::lang),
    base::field("origin", &SubView::origin),
    base::omitEmpty("image", &SubView::image),
    base::omitEmpty("forced", &SubView::forced),
    base::omitEmpty("sdh", &SubView::sdh),
    base::omitEmpty("title", &SubView::title),
    base::omitEmpty("model", &SubView::model),
    base::omitEmpty("matched", &SubView::matched),
    base::field("size", &SubView::size),
    base::omitEmpty("text", &SubView::text),
    base::omitEmpty("pending", &SubView::pending),
    base::omitEmpty("reading", &SubView::reading),
    base::omitEmpty("progress", &SubView::progress)};
}  // namespace

void to_json(base::Json& j, const SubView& v) { kSubView.write(j, v); }

namespace {
constexpr base::Fields kTranslating{
    base::field("lang", &Translating::lang),
    base::field("progress", &Translating::progress),
    base::field("running", &Translating::running)};
}  // namespace

void to_json(base::Json& j, const Translating& t) { kTranslating.write(j, t); }

std::vector<SubView> subtitleViews(App& app, int64_t media, std::string_view fp) {
  using namespace sublist_impl;
  std::vector<ShownRow> rows = rowsOf(app, fp);
  // Holds pointers into rows, so rows must not grow or be reordered from here on. The shown flag
  // is set through them and read by the last loop.
  std::map<int64_t, ShownRow*> byID;
  std::vector<ExtSub> plain;
  plain.reserve(rows.size());
  for (ShownRow& s : rows) {
    byID.emplace(s.row.id, &s);
    plain.push_back(s.row);
  }
  const std::map<int, ReadingJob> readings = readingsUnderWay(app, media);

  std::vector<SubView> out;
  for (const MediaSubTrack& t : subTracksFrom(stemsOf(app, media), plain)) {
    SubView v;
    v.key = t.key;
    v.pass = t.pass;
    v.lang = t.slot.lang;
    v.origin = t.origin;
    v.forced = t.slot.forced;
    v.sdh = t.sdh;
    v.image = t.format() == "image";
    // Source track 2 gets "s2", and external row 7 of origin "file" or "ocr" gets "x7". Tracks of
    // other origins get no lang_key.
    if (t.origin == "source") v.langKey = fmt::format("s{}", t.track);
    else if (t.ext > 0 && namedByRow(t.origin)) v.langKey = fmt::format("x{}", t.ext);
    if (auto it = byID.find(t.ext); t.ext > 0 && it != byID.end()) {
      fromRow(v, *it->second);
      it->second->shown = true;
    }
    for (const StemRow& s : t.stems) {
      // The size is the sum over the track's stems, the title is the first one that is not empty,
      // and text is the last vtt stem not marked machine.
      v.size += s.size;
      if (t.origin == "source" && v.title.empty()) v.title = s.info.title;
      if (s.codec == "vtt" && !s.info.machine) v.text = s.id;
    }
    // Reading jobs are matched by source track number, so only image tracks of the source are
    // looked up.
    if (t.origin == "source" && v.image)
      if (auto r = readings.find(t.track); r != readings.end()) {
        v.reading = r->second.state == jobstate::kRunning ? "running" : "waiting";
        v.progress = r->second.progress;
      }
    out.push_back(std::move(v));
  }
  for (const ShownRow& s : rows) {
    // What is left has no track yet and is listed from its row alone, under the key "x<id>" that
    // dropTrack also accepts.
    if (s.shown) continue;
    SubView v;
    v.key = fmt::format("x{}", s.row.id);
    if (namedByRow(s.row.origin)) v.langKey = v.key;
    v.lang = s.row.lang;
    v.origin = s.row.origin;
    v.forced = s.row.forced;
    v.sdh = s.row.sdh;
    fromRow(v, s);
    v.pending = true;
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<Translating> translationsUnderWay(App& app, int64_t media) {
  std::vector<Translating> out;
  for (const Job& j : jobsUnderWay(app, {"subtrans"}, media, 20))
    out.push_back(Translating{transArg(j.arg).first, j.progress, j.state == jobstate::kRunning});
  return out;
}

std::map<int, ReadingJob> readingsUnderWay(App& app, int64_t media) {
  using namespace sublist_impl;
  std::map<int, ReadingJob> out;
  for (const Job& j : jobsUnderWay(app, {"subocr"}, media, 50)) {
    auto n = decimal(j.arg);
    // The range is checked before the cast to int, which could otherwise turn a large number into
    // another track's. Such jobs are skipped.
    if (!n || *n < INT32_MIN || *n > INT32_MAX) continue;
    // A later job in the list replaces an earlier one for the same track.
    out[int(*n)] = ReadingJob{j.state, j.progress};
  }
  return out;
}

// "de:42" gives de and 42; "de" alone and "de:x" both give de and 0, the value that stands for the
// best stem.
std::pair<std::string, int64_t> transArg(std::string_view arg) {
  using namespace sublist_impl;
  auto colon = arg.find(':');
  if (colon == std::string_view::npos) return {std::string(arg), 0};
  return {std::string(arg.substr(0, colon)), decimal(arg.substr(colon + 1)).value_or(0)};
}

}  // namespace brindel::server
