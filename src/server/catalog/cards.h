// Title tiles: every list of titles a viewer sees shows each title as a Card. loadCards
// builds the cards of a list of ids for one viewer in a fixed set of reads whatever the
// length of the list (the titles, at most two season reads, the localized texts, the
// pictures from the App's picture cache and their placeholder keys), the ids travelling as
// one JSON list. Row is a named list of cards on the home page.
//
// Threads: any task. A failed read is logged and leaves out what it would have given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/accounts/langs.h"

namespace brindel::server {

class App;
struct User;
struct LocRow;

struct Card {
  int64_t id = 0;
  std::string kind;
  std::string title;
  int year = 0;
  int64_t poster = 0;
  int64_t backdrop = 0;
  int64_t logo = 0;
  std::string color;
  std::optional<double> rating;
  std::optional<int> min_age;
  double progress = 0;
  double duration = 0;
  std::string sub;
  int64_t slot = 0;
  int64_t still = 0;
  std::string still_at;
  std::string still_hash;
  std::string overview;
  int season_count = 0;
  bool kids = false;
  std::vector<int64_t> frames;
  bool splash_lead = false;
  std::map<int64_t, double> frame_x;
  std::map<int64_t, std::string> hashes;
};
// The keys in the order of the fields above; "id", "kind" and "title" always, "rating" and
// "min_age" when known, every other key left out when zero, false or empty. Map keys are the
// ids in decimal.
void to_json(nlohmann::ordered_json& j, const Card& c);

struct Row {
  std::string id;
  std::string title;
  std::string kind;
  std::string link;  // left out when empty
  std::vector<Card> items;
};
// {"id", "title", "kind", "link" (left out when empty), "items"}
void to_json(nlohmann::ordered_json& j, const Row& r);

// The cards of the ids in the order given: an id without a works row is skipped, an id given
// twice gives its card twice. The viewer may be absent (no interface language, no chosen cut).
std::vector<Card> loadCards(App& app, const std::vector<int64_t>& ids, const User* u);

// The title and the overview to show among a title's localized rows: for each language in
// turn, the rows whose lang is its base; the first non-empty title and, separately, the first
// non-empty overview win. Two empty texts when nothing matches.
std::pair<std::string, std::string> pickTexts(const std::vector<LocRow>& rows, const std::vector<std::string>& langs);

}  // namespace brindel::server
