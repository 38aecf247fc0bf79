// Speech recognition: subtitles made from what is said in an audio track of a media, as a
// chain of three jobs that each resume. "sttprep" extracts the voices of the track into a
// small mono file in the data folder's "tmp" (and measures the shot changes); "transcribe"
// cuts that file at silences into pieces of about five minutes, has the speech model hear
// four at a time (each piece heard is kept in a listening state beside the result, so that a
// rerun hears only the others) and stores the words heard in a words file; "sttwrite"
// (sttwrite.h) makes the subtitle file from them. All three carry the audio stream's index
// as argument and the media as ref, and run at priority 46.
//
// Also the tracks that can be transcribed and those that still want it, the administrator's
// route, and the helpers "sttwrite" shares: where the files lie, the shot changes and the
// characters' names.
//
// Threads: the jobs run in their lanes ("sttprep" in extras, the other two in ai); the other
// functions may be called from any task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "llm/client.h"
#include "llm/stt.h"
#include "norm/scenes.h"
#include "norm/stt.h"
#include "server/jobs/model.h"

namespace brindel::ff {
struct Stream;
}
namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;
struct MediaRow;

// One audio stream of a media's source.
struct SourceAudioTrack {
  int64_t stream = 0;  // the stream's index in the source file
  std::string lang;    // normalised
  std::string title;   // trimmed
};

// A track that can be transcribed. JSON "stream", "lang", "title" (left out when empty),
// "main" (the first track of its language).
struct SttTarget {
  int64_t stream = 0;
  std::string lang;
  std::string title;
  bool main = false;
  bool operator==(const SttTarget&) const = default;
};
void to_json(base::Json& j, const SttTarget& t);

// A transcription under way. JSON "state", "progress", "stage" (left out when empty).
struct SttRun {
  JobState state;
  double progress = 0;
  std::string stage;
};
void to_json(base::Json& j, const SttRun& r);

// The words file's content. JSON "version", "model", "stream", "lang", "words".
inline constexpr int kHeardVersion = 4;
struct Heard {
  int version = kHeardVersion;
  std::string model;  // the speech model that heard it
  int64_t stream = 0;
  std::string lang;
  std::vector<norm::Word> words;
};
void to_json(base::Json& j, const Heard& h);
// Reads what it can; a member of another type keeps its default.
void from_json(const base::Json& j, Heard& h);

// The "speech" use is ready and its provider can listen.
bool sttReady(App& app);
// The audio streams of the media's stored probe but those of "zxx", the main track first: the
// first of the title's original language, else the first default, else the first. Empty when
// the media or its probe cannot be read.
std::vector<SourceAudioTrack> sttTracks(App& app, int64_t media);
// The first of sttTracks.
std::optional<SourceAudioTrack> sttTrack(App& app, int64_t media);
// Whether a stored subtitle stem of the media is in the tag's language (any language for
// "und"; by base) and neither forced nor bound to an audio track. False on a read error.
bool hasSubsIn(App& app, int64_t media, std::string_view tag);
// The tracks of sttTracks as targets: main for the first of each base language ("und" only
// when it is the first track); the others carry their title.
std::vector<SttTarget> sttTargets(App& app, int64_t media);
// The targets still lacking subtitles: a main one without a stem of its language, another
// of a known language without an external file made for that very stream.
std::vector<SttTarget> sttWanted(App& app, int64_t media);
// The language of the main track when it lacks subtitles; empty otherwise.
std::string canTranscribe(App& app, int64_t media);
// Queues "transcribe" for the stream (negative: the main track). 400 "speech recognition is
// not set up" unless sttReady; 400 "no audio track to listen to" when the media has no such
// track; the queue's own result (a refusal of the spending guard among them) otherwise.
base::Result<int64_t> enqueueTranscription(App& app, int64_t media, int64_t stream);

// The audio stream a job's argument names: its decimal text whole; none otherwise.
std::optional<int64_t> sttStream(std::string_view arg);
// The stem of the job files of a fingerprint's stream: <data>/subtitles/<fp[0:2]>/<fp>-stt-<stream>.
std::string sttOut(App& app, std::string_view fp, int64_t stream);
// The voice file of a media's stream: <data>/tmp/stt-<media>-<stream>.ogg.
std::string sttVoice(App& app, int64_t media, int64_t stream);
// The queued and running "transcribe" and "sttwrite" jobs of the media by argument (a later
// job of one argument replaces an earlier one), at most 20.
std::map<std::string, SttRun> sttJobs(App& app, int64_t media);
// The media's stored scene marks; when there are none, measured and stored now (through the
// models' seam, reporting the stage "scenes"), possibly none.
std::optional<norm::SceneMarks> sttMarks(App& app, const base::Context& ctx, Job& job, int64_t media);
// The characters' names of the work the media is placed in (its episode, the episode's
// parent and its title), in credit order: at most 80 credits, trimmed, each name once.
std::vector<std::string> sttNames(App& app, int64_t media);

// POST /api/admin/media/{id}/transcribe {"stream"} (−1 when left out).
void apiSTT(App& app, http::Mux& mux);

// The handler of "sttprep" and "transcribe".
base::Result<void> jobTranscribe(App& app, const base::Context& ctx, Job& job);

// ---- The voices and the pieces ------------------------------------------------------------

// The filter that takes the voices out of a track: "anull" for at most two channels, the
// front centre alone ("pan=mono|c0=FC") when the layout has one, else "anull" as well, which
// the mono output ("-ac 1") down-mixes from every channel. A stored rendition has no layout:
// its channel count tells (5.1 and 7.1 have a centre).
std::string voiceFilter(int64_t channels, std::string_view layout);

// A span of the voice file in seconds.
struct SttPiece {
  double start = 0;
  double end = 0;
  bool operator==(const SttPiece&) const = default;
};
// "%d:%.3f-%.3f" of the piece's number, start and end.
std::string pieceKey(int i, const SttPiece& p);
// The mid-points of the silences in a silencedetect log, in order.
std::vector<double> silenceMids(std::string_view log);
// The pieces of a voice file of that duration with those silence mid-points: one piece up to
// 360 s; else cuts near every 300 s, at the nearest mid-point less than 61 s away and later
// than 150 s after the previous cut, while at least 100 s would be left after the target.
std::vector<SttPiece> cutPieces(const std::vector<double>& mids, double duration);
// cutPieces of the voice file, its silences read by ffmpeg (none when that fails).
std::vector<SttPiece> sttPieces(const base::Context& ctx, const std::string& voice, double duration);

// What the listening needs besides the job.
struct ListenSetup {
  std::string lang;  // the track's normalised language
  std::string model;
  std::string out;  // the output stem
  llm::Provider provider;
};
// Hears the voice file piece by piece, stores the words file and queues "sttwrite".
base::Result<void> listenTo(App& app, const base::Context& ctx, Job& job, const MediaRow& media,
                            const std::string& voice, int64_t stream, double duration, const ListenSetup& setup);

// A piece's answer made safe and moved to media time: the duration made the piece's length
// when it is not finite, negative or longer than the piece by more than a second; each
// word's times clamped into the piece (end never before start) and shifted by the piece's
// start; each speaker above 0 renumbered i × 100 + speaker (without overflow).
void toMediaTime(llm::Heard& h, int i, const SttPiece& p);
// The words heard as words of the words file: texts trimmed (an empty one drops the word), a
// leading space unless the text holds Chinese, Japanese or Korean script or full-width forms.
std::vector<norm::Word> heardWords(const std::vector<llm::HeardWord>& words);

}  // namespace brindel::server
