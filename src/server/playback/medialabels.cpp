/*
 * Reads a media's sound labels and measured loudness from the database, letting SQLite take the
 * stored probe apart. Both maps are keyed by audio track number, so a caller can join them.
 */
#include "server/playback/medialabels.h"

#include "base/text.h"
#include "db/read.h"
#include "server/core/app.h"

namespace brindel::server {

std::map<int, std::string> soundFormats(App& app, int64_t media) {
  // Each audio stream as "codec_name|profile title", in the order of the probe's list.
  std::map<int, std::string> out;
  int track = 0;
  // json_each gives one row per stream, and the order by key keeps the numbering equal to the rank
  // in the probe. COALESCE is needed because joining with a NULL would make the whole text NULL.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT COALESCE(json_extract(s.value, '$.codec_name'), '') || '|' || "
                                "COALESCE(json_extract(s.value, '$.profile'), '') || ' ' || "
                                "COALESCE(json_extract(s.value, '$.tags.title'), '') "
                                "FROM media m JOIN source_probes p ON p.fp = m.fp, json_each(p.probe, '$.streams') s "
                                "WHERE m.id = ? AND json_extract(s.value, '$.codec_type') = 'audio' ORDER BY s.key",
                                media)) {
    std::string text;
    (void)r.get(0, text);
    // The first bar is the separator the query put after the codec name; later ones belong to the
    // profile or title.
    const size_t bar = text.find('|');
    const std::string_view v(text);
    out[track++] = soundFormat(v.substr(0, bar), base::toLower(bar == std::string::npos ? "" : v.substr(bar + 1)));
  }
  return out;
}

std::map<int, double> trackLoudness(App& app, int64_t media) {
  return db::queryMap<int, double>(*app.db,
                                   "SELECT track, integrated FROM track_levels WHERE media_id = ? AND integrated IS NOT NULL",
                                   media);
}

}  // namespace brindel::server
