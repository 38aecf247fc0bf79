// A real server for the browser tests: a fresh data folder, 127.0.0.1 on a free port.
// Prints "listening <port>" once it serves, and stops when standard input closes.
//
// usage: e2e_server <data folder> [--fake-tmdb] [--jobs] [--films] [--posters] [--catalog] [--suggest] [--live]
//        [--library] [--collections] [--fake-ai] [--fake-opensubtitles] [--maintenance] [--acquisitions]
//        [--fake-indexer [--upgrades]] [--fake-mediaserver] [--subtitles] [--tracking] [--fake-connect]
//        [--upnp] [--acme-roots <file>] [--until-term]
// With BRINDEL_E2E_ADMIN and BRINDEL_E2E_PASSWORD set, the server starts with that
// administrator account; with BRINDEL_E2E_VIEWER and BRINDEL_E2E_VIEWER_PASSWORD, also with
// that viewer account (role "user"). With --fake-tmdb the test kit's fake TMDB runs in this process on
// 127.0.0.1, BRINDEL_TMDB_BASE points at it, and "fake-tmdb-key <key>" (the key it accepts)
// is printed before "listening". With --fake-opensubtitles the kit's fake OpenSubtitles runs
// likewise behind BRINDEL_OPENSUBTITLES_BASE and "fake-os-key <key>" is printed. With --jobs the server starts with two jobs of a kind that
// no lane runs: job 1 waiting, job 2 failed. With --films every file the server finds is
// placed on a film of its own (its title, cut, episode and slot), the way identification
// places a file, as viewers may only play files that some title they may see holds. With
// --posters each of those films also gets a poster: a 500 × 750 JPEG the server writes into
// its data folder at start, made into its sizes by the images job.
// With --catalog the server starts with a small library for the viewer's pages (the viewer
// account must be named): the series "Harbour Lights" (two seasons of three episodes, a
// second numbering "Absolute" offered), the adults-only film "Night Shift", the children's
// film "Little Boat", 130 films "Film 001" … "Film 130", the person "Mara Quill" credited on
// the series and on "Film 001", the viewer half-way through "Film 010", the series as the
// suggestions' hero, and the world "Sea Stories" (style "ocean": the series and "Film 001" to
// "Film 004"); "Film 001" has two chapters named by a model in English and French, the
// first with a picture row whose file the scenario writes. It prints "kids-session <token>": a session of another account acting as
// its Kids profile "Pip". With --fake-tmdb as well, "Little Boat" is TMDB's title 1002.
// With --suggest the server starts with sixteen measured films "Tale 01" … "Tale 16" for the
// suggestions, each with a backdrop (a picture row without a file) and a story alike to the
// others, four of them arrived in the last days; the viewer account (which must be named)
// watched "Tale 01" for two hours and marked "Tale 02" as a favourite.
// With --live the machine counts as having a video chip that encodes H.264 (no detection
// runs) and conversions on the fly encode with libx264 in its place.
// With --collections the server starts with a library for the collections' pages and stored
// collections of its own (the viewer account must be named): 300 films "Reel 001" … "Reel 300"
// (001 to 009 from 1981 to 1989, the others from 1990 on) and the adults-only film
// "Night Shift" of 1995, each measured by the media database (sheets and story embeddings
// made from a number), and the world "Harbour" (films 001 to 004). It prints
// "kids-session <token>": a session of another account acting as its Kids profile "Pip".
// With --status-hour the status log starts with an hour of stored points (the tiers of 2, 12
// and 60 s over the last hour), the processors busier each minute.
// With --maintenance the server starts with what the Maintenance page lists: the film
// "Lost Film.mkv" whose source is gone after none of its two passes, 501 encoded inbox files
// each with a 1080p rendition scoring 50 VMAF, the store <data>/store (online) of which the
// disk has 4 % free, and two files left on the disk: <data>/library/Gone Film/Gone Film.mkv in
// the (disabled, so never scanned) source <data>/library, and /elsewhere/Far.mkv outside it.
// With --acquisitions acquisitions are on with the terms accepted, and the journal holds 70
// entries of every kind, the newest a release whose name holds markup.
// With --tracking the followed series "Harbour Lights" (TMDB 7001) has a TMDB cut of two aired
// seasons, three episodes and two, none of them in the library.
// With --fake-indexer the test kit's FakeTorznab runs in this process on 127.0.0.1, listed as
// the indexer "Fake" serving a .torrent of transmission-create's, acquisitions are on with a
// destination folder <data>/downloads, and the film "Reel Film" has two kept releases
// ("Reel.Film.2020.1080p.BluRay-ONE" the best, "Reel.Film.2020.720p.WEB-TWO"); it prints
// "releases-title <id>". A second FakeTorznab runs beside it, listed nowhere, answering every
// search with "Reel.Film.2020.2160p.WEB-NEW"; it prints "unlisted-indexer <its Torznab address>".
// With --upgrades as well, the film "Better Film" (2021) has a copy of
// 720p, measured, below the 4K profile of the films, and the fake indexer answers every search
// with "Better.Film.2021.2160p.BluRay.x265-UHD"; it prints "upgrade-title <id>".
// With --fake-mediaserver the test kit's fake Jellyfin server runs in this process on 127.0.0.1
// with its fixture (five users, their viewing state and box sets), and "fake-mediaserver
// <address> <key>" is printed before "listening".
// The naming service and the certificate authority of remote access are a closed port on
// 127.0.0.1, and no router is looked for on the local network (its discovery answers that none
// did). With --fake-connect the test kit's fake naming service runs in this process on
// 127.0.0.1 and ::1, BRINDEL_CONNECT_API points at it, and "fake-connect <address>" is printed
// before "listening"; the authority stays closed, so a certificate is refused at once. With
// --upnp routers are looked for (a test that runs this program in a network namespace of its
// own, with BRINDEL_CONNECT_API and BRINDEL_ACME_DIRECTORY in its environment), and with
// --acme-roots the authority's HTTPS is checked against the roots of that file. With
// --until-term the server stops at SIGTERM or SIGINT instead of at the end of standard input
// (a child program whose input is /dev/null).
// With --localhost the public address is "http://localhost:<port>" (passkeys need a name).
// With --fake-ai a fake language-model provider runs in this process on 127.0.0.1 (the
// OpenAI and Anthropic addresses point at it): its model list holds a chat, an embedding and
// a speech model and answers only the key it prints, as "fake-ai <address> <key>" before
// "listening" (the address is a compatible server's, ending "/v1"). A line
// "ai-stop <reason> <detail>" on standard input records a stop of the language models.
// With --subtitles (which brings --fake-ai and --fake-opensubtitles along) the fake provider
// also translates subtitles ("[<lang>] " before each text), holding its first batch until the
// line "ai-release" comes; the line "subtitles-setup" then sets the household's wanted
// subtitle languages (French and German), OpenSubtitles with the fake's key and the chat
// model "chat-small" for subtitles, so that nothing is searched or translated on its own
// while the library is first encoded.
// With BRINDEL_E2E_CAPS naming a file, the servers of one browser run detect this machine's
// encoders once: the first detection that proves everything is written there, and the servers
// after it take the file's record as their detection (forced ones too).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <iostream>
#include <stop_token>
#include <memory>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "console/console.h"
#include "base/clock.h"
#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/zdoc.h"
#include "norm/caps.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/core/app.h"
#include "server/ident/detail/tmdbart.h"
#include "server/images/detail/make.h"
#include "server/accounts/auth.h"
#include "server/acquire/journal.h"
#include "server/acquire/switch.h"
#include "server/jobs/queue.h"
#include "server/library/hooks.h"
#include "server/library/stores.h"
#include "platform/disk.h"
#include "server/accounts/groups.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/visibility.h"
#include "server/catalog/cards.h"
#include "server/catalog/home.h"
#include "server/images/chapters.h"
#include "server/ident/tmdbimport.h"
#include "server/live/state.h"
#include "server/models/guard.h"
#include "support/fakemediaserver.h"
#include "support/sharedcaps.h"
#include "server/models/transfake.h"
#include "server/subs/opensubtitles.h"
#include "support/fakeservice.h"
#include "support/faketorznab.h"
#include "server/library/titles.h"
#include "server/torrents/records.h"
#include "support/catalog_seed.h"
#include "server/torrents/engine.h"
#include "server/web/http.h"
#include "support/fakes.h"
#include "support/fakeconnect.h"
#include "network/upnp.h"
#include "server/remote/detail/state.h"
#include "server/remote/network.h"
#include "server/remote/router.h"
#include "support/measures.h"
#include "server/collections/detail/groups.h"

using namespace brindel;

namespace {

// Places the files that no title holds yet, each on a new film named after its file; then
// the change hooks run for them as after an identification.
void placeFilms(server::App& app, const std::string& poster) {
  auto loose = db::queryCol<int64_t>(
      *app.db, "SELECT id FROM media m WHERE NOT EXISTS (SELECT 1 FROM placements p WHERE p.media_id = m.id)");
  if (loose.empty()) return;
  std::vector<int64_t> titles;
  auto w = server::inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    cattest::Seed seed(tx);
    try {
      for (int64_t m : loose) {
        // "Film (2020)/Film (2020).mkv" gives the film "Film (2020)".
        std::string name;
        (void)tx.queryRow("SELECT rel_path FROM media WHERE id = ?", m).scan(name);
        name = std::filesystem::path(name).stem().string();
        titles.push_back(seed.filmOf(m, name).title);
        // Placed by hand: identification leaves the file there.
        seed.exec("UPDATE media SET ident_state = 'manual', ident_error = NULL WHERE id = ?", m);
      }
    } catch (const std::exception& e) {
      return base::fail(base::Error(e.what()));
    }
    return {};
  });
  if (!w) {
    std::fprintf(stderr, "e2e_server: films: %s\n", w.error().message().c_str());
    return;
  }
  server::onMediaChanged(app, loose);
  if (!poster.empty())
    for (int64_t t : titles) server::askedArtwork(app, "work", t, "poster", "", 0, poster);
}

// A 500 × 750 picture with detail everywhere, as a JPEG at path.
base::Result<void> writePoster(const std::string& path) {
  norm::Image img;
  img.W = 500;
  img.H = 750;
  img.pix.resize(size_t(img.W * img.H * 4));
  for (int64_t y = 0; y < img.H; ++y)
    for (int64_t x = 0; x < img.W; ++x) {
      uint8_t* p = &img.pix[size_t((y * img.W + x) * 4)];
      p[0] = uint8_t(x * 255 / img.W);
      p[1] = uint8_t((x ^ y) & 255);
      p[2] = uint8_t(y * 255 / img.H);
      p[3] = 255;
    }
  auto c = server::drawCanvas(img, {0, 0, img.W, img.H}, img.W, img.H, false);
  if (!c) return base::fail(c.error());
  return server::writeJPEG(*c, path, 90);
}

// The 20,000 films of --library, in one transaction.
base::Result<void> seedLibrary(server::App& app) {
  return server::inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    cattest::Seed seed(tx);
    try {
      for (int i = 1; i <= 20000; ++i) seed.film(std::nullopt, "all", fmt::format("Title {:05}", i));
    } catch (const std::exception& e) {
      return base::fail(base::Error(e.what()));
    }
    return {};
  });
}

// The library of --maintenance, in one transaction, and the free space of its store.
base::Result<void> seedMaintenance(server::App& app, const std::string& data) {
  const std::string store = data + "/store";
  std::error_code ec;
  std::filesystem::create_directories(store + "/media", ec);
  server::storesOf(app).seams.diskFree = [store](const std::string& path) -> base::Result<platform::DiskSpace> {
    if (path == store) return platform::DiskSpace{4, 100};
    return platform::diskFree(path);
  };
  return server::inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    cattest::Seed seed(tx);
    try {
      int64_t st = seed.exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", store);
      seed.exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('lost', 1, 0)");
      seed.exec("INSERT INTO media(fp, rel_path, passes_done, passes_total, created_at, updated_at) "
                "VALUES ('lost', 'Lost Film.mkv', 0, 2, 0, 0)");
      seed.exec("INSERT INTO source_files(fp, size, first_seen) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                "FROM n WHERE i < 501) SELECT 'weak' || i, 1, 0 FROM n");
      seed.exec("INSERT INTO media(fp, rel_path, duration, passes_done, passes_total, inbox_done, created_at, "
                "updated_at) SELECT fp, fp || '.mkv', 600, 1, 1, 1, 0, 0 FROM source_files WHERE fp LIKE 'weak%'");
      seed.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at, codec, height, vmaf) "
                "SELECT id, 'video', 0, ?, 'x', 1, 0, 'avc1.640028', 1080, 50 FROM media WHERE fp LIKE 'weak%'",
                st);
      const std::string library = data + "/library";
      std::filesystem::create_directories(library + "/Gone Film", ec);
      std::ofstream(library + "/Gone Film/Gone Film.mkv") << "left";
      int64_t src = seed.exec("INSERT INTO sources(path, mode, enabled, created_at) VALUES (?, 'watch', 0, 0)", library);
      seed.exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('left', 4, 0)");
      seed.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, 'left', 4, 0, 0), "
                "(?, '/elsewhere/Far.mkv', 'left', 4, 0, 0)",
                src, library + "/Gone Film/Gone Film.mkv", src);
    } catch (const std::exception& e) {
      return base::fail(base::Error(e.what()));
    }
    return {};
  });
}

// The library of --suggest.
base::Result<void> seedSuggest(server::App& app, const std::string& viewer) {
  int64_t viewerID = 0;
  if (!app.db->queryRow("SELECT id FROM users WHERE username = ?", viewer).scan(viewerID))
    return base::fail(base::Error("no viewer account " + viewer));
  const int64_t now = base::unixSeconds(app.clock->now());
  return server::inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    cattest::Seed seed(tx);
    try {
      for (int i = 1; i <= 16; ++i) {
        cattest::Film f = seed.film(std::nullopt, "all", fmt::format("Tale {:02}", i));
        seed.exec("UPDATE works SET year = 2001, rating = ? WHERE id = ?", 2 + i % 4, f.title);
        seed.arrived(f.episode, i > 12 ? now - (17 - i) * 86400 : now - (400 + i) * 86400);
        seed.art("work", f.title, "backdrop");
        seed.measure(f.title, std::string("\x01\x01\x02", 3), {100, static_cast<int8_t>(i * 4), 20});
        if (i == 1) {
          seed.watchedFor(viewerID, f.media, 7200);
          seed.progress(viewerID, f.episode, f.media, 599, 600, now);
          seed.watched(viewerID, f.title, now);
        }
        if (i == 2) seed.favorite(viewerID, f.title, now);
      }
    } catch (const std::exception& e) {
      return base::fail(base::Error(e.what()));
    }
    return {};
  });
}

// The library of --catalog; the kids session's token, or an error.
base::Result<std::string> seedCatalog(server::App& app, const std::string& viewer,
                                      const std::shared_ptr<cattest::FakeGroups>& groups) {
  int64_t viewerID = 0;
  if (!app.db->queryRow("SELECT id FROM users WHERE username = ?", viewer).scan(viewerID))
    return base::fail(base::Error("no viewer account " + viewer));
  cattest::Series series;
  std::vector<int64_t> films;
  int64_t watching = 0, chaptered = 0;
  auto w = server::inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    cattest::Seed seed(tx);
    try {
      series = seed.series(2, 3, std::nullopt, "all", {}, "Harbour Lights");
      seed.exec("UPDATE works SET year = 2019, rating = 4.5 WHERE id = ?", series.title);
      for (size_t i = 0; i < series.episodes.size(); ++i)
        seed.exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ?)", series.episodes[i],
                  "Tide " + std::to_string(i + 1));
      // A second numbering: the six episodes as one part.
      const int64_t layout = seed.exec(
          "INSERT INTO layouts(cut_id, origin, ext_id, name, type) VALUES (?, 'tmdb', 'abs', 'Absolute', 2)", series.cut);
      for (size_t i = 0; i < series.episodes.size(); ++i)
        seed.exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) VALUES (?, 1, ?, ?)", layout,
                  int64_t(i + 1), series.episodes[i]);
      seed.exec("UPDATE cuts SET layouts_offered = json_array(CAST(? AS TEXT)) WHERE id = ?", layout, series.cut);
      const int64_t adults = seed.film(std::nullopt, "adults", "Night Shift").title;
      const int64_t kids = seed.film(std::nullopt, "kids", "Little Boat").title;
      for (int i = 1; i <= 130; ++i) {
        cattest::Film f = seed.film(std::nullopt, "all", fmt::format("Film {:03}", i));
        seed.exec("UPDATE works SET year = ?, rating = ? WHERE id = ?", 1990 + i % 30, (i % 10) / 2.0, f.title);
        films.push_back(f.title);
        if (i == 10) watching = f.episode;
        if (i == 1) chaptered = f.media;
      }
      const int64_t mara = seed.exec("INSERT INTO people(name) VALUES ('Mara Quill')");
      seed.exec("INSERT INTO credits(person_id, work_id, role, character, position) VALUES (?, ?, 'cast', 'Keeper', 1), "
                "(?, ?, 'cast', 'Pilot', 1)",
                mara, series.title, mara, films.front());
      seed.exec("INSERT INTO progress(user_id, episode_id, media_id, position, duration, updated_at) "
                "SELECT ?, ?, copy, 300, 600, 1 FROM slots WHERE episode_id = ?",
                viewerID, watching, watching);
      films.push_back(adults);
      films.push_back(kids);
      // The seeded pictures have no file to serve: the pages show names instead.
      seed.exec("DELETE FROM artwork");
      // Film 001: two chapters a model named in two languages, the first with its picture (a
      // row only: the scenario writes the file where the row says).
      seed.exec("UPDATE media SET duration = 900, chapters = ?, chapter_names = ? WHERE id = ?",
                std::string(R"([{"start":0,"end":450,"title":"Chapter 1"},{"start":450,"end":900,"title":"Chapter 2"}])"),
                std::string(R"({"model":"chat-small","starts":[0,450],"names":{"en":["Dawn","Dusk"],"fr":["Aube","Crépuscule"]}})"),
                chaptered);
      seed.exec("INSERT INTO artwork(owner, owner_id, kind, src, state, position, created_at) "
                "VALUES ('media', ?, 'chapter', ?, 'ready', 0, 0)",
                chaptered, server::chapterPicPath(app, chaptered, 0, 2));
      // The Kids profile "Pip" of an account of its own.
      const int64_t parent = seed.exec("INSERT INTO users(username, name, role, created_at) VALUES ('pips', 'Pips', 'user', 0)");
      seed.exec("INSERT INTO users(username, name, role, created_at, parent_id, kids) VALUES ('pip', 'Pip', 'user', 0, ?, 1)",
                parent);
    } catch (const std::exception& e) {
      return base::fail(base::Error(e.what()));
    }
    return {};
  });
  if (!w) return base::fail(w.error());
  server::refreshSearch(app, series.title);
  for (int64_t f : films) server::refreshSearch(app, f);
  server::Group world{.id = 1, .name = "Sea Stories", .style = "ocean", .audience = "all"};
  groups->add(world, {series.title, films[0], films[1], films[2], films[3]});
  // Its row, which a session inside the world refers to.
  if (auto r = app.db->exec("INSERT INTO groups(id, name, rules, world, world_style, created_at) "
                            "VALUES (1, 'Sea Stories', '{\"all\":[]}', 1, 'ocean', 0)");
      !r)
    return base::fail(r.error());
  server::setGroupSource(app, groups);
  server::setWorldLoader(app, [groups](server::App& a, int64_t id) -> std::optional<server::WorldGroup> {
    for (const server::Group& g : groups->loadGroups(a, "WHERE world = 1", {}))
      if (g.id == id) return server::WorldGroup{g.id, g.name, g.world, g.style, g.audience};
    return std::nullopt;
  });
  const int64_t hero = series.title;
  server::homeSeamsOf(app).suggestRows = [hero, fresh = server::homeSeamsOf(app).suggestRows](
                                             server::App& a, const server::User& u, bool preview) {
    server::Suggestions s = fresh(a, u, preview);
    auto cards = server::loadCards(a, {hero}, &u);
    if (!cards.empty() && server::workVisible(a, hero, &u)) s.hero = cards.front();
    return s;
  };
  int64_t pips = 0, pip = 0;
  (void)app.db->queryRow("SELECT parent_id, id FROM users WHERE username = 'pip'").scan(pips, pip);
  auto token = server::createSession(app, pips);
  if (!token) return base::fail(token.error());
  if (auto r = app.db->exec("UPDATE sessions SET profile_id = ? WHERE token = ?", pip, server::tokenHash(*token)); !r)
    return base::fail(r.error());
  return *token;
}

// The Kids profile "Pip" of an account of its own, and a session acting as it.
base::Result<std::string> kidsSessionOf(server::App& app) {
  auto parent = app.db->exec("INSERT INTO users(username, name, role, created_at) VALUES ('pips', 'Pips', 'user', 0)");
  if (!parent) return base::fail(parent.error());
  auto pip = app.db->exec("INSERT INTO users(username, name, role, created_at, parent_id, kids) VALUES ('pip', 'Pip', 'user', 0, ?, 1)",
                          parent->lastInsertId);
  if (!pip) return base::fail(pip.error());
  auto token = server::createSession(app, parent->lastInsertId);
  if (!token) return base::fail(token.error());
  if (auto r = app.db->exec("UPDATE sessions SET profile_id = ? WHERE token = ?", pip->lastInsertId, server::tokenHash(*token)); !r)
    return base::fail(r.error());
  return *token;
}

// The library of --collections; the kids session's token, or an error.
base::Result<std::string> seedCollections(server::App& app) {
  std::vector<int64_t> films;
  auto w = server::inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    cattest::Seed seed(tx);
    try {
      for (int i = 1; i <= 300; ++i) {
        const int64_t t = seed.film(std::nullopt, "all", fmt::format("Reel {:03}", i)).title;
        seed.exec("UPDATE works SET year = ?, mediadb_state = 'measured', mediadb_version = 3, mediadb_at = 0, "
                  "mediadb_sheet = ?, mediadb_embedding = ? WHERE id = ?",
                  i < 10 ? 1980 + i : 1990 + i % 20, db::Blob{simtest::sheetOf(1, 100 + i)},
                  db::Blob{simtest::embeddingOf(100 + i)}, t);
        films.push_back(t);
      }
      const int64_t adults = seed.film(std::nullopt, "adults", "Night Shift").title;
      seed.exec("UPDATE works SET year = 1995, mediadb_state = 'measured', mediadb_version = 3, mediadb_at = 0, "
                "mediadb_sheet = ?, mediadb_embedding = ? WHERE id = ?",
                db::Blob{simtest::sheetOf(1, 99)}, db::Blob{simtest::embeddingOf(99)}, adults);
      films.push_back(adults);
      // The seeded pictures have no file to serve: the pages show names instead.
      seed.exec("DELETE FROM artwork");
    } catch (const std::exception& e) {
      return base::fail(base::Error(e.what()));
    }
    return {};
  });
  if (!w) return base::fail(w.error());
  for (int64_t f : films) server::refreshSearch(app, f);
  if (!db::setSetting(*app.db, "mediadb_latest", 3)) return base::fail(base::Error("mediadb_latest not stored"));
  server::Group harbour;
  harbour.name = "Harbour";
  harbour.world = true;
  harbour.style = "classic";
  harbour.added = {films[0], films[1], films[2], films[3]};
  if (auto g = server::saveGroup(app, harbour); !g) return base::fail(g.error());
  return kidsSessionOf(app);
}

// --fake-indexer: the indexer, the torrents' folder and a film with two kept releases; the film.
base::Result<int64_t> seedReleases(server::App& app, brindel::testsupport::FakeTorznab& fake, const std::string& dir) {
  server::AcqSwitch on{.on = true, .terms = 1, .acceptedAt = base::nowUnix(), .acceptedBy = "e2e"};
  if (auto r = db::setSetting(*app.db, "acquisitions", on); !r) return base::fail(r.error());
  server::TorrentSettings ts;
  ts.folders = {dir + "/downloads"};
  std::filesystem::create_directories(ts.folders[0]);
  if (auto r = db::setSetting(*app.db, "torrents", ts); !r) return base::fail(r.error());
  // A file of a video's size: a taken release's grab stays downloading once its file list is judged.
  const std::string bytes = brindel::testsupport::makeTorrentFile("Reel.Film.2020.1080p.mkv", size_t(21) << 20);
  if (bytes.empty()) return base::fail("transmission-create made no .torrent");
  fake.serveTorrent(bytes);
  auto ix = app.db->exec("INSERT INTO indexers(kind, name, url, api_key, subs, created_at) VALUES ('torznab', 'Fake', ?, "
                         "'', '[]', 1)",
                         fake.api());
  if (!ix) return base::fail(ix.error());
  auto film = app.db->exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, year, runtime, wanted, "
                           "created_at, updated_at) VALUES ('movie', 4242, 'Reel Film', 'en', 2020, 100, 1, 0, 0)");
  if (!film) return base::fail(film.error());
  if (auto c = server::newCut(*app.db, film->lastInsertId, "tmdb", true, ""); !c) return base::fail(c.error());
  for (auto [name, guid, rank] : {std::tuple{"Reel.Film.2020.1080p.BluRay-ONE", "one", "[2]"},
                                  std::tuple{"Reel.Film.2020.720p.WEB-TWO", "two", "[1]"}}) {
    auto r = app.db->exec("INSERT INTO releases(work_id, season, episode, reason, indexer_id, guid, title, link, size, "
                          "seeders, quality, rank, numbering, found_at, seen_at) VALUES (?, -1, -1, 'new', ?, ?, ?, ?, "
                          "2000000000, 12, '{}', ?, 'aired', 0, 0)",
                          film->lastInsertId, ix->lastInsertId, guid, name, fake.svc.base() + "/file/" + guid, rank);
    if (!r) return base::fail(r.error());
  }
  return film->lastInsertId;
}

// --upgrades: a film whose measured 720p copy falls short of the films' 4K profile, and the
// better release the fake indexer offers for it; the film.
base::Result<int64_t> seedUpgrade(server::App& app, brindel::testsupport::FakeTorznab& fake) {
  auto film = app.db->exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, year, runtime, "
                           "created_at, updated_at) VALUES ('movie', 4343, 'Better Film', 'en', 2021, 100, 0, 0)");
  if (!film) return base::fail(film.error());
  const int64_t id = film->lastInsertId;
  auto cut = server::newCut(*app.db, id, "tmdb", true, "");
  if (!cut) return base::fail(cut.error());
  const std::string probe =
      R"({"format":{"duration":"6000","bit_rate":"2000000"},"streams":[{"codec_type":"video","codec_name":"h264",)"
      R"("width":1280,"height":720},{"codec_type":"audio","codec_name":"aac","channels":2,"tags":{"language":"eng"}}]})";
  const std::string fp = "better-film";
  for (auto r : {app.db->exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1500000000, 0)", fp),
                 app.db->exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, ?)", fp, db::Blob{db::zProbe(probe)})})
    if (!r) return base::fail(r.error());
  // Identified and encoded, so that the start's settling of the slots keeps it as the copy.
  auto media = app.db->exec("INSERT INTO media(fp, rel_path, width, height, duration, passes_done, passes_total, "
                            "ident_state, created_at, updated_at) VALUES (?, "
                            "'films/Better.Film.2021.720p.WEB-DL.x264-GRP.mkv', 1280, 720, 6000, 1, 1, 'matched', 0, 0)",
                            fp);
  if (!media) return base::fail(media.error());
  int64_t episode = 0;
  if (!app.db->queryRow("SELECT id FROM works WHERE cut_id = ? AND kind = 'episode'", cut->cut).scan(episode))
    return base::fail("the film's cut has no episode row");
  auto slot = server::ensureSlot(*app.db, cut->version, episode);
  if (!slot) return base::fail(slot.error());
  for (auto r : {app.db->exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)",
                              media->lastInsertId, *slot, media->lastInsertId),
                 app.db->exec("UPDATE slots SET copy = ? WHERE id = ?", media->lastInsertId, *slot),
                 app.db->exec("UPDATE works SET playable = 1 WHERE id = ?", id)})
    if (!r) return base::fail(r.error());
  // The indexer's capabilities as a check would have stored them: film searches by text.
  if (auto r = app.db->exec("UPDATE indexers SET caps = ?", R"({"search":true,"movie":["q"],"movie_cats":[2000]})"); !r)
    return base::fail(r.error());
  brindel::testsupport::TorznabEntry e;
  e.title = "Better.Film.2021.2160p.BluRay.x265-UHD";
  e.guid = "better";
  e.link = fake.svc.base() + "/file/better";
  e.extra = R"(<torznab:attr name="category" value="2000"/>)";
  e.size = "20000000000";
  e.seeders = "30";
  fake.setItems({e});
  return id;
}

// The fake provider of --fake-ai, answering its model list to one key only.
// Acquisitions on with the terms accepted (read by the start), and 70 journal entries that
// go round every kind; the newest names a release with markup in it.
base::Result<void> seedAcquisitions(server::App& app) {
  server::AcqSwitch on{.on = true, .terms = 1, .acceptedAt = base::nowUnix(), .acceptedBy = "e2e"};
  if (auto r = db::setSetting(*app.db, "acquisitions", on); !r) return base::fail(r.error());
  using base::Json;
  const std::vector<std::tuple<const char*, bool, Json>> kinds = {
      {"wanted", false, Json{{"title", "Asked Film"}, {"by", "ada"}}},
      {"wanted", false, Json{{"title", "Ruled Film"}, {"rule", "Noir"}, {"via", "feed"}, {"by", "ada"}}},
      {"unwanted", false, Json{{"title", "Dropped Film"}, {"by", "ada"}}},
      {"found", true, Json{{"title", "Found Film"}, {"year", 1950}, {"rule", "Noir"}, {"via", "feed"}, {"state", "proposed"}}},
      {"past", false, Json{{"rule", "Noir"}, {"found", 4}, {"by", "ada"}}},
      {"ignored", false, Json{{"title", "Set Aside"}, {"rule", "Noir"}, {"by", "ada"}}},
      {"proposed", false, Json{{"title", "Again"}, {"rule", "Noir"}, {"by", "ada"}}},
      {"search", true, Json(server::AcqSearch{.title = {"Searched Show", "S01"}, .reason = "missing", .via = "search",
                                              .results = 5, .fits = 2, .unsure = 1, .taken = "Searched.Show.S01.1080p",
                                              .errors = {{"Slow", "Get https://ix.test/api?apikey=S3CRET: timeout"}}})},
      {"indexer", true, Json{{"indexer", "Slow"}, {"error", "timeout"}}},
      {"grab", true, Json(server::AcqGrab{.title = {"Taken Film", ""}, .release = "Taken.Film.2020.1080p",
                                          .reason = "new", .size = 1 << 30, .indexer = "One"})},
      {"grab_end", true, Json(server::AcqGrabEnd{.title = {"Taken Film", ""}, .release = "Taken.Film.2020.1080p",
                                                 .state = "done", .detail = ""})},
      {"torrent", false, Json{{"name", "Hand Picked"}, {"by", "ada"}}},
  };
  for (int i = 0; i < 69; ++i) {
    const auto& [kind, automatic, data] = kinds[i % kinds.size()];
    if (server::acqLog(app, kind, 0, automatic, data) == 0) return base::fail(base::Error("the journal took no entry"));
  }
  const Json markup(server::AcqGrab{.title = {"Marked Film", ""}, .release = "<b>Marked</b>.<script>x()</script>.1080p",
                                    .reason = "new", .size = 0, .indexer = ""});
  if (server::acqLog(app, "grab", 0, true, markup) == 0) return base::fail(base::Error("the journal took no entry"));
  return {};
}

// --tracking: the followed series and its TMDB cut.
base::Result<void> seedTracking(server::App& app) {
  auto series = app.db->exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, followed, created_at, "
                             "updated_at) VALUES ('series', 7001, 'Harbour Lights', 'en', 1, 0, 0)");
  if (!series) return base::fail(series.error());
  const int64_t id = series->lastInsertId;
  auto cut = server::newCut(*app.db, id, "tmdb", true, "");
  if (!cut) return base::fail(cut.error());
  for (int s = 1; s <= 2; ++s) {
    auto season = app.db->exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES "
                               "('season', ?, ?, ?, 0, 0)",
                               id, cut->cut, s);
    if (!season) return base::fail(season.error());
    for (int e = 1; e <= (s == 1 ? 3 : 2); ++e)
      if (auto r = app.db->exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, air_date, created_at, "
                                "updated_at) VALUES ('episode', ?, ?, ?, ?, ?, '2010-01-01', 0, 0)",
                                season->lastInsertId, cut->cut, s, e, 70000 + s * 100 + e);
          !r)
        return base::fail(r.error());
  }
  return {};
}

std::unique_ptr<testsupport::FakeService> fakeProvider(const std::string& key) {
  auto fake = std::make_unique<testsupport::FakeService>();
  const base::Json list = {{"data", base::Json::array({base::Json{{"id", "chat-small"}}, base::Json{{"id", "text-embedding-3-small"}},
                                                       base::Json{{"id", "whisper-1"}}})}};
  fake->on("GET /v1/models", [key, list](const testsupport::Seen& seen) {
    if (seen.header("Authorization") != "Bearer " + key)
      return testsupport::Answer::json(base::Json{{"error", {{"message", "Incorrect API key provided"}}}}, 401);
    return testsupport::Answer::json(list);
  });
  ::setenv("BRINDEL_OPENAI_BASE", (fake->base() + "/v1").c_str(), 1);
  ::setenv("BRINDEL_ANTHROPIC_BASE", (fake->base() + "/anthropic/v1").c_str(), 1);
  return fake;
}

// What the test's control lines act on beside the App.
struct Controls {
  transtest::Translator* translator = nullptr;
  std::string providerURL, providerKey, osKey;
};

// The settings of --subtitles' "subtitles-setup".
void setUpSubtitles(server::App& app, const Controls& c) {
  const std::vector<std::pair<const char*, base::Json>> settings = {
      {"default_langs", base::Json{{"audio", base::Json::array({"en"})},
                                   {"subs", base::Json::array({"fr", "de"})},
                                   {"sub_mode", "always"}}},
      {"opensubtitles", base::Json(server::OSSettings{c.osKey, "", ""})},
      {"ai", base::Json{{"provider", {{"kind", "openai"}, {"url", c.providerURL}, {"key", c.providerKey}}},
                        {"models", {{"subtitles", "chat-small"}}}}},
  };
  for (const auto& [key, value] : settings)
    if (auto r = db::setSetting(*app.db, key, value); !r)
      std::fprintf(stderr, "e2e_server: setting %s: %s\n", key, r.error().message().c_str());
}

// The test's controls, one a line: "ai-stop <reason> <detail>", "subtitles-setup",
// "ai-release".
void control(server::App& app, const Controls& c, std::string_view line) {
  if (line == "subtitles-setup") return setUpSubtitles(app, c);
  if (line == "ai-release") {
    if (c.translator) c.translator->release();
    return;
  }
  constexpr std::string_view stop = "ai-stop ";
  if (!line.starts_with(stop)) return;
  line.remove_prefix(stop.size());
  auto space = line.find(' ');
  std::string reason(line.substr(0, space));
  std::string detail(space == std::string_view::npos ? "" : line.substr(space + 1));
  server::stopAI(app, reason, detail);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: e2e_server <data folder>\n");
    return 2;
  }
  // Blocked in every thread from the start, so that only the wait below takes them.
  const bool untilTerm = std::find(argv + 2, argv + argc, std::string_view("--until-term")) != argv + argc;
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  if (untilTerm) pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  // No server of these tests reaches the maker or TMDB: what a switch does not fake points at a
  // closed port on 127.0.0.1.
  ::setenv("BRINDEL_RELEASE_MANIFEST", "http://127.0.0.1:9/version.json", 1);
  ::setenv("BRINDEL_TMDB_BASE", "http://127.0.0.1:9/3", 1);
  ::setenv("BRINDEL_OPENSUBTITLES_BASE", "http://127.0.0.1:9/api/v1", 1);
  ::setenv("BRINDEL_MEDIADB_URL", "http://127.0.0.1:9", 1);  // the media database never leaves the machine
  ::setenv("BRINDEL_CONNECT_API", "http://127.0.0.1:9", 0);
  ::setenv("BRINDEL_ACME_DIRECTORY", "https://127.0.0.1:9/directory", 0);
  std::unique_ptr<testsupport::FakeConnect> naming;
  bool upnp = false;
  std::string acmeRoots;
  std::unique_ptr<testsupport::FakeTMDB> tmdb;
  std::unique_ptr<testsupport::FakeOpenSubtitles> opensubtitles;
  std::unique_ptr<testsupport::FakeService> provider;
  std::unique_ptr<testsupport::FakeMediaServer> mediaServer;
  const std::string providerKey = "sk-e2e-accepted-key";
  bool jobs = false, films = false, posters = false, catalog = false, suggest = false, live = false, library = false,
       localhost = false, collections = false, statusHour = false, maintenance = false, acquisitions = false,
       fakeIndexer = false, upgrades = false, subtitles = false, tracking = false;
  for (int i = 2; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--fake-tmdb") {
      tmdb = std::make_unique<testsupport::FakeTMDB>();
      ::setenv("BRINDEL_TMDB_BASE", tmdb->base().c_str(), 1);
    } else if (std::string_view(argv[i]) == "--fake-opensubtitles") {
      opensubtitles = std::make_unique<testsupport::FakeOpenSubtitles>();
      ::setenv("BRINDEL_OPENSUBTITLES_BASE", opensubtitles->base().c_str(), 1);
    } else if (std::string_view(argv[i]) == "--fake-ai") {
      provider = fakeProvider(providerKey);
    } else if (std::string_view(argv[i]) == "--jobs") {
      jobs = true;
    } else if (std::string_view(argv[i]) == "--films") {
      films = true;
    } else if (std::string_view(argv[i]) == "--posters") {
      posters = true;
    } else if (std::string_view(argv[i]) == "--catalog") {
      catalog = true;
    } else if (std::string_view(argv[i]) == "--suggest") {
      suggest = true;
    } else if (std::string_view(argv[i]) == "--live") {
      live = true;
    } else if (std::string_view(argv[i]) == "--library") {
      library = true;
    } else if (std::string_view(argv[i]) == "--collections") {
      collections = true;
    } else if (std::string_view(argv[i]) == "--status-hour") {
      statusHour = true;
    } else if (std::string_view(argv[i]) == "--maintenance") {
      maintenance = true;
    } else if (std::string_view(argv[i]) == "--acquisitions") {
      acquisitions = true;
    } else if (std::string_view(argv[i]) == "--fake-indexer") {
      fakeIndexer = true;
    } else if (std::string_view(argv[i]) == "--fake-mediaserver") {
      mediaServer = std::make_unique<testsupport::FakeMediaServer>();
    } else if (std::string_view(argv[i]) == "--upgrades") {
      upgrades = true;
    } else if (std::string_view(argv[i]) == "--tracking") {
      tracking = true;
    } else if (std::string_view(argv[i]) == "--subtitles") {
      subtitles = true;
    } else if (std::string_view(argv[i]) == "--localhost") {
      localhost = true;
    } else if (std::string_view(argv[i]) == "--fake-connect") {
      ::setenv("BRINDEL_ACME_DIRECTORY", "https://127.0.0.1:9/directory", 1);
      naming = std::make_unique<testsupport::FakeConnect>();
    } else if (std::string_view(argv[i]) == "--until-term") {
    } else if (std::string_view(argv[i]) == "--upnp") {
      upnp = true;
    } else if (std::string_view(argv[i]) == "--acme-roots" && i + 1 < argc) {
      acmeRoots = argv[++i];
    } else {
      std::fprintf(stderr, "e2e_server: unknown switch %s\n", argv[i]);
      return 2;
    }
  }
  Controls controls;
  std::unique_ptr<transtest::Translator> translator;
  if (subtitles) {
    if (!provider) provider = fakeProvider(providerKey);
    if (!opensubtitles) {
      opensubtitles = std::make_unique<testsupport::FakeOpenSubtitles>();
      ::setenv("BRINDEL_OPENSUBTITLES_BASE", opensubtitles->base().c_str(), 1);
    }
    translator = std::make_unique<transtest::Translator>(*provider);
    translator->fault({.kind = transtest::Fault::Kind::Pause});
    controls = {translator.get(), provider->base() + "/v1", providerKey, opensubtitles->key};
  }
  server::Config cfg;
  cfg.dataDir = argv[1];
  cfg.listen = "127.0.0.1:0";
  auto app = server::makeNew(cfg);
  if (!app) {
    std::fprintf(stderr, "e2e_server: %s\n", app.error().message().c_str());
    return 1;
  }
  server::keepTorrentsLocal(**app);  // no router asked, no DHT: the browser tests' engine stays here
  if (!upnp)
    server::gatewaysOf(**app).discoverWith(
        [](const base::Context&) -> base::Result<network::Gateway> { return base::fail(network::errNoRouter()); });
  if (!acmeRoots.empty()) server::remote_detail::stateOf(**app).connectCAFile = acmeRoots;
  for (auto [who, secret, role] : {std::tuple{"BRINDEL_E2E_ADMIN", "BRINDEL_E2E_PASSWORD", "admin"},
                                   std::tuple{"BRINDEL_E2E_VIEWER", "BRINDEL_E2E_VIEWER_PASSWORD", "user"}}) {
    const char* name = std::getenv(who);
    const char* password = std::getenv(secret);
    if (!name || !*name) continue;
    auto id = server::createUser(**app, name, name, role, password ? password : "");
    if (!id) {
      std::fprintf(stderr, "e2e_server: %s account: %s\n", role, id.error().message().c_str());
      return 1;
    }
  }
  if (jobs) {
    auto seeded = (*app)->db->exec(
        "INSERT INTO jobs (id, kind, ref, state, error, created_at, finished_at, not_before) VALUES "
        "(1, 'chunk', 1, 'queued', NULL, 1, NULL, 0), (2, 'chunk', 2, 'failed', 'the disk was gone', 1, 2, 0)");
    if (!seeded) {
      std::fprintf(stderr, "e2e_server: jobs: %s\n", seeded.error().message().c_str());
      return 1;
    }
  }
  auto groups = std::make_shared<cattest::FakeGroups>();
  std::string kidsSession;
  if (catalog) {
    const char* viewer = std::getenv("BRINDEL_E2E_VIEWER");
    auto seeded = seedCatalog(**app, viewer ? viewer : "", groups);
    if (!seeded) {
      std::fprintf(stderr, "e2e_server: catalog: %s\n", seeded.error().message().c_str());
      return 1;
    }
    kidsSession = *seeded;
    // With the fake TMDB, the children's film is its title 1002, whose pictures it offers.
    if (tmdb)
      if (auto r = (*app)->db->exec("UPDATE works SET tmdb_id = 1002 WHERE original_title = 'Little Boat'"); !r) {
        std::fprintf(stderr, "e2e_server: catalog: %s\n", r.error().message().c_str());
        return 1;
      }
  }
  if (suggest) {
    const char* viewer = std::getenv("BRINDEL_E2E_VIEWER");
    if (auto seeded = seedSuggest(**app, viewer ? viewer : ""); !seeded) {
      std::fprintf(stderr, "e2e_server: suggest: %s\n", seeded.error().message().c_str());
      return 1;
    }
  }
  if (collections) {
    auto seeded = seedCollections(**app);
    if (!seeded) {
      std::fprintf(stderr, "e2e_server: collections: %s\n", seeded.error().message().c_str());
      return 1;
    }
    kidsSession = *seeded;
  }
  if (library)
    if (auto seeded = seedLibrary(**app); !seeded) {
      std::fprintf(stderr, "e2e_server: library: %s\n", seeded.error().message().c_str());
      return 1;
    }
  if (maintenance)
    if (auto seeded = seedMaintenance(**app, argv[1]); !seeded) {
      std::fprintf(stderr, "e2e_server: maintenance: %s\n", seeded.error().message().c_str());
      return 1;
    }
  if (acquisitions)
    if (auto seeded = seedAcquisitions(**app); !seeded) {
      std::fprintf(stderr, "e2e_server: acquisitions: %s\n", seeded.error().message().c_str());
      return 1;
    }
  if (tracking)
    if (auto seeded = seedTracking(**app); !seeded) {
      std::fprintf(stderr, "e2e_server: tracking: %s\n", seeded.error().message().c_str());
      return 1;
    }
  std::unique_ptr<brindel::testsupport::FakeTorznab> indexer, unlisted;
  int64_t releasesTitle = 0, upgradeTitle = 0;
  if (fakeIndexer) {
    indexer = std::make_unique<brindel::testsupport::FakeTorznab>();
    auto seeded = seedReleases(**app, *indexer, argv[1]);
    if (!seeded) {
      std::fprintf(stderr, "e2e_server: fake indexer: %s\n", seeded.error().message().c_str());
      return 1;
    }
    releasesTitle = *seeded;
    unlisted = std::make_unique<brindel::testsupport::FakeTorznab>();
    brindel::testsupport::TorznabEntry found;
    found.title = found.guid = "Reel.Film.2020.2160p.WEB-NEW";
    found.link = unlisted->svc.base() + "/file/new";
    found.size = "6000000000";
    found.seeders = "20";
    found.extra = R"(<torznab:attr name="category" value="2000"/>)";
    unlisted->setItems({found});
    if (upgrades) {
      auto film = seedUpgrade(**app, *indexer);
      if (!film) {
        std::fprintf(stderr, "e2e_server: upgrades: %s\n", film.error().message().c_str());
        return 1;
      }
      upgradeTitle = *film;
    }
  }
  if (const char* shared = std::getenv("BRINDEL_E2E_CAPS"); shared && *shared) testsupport::shareDetection(**app, shared);
  if (live) {
    (*app)->detectCaps = nullptr;
    norm::Capabilities c;
    c.encoders = {{"h264_nvenc", true}, {"libx264", true}};
    c.audio = {{"aac", true}};
    (*app)->caps.store(std::make_shared<const norm::Capabilities>(c));
    server::liveOf(**app).encoderArgs = [](const norm::Args&) {
      return norm::Args{"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency"};
    };
  }
  if (statusHour) {
    const int64_t now = base::nowUnix();
    for (int64_t res : {2, 12, 60}) {
      const int64_t last = now / res * res;
      auto r = (*app)->db->exec(
          "INSERT INTO status_points (res, t, cpu, cpu_self, gpu, up, mem, mem_self, viewers, live, jobs) "
          "WITH RECURSIVE s(t) AS (SELECT ? UNION ALL SELECT t + ? FROM s WHERE t + ? <= ?) "
          "SELECT ?, t, 10 + (t / 60) % 50, 5, -1, 800, 2000000000, 300000000, 1, 0, 1 FROM s",
          last - std::min<int64_t>(3600, res == 2 ? 1200 : 3600) + res, res, res, last, res);
      if (!r) {
        std::fprintf(stderr, "e2e_server: status points: %s\n", r.error().message().c_str());
        return 1;
      }
    }
  }
  std::string poster;
  if (posters) {
    poster = std::string(argv[1]) + "/poster.jpg";
    if (auto r = writePoster(poster); !r) {
      std::fprintf(stderr, "e2e_server: poster: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  server::start(**app);
  auto srv = server::httpServer(**app);
  if (auto r = srv->listen("127.0.0.1:0"); !r) {
    std::fprintf(stderr, "e2e_server: %s\n", r.error().message().c_str());
    return 1;
  }
  // Remote access's extra listeners and its refresh loop, as the server's own start runs them.
  if (naming || upnp)
    if (auto r = server::net::start(**app, server::holdRequests(**app, server::handler(**app))); !r) {
      std::fprintf(stderr, "e2e_server: network: %s\n", r.error().message().c_str());
      return 1;
    }
  std::thread serving([&] { (void)srv->serve(); });
  if (localhost &&
      !db::setSetting(*(*app)->db, "network",
                      base::Json{{"public_url", "http://localhost:" + std::to_string(srv->port())}})) {
    std::fprintf(stderr, "e2e_server: the public address is not stored\n");
    std::_Exit(1);
  }
  // The scanner finds files at its own pace: the files are looked for every 50 ms.
  std::jthread placing;
  if (films)
    placing = std::jthread([&](std::stop_token stop) {
      while (!stop.stop_requested()) {
        placeFilms(**app, poster);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pace of a household adding files
      }
    });
  if (tmdb) std::printf("fake-tmdb-key %s\n", tmdb->key.c_str());
  if (opensubtitles) std::printf("fake-os-key %s\n", opensubtitles->key.c_str());
  if (naming) std::printf("fake-connect %s\n", naming->svc.localBase().c_str());
  if (mediaServer) std::printf("fake-mediaserver %s %s\n", mediaServer->base().c_str(), mediaServer->key.c_str());
  if (provider) std::printf("fake-ai %s/v1 %s\n", provider->base().c_str(), providerKey.c_str());
  if (!kidsSession.empty()) std::printf("kids-session %s\n", kidsSession.c_str());
  if (releasesTitle) std::printf("releases-title %lld\n", static_cast<long long>(releasesTitle));
  if (unlisted) std::printf("unlisted-indexer %s\n", unlisted->api().c_str());
  if (upgradeTitle) std::printf("upgrade-title %lld\n", static_cast<long long>(upgradeTitle));
  std::printf("listening %u\n", unsigned(srv->port()));
  std::fflush(stdout);
  // Stop when the test closes our standard input; each whole line before is a control.
  char buf[256];
  std::string pending;
  if (untilTerm) {
    int sig = 0;
    sigwait(&ending, &sig);
  }
  for (ssize_t n; !untilTerm && (n = ::read(0, buf, sizeof buf)) > 0;) {
    pending.append(buf, size_t(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
      control(**app, controls, std::string_view(pending).substr(0, nl));
  }
  if (placing.joinable()) {
    placing.request_stop();
    placing.join();
  }
  server::shutdown(**app, *srv);
  serving.join();
  return 0;
}
