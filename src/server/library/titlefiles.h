// A title's files, as the administration's Files page shows and edits them: where each file
// of a film, a series or a bonus sits in the title model (cut, version, episode, part of a
// copy, span), which copy serves each slot, the title's bonus files and the files given to it
// that sit on no episode yet (titleFiles). The edits of the page are library/titleedits.h.
//
// Threads: request threads and identification's placing tools. titleFiles reads a fixed
// number of queries whatever the number of files.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/jsonvalue.h"
#include "db/db.h"
#include "server/library/duplicates.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// ---- The view --------------------------------------------------------------------------

struct FileVersion {
  int64_t id = 0;
  bool main = false;
  std::string name;
  int64_t files = 0;  // distinct files placed on any episode of the version
};
struct FileSeason {
  int64_t id = 0;
  int64_t number = 0;
  std::string name;
};
struct FileEpisode {
  int64_t id = 0;
  int64_t season = 0;
  int64_t number = 0;
  std::string title;  // a series' episode title; '' for a film's or a bonus's one episode
  int64_t runtime = 0;
  int64_t files = 0;  // distinct files on the episode in any version of the cut
};
struct FileCut {
  int64_t id = 0;
  std::string origin;
  bool main = false;
  std::string name;
  std::vector<FileVersion> versions;
  std::vector<FileSeason> seasons;  // a series' only
  std::vector<FileEpisode> episodes;
};
struct FilePlacement {
  int64_t slot = 0, cut = 0, version = 0, episode = 0, season = 0, number = 0;
  std::string title;  // on an own cut of a series
  int64_t copy = 0;
  int64_t part = 1;
  std::optional<double> from, to;
  bool serves = false;
  bool chosen = false;
  int64_t copies = 0;
  int64_t parts = 0;  // on the first file of a copy of two or more files
  double length = 0;  // with parts: the copy's playing length
};
struct FileBonus {
  int64_t id = 0;
  std::string kind;
  std::string title;
  std::map<std::string, std::string> titles;  // by base language code
  int64_t cut = 0, episode = 0, season = 0;
  std::string lang;
  bool serves = false;
};
struct TitleFile {
  int64_t id = 0;
  std::string file;
  std::string dir;
  int64_t height = 0;
  double duration = 0;
  int64_t size = 0;
  std::string is;  // "placed", "bonus" or "none"
  std::vector<FilePlacement> placements;
  std::optional<FileBonus> bonus;
  bool damaged = false;
  bool gone = false;
  std::string reason;
  int64_t pic = 0;
  std::optional<DupFile> copy;
  std::optional<base::Json> vs;
  std::optional<std::array<int64_t, 3>> numbers;
};
struct TitleFilesView {
  int64_t id = 0;
  std::string kind;
  bool tmdb = false;
  int64_t runtime = 0;
  int64_t pending = 0;
  std::vector<std::string> langs;
  std::vector<FileCut> cuts;
  std::vector<TitleFile> files;
};
void to_json(base::Json& j, const FileVersion& v);
void to_json(base::Json& j, const FileSeason& s);
void to_json(base::Json& j, const FileEpisode& e);
void to_json(base::Json& j, const FileCut& c);
void to_json(base::Json& j, const FilePlacement& p);
void to_json(base::Json& j, const FileBonus& b);
void to_json(base::Json& j, const TitleFile& f);
void to_json(base::Json& j, const TitleFilesView& v);

// The base code of each metadata language, in the settings' order, each once.
std::vector<std::string> textLangs(App& app);

// The Files view of a film, series or bonus in the languages (the metadata languages when
// empty); 404 "not found" for any other id.
base::Result<TitleFilesView> titleFiles(App& app, int64_t title, std::vector<std::string> langs);

}  // namespace brindel::server
