// The administrator's view of a viewer's suggestions: the plan made with peek set (nothing
// recorded, the visit only looked at), every row with each title's score parts and the values
// the row chose and ordered it by, and every hero candidate with its chance or its exclusion.
#include <algorithm>
#include <cmath>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "http/api.h"
#include "server/accounts/users.h"
#include "server/admin/profiling.h"
#include "server/collections/suggest_rows.h"
#include "server/core/app.h"
#include "server/library/titlelabels.h"
#include "server/playback/context.h"

namespace brindel::server {

namespace {

// Every account and profile, by the name shown (its name, else its username).
base::Result<base::Json> everyProfile(App& app) {
  // Accounts showing the same name are ordered by id, so the list keeps one order between calls.
  auto rows = app.db->query(
      "SELECT id, CASE WHEN name != '' THEN name ELSE username END AS shown FROM users ORDER BY shown, id");
  if (!rows) return base::fail(rows.error());
  base::Json out = base::Json::array();
  while (rows->next()) {
    int64_t id = 0;
    std::string name;
    if (rows->scan(id, name)) out.push_back(base::Json{{"id", id}, {"name", std::move(name)}});
  }
  // The loop ends the same way after the last row and after a read error, so without this check a
  // list cut short would pass for the whole one.
  if (auto e = rows->err()) return base::fail(*e);
  return out;
}

using RowValue = double (*)(const Scored&);

// `items` points into the plan's own vectors, so a row is valid only while the plan it was made
// from lives and those vectors stay unchanged.
struct RowView {
  std::string id;
  const std::vector<Scored>* items;
  RowValue chose, order;
};

double byScore(const Scored& s) { return s.score; }
double byTaste(const Scored& s) { return s.taste; }
double byNews(const Scored& s) { return double(s.news); }
double byImproved(const Scored& s) { return double(s.improved); }

std::vector<RowView> viewRows(const SuggestPlan& p) {
  std::vector<RowView> out = {{"for_you", &p.forYou, byScore, byTaste}};
  // The fresh rows share the order by newOrder and differ in what chose their titles: the
  // `improved` value for the row "improved", the `news` value for any other id.
  for (const FreshRow& f : p.news)
    out.push_back({f.id, &f.items, f.id == "improved" ? byImproved : byNews, newOrder});
  out.push_back({"best", &p.best, bestChoice, bestOrder});
  out.push_back({"discover", &p.discover, byScore, rareOrder});
  return out;
}

// Every title the view names: the hero, the rows' titles and the titles they resemble, the
// candidates.
std::vector<int64_t> viewTitles(const SuggestPlan& p, const std::vector<RowView>& rows) {
  std::vector<int64_t> ids;
  // Added on its own because the hero may come from the library group, whose candidates are not
  // collected below; without this it would have no label.
  if (p.hero) ids.push_back(p.hero);
  for (auto& r : rows)
    for (const Scored& s : *r.items) {
      ids.push_back(s.id);
      if (s.like) ids.push_back(s.like);
    }
  for (auto* g : {&p.heroSeasons, &p.heroNews, &p.heroLeft, &p.heroBest})
    for (const HeroCand& c : *g) ids.push_back(c.s.id);
  // std::unique drops only neighbouring repeats, hence the sort first: 7, 3, 7 becomes 3, 7, 7 and
  // then 3, 7.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string labelIn(const std::map<int64_t, std::string>& labels, int64_t id) {
  auto it = labels.find(id);
  return it == labels.end() ? std::string() : it->second;
}

base::Json viewItem(const Scored& s, const RowView& row, const SuggestPlan& p, const std::map<int64_t, std::string>& labels,
                  int64_t now) {
  // The title's score parts come from Scored's own JSON conversion; the keys below are added to
  // that object and would replace a part of the same name.
  base::Json j = s;
  j["title"] = labelIn(labels, s.id);
  if (std::string like = s.like ? labelIn(labels, s.like) : std::string(); !like.empty()) j["like_of"] = like;
  // "seen" is the value the viewer's seeds hold for the title this one resembles; it is left out
  // when there is no such title, it is not a seed, or its value is 0.
  if (auto seed = p.viewer.seeds.find(s.like); s.like && seed != p.viewer.seeds.end() && seed->second != 0)
    j["seen"] = seed->second;
  j["chose"] = row.chose(s);
  j["order"] = row.order(s);
  if (double u = pastUnopened(p.viewer.impressionOf(s.id), p.visit.start, now); u != 0) j["unopened"] = u;
  return j;
}

}  // namespace

// Scores are taken relative to the top drawable one, so the largest term is e^0 = 1 and large
// scores cannot overflow. With drawable scores 3 and 2 and an excluded 5, top is 3, the terms are
// 1 and 0.368, the sum is 1.368, and the chances are about 0.73, 0.27 and 0.
std::vector<double> heroChances(const std::vector<HeroCand>& cands) {
  std::vector<double> out(cands.size(), 0);
  double top = -INFINITY;
  for (const HeroCand& c : cands)
    if (c.why.empty()) top = std::max(top, c.s.score);
  // With no drawable candidate the sum would stay 0 and the division below would give NaN, so the
  // zeros are answered as they are.
  if (top == -INFINITY) return out;
  double sum = 0;
  for (size_t i = 0; i < cands.size(); ++i)
    if (cands[i].why.empty()) sum += out[i] = std::exp(cands[i].s.score - top);
  for (double& c : out) c /= sum;
  return out;
}

namespace {

base::Json viewCands(const std::vector<HeroCand>& cands, const SuggestPlan& p, const std::map<int64_t, std::string>& labels) {
  std::vector<double> chance = heroChances(cands);
  // Positions are sorted rather than candidates, so that `chance` still matches `cands` by index.
  // Excluded candidates have chance 0 and sink to the end, the highest score first; full ties keep
  // the plan's order.
  std::vector<size_t> order(cands.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (chance[a] != chance[b]) return chance[a] > chance[b];
    return cands[a].s.score > cands[b].s.score;
  });
  base::Json out = base::Json::array();
  for (size_t i : order) {
    const HeroCand& c = cands[i];
    base::Json j{{"id", c.s.id}, {"kind", c.kind}, {"title", labelIn(labels, c.s.id)}, {"score", c.s.score},
                 {"rating", c.s.quality}, {"chance", chance[i]}};
    if (!c.why.empty()) j["why"] = c.why;
    if (int n = p.viewer.impressionOf(c.s.id).heroes; n != 0) j["heroes"] = n;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

base::Result<base::Json> suggestView(App& app, const http::Request& r) {
  if (!profilingOn(app)) return base::fail(http::errStatus(409, "Profiling is off."));
  auto profiles = everyProfile(app);
  if (!profiles) return base::fail(profiles.error());
  base::Json out{{"profiles", std::move(*profiles)}};
  auto admin = currentUser(r);
  auto viewer = getUser(app, http::queryInt(r, "user", admin ? admin->id : 0));
  // An id that getUser does not find still answers the list of profiles, without "user", "rows" or
  // "hero".
  if (!viewer) return out;
  out["user"] = viewer->id;
  auto plan = planSuggestions(app, *viewer, true);
  if (!plan) return out;
  const int64_t now = base::unixSeconds(app.clock->now());
  const std::vector<RowView> rows = viewRows(*plan);
  // The labels follow the language of the administrator reading the view, not that of the viewer
  // whose suggestions are shown.
  auto langs = uiLangs(app, admin.get());
  auto labels = workTitles(app, viewTitles(*plan, rows), langs.empty() ? std::string() : langs.front());
  base::Json list = base::Json::array();
  for (const RowView& row : rows) {
    base::Json items = base::Json::array();
    for (const Scored& s : *row.items) items.push_back(viewItem(s, row, *plan, labels, now));
    list.push_back(base::Json{{"id", row.id}, {"items", std::move(items)}});
  }
  out["rows"] = std::move(list);
  out["hero"] = base::Json{{"id", plan->hero},
                           {"title", plan->hero ? labelIn(labels, plan->hero) : std::string()},
                           {"from", plan->heroFrom},
                           {"left_turn", plan->leftTurn},
                           {"seasons", viewCands(plan->heroSeasons, *plan, labels)},
                           {"news", viewCands(plan->heroNews, *plan, labels)},
                           {"left", viewCands(plan->heroLeft, *plan, labels)},
                           {"best", viewCands(plan->heroBest, *plan, labels)}};
  return out;
}

}  // namespace brindel::server
