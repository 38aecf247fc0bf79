/*
 * Turns work ids into one-line labels and finds the poster of the title each work belongs to. The
 * tree from workTree has to be loaded first, since both the labels and the climb to the root look
 * parents up in it instead of querying per id. treeTitles reads the localized titles of the whole
 * tree in one go and builds the labels recursively; titlesPosters reuses the same tree and adds
 * one artsOf call for the distinct roots.
 */
#include "server/library/titlelabels.h"

#include <algorithm>
#include <functional>
#include <set>

#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/library/hooks.h"
#include "server/library/layouts.h"
#include "server/library/titlerows.h"

namespace brindel::server {

// The tree must already hold the parents of the ids. A season whose series is absent gets a label
// that starts at the dash, and an episode whose parent is absent gets an empty one.
std::map<int64_t, std::string> treeTitles(App& app, const WorkTreeMap& tree, const std::vector<int64_t>& ids,
                                          std::string_view lang) {
  std::vector<std::string> langs;
  if (!lang.empty()) langs.emplace_back(lang);
  for (const auto& l : metadataLangs(app)) langs.push_back(l);
  std::vector<int64_t> all;
  all.reserve(tree.size());
  for (const auto& [id, w] : tree) all.push_back(id);
  const auto texts = localized(app, all, "");
  // Only the exact code "fr" selects the French word. An empty language, as titlesPosters passes,
  // gives the English one whatever the metadata languages are.
  const std::string seasonWord = lang == "fr" ? " \xE2\x80\x94 saison " : " \xE2\x80\x94 season ";

  // A work's own title: its localized one in the languages asked, else its original.
  auto ownTitle = [&](int64_t id, const TreeWork& tw) {
    std::string own;
    if (auto t = texts.find(id); t != texts.end()) own = localTitle(t->second, langs);
    if (own.empty()) own = tw.orig;
    return own;
  };
  // Episodes of one series share their parent's label, so it is built once per call.
  std::map<int64_t, std::string> memo;
  std::function<std::string(int64_t)> label = [&](int64_t id) -> std::string {
    auto w = tree.find(id);
    if (w == tree.end()) return "";
    if (auto m = memo.find(id); m != memo.end()) return m->second;
    std::string own = ownTitle(id, w->second);
    std::string out;
    const TreeWork& tw = w->second;
    if (tw.kind == "season") {
      out = label(tw.parent) + seasonWord + std::to_string(tw.season);
    } else if (tw.kind == "episode") {
      // The season level is skipped so that the series' label is used directly: for an episode
      // under season 2 of a series, p moves from the season to the series, and the season number
      // comes from the episode's own row.
      int64_t p = tw.parent;
      if (auto pw = tree.find(p); pw != tree.end() && pw->second.kind == "season") p = pw->second.parent;
      auto pw = tree.find(p);
      if (pw != tree.end() && pw->second.kind == "series") {
        auto layout = cutLayout(app, tw.cut);
        out = label(p) + " \xE2\x80\x94 " +
              episodeNumbers(layout.get(), static_cast<int>(tw.season), static_cast<int>(tw.episode)) + " " + own;
      } else {
        // An episode that hangs from something other than a series takes its parent's label alone,
        // without a number or its own title.
        out = label(p);
      }
    } else {
      out = own;
    }
    memo[id] = out;
    return out;
  };
  std::map<int64_t, std::string> result;
  for (int64_t id : ids) {
    // A film or a series is labelled by its own title alone, without the memo of the parts.
    if (auto w = tree.find(id); w != tree.end() && w->second.kind != "season" && w->second.kind != "episode")
      result[id] = ownTitle(id, w->second);
    else
      result[id] = label(id);
  }
  return result;
}

std::map<int64_t, std::string> workTitles(App& app, const std::vector<int64_t>& ids, std::string_view lang) {
  return treeTitles(app, workTree(app, ids), ids, lang);
}

std::map<int64_t, TitleRef> titlesPosters(App& app, const std::vector<int64_t>& ids) {
  const auto tree = workTree(app, ids);
  const auto labels = treeTitles(app, tree, ids, "");
  std::map<int64_t, int64_t> roots;
  std::vector<int64_t> distinct;
  for (int64_t id : ids) {
    int64_t cur = id;
    // An episode reaches its series in two steps, through its season, and the third pass stops
    // there because a series is neither an episode nor a season. An unknown id stops at once and
    // stays its own root.
    for (int step = 0; step < 3; ++step) {
      auto w = tree.find(cur);
      if (w == tree.end() || (w->second.kind != "episode" && w->second.kind != "season") || !w->second.parent) break;
      cur = w->second.parent;
    }
    roots[id] = cur;
    if (std::find(distinct.begin(), distinct.end(), cur) == distinct.end()) distinct.push_back(cur);
  }
  const auto arts = artsOf(app, distinct);
  const auto langs = metadataLangs(app);
  std::map<int64_t, TitleRef> out;
  for (int64_t id : ids) {
    TitleRef r;
    if (auto l = labels.find(id); l != labels.end()) r.title = l->second;
    r.root = roots[id];
    if (auto a = arts.find(r.root); a != arts.end()) r.poster = pickArt(a->second, "poster", langs).first;
    out[id] = std::move(r);
  }
  return out;
}

}  // namespace brindel::server
