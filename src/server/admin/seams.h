// What higher rooms give the administration room, set from their install functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/jsonvalue.h"
#include "db/read.h"
#include "norm/encoders.h"
#include "server/library/duplicates.h"

namespace brindel::server {

class App;

// Conversion on the fly as the Status page shows it, each part read under its own lock.
struct StatusLive {
  std::set<int64_t> live;  // of the streams asked, those whose place was used within 45 s
  int64_t running = 0;     // places held (liveCount), counted under the same lock
  int64_t max = 0;         // member max of the setting "live" through its cache
  int64_t sound = 0;       // sound runs registered, over all their lists
  base::Json runs = base::Json::array();  // liveRuns
};

// What the language models know of one media, for its detail.
struct MediaModelFacts {
  base::Json stt = base::Json::array();            // the audio tracks to offer for transcription (SttTarget)
  base::Json transcribing = base::Json::object();  // stream number as text → its SttRun under way
  std::string subtitlesModel;  // the model of the use "subtitles" when that use is ready
  std::string ocrModel;        // likewise "ocr"
  std::string chaptersModel;   // likewise "chapters"
  int64_t transSource = 0;     // the subtitle stem a translation would start from; 0: none
};

struct AdminSeams {
  // Asks for a series' episode layouts again after its retake (a job "episodes" with the arg
  // "layouts" and priority 1, failures only logged); set by the room that runs "episodes"
  // jobs, and skipped while none does.
  std::function<void(App&, int64_t series)> episodeLayouts;
  // Conversion on the fly for the play sessions of kind "stream" given (in id order); set by
  // the room of conversion on the fly. Unset: nothing converts.
  std::function<StatusLive(App&, const std::vector<int64_t>& streams)> liveGlance;
  // The video of a media played as it is, as a conversion's side {codec, height, dynamic,
  // kbps}; none when its description cannot be read. Set by the room of conversion on the fly.
  std::function<std::optional<base::Json>(App&, int64_t media)> directSource;
  // Whether an import from another media server waits for the library's identification; set
  // by the import room. Unset: none waits.
  std::function<bool(App&)> importPending;

  // What the Maintenance page and its attention notes take from the rooms above. Each gives
  // no rows, 0 or "off" while unset.
  // Conversion on the fly: the media played as they are that it cannot convert.
  std::function<std::vector<MaintItem>(App&)> transcodingUnavailable;
  // Conversion on the fly: the places taken (stale ones freed first) and the setting's max.
  std::function<std::pair<int64_t, int64_t>(App&)> livePlaces;
  // Pictures: the works whose pictures could be taken again from a better copy.
  std::function<std::vector<int64_t>(App&)> framesToRetake;
  // Pictures: the media a title's pictures come from (a film's main copy, a series' first
  // episode in layout order); 0 for none.
  std::function<int64_t(App&, int64_t work)> titleMedia;
  // Pictures: the series with episodes without a still picture (title rows).
  std::function<std::vector<MaintItem>(App&)> episodesWithoutPicture;
  // Language models: a model is set up and ready for the use ("ocr", "chapters", …).
  std::function<bool(App&, std::string_view use)> modelReady;
  // Speech recognition is set up and can run.
  std::function<bool(App&)> sttReady;
  // The language of the audio track a transcription would use; empty when there is none.
  std::function<std::string(App&, int64_t media)> canTranscribe;
  // The catalogue: the condition "the work w is filed" with its argument.
  std::function<db::Clause(App&)> filedIn;
  // Acquisitions: whether the switch is on.
  std::function<bool(App&)> acquisitionsOn;
  // Release judging: the number of upgrades for the user.
  std::function<int64_t(App&, int64_t user)> upgrades;
  // Acquisitions: the films missing from the wanted collections, summed.
  std::function<int64_t(App&)> collectionsMissing;
  // Indexers: the names of the enabled indexers whose last check left an error, by id.
  std::function<std::vector<std::string>(App&)> failingIndexers;
  // Torrents: the phase of every torrent as the downloads list them.
  std::function<std::vector<std::string>(App&)> torrentPhases;
  // Torrents: the state of the download tunnel; none when no tunnel is configured.
  std::function<std::optional<std::string>(App&)> vpnState;

  // What the Maintenance page's repairs take from the rooms above. Unset, the action queues
  // nothing and counts 0.
  // Language models: the jobs of a model action ("translate", "transcribe", "read_subs",
  // "recognize", "name_chapters", "make_chapters") for the media, once its model is known to
  // be ready; the media with a job queued.
  std::function<base::Result<int64_t>(App&, std::string_view action, const std::vector<int64_t>& media)> queueAI;
  // Conversion on the fly: the media switched to the delivery "encoded" (the switch queues
  // their encodes); when none switched and some were refused, the 400 of the first refusal's
  // reason.
  std::function<base::Result<int64_t>(App&, const std::vector<int64_t>& media)> preEncode;
  // Pictures: one "autostill" job per episode of the series' main cut and version that has a
  // copy and no still; the number queued, 0 when queueing failed.
  std::function<int64_t(App&, const std::vector<int64_t>& series)> episodePictures;

  // What the media detail takes from the rooms above. Unset, its members stay empty.
  // Language models: what they know of the media.
  std::function<MediaModelFacts(App&, int64_t media)> mediaModels;
  // Files played as they are: the media's delivery description as stored (its "video" and
  // "audio" tracks); none when it is missing or cannot be read.
  std::function<std::optional<base::Json>(App&, int64_t media)> directDescription;
  // Conversion on the fly: the rungs of the media's live ladder.
  std::function<std::vector<norm::Rung>(App&, int64_t media)> liveLadder;
};
AdminSeams& adminSeams(App& app);

}  // namespace brindel::server
