// What admission, token resolution and the title context of a playback ask of the
// subsystems around playback: the catalog (a slot's files, cuts and versions as a viewer
// sees them, labels, saved positions, the viewer's layout), screen time, chapters and their
// pictures, request profiling, and files played as they are with conversion on the fly.
//
// Each seam is one function, set before Start by the subsystem that owns it and read
// without a lock afterwards. An unset seam answers as a server without that subsystem
// would: no parts, no cuts or versions, no labels, no saved positions, the cut's default
// layout, screen time that always admits, no chapters, profiling off, no file played as it
// is (so steps that prepare one are never reached).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/server.h"
#include "norm/chapters.h"

namespace brindel::server {

class App;
struct User;
struct Layout;
struct PlayToken;
struct PlayPlan;
struct PlaySession;

// One file of a slot's playing copy, in part order.
struct SlotPart {
  int64_t media = 0;
  double start = 0;   // where the part begins in its file
  double end = 0;     // where it ends in its file; 0 at the file's end
  double length = 0;  // its length, never below 0
  double offset = 0;  // the sum of the lengths before it
};

// A cut a viewer may choose.
struct CutChoice {
  int64_t id = 0;
  std::string label;  // through the cut's overrides; may be empty
  bool main = false;
  bool tmdb = false;  // the cut is TMDB's own
};

// A version of a cut as the viewer sees it.
struct VersionView {
  int64_t id = 0;
  bool main = false;  // the cut's main version
  std::string label;
  int64_t slot = 0;        // the version's slot of a film; 0 when none
  double duration = 0;     // the duration of its first file; 0 when it has none
};

// A saved position in an episode.
struct SavedProgress {
  double position = 0;
  double duration = 0;
  int64_t at = 0;
  int64_t media = 0;
};

// The chapters of a media and, when a language model named them, their names by language.
struct MediaChapterList {
  std::vector<norm::Chapter> chapters;
  std::map<std::string, std::vector<std::string>> names;
};

// The picture of each chapter (0 when missing) and whether some are missing or out of date.
struct ChapterPictureList {
  std::vector<int64_t> ids;
  bool missing = false;
};

struct AdmitSeams {
  // Catalog.
  std::function<std::vector<SlotPart>(App&, int64_t slot)> playParts;
  std::function<std::vector<CutChoice>(App&, int64_t title, const std::vector<std::string>& langs)> cutChoices;
  std::function<std::vector<VersionView>(App&, int64_t cut, const User&, bool film)> versionsView;
  // The label a version's overrides give it in the languages; "" when they give none.
  std::function<std::string(std::string_view overrides, const std::vector<std::string>& langs)> applyOverrides;
  std::function<std::map<int64_t, SavedProgress>(App&, int64_t user, const std::vector<int64_t>& episodes)>
      progressesOf;
  std::function<std::string(App&, int64_t episode, const User&)> viewerEpisodeLabel;
  // Unset: the cut's default layout (cutLayout).
  std::function<std::shared_ptr<const Layout>(App&, const User&, int64_t cut)> viewerLayout;
  // Accounts: a new playback under screen time (423 "time is up for today"), and whether a
  // token's requests are refused because its profile's time is used up.
  std::function<base::Result<void>(App&, const User&, int64_t media)> screenStart;
  std::function<bool(App&, const PlayToken&)> screenBlocked;
  // Images.
  std::function<MediaChapterList(App&, int64_t media)> mediaChapters;
  std::function<ChapterPictureList(App&, int64_t media, const std::vector<norm::Chapter>&)> chapterPictures;
  std::function<void(App&, int64_t media)> askChapterPictures;
  // Administration: request profiling is on.
  std::function<bool(App&)> profiling;
  // Files that play without encoding: whether the media is one, the warm-up of its first pieces,
  // and a place on the fly for a session (false when none is free).
  std::function<bool(App&, int64_t media)> mediaDirect;
  std::function<void(App&, int64_t media, const PlayPlan&, int capKbps, double start)> directWarm;
  std::function<bool(App&, int64_t session)> liveTake;
  // Answers a piece ("init" or a segment number) of a negative stream id of the token's
  // media: the file played as it is (ids -999 to -1) and its conversions on the fly (below
  // -999), each making at most a few pieces at once per playback. Unset: 404.
  std::function<void(App&, http::ResponseWriter&, http::Request&, int64_t media, int64_t id, std::string_view piece,
                     const std::shared_ptr<PlaySession>&)>
      servePiece;
  // The variant playlist of a negative stream id of the media, with the stream base
  // "/s/<token>/<id>"; none answers 404. Unset: 404.
  std::function<std::optional<std::string>(App&, int64_t media, int64_t id, std::string_view base)> pseudoPlaylist;
};

// The App's seams (made by installPlayback, which every App made by New has run).
AdmitSeams& admitting(App& app);

}  // namespace brindel::server
