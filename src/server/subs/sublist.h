// The subtitle list of a media as the administrator's media detail shows it: every track with
// where it came from (the source, a file beside it, OpenSubtitles, a translation, a reading of
// its pictures, a transcription), the external files not converted yet, and the readings and
// translations under way.
//
// Threads: no lock of its own; every function only reads and may be called from any task.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fwd.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;

// One subtitle track, or an external file that has no stored track yet.
struct SubView {
  std::string key;      // the track's key; "x<row>" for a pending file
  std::string langKey;  // "s<stream>" for a source track, "x<row>" for a file or reading; empty: none
  int pass = 0;         // 0 for a pending file
  std::string lang;
  std::string origin;  // "source", "file", "opensubtitles", "translation", "ocr", "transcription"
  bool image = false;  // made of pictures
  bool forced = false, sdh = false;
  std::string title;    // the file's name, the release, the stream's title or the audio track's
  std::string model;    // the model that made it
  std::string matched;  // an OpenSubtitles file: "hash" or "id"
  int64_t size = 0;     // bytes of its stored files
  int64_t text = 0;     // the last WebVTT stem not made by a machine; 0: none
  bool pending = false;
  std::string reading;  // a picture track being read: "waiting" or "running"; empty: none
  double progress = 0;  // that reading's progress
  bool operator==(const SubView&) const = default;
};
// Members in this order: "key", "lang_key", "pass", "lang", "origin", "image", "forced",
// "sdh", "title", "model", "matched", "size", "text", "pending", "reading", "progress"; the
// empty, false and 0 ones left out but for "pass" and "size".
void to_json(base::Json& j, const SubView& v);

// One translation under way. JSON "lang", "progress", "running".
struct Translating {
  std::string lang;  // the language translated into
  double progress = 0;
  bool running = false;  // false while it waits
  bool operator==(const Translating&) const = default;
};
void to_json(base::Json& j, const Translating& t);

// A picture track's reading under way.
struct ReadingJob {
  JobState state;
  double progress = 0;
};

// The media's tracks in the order of the track list, then its fingerprint's external files
// that no track came from yet, in row order.
std::vector<SubView> subtitleViews(App& app, int64_t media, std::string_view fp);

// The queued and running translations of the media, at most 20, in job order.
std::vector<Translating> translationsUnderWay(App& app, int64_t media);

// The queued and running "subocr" jobs of the media (at most 50) by the source stream their
// argument names, a later job of a stream replacing an earlier one; jobs whose argument is not
// a number are passed over.
std::map<int, ReadingJob> readingsUnderWay(App& app, int64_t media);

// The target language and the stem id of a translation job's argument: the text before the
// first ":" and the decimal number behind it (0 without ":" or when it does not read).
std::pair<std::string, int64_t> transArg(std::string_view arg);

}  // namespace brindel::server
