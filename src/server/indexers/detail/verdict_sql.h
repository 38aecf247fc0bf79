// The two statements copyVerdicts runs, also timed alone by its bench: each file's placements
// with the slot's target and the media rows measuring reads (the file, and the slot's playing
// copy when that is another copy), then every copy placed on those slots with its media row and
// whether it can still play. Both take a JSON array of ids. The source sizes are read by the
// measuring only where a kept one is not known to hold.
#pragma once

#include <string_view>

namespace brindel::server::verdict_detail {

inline constexpr std::string_view kFilesSQL =
    "SELECT p.media_id, p.slot_id, p.copy, COALESCE(s.copy, 0), s.episode_id, v.cut_id, "
    "c.title_id, e.season, e.episode, e.kind, t.quality_profile, t.kind, t.original_lang, "
    "c.name, v.name, c.main = 1 AND v.main = 1, "
    "g.fp, g.rel_path, g.width, g.height, g.duration, "
    "h.fp, h.rel_path, h.width, h.height, h.duration, "
    "COALESCE(p.from_s, 0) "
    "FROM placements p JOIN slots s ON s.id = p.slot_id "
    "JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id "
    "JOIN works e ON e.id = s.episode_id JOIN works t ON t.id = c.title_id "
    "LEFT JOIN media g ON g.id = p.media_id AND s.copy <> p.copy "
    "LEFT JOIN media h ON h.id = s.copy AND s.copy <> p.copy "
    "WHERE p.media_id IN (SELECT value FROM json_each(?))";

inline constexpr std::string_view kSlotCopiesSQL =
    "SELECT p.slot_id, p.copy, EXISTS (SELECT 1 FROM source_paths sp "
    "WHERE sp.fp = m.fp) OR (m.delivery <> 'direct' AND m.passes_done >= 1), "
    "m.fp, m.rel_path, m.width, m.height, m.duration "
    "FROM placements p LEFT JOIN media m ON m.id = p.copy "
    "WHERE p.slot_id IN (SELECT value FROM json_each(?)) ORDER BY p.slot_id, p.copy";

}  // namespace brindel::server::verdict_detail
