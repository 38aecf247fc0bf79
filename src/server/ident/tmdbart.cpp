/*
 * Picks the TMDB images worth keeping for a title and holds them as artwork records. storeArtwork
 * ranks and limits the candidates, then hands each to addArtwork, which reuses, requeues or
 * inserts a record, and to setArtSource for its size. Changes that leave a picture to be made run
 * through withPictureJob. Database failures end in db::bestEffort, so callers see at most an id of
 * 0.
 */
#include "server/ident/detail/tmdbart.h"

#include <algorithm>
#include <map>
#include <optional>

#include "db/db.h"
#include "db/tx.h"
#include "lang/lang.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"

namespace brindel::server {

// The last part identifies the image whatever its size: "/t/p/w500/abc.jpg" and
// "/t/p/original/abc.jpg" both give "/abc.jpg". Sources without "/t/p/" give "".
std::string tmdbFile(std::string_view src) {
  size_t at = src.find("/t/p/");
  if (at == std::string_view::npos) return "";
  size_t slash = src.find('/', at + 5);
  if (slash == std::string_view::npos) return "";
  return std::string(src.substr(slash));
}

namespace tmdbart_detail {

// The state a record whose source changes takes: a shown one stays shown while its new
// source is made.
constexpr const char* kRequeue =
    "UPDATE artwork SET src = ?, state = CASE WHEN state IN ('ready', 'stale') THEN 'stale' ELSE 'pending' END "
    "WHERE id = ?";

}  // namespace tmdbart_detail

// Tries in order the same TMDB file under a different source, the very same source, then a new
// row. Language and position are written only on insert. Returns 0 for an empty source or a failed
// insert.
int64_t addArtwork(App& app, std::string_view owner, int64_t ownerId, std::string_view kind, std::string_view lang,
                   int position, std::string_view src) {
  if (src.empty()) return 0;
  const std::string source(src);
  if (const std::string file = tmdbFile(src); !file.empty()) {
    int64_t id = 0;
    std::string was;
    // The same TMDB file under another size or image base.
    auto found = app.db->queryRow(
                        "SELECT id, src FROM artwork WHERE owner = ? AND owner_id = ? AND kind = ? "
                        "AND instr(src, '/t/p/') > 0 AND substr(src, -length(?)) = ? ORDER BY id LIMIT 1",
                        owner, ownerId, kind, file, file)
                     .scan(id, was);
    // An equal source falls through to the exact lookup below, where a failed record is retried.
    if (found && was != source) {
      auto w = withPictureJob(app, 30, [&](db::Dbtx& tx) -> base::Result<int64_t> {
        if (auto u = tx.exec(tmdbart_detail::kRequeue, source, id); !u) return base::fail(u.error());
        return id;
      });
      db::bestEffort(w);
      return id;
    }
  }
  int64_t id = 0;
  std::string state;
  auto same = app.db->queryRow("SELECT id, state FROM artwork WHERE owner = ? AND owner_id = ? AND kind = ? AND src = ? "
                               "ORDER BY id LIMIT 1",
                               owner, ownerId, kind, source)
                  .scan(id, state);
  if (same) {
    if (state == "failed") {
      auto w = withPictureJob(app, 30, [&](db::Dbtx& tx) -> base::Result<int64_t> {
        // The state is tested again in the UPDATE, so a record that moved on since the read is
        // left alone.
        if (auto u = tx.exec("UPDATE artwork SET state = 'pending' WHERE id = ? AND state = 'failed'", id); !u)
          return base::fail(u.error());
        return id;
      });
      db::bestEffort(w);
    }
    return id;
  }
  auto made = withPictureJob(app, 30, [&](db::Dbtx& tx) -> base::Result<int64_t> {
    auto ins = tx.exec(
        "INSERT INTO artwork(owner, owner_id, kind, lang, src, position, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)", owner,
        ownerId, kind, lang.empty() ? db::Value() : db::Value(lang), source, position, db::now());
    if (!ins) return base::fail(ins.error());
    return ins->lastInsertId;
  });
  if (!made) {
    db::bestEffort(made);
    return 0;
  }
  return *made;
}

int64_t askedArtwork(App& app, std::string_view owner, int64_t ownerId, std::string_view kind, std::string_view lang,
                     int position, std::string_view src) {
  int64_t id = addArtwork(app, owner, ownerId, kind, lang, position, src);
  if (id > 0) hurry(app, "images", id);
  return id;
}

// Unknown sizes are ignored, so they never replace a stored one with zeros; id 0 from a failed
// addArtwork is ignored too.
void setArtSource(App& app, int64_t id, int64_t width, int64_t height) {
  if (id < 1 || width < 1 || height < 1) return;
  db::bestEffort(app.db->exec("UPDATE artwork SET src_w = ?, src_h = ? WHERE id = ?", width, height, id));
}

namespace tmdbart_detail {

// Bands let votes decide between backdrops of similar width: 3840 and 5000 tie, while 1920 beats
// 1900 whatever the votes.
int widthClass(int64_t w) {
  if (w >= 3840) return 3;
  if (w >= 2560) return 2;
  if (w >= 1920) return 1;
  return 0;
}

struct Pass {
  const char* kind;
  std::vector<meta::Image> images;
  bool filtered;  // by language, one bucket per language
  size_t most;
};

}  // namespace tmdbart_detail

// With French configured, posters voted de 9, en 8, fr 7 and en 6 leave en 8 and fr 7, each at
// position 0 of its language; de is not wanted. No record is deleted here.
void storeArtwork(App& app, meta::TMDB& tmdb, int64_t work, const meta::Details& d, const std::vector<std::string>& langs) {
  using tmdbart_detail::Pass;
  std::vector<meta::Image> posters = d.images.posters, backdrops = d.images.backdrops;
  // The fallback has no language, so it passes the filter, and no size, so setArtSource skips it.
  if (posters.empty() && !d.poster_path.empty()) posters.push_back(meta::Image{d.poster_path, std::nullopt, 0, 0, 0});
  if (backdrops.empty() && !d.backdrop_path.empty())
    backdrops.push_back(meta::Image{d.backdrop_path, std::nullopt, 0, 0, 0});

  auto byVote = [](const meta::Image& a, const meta::Image& b) { return a.vote_average > b.vote_average; };
  // Stable, so equal votes keep TMDB's order.
  std::stable_sort(posters.begin(), posters.end(), byVote);
  std::stable_sort(backdrops.begin(), backdrops.end(), [](const meta::Image& a, const meta::Image& b) {
    int ca = tmdbart_detail::widthClass(a.width), cb = tmdbart_detail::widthClass(b.width);
    if (ca != cb) return ca > cb;
    return a.vote_average > b.vote_average;
  });
  std::vector<meta::Image> logos = d.images.logos;
  std::stable_sort(logos.begin(), logos.end(), byVote);

  std::vector<std::string> wanted;
  for (const auto& l : langs) wanted.push_back(lang::base(l));
  wanted.push_back("en");
  auto keep = [&](const meta::Image& im) {
    // An image with no language is kept whatever the settings.
    if (!im.iso_639_1 || im.iso_639_1->empty()) return true;
    return std::find(wanted.begin(), wanted.end(), *im.iso_639_1) != wanted.end();
  };

  const Pass passes[] = {{"poster", std::move(posters), true, 1},
                         {"backdrop", std::move(backdrops), false, 3},
                         {"logo", std::move(logos), true, 1}};
  for (const auto& p : passes) {
    std::map<std::string, size_t> counted;  // bucket → images counted
    for (const auto& im : p.images) {
      if (p.filtered && !keep(im)) continue;
      // Missing and empty languages share a bucket. Backdrops all fall into one, so at most three
      // are kept in all.
      const std::string bucket = p.filtered ? im.iso_639_1.value_or("") : "";
      size_t& n = counted[bucket];
      if (n >= p.most) continue;
      const int position = static_cast<int>(n++);
      int64_t id = addArtwork(app, "work", work, p.kind, im.iso_639_1.value_or(""), position,
                              tmdb.imageSource("original", im.file_path));
      setArtSource(app, id, im.width, im.height);
    }
  }
}

}  // namespace brindel::server
