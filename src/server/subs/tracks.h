// The subtitle tracks of a media: its "sub" stems grouped into tracks (those the encode
// passes made from the source's own streams, and those made from external files), each with
// a key, a slot and an origin; the tracks the administrator dropped, which never come back;
// the choice handed to each encode pass (streams to leave out, slots already filled); and
// the rule that keeps one track per slot: an external track wins over a source one, the
// newest external file over older ones, and among source tracks ASS over text over
// pictures, plain over SDH.
//
// Threads: no lock of its own; callers are job tasks and request handlers, every write goes
// through the database's single writer.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norm/subchoice.h"
#include "norm/substage.h"
#include "server/playback/stems.h"
#include "server/subs/external.h"

namespace brindel::server {

class App;
struct MediaRow;

// The origin an external key speaks of, by its prefix: "os-" "opensubtitles", "tr-"
// "translation", "ocr-" "ocr", "stt-" "transcription"; any other (the empty key too) "file".
std::string originOfKey(std::string_view key);

// One subtitle track of a media.
struct MediaSubTrack {
  // "t" + the source stream for a source track; "x" + the external row's id; "s" + the first
  // stem's id for stems of an external file whose row is gone.
  std::string key;
  norm::SubSlot slot;  // of its first stem: language, forced, for_audio
  bool sdh = false;
  std::string origin;  // "source", the row's origin, or that of the key read from the file name
  int64_t ext = 0;     // the external row; 0 for a source track or a row that is gone
  std::string extKey;  // empty for a source track
  int track = -1;      // the source stream; −1 for an external track
  int pass = 0;        // the first stem's pass + 1 for a source track; 0 for an external one
  std::vector<StemRow> stems;  // in the order given

  // "ass" when a stem is ASS, else "text" when one is WebVTT, else "image".
  std::string format() const;
};

// A track to drop, and whether its key is remembered in subs_dropped.
struct SubDrop {
  MediaSubTrack t;
  bool remember = false;
};

// The tracks of the stems (kinds other than "sub" passed over) given the fingerprint's
// external rows; source tracks first, otherwise in the order of their first stems. Pure.
std::vector<MediaSubTrack> subTracksFrom(const std::vector<StemRow>& stems, const std::vector<ExtSub>& rows);
// The media's stems (every kind) by pass and id.
std::vector<StemRow> stemsOf(App& app, int64_t media);
// The media's tracks: its stems by pass and id, the rows of its fingerprint.
std::vector<MediaSubTrack> subTracksOf(App& app, int64_t media);

// The keys dropped for the fingerprint.
std::set<std::string> subsDropped(App& app, std::string_view fp);
// Records a dropped key (nothing for an empty one; a known pair stays); a failure is logged.
void rememberDropped(App& app, std::string_view fp, std::string_view key);

// What an encode pass leaves out: the dropped source streams (ascending), and the slots that
// tracks of another origin fill, then those of external rows no track came from yet whose
// file exists (the next "subs" job attaches them).
norm::SubChoice subChoiceFor(App& app, const MediaRow& m);

// Removes a track: the stems of a track without a row (deleteStems), else the row with its
// stems (removeExternalSub) and the row's file when the server made it (ownSubFile; never a
// file of origin "file"). With remember, its key is recorded: "t" + stream for a source
// track, else its external key. Never fails: each failure is logged.
void dropSubTrack(App& app, std::string_view fp, bool remember, const MediaSubTrack& track);

// Whether the path lies inside <data>/subtitles (compared cleaned and absolute).
bool ownSubFile(App& app, std::string_view path);

// What keepOneSubPerSlot would drop: the media's fingerprint and the drops in walk order;
// an empty fingerprint and no drops when the media cannot be read.
std::pair<std::string, std::vector<SubDrop>> subsOverOne(App& app, int64_t media);
// Drops every track that shares a slot with a better one; when one went, the event "media"
// {"id", "state": "subs"}. The number of tracks dropped.
int keepOneSubPerSlot(App& app, int64_t media);
// Whether two tracks of the list fill one slot.
bool slotTwice(const std::vector<MediaSubTrack>& tracks);

}  // namespace brindel::server
