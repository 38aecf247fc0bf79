// The watch rules by taste: once a day each profile of a rule by taste takes at most one title
// alike to what it watched a good deal. The titles alike come from the maker's media-database
// service (POST {base}/v1/near), asked once per run for every profile's seeds; the draws use the
// generator the daily upkeep seeds from the clock.
//
// Threads: watchTaste runs in the task of the indexers' upkeep; the others may be called from
// any task. The generator belongs to the caller's run.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/pcg.h"

namespace brindel::server {

class App;
struct WatchRule;

// The media-database service's types of a kind: "movie" gives "film", "tv_film",
// "documentary"; "series" gives "series", "miniseries", "documentary"; any other kind none.
std::span<const std::string_view> typesOfKind(std::string_view kind);

// A seed as the service is asked about it: the `works` kind ("movie" or "series") and its
// TMDB id; sent as {"kind", "tmdb"}.
struct NearRef {
  std::string kind;
  int64_t tmdb = 0;
};

// One likeness of an answer's title: the position of a seed in the request's list and how
// alike the title is to it.
struct NearAlike {
  int64_t seed = 0;
  double like = 0;
};

// One title of the service's answer. Entries the reading passes over never reach a list of
// these: a title whose kind is not "movie" or "series", and likenesses whose seed is no
// position of the request's seeds or whose like is no number.
struct NearTitle {
  std::string kind;
  int64_t tmdb = 0;
  std::string type;
  int year = 0;  // 0 when unknown
  std::vector<NearAlike> alike;
};

// Why a profile may take a title: the profile's user id, the seed work it resembles most and
// that likeness (the match's user_id, seed_id and likeness).
struct TasteWhy {
  int64_t user = 0;
  int64_t seed = 0;
  double like = 0;
};

// A title one profile of one rule may take.
struct TasteOption {
  std::string kind;
  int64_t tmdb = 0;
  TasteWhy why;
};

// The largest answer of the service that is read; a longer one is an error.
inline constexpr size_t kNearBodyCap = size_t{16} << 20;

// Up to n distinct keys of the table, each draw with a chance proportional to the weight of
// the keys not drawn yet, in the order drawn. Each draw takes the low 53 bits of the source's
// next value times 2^-53, scales it by the weights left and walks the keys left in ascending
// order, passing over a key while the number is at least its weight and the key is not the
// last one left. The weights are summed and passed over in blocks of consecutive keys, which
// keeps a draw from a large table short; a sum may differ from the key-by-key sum in its last
// bits.
std::vector<int64_t> drawn(const std::map<int64_t, double>& weights, size_t n, base::Pcg& random);

// Asks the service for the titles near the seeds, of the types given. Any status but 200 is
// a 502 refusal "<service host> answered <status line>"; an answer over kNearBodyCap or that
// does not decode is an error; a transport error is returned as it is.
base::Result<std::vector<NearTitle>> askNear(const base::Context& ctx, const std::vector<NearRef>& seeds,
                                             const std::vector<std::string>& types);
// The same against the given base address (mediadbBase() for askNear). A base that does not
// form a request address is an error of kind Invalid, and nothing is sent.
base::Result<std::vector<NearTitle>> askNearAt(const base::Context& ctx, const std::string& base,
                                               const std::vector<NearRef>& seeds,
                                               const std::vector<std::string>& types);

// The profiles of a rule by taste: for the taste "all" every user that is not a Kids profile
// by ascending id (profiles made later included); otherwise the rule's stored list.
std::vector<int64_t> whose(App& app, const WatchRule& rule);

// The daily run of every enabled rule by taste. Nothing without such a rule or a TMDB client;
// a failure of the exchange with the service is logged once (a warning under "tracking") and
// the run takes nothing that day. Fills AcqSeams::watchTaste.
void watchTaste(const base::Context& ctx, App& app, base::Pcg& random);

}  // namespace brindel::server
