// Duplicates: slots holding more than one copy that can serve, each copy described by the
// facts an administrator compares (container, codecs, picture, bitrate, tracks, passes, where
// its source lies, what its renditions take), and the removal plan that says which copies
// stay and which may go; the removal itself goes through removeCopies.
//
// A copy can serve here when its source is recorded or it is encoded (not played as it is)
// with a pass done; unlike the choice of the playing copy, identification is not looked at.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonvalue.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// One audio or subtitle track of a copy.
struct DupTrack {
  std::string lang;  // normalised language tag
  std::string codec;
  int64_t channels = 0;
  bool forced = false;
  bool picture = false;  // a picture subtitle
  bool operator==(const DupTrack&) const = default;
};
// {"lang", "codec", "channels", "forced", "picture"}, all but lang left out when empty.
void to_json(base::Json& j, const DupTrack& t);

// The facts of one copy (its first file).
struct DupFile {
  int64_t size = 0;
  std::string container;  // the extension upper-cased ("MKV")
  std::string video;      // codec of the first video stream that is not an attached picture
  int64_t width = 0, height = 0;
  std::string dynamic;  // "sdr", "pq" or "hlg"
  int64_t kbps = 0;
  double duration = 0;
  std::vector<DupTrack> audio, subs;
  int64_t passes = 0, passesTotal = 0;
  bool serves = false;  // the slot's playing copy
  bool chosen = false;  // and pinned there
  std::vector<std::string> paths;
  bool downloaded = false;  // a path lies in a torrent's download folder
  int64_t encoded = 0;      // bytes of its stored renditions
  bool operator==(const DupFile&) const = default;
};
// Members in field order; container, video, dynamic, kbps, serves, chosen, downloaded and
// encoded left out when empty; audio, subs and paths always lists.
void to_json(base::Json& j, const DupFile& d);

// The facts a file gives by itself: the container from the path, the bitrate estimated from
// size and duration, then what the stored probe says (when given and readable): the format's
// bitrate, the video codec, the picture size and dynamic range where the row has none, and
// the tracks. Passes, serving, paths, downloads and renditions are left to the caller.
DupFile dupFile(std::string_view path, int64_t size, const std::optional<std::string>& probe, int64_t width,
                int64_t height, double duration, std::string_view dynamic);

// The facts of each media from its row, its source file's size and its stored probe.
std::map<int64_t, DupFile> copiesFacts(App& app, const std::vector<int64_t>& media);

// A rendition of a media under the quality threshold: "%dp %s" of its height and codec label.
struct WeakStem {
  std::string label;
  double vmaf = 0;
  bool operator==(const WeakStem&) const = default;
};

// One row of the Maintenance page. The duplicates fill the slot as the group, the copy's
// facts and the title references; the other kinds fill the fields named beside each.
struct MaintItem {
  int64_t mediaID = 0;  // 0 on a row about a title as a whole
  std::string relPath;  // left_on_disk: the file's full path
  std::string work;     // the title the media is placed on
  std::string detail;
  int64_t group = 0;  // the slot the copies share
  std::string title;
  std::optional<DupFile> dup;
  int64_t poster = 0;
  int64_t workID = 0;  // the root title (film or series); on title rows the title itself
  double vmaf = 0;     // qa: the lowest score of its weak renditions
  std::vector<WeakStem> weak;
  bool noSource = false;  // obsolete: its source file is gone
  int64_t devices = 0;    // the devices that met the issue (files that cannot be converted)
  std::vector<std::string> langs;
  int64_t size = 0;                  // bytes (left_on_disk, store_copies)
  std::vector<base::Json> tracks;    // unknown_lang: the tracks without a language (LangTrack)
  std::vector<std::string> suggest;  // unknown_lang: the language suggested for them
  bool canTranslate = false, canTranscribe = false, canName = false;
  bool pending = false;                   // the repair job is queued or running
  std::map<std::string, int64_t> issues;  // issue name → count (episode issues, unplaced files)
  std::string kind;                       // set by the page for the rows it answers
  int64_t thumbs = 0;                     // colors: seek thumbnails of the media
  int64_t thumbsV = 0;                    // colors: bytes of its seek-thumbnail stem
  bool locked = false;                    // left_on_disk: the file may not be deleted
};
// media_id and rel_path always, the others (in field order) left out when empty, 0 or false.
void to_json(base::Json& j, const MaintItem& m);

// Every available copy of every slot holding two or more: by slot, the playing copy first,
// then by media id.
std::vector<MaintItem> duplicates(App& app);

// One line of a removal plan.
struct DupRow {
  int64_t id = 0;
  std::string file;
  std::string what;  // the title's name
  int64_t size = 0;
  bool on_disk = false;
  bool locked = false;
  bool keep = false;     // stays whatever is asked: it plays somewhere, or waits in a slot playing nothing
  bool chosen = false;   // pinned where it plays
  bool waiting = false;  // plays nowhere, placed in a slot that plays nothing
  bool other = false;    // plays in another slot, not this one
  std::optional<base::Json> vs;  // its verdict against the playing copy
};
// {"id", "file", "what", "size", "on_disk", "locked", "keep", "chosen", "waiting", "other",
// "vs"}: keep always, the flags and vs left out when false or absent.
void to_json(base::Json& j, const DupRow& r);

// The plan for the copies the administrator looks at: only slots where two of them are
// duplicates; every copy that stays is listed, one that may go only when it was given; rows of
// one title together, titles in the order they first appear.
std::vector<DupRow> dupPlan(App& app, const std::vector<int64_t>& files, bool withVerdicts);

// POST /api/admin/duplicates/plan and POST /api/admin/duplicates/remove.
void apiDuplicates(App& app, http::Mux& mux);

}  // namespace brindel::server
