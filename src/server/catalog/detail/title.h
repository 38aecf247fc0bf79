// The title page: what a viewer sees on opening a film or a series, built on each request
// for the acting user. It is the title's tile (Card) and what the page adds: texts, studios,
// credits, the cut shown and those the viewer may choose, the editions with their files, a
// series' seasons and episodes in the viewer's numbering, the extras, the collections, the
// viewer's marks, the placeholder keys of every picture and the files it may download.
//
// Threads: any task. Failed reads are logged and leave their part empty.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/jsonvalue.h"
#include "server/catalog/cards.h"
#include "server/catalog/detail/editions.h"
#include "server/catalog/detail/seasons.h"
#include "server/images/splash.h"
#include "server/playback/seams.h"

namespace brindel::server {

class App;
struct User;

// One credit as the page shows it.
struct Person {
  int64_t id = 0;
  std::string name;
  std::string character;
  std::string role;  // "cast", "director", "writer" or "voice"
  int64_t photo = 0;
  std::string audioLang;
};
// {"id", "name", "character" (left out when empty), "role", "photo" (left out when 0),
//  "audio_lang" (left out when empty)}
void to_json(nlohmann::ordered_json& j, const Person& p);

struct TitleDetail {
  Card card;
  std::string original_title;
  std::string tagline;
  int runtime = 0;
  std::vector<std::string> studios;
  int64_t cut = 0;
  std::vector<CutChoice> cuts;  // sent only when there are two or more
  std::vector<Edition> editions;
  std::vector<Person> cast, crew;
  std::vector<Extra> extras;
  std::vector<SeasonInfo> seasons;
  bool favorite = false;
  bool watched = false;
  std::string last_version;
  base::Json groups;  // the collections holding the title, as the collections give them
  std::vector<int64_t> backdrops;
  std::string layout;
  std::vector<std::pair<std::string, std::string>> layouts;  // (id, name), sent when two or more
  std::vector<Person> voices;
  std::string voice_lang;
  std::vector<SeasonFrame> season_frames;
  std::vector<int64_t> downloadable;
  bool downloads = false;
};
// The card's keys, then the page's in the order of the fields above.
void to_json(nlohmann::ordered_json& j, const TitleDetail& d);

// The page of the title for the viewer, in the requested cut when it is one the viewer may
// choose (0: the viewer's cut). A title the viewer may not see: workHidden's refusal; no
// tile: 404 "not found". today is the local date air dates are compared with.
base::Result<TitleDetail> titleDetail(App& app, int64_t title, int64_t cut, const User* u, const std::string& today);

// The tagline of the first of the languages (by base) that has one; "" when none.
std::string taglineOf(App& app, int64_t work, const std::vector<std::string>& langs);

}  // namespace brindel::server
