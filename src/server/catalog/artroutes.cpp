// The images panel's routes: a title's stored pictures and the one shown per kind, TMDB's
// candidates, and the administrator's choice (a pin, or a cut's or version's override).
#include <algorithm>
#include <chrono>

#include "base/jsonvalue.h"
#include "base/url.h"
#include "http/api.h"
#include "http/body.h"
#include "http/mux.h"
#include "lang/lang.h"
#include "meta/tmdb.h"
#include "server/accounts/users.h"
#include "server/catalog/artimages.h"
#include "server/library/overrides.h"
#include "server/catalog/routes.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"
#include "server/images/artadmin.h"
#include "server/library/hooks.h"
#include "server/library/titlerows.h"
#include "server/playback/context.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

using Out = base::Result<base::Json>;

// These are the kinds a request may name: the TMDB list route and a choice by path are tested
// against them through panelKind. setOverrideImage takes just the first three, so "still" passes
// here and gets its 400 there.
constexpr const char* kPanelKinds[] = {"poster", "backdrop", "logo", "still"};

bool panelKind(std::string_view k) { return std::find(std::begin(kPanelKinds), std::end(kPanelKinds), k) != std::end(kPanelKinds); }

base::Error errImageType() { return http::errStatus(400, "invalid image type"); }

// The owner id of a title's picture: the row must be of owner 'work' and this title.
base::Result<std::string> kindOfTitlePicture(App& app, int64_t work, int64_t artwork) {
  std::string kind;
  // Owner and title are part of the condition, so a picture of another title or of another kind of
  // owner finds no row, exactly like an unknown id. On a match the result is the row's kind.
  auto r = app.db->queryRow("SELECT kind FROM artwork WHERE id = ? AND owner = 'work' AND owner_id = ?", artwork, work)
               .scan(kind);
  if (!r) {
    // Just the lack of a row turns into a 404; a failed read keeps its own error.
    if (db::isNoRows(r.error())) return base::fail(http::errStatus(404, "not found"));
    return base::fail(r.error());
  }
  return kind;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const WorkImages& w) {
  j = nlohmann::ordered_json::object();
  j["lang"] = w.lang;
  j["current"] = {{"poster", w.poster}, {"backdrop", w.backdrop}, {"logo", w.logo}, {"still", w.still}};
  // ordered_json keeps its members in a vector, so this reference holds only until another member
  // is added to j. "stored" therefore has to stay the last member written.
  auto& list = j["stored"] = nlohmann::ordered_json::array();
  for (const auto& s : w.stored) {
    nlohmann::ordered_json o = {{"id", s.id}, {"kind", s.kind}, {"lang", s.lang}, {"state", s.state}};
    o["pin_lang"] = s.pinLang ? nlohmann::ordered_json(*s.pinLang) : nlohmann::ordered_json(nullptr);
    if (s.width) o["width"] = s.width;
    if (s.height) o["height"] = s.height;
    if (s.bytes) o["bytes"] = s.bytes;
    list.push_back(std::move(o));
  }
}

void to_json(nlohmann::ordered_json& j, const TmdbCandidate& c) {
  j = {{"path", c.path}, {"lang", c.lang}, {"vote", c.vote}, {"width", c.width}, {"height", c.height}};
}

base::Result<WorkImages> loadWorkImages(App& app, int64_t work, std::string_view asked) {
  WorkImages out;
  out.lang = lang::base(asked);
  std::vector<std::string> langs;
  if (!asked.empty()) {
    User viewer;
    viewer.uiLang = std::string(asked);
    langs = uiLangs(app, &viewer);
  } else {
    langs = metaSettings(app).langs;
  }
  const auto arts = artsOf(app, {work});
  const auto& usable = arts.at(work);
  // pickArt returns an artwork id and a colour; the panel needs just the id. The four picks go
  // through the same langs, so they can differ in language when a kind has no picture in the first
  // one.
  out.poster = pickArt(usable, "poster", langs).first;
  out.backdrop = pickArt(usable, "backdrop", langs).first;
  out.logo = pickArt(usable, "logo", langs).first;
  out.still = pickArt(usable, "still", langs).first;

  // lang is folded to '' because it is scanned into a plain string, while pin_lang stays NULL for
  // its optional, which to_json writes as null.
  auto rows = app.db->query(
      "SELECT id, kind, COALESCE(lang, ''), state, pin_lang, COALESCE(src_w, width), COALESCE(src_h, height), "
      "COALESCE(bytes, 0) FROM artwork WHERE owner = 'work' AND owner_id = ? ORDER BY kind, position, id",
      work);
  if (!rows) return base::fail(rows.error());
  while (rows->next()) {
    StoredArt s;
    if (auto r = rows->scan(s.id, s.kind, s.lang, s.state, s.pinLang, s.width, s.height, s.bytes); !r)
      return base::fail(r.error());
    if (s.state == "stale") s.state = "ready";
    out.stored.push_back(std::move(s));
  }
  // next() returns false at the end and on a failure alike, so without this check a broken read
  // would pass for a short list.
  if (auto e = rows->err()) return base::fail(*e);
  return out;
}

void sortCandidates(std::vector<TmdbCandidate>& list, std::string_view kind) {
  const bool backdrops = kind == "backdrop";
  // Widths fall into classes: 3840 and up is 3, 2560 to 3839 is 2, 1920 to 2559 is 1, anything
  // narrower is 0. A 2000 and a 1920 wide backdrop share class 1, so their votes decide.
  auto sizeClass = [](int64_t w) { return w >= 3840 ? 3 : w >= 2560 ? 2 : w >= 1920 ? 1 : 0; };
  std::stable_sort(list.begin(), list.end(), [&](const TmdbCandidate& a, const TmdbCandidate& b) {
    // A 3840 wide backdrop with vote 4.0 comes before a 1920 wide one with vote 8.0; for posters
    // and logos the same pair would be ordered by vote alone. Equal classes must fall through to
    // the vote, or the order would ignore it.
    if (backdrops && sizeClass(a.width) != sizeClass(b.width)) return sizeClass(a.width) > sizeClass(b.width);
    return a.vote > b.vote;
  });
}

base::Result<std::vector<TmdbCandidate>> tmdbCandidates(const base::Context& ctx, App& app, int64_t work,
                                                        std::string_view kind) {
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) return base::fail(http::errStatus(400, "TMDB key not configured"));
  int64_t tmdbId = 0;
  std::string workKind;
  (void)app.db->queryRow("SELECT COALESCE(tmdb_id, 0), kind FROM works WHERE id = ?", work).scan(tmdbId, workKind);
  // tmdbId starts at 0 and the scan's result is dropped, so an unknown title, a failed read and a
  // title without an id all end in this one answer.
  if (tmdbId == 0) return base::fail(http::errStatus(400, "title has no TMDB id or the key is missing"));
  std::vector<std::string> langs = metaSettings(app).langs;
  // English goes last as the fallback. It also guarantees that langs.front() below exists when the
  // settings name no language.
  langs.push_back("en");
  auto d = workKind == "series" ? tmdb->tv(ctx, tmdbId, langs.front(), langs) : tmdb->movie(ctx, tmdbId, langs.front(), langs);
  if (!d) return base::fail(d.error());
  // The pointer leads into d, which has to live until the copy loop is done. A kind without a list
  // here, such as "still", gives an empty result and not an error.
  const std::vector<meta::Image>* from = kind == "poster"     ? &d->images.posters
                                         : kind == "backdrop" ? &d->images.backdrops
                                         : kind == "logo"     ? &d->images.logos
                                                              : nullptr;
  std::vector<TmdbCandidate> out;
  if (!from) return out;
  for (const auto& im : *from)
    out.push_back({im.file_path, im.iso_639_1.value_or(""), im.vote_average, im.width, im.height});
  sortCandidates(out, kind);
  // The cut comes after the sort, so the 40 kept are the best ranked and not the first ones
  // received.
  if (out.size() > 40) out.resize(40);
  return out;
}

base::Result<void> setOverrideImage(App& app, int64_t title, std::string_view table, int64_t row,
                                    std::string_view kind, std::string_view forLang, int64_t artwork) {
  // The row's title is looked up from the table and id, so a cut or version of another title is
  // answered as not found. Title 0 is refused separately, since a lookup that also yields 0 would
  // otherwise match.
  if (overridesTitle(app, table, row) != title || title == 0) return base::fail(http::errStatus(404, "not found"));
  auto [doc, found] = overridesOf(*app.db, table, row);
  if (!found) return base::fail(http::errStatus(404, "not found"));
  const std::string lang = lang::base(forLang);
  // The change is made on a copy: the document's own texts for every language, or the entry of one
  // language, which operator[] creates empty when it is missing. An unknown kind returns before
  // the copy is put back, so nothing is saved.
  OwnTexts texts = lang.empty() ? static_cast<OwnTexts>(doc) : doc.langs[lang];
  if (kind == "poster") texts.poster = artwork;
  else if (kind == "backdrop") texts.backdrop = artwork;
  else if (kind == "logo") texts.logo = artwork;
  else return base::fail(errImageType());
  // The cast writes just the OwnTexts part of the document and leaves its langs as they were.
  if (lang.empty()) static_cast<OwnTexts&>(doc) = texts;
  else doc.langs[lang] = texts;
  return saveOverrides(app, table, row, doc, doc.langs);
}

// The pieces are joined without separators, so imageBase has to bring its closing slash and path
// its leading one. The check parses the joined text and not the path alone, because only the whole
// address shows which host it leads to; one with a user name is refused too.
base::Result<std::string> tmdbSource(std::string_view imageBase, std::string_view path) {
  const std::string src = std::string(imageBase) + "original" + std::string(path);
  auto base = base::parseURL(imageBase);
  auto got = base::parseURL(src);
  if (!base || !got || got->scheme != base->scheme || got->host != base->host || !got->user.empty())
    return base::fail(errImageType());
  return src;
}

namespace {

// The body of a choice.
struct ArtChoice {
  // Zero means not given, for the ids as for the size.
  int64_t artwork = 0, width = 0, height = 0, cut = 0, version = 0;
  // Three languages with separate uses: lang is the picture's own, forLang is the one the choice
  // applies to, and shown is the one the returned panel is loaded for.
  std::string kind, path, lang, forLang, shown;
};

base::Result<ArtChoice> readChoice(http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  ArtChoice c;
  // The calls in the braces all run before the loop looks at the first result. With several bad
  // members the error reported is that of the first in this order.
  for (auto m : {http::memberInto(*body, "artwork_id", "an integer", c.artwork),
                 http::memberInto(*body, "kind", "a text", c.kind), http::memberInto(*body, "path", "a text", c.path),
                 http::memberInto(*body, "lang", "a text", c.lang),
                 http::memberInto(*body, "width", "an integer", c.width),
                 http::memberInto(*body, "height", "an integer", c.height),
                 http::memberInto(*body, "for", "a text", c.forLang),
                 http::memberInto(*body, "shown", "a text", c.shown),
                 http::memberInto(*body, "cut", "an integer", c.cut),
                 http::memberInto(*body, "version", "an integer", c.version)})
    if (!m) return base::fail(m.error());
  return c;
}

// The picture a choice names: a stored one of the title, or TMDB's candidate asked now.
base::Result<int64_t> chosenPicture(App& app, int64_t work, const ArtChoice& c) {
  // A stored id wins over kind and path, which are then not looked at; it still has to belong to
  // this title.
  if (c.artwork != 0) {
    auto kind = kindOfTitlePicture(app, work, c.artwork);
    if (!kind) return base::fail(kind.error());
    return c.artwork;
  }
  if (!panelKind(c.kind) || c.path.empty()) return base::fail(errImageType());
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) return base::fail(http::errStatus(400, "TMDB key not configured"));
  auto src = tmdbSource(tmdb->imageURL, c.path);
  if (!src) return base::fail(src.error());
  const int64_t id = askedArtwork(app, "work", work, c.kind, c.lang, 0, *src);
  if (id == 0) return base::fail(errImageType());
  // The size comes from the request and is recorded only when both sides are at least 1, so a
  // half-given size leaves the row untouched.
  if (c.width >= 1 && c.height >= 1) setArtSource(app, id, c.width, c.height);
  return id;
}

Out panelOf(App& app, int64_t work, std::string_view lang) {
  auto w = loadWorkImages(app, work, lang);
  if (!w) return base::fail(w.error());
  return base::Json(nlohmann::ordered_json(*w));
}

}  // namespace

void apiArtwork(App& app, http::Mux& mux) {
  // The handlers keep this pointer, so the App has to outlive the mux.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/works/{id}/images", [a](http::Request& r) -> Out {
    return panelOf(*a, http::pathID(r, "id"), r.query("lang").value_or(""));
  });
  adminRoute(mux, "GET /api/admin/works/{id}/images/tmdb", [a](http::Request& r) -> Out {
    const std::string kind = r.query("kind").value_or("");
    if (!panelKind(kind)) return base::fail(errImageType());
    auto [ctx, cancel] = base::withTimeout(r.ctx, std::chrono::seconds(20));
    auto list = tmdbCandidates(ctx, *a, http::pathID(r, "id"), kind);
    // Cancelled before the result is examined, so the failing path releases the 20 second timer as
    // well.
    cancel();
    if (!list) return base::fail(list.error());
    auto j = nlohmann::ordered_json::array();
    for (const auto& c : *list) j.push_back(c);
    return base::Json(j);
  });
  adminRoute(mux, "POST /api/admin/works/{id}/images/choose", [a](http::Request& r) -> Out {
    const int64_t work = http::pathID(r, "id");
    auto c = readChoice(r);
    if (!c) return base::fail(c.error());
    auto picture = chosenPicture(*a, work, *c);
    if (!picture) return base::fail(picture.error());
    // A version wins when the body names both a version and a cut; with neither, the choice
    // becomes a pin on the artwork row.
    if (c->version != 0 || c->cut != 0) {
      // The kind is read back from the row, since a choice by artwork_id may come without one or
      // with a different one.
      auto kind = kindOfTitlePicture(*a, work, *picture);
      if (!kind) return base::fail(kind.error());
      const bool version = c->version != 0;
      if (auto s = setOverrideImage(*a, work, version ? "versions" : "cuts", version ? c->version : c->cut, *kind,
                                    c->forLang, *picture);
          !s)
        return base::fail(s.error());
    } else if (auto p = pinArtwork(*a, *picture, c->forLang); !p) {
      return base::fail(p.error());
    }
    return panelOf(*a, work, c->shown);
  });
  adminRoute(mux, "DELETE /api/admin/works/{id}/images/choose/{kind}", [a](http::Request& r) -> Out {
    const int64_t work = http::pathID(r, "id");
    const std::string kind(r.pathValue("kind"));
    // The same rule as in choosing: version before cut, and with neither the pin is meant.
    const int64_t cut = http::queryInt(r, "cut", 0), version = http::queryInt(r, "version", 0);
    const std::string forLang = r.query("for").value_or("");
    if (cut != 0 || version != 0) {
      const bool v = version != 0;
      if (auto s = setOverrideImage(*a, work, v ? "versions" : "cuts", v ? version : cut, kind, forLang, 0); !s)
        return base::fail(s.error());
    } else {
      // Removing a pin clears pin_lang alone; the picture stays stored. The match is on the base
      // language, so pins of the same kind for other languages remain.
      auto u = a->db->exec("UPDATE artwork SET pin_lang = NULL WHERE owner = 'work' AND owner_id = ? AND kind = ? AND "
                           "pin_lang = ?",
                           work, kind, lang::base(forLang));
      if (!u) return base::fail(u.error());
      // The statement above writes the table directly, so the change has to be announced here.
      onWorkArtChanged(*a, work);
    }
    return panelOf(*a, work, r.query("lang").value_or(""));
  });
}

}  // namespace brindel::server
