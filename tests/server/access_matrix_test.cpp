// The route × role matrix: every route of the real server on port 0, asked by each role —
// no session, a viewer account acting as itself, a Kids profile of that account with age
// limit 7, an administrator acting as itself, and a sign-in of the viewer that must still
// choose a profile — with real
// sessions sent as the session cookie. Each row states the status
// each role gets; a request that changes something is sent both with and without the
// X-Brindel header. The test fails on a route without a row and on any status the table does
// not state, so a 2xx that a role should never get cannot slip in.
//
// Every subsystem that registers routes adds its rows here.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "http/mux.h"
#include "norm/caps.h"
#include "pack/pack.h"
#include "server/assembly/server.h"
#include "server/accounts/ages.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/catalog/progress.h"
#include "server/core/app.h"
#include "server/playback/stems.h"
#include "server/e2e.h"
#include "server/web/http.h"
#include "support/catalog_seed.h"
#include "support/envvar.h"

namespace {

using namespace brindel;
using brindel::testing::mk;

enum Role { kNone, kViewer, kKids, kAdmin, kChoosing };
constexpr const char* kRoleNames[] = {"no session", "viewer", "Kids profile", "administrator",
                                      "sign-in choosing a profile"};

// How a route refuses a request without X-Brindel that the session would otherwise let
// through: requireUser refuses it after the session test (401 without one), csrfGuard alone
// before anything.
enum class Guard { user, csrf, none };

struct Row {
  const char* pattern;  // as registered
  const char* path;     // the path asked
  std::array<int, 4> want;  // no session, viewer, Kids profile, administrator; 0: not asked
  Guard g = Guard::user;
  const char* body = nullptr;  // sent with non-GET requests
  bool freshSession = false;   // the route ends the session it is asked with
  // What a sign-in that must still choose a profile gets; 0: behind requireUser 409 "choose a
  // profile" (GET /api/me excepted), else what the viewer gets.
  int choosing = 0;
};

int choosingStatus(const Row& r) {
  if (r.choosing != 0) return r.choosing;
  if (r.g == Guard::user) return std::string_view(r.pattern) == "GET /api/me" ? 200 : 409;
  return r.want[kViewer];
}

// Statuses of the common kinds of route.
constexpr std::array<int, 4> admin(int ok) { return {401, 403, 403, ok}; }
constexpr std::array<int, 4> user(int ok, int kids) { return {401, ok, kids, ok}; }
constexpr std::array<int, 4> all(int s) { return {s, s, s, s}; }

const std::vector<Row>& table() {
  static const std::vector<Row> rows = {
      // Core and sign-in.
      {"GET /api/ping", "/api/ping", all(200), Guard::none},
      {"GET /api/status", "/api/status", all(200), Guard::none},
      // Remote access's public endpoints: this server holds no name.
      {"GET /api/admin/network", "/api/admin/network", admin(200)},
      {"PUT /api/admin/network", "/api/admin/network", admin(400), Guard::user, R"({"tls":"acme"})"},
      {"GET /api/connect/probe", "/api/connect/probe", all(404), Guard::none},
      {"GET /api/connect/identity", "/api/connect/identity?n=AAAAAAAAAAAAAAAA", all(404), Guard::none},
      // Remote access while off: no row reaches the naming service.
      {"GET /api/admin/connect", "/api/admin/connect", admin(200)},
      {"GET /api/admin/connect/names/{name}", "/api/admin/connect/names/ab", admin(200)},
      {"POST /api/admin/connect", "/api/admin/connect", admin(400), Guard::user, R"({"name":"ab"})"},
      {"PUT /api/admin/connect/port", "/api/admin/connect/port", admin(400), Guard::user, R"({"port":80})"},
      {"DELETE /api/admin/connect/port", "/api/admin/connect/port", admin(400)},
      {"POST /api/admin/connect/code", "/api/admin/connect/code", admin(502)},
      {"DELETE /api/admin/connect/code", "/api/admin/connect/code", admin(200)},
      {"POST /api/admin/connect/check", "/api/admin/connect/check", admin(200)},
      {"DELETE /api/admin/connect", "/api/admin/connect", admin(200)},
      {"GET /api/me", "/api/me", user(200, 200)},
      {"GET /api/img/{id}/{w}", "/api/img/999999/184", {401, 404, 404, 404}},  // no such picture: the plain 404
      {"GET /api/media/{id}/still/{k}", "/api/media/999999/still/0", {401, 404, 404, 404}},  // no such media: the plain 404
      {"GET /api/fan", "/api/fan?p=999999", {401, 404, 404, 404}},              // likewise for a fan
      {"GET /api/admin/events", "/api/admin/events", {401, 403, 403, 0}},  // an endless stream
      {"POST /api/auth/login", "/api/auth/login", all(401), Guard::csrf, R"({"username":"nobody","password":"wrong password"})"},
      // Every session signs out, whatever its state.
      {"POST /api/auth/logout", "/api/auth/logout", all(200), Guard::csrf, "{}", true},
      {"GET /api/admin/timezone", "/api/admin/timezone", admin(200)},
      {"PUT /api/admin/timezone", "/api/admin/timezone", admin(400), Guard::user, R"({"tz":"Not/A_Zone"})"},
      {"GET /api/admin/server-name", "/api/admin/server-name", admin(200)},
      {"PUT /api/admin/server-name", "/api/admin/server-name", admin(200), Guard::user, R"({"name":""})"},  // empty: the default name
      // First-run setup: over in these tests.
      {"GET /api/onboarding/store-proposal", "/api/onboarding/store-proposal", admin(200)},
      {"PUT /api/onboarding/state", "/api/onboarding/state", admin(409), Guard::user, "{}"},
      {"POST /api/onboarding/admin", "/api/onboarding/admin", all(400), Guard::csrf, "{}"},  // "password required"
      {"POST /api/onboarding/library", "/api/onboarding/library", admin(409), Guard::user, "{}"},
      {"POST /api/onboarding/complete", "/api/onboarding/complete", admin(400), Guard::user, "{}"},  // no store yet
      // Journal and encoder capabilities.
      {"GET /api/admin/journal", "/api/admin/journal", admin(200)},
      {"GET /api/admin/journal/download", "/api/admin/journal/download", admin(200)},
      {"GET /api/admin/journal/settings", "/api/admin/journal/settings", admin(200)},
      {"PUT /api/admin/journal/settings", "/api/admin/journal/settings", admin(400), Guard::user, "[]"},
      {"GET /api/admin/caps", "/api/admin/caps", admin(200)},
      {"POST /api/admin/caps/detect", "/api/admin/caps/detect", admin(200), Guard::user, "{}"},
      // Jobs, tasks and next steps.
      {"GET /api/admin/jobs", "/api/admin/jobs", admin(200)},
      {"POST /api/admin/jobs/batch", "/api/admin/jobs/batch", admin(400), Guard::user, "{}"},
      {"POST /api/admin/jobs/retry-failed", "/api/admin/jobs/retry-failed", admin(200), Guard::user, "{}"},
      {"POST /api/admin/jobs/{id}/cancel", "/api/admin/jobs/999999/cancel", admin(404), Guard::user, "{}"},
      {"POST /api/admin/jobs/{id}/retry", "/api/admin/jobs/999999/retry", admin(404), Guard::user, "{}"},
      {"DELETE /api/admin/jobs/{id}", "/api/admin/jobs/999999", admin(404)},
      {"GET /api/admin/tasks", "/api/admin/tasks", admin(200)},
      {"POST /api/admin/tasks/{id}/stop", "/api/admin/tasks/999999/stop", admin(404), Guard::user, "{}"},
      {"GET /api/admin/next-steps", "/api/admin/next-steps", admin(200)},
      {"DELETE /api/admin/next-steps/{id}", "/api/admin/next-steps/999999", admin(200)},  // dismissed
      {"GET /api/admin/sync", "/api/admin/sync", admin(200)},
      {"POST /api/admin/sync/mediadb", "/api/admin/sync/mediadb", admin(200), Guard::user, "{}"},
      // Usage reports: the switch (off here, as it starts), and the web client's posts, answered
      // 204 whatever they hold.
      {"GET /api/admin/usage", "/api/admin/usage", admin(200)},
      {"PUT /api/admin/usage", "/api/admin/usage", admin(200), Guard::user, R"({"on":false})"},
      {"POST /api/usage", "/api/usage", user(204, 204), Guard::user, "{}"},
      // The acquisitions switch: turning them off needs no terms (and, on a fresh server, changes nothing).
      {"PUT /api/admin/acquisitions", "/api/admin/acquisitions", admin(200), Guard::user, R"({"on":false})"},
      // The acquisitions journal: hidden by the gate while acquisitions are off, as they are here
      // (TheAcquisitionsGateByRole asks it with them on).
      {"GET /api/admin/acquisitions/activity", "/api/admin/acquisitions/activity", all(404), Guard::none},
      // The torrents: behind the acquisitions' gate, off here (TheTorrentRoutesByRole asks them
      // while acquisitions are on).
      {"GET /api/admin/torrents", "/api/admin/torrents", all(404), Guard::none},
      {"PUT /api/admin/torrents/settings", "/api/admin/torrents/settings", all(404), Guard::none, "{}"},
      {"POST /api/admin/torrents", "/api/admin/torrents", all(404), Guard::none, R"({"magnet":"http://x"})"},
      {"POST /api/admin/torrents/batch", "/api/admin/torrents/batch", all(404), Guard::none, R"({"ids":[],"action":"removal"})"},
      {"PUT /api/admin/torrents/vpn", "/api/admin/torrents/vpn", all(404), Guard::none, R"({"kind":""})"},
      {"PUT /api/admin/torrents/vpn/direct", "/api/admin/torrents/vpn/direct", all(404), Guard::none, R"({"direct":false})"},
      {"GET /api/admin/torrents/vpn/countries", "/api/admin/torrents/vpn/countries", all(404), Guard::none},
      {"GET /api/admin/torrents/vpn/regions", "/api/admin/torrents/vpn/regions", all(404), Guard::none},
      // A title's releases, their files and the batch on them: behind the same gate.
      {"GET /api/admin/releases/{id}/files", "/api/admin/releases/999/files", all(404), Guard::none},
      {"GET /api/admin/tracking/titles/{id}/releases", "/api/admin/tracking/titles/1/releases", all(404), Guard::none},
      {"POST /api/admin/releases/batch", "/api/admin/releases/batch", all(404), Guard::none, R"({"ids":[]})"},
      {"POST /api/admin/tracking/titles/{id}/query", "/api/admin/tracking/titles/1/query", all(404), Guard::none,
       R"({"queries":["x"]})"},
      // The acquisitions' overview, a title's sheet and the indexers: behind the same gate.
      {"GET /api/admin/tracking", "/api/admin/tracking", all(404), Guard::none},
      {"GET /api/admin/tracking/find", "/api/admin/tracking/find?q=x", all(404), Guard::none},
      {"GET /api/admin/tracking/titles/{id}", "/api/admin/tracking/titles/1", all(404), Guard::none},
      {"POST /api/admin/tracking/titles/{id}/torrent", "/api/admin/tracking/titles/1/torrent", all(404), Guard::none,
       R"({"magnet":"magnet:?xt=urn:btih:ab"})"},
      {"POST /api/admin/tracking/titles/{id}/queries", "/api/admin/tracking/titles/1/queries", all(404), Guard::none, "{}"},
      {"POST /api/admin/tracking/titles/{id}/search", "/api/admin/tracking/titles/1/search", all(404), Guard::none, "{}"},
      {"GET /api/admin/indexers", "/api/admin/indexers", all(404), Guard::none},
      {"POST /api/admin/indexers", "/api/admin/indexers", all(404), Guard::none, R"({"url":"ftp://x"})"},
      {"PUT /api/admin/indexers/{id}", "/api/admin/indexers/999999", all(404), Guard::none, R"({"url":"http://x"})"},
      {"POST /api/admin/indexers/{id}/check", "/api/admin/indexers/999999/check", all(404), Guard::none, "{}"},
      {"DELETE /api/admin/indexers/{id}", "/api/admin/indexers/999999", all(404), Guard::none},
      // The films worth upgrading: behind the same gate.
      {"GET /api/admin/upgrades", "/api/admin/upgrades", all(404), Guard::none},
      {"POST /api/admin/upgrades/best", "/api/admin/upgrades/best", all(404), Guard::none, R"({"ids":[]})"},
      {"POST /api/admin/upgrades/search", "/api/admin/upgrades/search", all(404), Guard::none, R"({"ids":[]})"},
      // The acquisition lists: behind the same gate, but for the films missing from collections.
      {"GET /api/admin/tracking/films", "/api/admin/tracking/films?tab=collections", admin(200)},
      {"GET /api/admin/tracking/films", "/api/admin/tracking/films?tab=wanted", all(404), Guard::none},
      {"GET /api/admin/tracking/series", "/api/admin/tracking/series", all(404), Guard::none},
      {"GET /api/admin/tracking/counts", "/api/admin/tracking/counts", all(404), Guard::none},
      {"POST /api/admin/tracking/batch", "/api/admin/tracking/batch", all(404), Guard::none, R"({"action":"nope"})"},
      {"GET /api/admin/tracking/titles/{id}/episodes", "/api/admin/tracking/titles/1/episodes", all(404), Guard::none},
      // The damaged sources of the Maintenance page: never behind it.
      {"GET /api/admin/wanted", "/api/admin/wanted", admin(200)},
      // The quality administration, behind the acquisitions' gate (off here): the gate answers
      // every role first. TheAcquisitionsGateByRole asks their guards once acquisitions are on.
      {"GET /api/admin/quality", "/api/admin/quality", all(404), Guard::none},
      {"GET /api/admin/quality/replaceable", "/api/admin/quality/replaceable", all(404), Guard::none},
      {"PUT /api/admin/quality/settings", "/api/admin/quality/settings", all(404), Guard::none, "{}"},
      {"GET /api/admin/quality/profiles/new", "/api/admin/quality/profiles/new", all(404), Guard::none},
      {"POST /api/admin/quality/profiles", "/api/admin/quality/profiles", all(404), Guard::none, "{}"},
      {"PUT /api/admin/quality/profiles/{id}", "/api/admin/quality/profiles/999999", all(404), Guard::none, "{}"},
      {"DELETE /api/admin/quality/profiles/{id}", "/api/admin/quality/profiles/999999", all(404), Guard::none},
      // The watch rules and their matches, behind the same gate (off here).
      // TheAcquisitionsGateByRole asks their guards once acquisitions are on.
      {"GET /api/admin/watch", "/api/admin/watch", all(404), Guard::none},
      {"POST /api/admin/watch/rules", "/api/admin/watch/rules", all(404), Guard::none, R"({"name":"x"})"},
      {"PUT /api/admin/watch/rules/{id}", "/api/admin/watch/rules/999999", all(404), Guard::none, R"({"name":"x"})"},
      {"DELETE /api/admin/watch/rules/{id}", "/api/admin/watch/rules/999999", all(404), Guard::none},
      {"POST /api/admin/watch/rules/{id}/past", "/api/admin/watch/rules/999999/past", all(404), Guard::none, "{}"},
      {"GET /api/admin/watch/matches", "/api/admin/watch/matches", all(404), Guard::none},
      {"POST /api/admin/watch/matches/batch", "/api/admin/watch/matches/batch", all(404), Guard::none, R"({"items":[]})"},
      {"GET /api/admin/watch/genres", "/api/admin/watch/genres", all(404), Guard::none},
      {"GET /api/admin/watch/people", "/api/admin/watch/people?q=a", all(404), Guard::none},
      // Checks of outside services and the database backups.
      {"GET /api/admin/checks", "/api/admin/checks", admin(200)},
      {"GET /api/admin/maintenance", "/api/admin/maintenance?show=qa,bogus", admin(200)},
      {"GET /api/admin/maintenance/ids", "/api/admin/maintenance/ids?show=qa", admin(200)},
      {"POST /api/admin/maintenance/batch", "/api/admin/maintenance/batch", admin(400), Guard::user,
       R"({"action":"bogus"})"},  // "unknown action"
      // The media detail and the search by path.
      {"GET /api/admin/media/{id}", "/api/admin/media/999999", admin(404)},
      {"GET /api/admin/media", "/api/admin/media?q=50%25", admin(200)},
      {"GET /api/admin/backups", "/api/admin/backups", admin(200)},
      {"PUT /api/admin/backups", "/api/admin/backups", admin(400), Guard::user, R"({"dir":"rel"})"},
      {"POST /api/admin/backups/run", "/api/admin/backups/run", admin(200), Guard::user, "{}"},
      {"GET /api/admin/backups/{name}", "/api/admin/backups/other.db", admin(404)},  // the plain 404 for an administrator too
      {"POST /api/admin/duplicates/plan", "/api/admin/duplicates/plan", admin(400), Guard::user, "[]"},
      {"POST /api/admin/duplicates/remove", "/api/admin/duplicates/remove", admin(400), Guard::user, "[]"},
      // Collections: the viewer's pages and their administration (no collection exists here).
      {"GET /api/collections", "/api/collections", user(200, 200)},
      {"GET /api/groups/{id}", "/api/groups/999999", user(404, 404)},
      {"GET /api/admin/groups", "/api/admin/groups", admin(200)},
      {"GET /api/admin/groups/{id}", "/api/admin/groups/999999", admin(404)},
      {"POST /api/admin/groups/titles", "/api/admin/groups/titles", admin(200), Guard::user, "{}"},
      {"GET /api/admin/groups/langs", "/api/admin/groups/langs", admin(200)},
      {"POST /api/admin/groups", "/api/admin/groups", admin(400), Guard::user, R"({"name":" "})"},  // "name required"
      {"PUT /api/admin/groups/{id}", "/api/admin/groups/999999", admin(404), Guard::user, R"({"name":"x"})"},
      {"DELETE /api/admin/groups/{id}", "/api/admin/groups/999999", admin(200)},  // nothing to delete is fine
      {"PUT /api/admin/groups/{id}/pin", "/api/admin/groups/999999/pin", admin(404), Guard::user, R"({"pinned":true})"},
      {"PUT /api/admin/landing", "/api/admin/landing", admin(200), Guard::user, R"({"order":[]})"},
      {"PUT /api/admin/worlds/order", "/api/admin/worlds/order", admin(200), Guard::user, R"({"order":[]})"},
      // Collections: the similar condition's editor.
      {"POST /api/admin/groups/similar/fit", "/api/admin/groups/similar/fit", admin(200), Guard::user,
       R"({"in":[],"out":[]})"},
      {"POST /api/admin/groups/similar/search", "/api/admin/groups/similar/search", admin(200), Guard::user,
       R"({"q":" a "})"},
      // Stores, sources and the folder browser.
      {"GET /api/admin/stores", "/api/admin/stores", admin(200)},
      {"POST /api/admin/stores", "/api/admin/stores", admin(400), Guard::user, "[]"},
      {"PATCH /api/admin/stores/{id}", "/api/admin/stores/999999", admin(400), Guard::user, "[]"},
      {"DELETE /api/admin/stores/{id}", "/api/admin/stores/999999", admin(404)},
      {"GET /api/admin/stores/{id}/retire", "/api/admin/stores/999999/retire", admin(404)},
      {"POST /api/admin/stores/{id}/retire", "/api/admin/stores/999999/retire", admin(404), Guard::user, "[]"},
      {"DELETE /api/admin/stores/{id}/retire", "/api/admin/stores/999999/retire", admin(404)},
      {"POST /api/admin/stores/{id}/speed", "/api/admin/stores/999999/speed", admin(404), Guard::user, "{}"},
      {"GET /api/admin/fs", "/api/admin/fs", admin(200)},
      {"GET /api/admin/fs/space", "/api/admin/fs/space", admin(400)},
      {"POST /api/admin/fs/mkdir", "/api/admin/fs/mkdir", admin(400), Guard::user, "[]"},
      {"GET /api/admin/sources", "/api/admin/sources", admin(200)},
      {"POST /api/admin/sources", "/api/admin/sources", admin(400), Guard::user, "[]"},
      {"PATCH /api/admin/sources/{id}", "/api/admin/sources/999999", admin(400), Guard::user, "[]"},
      {"DELETE /api/admin/sources/{id}", "/api/admin/sources/999999", admin(404)},
      {"GET /api/admin/sources/poll", "/api/admin/sources/poll", admin(200)},
      {"PUT /api/admin/sources/poll", "/api/admin/sources/poll", admin(400), Guard::user, "[]"},
      {"POST /api/admin/sources/prescan", "/api/admin/sources/prescan", admin(400), Guard::user, "[]"},
      {"POST /api/admin/sources/scan", "/api/admin/sources/scan", admin(200), Guard::user, "[]"},  // no source to scan
      {"GET /api/admin/sources/{id}/cleanup", "/api/admin/sources/999999/cleanup", admin(404)},
      {"POST /api/admin/sources/{id}/cleanup", "/api/admin/sources/999999/cleanup", admin(404), Guard::user, "[]"},
      // Metadata settings and encoding profiles.
      {"GET /api/admin/meta", "/api/admin/meta", admin(200)},
      {"PUT /api/admin/meta", "/api/admin/meta", admin(400), Guard::user, "[]"},
      // Language models: their settings, the model list and the spending guard.
      {"GET /api/admin/ai", "/api/admin/ai", admin(200)},
      {"PUT /api/admin/ai", "/api/admin/ai", admin(400), Guard::user, R"({"kind":"mistral"})"},
      {"POST /api/admin/ai/models", "/api/admin/ai/models", admin(400), Guard::user, "[]"},
      {"GET /api/admin/ai/state", "/api/admin/ai/state", admin(200)},
      {"POST /api/admin/ai/resume", "/api/admin/ai/resume", admin(200), Guard::user, "{}"},
      {"POST /api/admin/ai/estimate", "/api/admin/ai/estimate", admin(400), Guard::user, R"({"action":"foo"})"},
      // The Matching page (no TMDB key in this server).
      {"GET /api/admin/matching", "/api/admin/matching", admin(200)},
      {"GET /api/admin/matching/search", "/api/admin/matching/search?q=x", admin(400)},
      {"GET /api/admin/matching/shows", "/api/admin/matching/shows", admin(200)},
      {"GET /api/admin/tmdb/{kind}/{id}/brief", "/api/admin/tmdb/movie/1/brief", admin(400)},
      {"GET /api/admin/tmdb/tv/{id}", "/api/admin/tmdb/tv/1", admin(400)},
      {"GET /api/admin/tmdb-img", "/api/admin/tmdb-img?path=/x.jpg", admin(404)},
      {"GET /api/admin/works/search", "/api/admin/works/search?q=x", admin(200)},
      {"POST /api/admin/files/attach", "/api/admin/files/attach", admin(400), Guard::user, "{}"},
      {"POST /api/admin/works/{id}/reidentify", "/api/admin/works/999999/reidentify", admin(404), Guard::user, "{}"},
      {"GET /api/admin/profiles", "/api/admin/profiles", admin(200)},
      {"GET /api/admin/profiles/presets", "/api/admin/profiles/presets", admin(200)},
      {"PUT /api/admin/profiles", "/api/admin/profiles", admin(400), Guard::user, "[]"},
      {"DELETE /api/admin/profiles/{name}", "/api/admin/profiles/nothing-of-that-name", admin(404)},
      {"PUT /api/admin/profiles/type/{kind}", "/api/admin/profiles/type/movie", admin(400), Guard::user, "[]"},
      {"POST /api/admin/profiles/estimate", "/api/admin/profiles/estimate", admin(400), Guard::user, "[]"},
      {"PUT /api/admin/media/{id}/profile", "/api/admin/media/999999/profile", admin(400), Guard::user, "[]"},
      // Encoding workers and how jobs are shared among them.
      {"GET /api/admin/workers", "/api/admin/workers", admin(200)},
      {"POST /api/admin/workers", "/api/admin/workers", admin(400), Guard::user, "[]"},
      {"PUT /api/admin/workers/{id}", "/api/admin/workers/999999", admin(400), Guard::user, "[]"},
      {"POST /api/admin/workers/{id}/drain", "/api/admin/workers/999999/drain", admin(404), Guard::user, "{}"},
      {"POST /api/admin/workers/{id}/resume", "/api/admin/workers/999999/resume", admin(404), Guard::user, "{}"},
      {"DELETE /api/admin/workers/{id}", "/api/admin/workers/999999", admin(404)},
      {"PUT /api/admin/distribution", "/api/admin/distribution", admin(400), Guard::user, "[]"},
      // The worker protocol: the worker's bearer token (or the source's signed token) alone
      // decides; a browser session is no worker.
      {"POST /api/worker/hello", "/api/worker/hello", all(401), Guard::none, "{}"},
      {"POST /api/worker/claim", "/api/worker/claim", all(401), Guard::none, "{}"},
      {"POST /api/worker/chunk/{id}/progress", "/api/worker/chunk/1/progress", all(401), Guard::none, "{}"},
      {"PUT /api/worker/chunk/{id}/file", "/api/worker/chunk/1/file?name=a.mp4", all(401), Guard::none, "{}"},
      {"POST /api/worker/chunk/{id}/done", "/api/worker/chunk/1/done", all(401), Guard::none, "{}"},
      {"POST /api/worker/chunk/{id}/fail", "/api/worker/chunk/1/fail", all(401), Guard::none, "{}"},
      {"GET /api/worker/source/{id}", "/api/worker/source/1?t=bogus", all(401), Guard::none},
      // A title's files by hand: the work 999999 does not exist, so the file is none of its own
      // and a body without a choice is refused.
      {"GET /api/admin/works/{id}/files", "/api/admin/works/999999/files", admin(404)},
      // The administration's catalog.
      {"GET /api/admin/works", "/api/admin/works", admin(200)},
      {"GET /api/admin/works/{id}", "/api/admin/works/999999", admin(404)},
      {"GET /api/admin/works/{id}/brief", "/api/admin/works/999999/brief", admin(404)},
      {"GET /api/admin/media/{id}/brief", "/api/admin/media/999999/brief", admin(404)},
      {"DELETE /api/admin/media/{id}/chapter-names", "/api/admin/media/999999/chapter-names", admin(404)},
      {"GET /api/admin/media/{id}/chapters", "/api/admin/media/999999/chapters", admin(404)},
      // No speech model in this server.
      {"POST /api/admin/media/{id}/transcribe", "/api/admin/media/999999/transcribe", admin(400), Guard::user, "{}"},
      // Track corrections and previews.
      {"GET /api/admin/media/{id}/trackpreview", "/api/admin/media/999999/trackpreview?key=s1", admin(200)},
      {"PUT /api/admin/media/{id}/tracklang", "/api/admin/media/999999/tracklang", admin(404), Guard::user,
       R"({"key":"s1","lang":"fr"})"},
      {"PUT /api/admin/media/{id}/trackforced", "/api/admin/media/999999/trackforced", admin(404), Guard::user,
       R"({"key":"s1","forced":true})"},
      {"PUT /api/admin/media/{id}/trackcommentary", "/api/admin/media/999999/trackcommentary", admin(404),
       Guard::user, R"({"key":"s1","commentary":true})"},
      {"POST /api/admin/tracklang", "/api/admin/tracklang", admin(400), Guard::user,
       R"({"ids":[999999],"kind":"video","lang":"fr"})"},
      // OpenSubtitles: the setting (no key: nothing checked), a media's search (not set up),
      // downloads, translations and dropped tracks of a media that does not exist.
      {"GET /api/admin/opensubtitles", "/api/admin/opensubtitles", admin(200)},
      {"PUT /api/admin/opensubtitles", "/api/admin/opensubtitles", admin(200), Guard::user, R"({"username":""})"},
      {"GET /api/admin/media/{id}/subtitles", "/api/admin/media/999999/subtitles", admin(400)},
      {"POST /api/admin/media/{id}/subtitles", "/api/admin/media/999999/subtitles", admin(404), Guard::user,
       R"({"files":[]})"},
      {"POST /api/admin/media/{id}/translate", "/api/admin/media/999999/translate", admin(404), Guard::user,
       R"({"langs":["de"],"source":0})"},
      {"DELETE /api/admin/media/{id}/subtitle-tracks/{key}", "/api/admin/media/999999/subtitle-tracks/x1", admin(404)},
      // The Jellyfin connection: an address refused before any request, forgetting, the offer, a
      // preview without a connection.
      {"GET /api/admin/jellyfin", "/api/admin/jellyfin", admin(200)},
      {"PUT /api/admin/jellyfin", "/api/admin/jellyfin", admin(400), Guard::user, R"({"url":"ftp://x","key":"k"})"},
      {"DELETE /api/admin/jellyfin", "/api/admin/jellyfin", admin(200)},
      {"PUT /api/admin/jellyfin/offer", "/api/admin/jellyfin/offer", admin(200), Guard::user, R"({"hidden":false})"},
      {"POST /api/admin/jellyfin/preview", "/api/admin/jellyfin/preview", admin(400), Guard::user, R"({})"},
      {"POST /api/admin/jellyfin/import", "/api/admin/jellyfin/import", admin(400), Guard::user, R"({})"},
      {"POST /api/admin/jellyfin/bootstrap", "/api/admin/jellyfin/bootstrap", admin(400), Guard::user, R"({})"},
      {"GET /api/admin/jellyfin/pending", "/api/admin/jellyfin/pending", admin(200)},
      {"DELETE /api/admin/jellyfin/pending", "/api/admin/jellyfin/pending", admin(200)},
      {"PATCH /api/admin/works/{id}", "/api/admin/works/999999", admin(404), Guard::user, "{}"},
      {"POST /api/admin/works/batch", "/api/admin/works/batch", admin(400), Guard::user, "{}"},  // nothing to change
      {"POST /api/admin/works", "/api/admin/works", admin(400), Guard::user, "{}"},              // no kind
      {"GET /api/admin/studios", "/api/admin/studios", admin(200)},
      {"GET /api/admin/people", "/api/admin/people?q=ab", admin(200)},
      {"POST /api/admin/works/{id}/credits", "/api/admin/works/999999/credits", admin(404), Guard::user, R"({"name":"x"})"},
      {"PATCH /api/admin/credits/{id}", "/api/admin/credits/999999", admin(404), Guard::user, "{}"},
      {"DELETE /api/admin/credits/{id}", "/api/admin/credits/999999", admin(200)},
      {"PUT /api/admin/works/{id}/credits/order", "/api/admin/works/999999/credits/order", admin(200), Guard::user, "{}"},
      // Not a multipart form.
      {"POST /api/admin/artwork", "/api/admin/artwork", admin(400), Guard::user, "{}"},
      {"POST /api/admin/credits/{id}/image", "/api/admin/credits/999999/image", admin(404), Guard::user, "{}"},
      {"DELETE /api/admin/credits/{id}/image", "/api/admin/credits/999999/image", admin(200)},
      {"POST /api/admin/works/{id}/files/{media}", "/api/admin/works/999999/files/999999", admin(409), Guard::user, "{}"},
      {"POST /api/admin/works/{id}/files/batch", "/api/admin/works/999999/files/batch", admin(400), Guard::user, "{}"},
      {"POST /api/admin/works/{id}/files/identify", "/api/admin/works/999999/files/identify", admin(400), Guard::user, "{}"},
      // Upload bandwidth.
      {"GET /api/admin/bandwidth", "/api/admin/bandwidth", admin(200)},
      {"PUT /api/admin/bandwidth", "/api/admin/bandwidth", admin(400), Guard::user, "[]"},
      // The speed test goes to BRINDEL_SPEEDTEST_BASE, a closed port here.
      {"POST /api/admin/bandwidth/measure", "/api/admin/bandwidth/measure", admin(502), Guard::user, "{}"},
      {"GET /api/admin/live", "/api/admin/live", admin(200)},
      {"GET /api/admin/status/lifetime", "/api/admin/status/lifetime", admin(200)},
      // The Status page and the dashboard carry the data folder and viewers' labels.
      {"GET /api/admin/status", "/api/admin/status", admin(200)},
      {"GET /api/admin/status/history", "/api/admin/status/history?from=-600", admin(200)},
      {"GET /api/admin/dashboard", "/api/admin/dashboard", admin(200)},
      {"GET /api/admin/activity/counts", "/api/admin/activity/counts", admin(200)},
      {"PUT /api/admin/live", "/api/admin/live", admin(400), Guard::user, "[]"},
      {"POST /api/admin/delivery", "/api/admin/delivery", admin(400), Guard::user, "[]"},
      {"POST /api/admin/sources/{id}/apply-delivery", "/api/admin/sources/999999/apply-delivery", admin(404),
       Guard::user, "[]"},
      // Playback: the media 999999 does not exist (for a Kids profile no more than for anyone).
      {"GET /api/play/{id}", "/api/play/999999", user(404, 404)},
      {"GET /api/play/file/{id}", "/api/play/file/999999", user(404, 404)},
      {"POST /api/play/{id}/incident", "/api/play/999999/incident", user(404, 404), Guard::user, "{}"},
      {"POST /api/track-choice", "/api/track-choice", user(400, 400), Guard::user, "{}"},
      {"GET /api/admin/incidents", "/api/admin/incidents", admin(200)},
      // The title page, favourites and the players' progress reports.
      {"GET /api/works/{id}", "/api/works/999999", user(404, 404)},
      {"PUT /api/works/{id}/favorite", "/api/works/999999/favorite", user(404, 404), Guard::user, "{}"},
      {"DELETE /api/works/{id}/favorite", "/api/works/999999/favorite", user(200, 200), Guard::user, "{}"},
      {"GET /api/favorites", "/api/favorites", user(200, 200)},
      // The cards the viewer's pages showed, for the suggestions.
      {"POST /api/impressions", "/api/impressions", user(200, 200), Guard::user, "{}"},
      {"PUT /api/works/{id}/cut", "/api/works/999999/cut", user(400, 400), Guard::user, "{}"},
      {"PUT /api/works/{id}/layout", "/api/works/999999/layout", user(400, 400), Guard::user, "{}"},
      // Cuts, their seasons and versions, and the episode layouts of the administration.
      {"POST /api/admin/works/{id}/cuts", "/api/admin/works/999999/cuts", admin(404), Guard::user, R"({"name":"Matrix"})"},
      {"PUT /api/admin/works/{id}/cuts/order", "/api/admin/works/999999/cuts/order", admin(409), Guard::user,
       R"({"ids":[999999]})"},
      {"PATCH /api/admin/cuts/{id}", "/api/admin/cuts/999999", admin(404), Guard::user, R"({"name":"Matrix"})"},
      {"DELETE /api/admin/cuts/{id}", "/api/admin/cuts/999999", admin(404)},
      {"POST /api/admin/cuts/{id}/seasons", "/api/admin/cuts/999999/seasons", admin(404), Guard::user, "{}"},
      {"DELETE /api/admin/cuts/{id}/seasons/{n}", "/api/admin/cuts/999999/seasons/1", admin(404)},
      {"PUT /api/admin/cuts/{id}/episodes/order", "/api/admin/cuts/999999/episodes/order", admin(404), Guard::user,
       R"({"season":1,"ids":[]})"},
      {"POST /api/admin/cuts/{id}/versions", "/api/admin/cuts/999999/versions", admin(404), Guard::user,
       R"({"name":"Matrix"})"},
      {"PUT /api/admin/cuts/{id}/versions/order", "/api/admin/cuts/999999/versions/order", admin(409), Guard::user,
       R"({"ids":[999999]})"},
      {"PATCH /api/admin/versions/{id}", "/api/admin/versions/999999", admin(404), Guard::user, R"({"name":"Matrix"})"},
      {"DELETE /api/admin/versions/{id}", "/api/admin/versions/999999", admin(404)},
      {"GET /api/admin/cuts/{id}/layouts/{layout}", "/api/admin/cuts/999999/layouts/aired", admin(404)},
      {"GET /api/admin/works/{id}/layouts", "/api/admin/works/999999/layouts", admin(404)},
      // The images panel of a title (a title without pictures lists none).
      {"GET /api/admin/works/{id}/images", "/api/admin/works/999999/images", admin(200)},
      {"GET /api/admin/works/{id}/images/tmdb", "/api/admin/works/999999/images/tmdb?kind=photo", admin(400)},
      {"POST /api/admin/works/{id}/images/choose", "/api/admin/works/999999/images/choose", admin(400), Guard::user, "{}"},
      {"DELETE /api/admin/works/{id}/images/choose/{kind}", "/api/admin/works/999999/images/choose/poster", admin(200)},
      {"PUT /api/admin/works/{id}/layouts", "/api/admin/works/999999/layouts", admin(404), Guard::user,
       R"({"enabled":["aired"]})"},
      // The splash page of a title and the stills of an episode (a title that does not exist shows
      // TMDB's backdrops and has nothing to take a picture from).
      {"GET /api/admin/works/{id}/splash", "/api/admin/works/999999/splash", admin(200)},
      {"PUT /api/admin/works/{id}/splash", "/api/admin/works/999999/splash", admin(200), Guard::user, "{}"},
      {"GET /api/admin/media/{id}/trick/{i}", "/api/admin/media/999999/trick/0", admin(404)},
      {"GET /api/admin/media/{id}/frame", "/api/admin/media/999999/frame?t=1", admin(404)},
      {"POST /api/admin/works/{id}/frames", "/api/admin/works/999999/frames", admin(400), Guard::user, "{}"},
      {"PATCH /api/admin/works/{id}/frames/{aid}", "/api/admin/works/999999/frames/1", admin(404), Guard::user, "{}"},
      {"POST /api/admin/works/{id}/frames/again", "/api/admin/works/999999/frames/again", admin(200), Guard::user, "{}"},
      {"POST /api/admin/works/{id}/frames/auto", "/api/admin/works/999999/frames/auto", admin(400), Guard::user, "{}"},
      {"PUT /api/admin/works/{id}/frames", "/api/admin/works/999999/frames", admin(200), Guard::user, R"({"ids":[]})"},
      {"DELETE /api/admin/works/{id}/frames/{aid}", "/api/admin/works/999999/frames/1", admin(404)},
      {"POST /api/admin/works/{id}/still", "/api/admin/works/999999/still", admin(404), Guard::user, "{}"},
      // Browsing, search, people and worlds (this server has no world: leaving is all there is).
      {"GET /api/browse/{kind}", "/api/browse/movie", user(200, 200)},
      {"GET /api/search", "/api/search?q=film", user(200, 200)},
      {"GET /api/people/{id}", "/api/people/999999", user(404, 404)},
      {"GET /api/worlds", "/api/worlds", user(200, 200)},
      {"PUT /api/me/world", "/api/me/world", user(200, 200), Guard::user, "{}"},
      {"POST /api/progress", "/api/progress", user(200, 200), Guard::user, "{}"},
      {"POST /api/progress/offline", "/api/progress/offline", user(400, 400), Guard::user, "[]"},
      {"POST /api/admin/media/{id}/thumbs", "/api/admin/media/999999/thumbs", admin(404), Guard::user, "{}"},
      // The colours of a media that does not exist: its view, its preview and its fix.
      {"GET /api/admin/media/{id}/colors", "/api/admin/media/999999/colors", admin(404)},
      {"GET /api/admin/media/{id}/colorpreview", "/api/admin/media/999999/colorpreview?fix=bt709,bt709,bt709,tv",
       admin(404)},
      {"POST /api/admin/media/{id}/colorfix", "/api/admin/media/999999/colorfix", admin(404), Guard::user,
       R"({"fix":{"transfer":"bt709","primaries":"bt709","matrix":"bt709","range":"tv"},"others":true})"},
      // The viewer's home page and its setting.
      {"GET /api/home", "/api/home", user(200, 200)},
      {"GET /api/admin/home/settings", "/api/admin/home/settings", admin(200)},
      {"PUT /api/admin/home/settings", "/api/admin/home/settings", admin(400), Guard::user, "[]"},
      // Downloads: the media 999999 does not exist; the link's token alone decides.
      {"GET /api/download/{id}", "/api/download/999999", user(404, 404)},
      {"POST /api/download/{id}", "/api/download/999999", user(404, 404), Guard::user, "{}"},
      {"GET /api/download/progress/{id}", "/api/download/progress/999999", user(404, 404)},
      {"GET /dl/{tok}/{name}", "/dl/bogus/a.mkv", all(403), Guard::none},
      // Offline copies: the media 999999 does not exist.
      {"GET /api/offline/{id}", "/api/offline/999999", user(404, 404)},
      {"POST /api/offline/{id}", "/api/offline/999999", user(404, 404), Guard::user, "{}"},
      {"DELETE /api/offline/{id}", "/api/offline/999999", user(404, 404)},
      {"POST /api/offline/held", "/api/offline/held", user(200, 200), Guard::user, R"({"media":[999999]})"},
      {"GET /api/admin/offline", "/api/admin/offline", admin(200)},
      {"PUT /api/admin/offline", "/api/admin/offline", admin(400), Guard::user, R"({"days":-1})"},
      {"POST /api/admin/offline/delete", "/api/admin/offline/delete", admin(200), Guard::user, "{}"},
      // Profiles of an account: reachable while a profile must still be chosen; managed only with
      // nothing chosen (every session of this table but the choosing one has chosen); the
      // entry 999999 belongs to nobody here.
      {"GET /api/profiles", "/api/profiles", user(200, 200), Guard::user, nullptr, false, 200},
      {"POST /api/profiles", "/api/profiles", user(403, 403), Guard::user, R"({"name":"Matrix"})", false, 200},
      {"PUT /api/profiles/{id}", "/api/profiles/999999", user(404, 404), Guard::user, "{}", false, 404},
      {"DELETE /api/profiles/{id}", "/api/profiles/999999", user(404, 404), Guard::user, nullptr, false, 404},
      {"POST /api/profiles/{id}/select", "/api/profiles/999999/select", user(404, 403), Guard::user, "{}", false, 404},
      // Leaving ends the choice of the session it is asked with.
      {"POST /api/profiles/leave", "/api/profiles/leave", user(200, 200), Guard::user, "{}", true, 200},
      {"POST /api/profiles/unlock", "/api/profiles/unlock", user(403, 403), Guard::user, "{}", false, 200},
      {"POST /api/profiles/{id}/photo", "/api/profiles/999999/photo", user(404, 404), Guard::user, "{}", false, 404},
      {"DELETE /api/profiles/{id}/photo", "/api/profiles/999999/photo", user(404, 404), Guard::user, nullptr, false, 404},
      {"GET /api/profiles/{id}/photo", "/api/profiles/999999/photo", user(404, 404), Guard::user, nullptr, false, 404},
      {"POST /api/profiles/{id}/extra", "/api/profiles/999999/extra", user(404, 404), Guard::user,
       R"({"minutes":10})", false, 404},
      {"GET /api/me/screen", "/api/me/screen", user(200, 200)},
      // Own settings: the account's other sign-ins are the account's alone; the rest is any viewer's.
      {"GET /api/me/sessions", "/api/me/sessions", user(200, 403)},
      {"DELETE /api/me/history", "/api/me/history", user(200, 200)},
      {"PUT /api/me/junior", "/api/me/junior", user(200, 200), Guard::user, R"({"on":false})"},
      {"PUT /api/me", "/api/me", user(200, 200), Guard::user, "{}"},
      {"GET /api/admin/default-langs", "/api/admin/default-langs", admin(200)},
      {"PUT /api/admin/default-langs", "/api/admin/default-langs", admin(400), Guard::user, R"({"sub_mode":"Forced"})"},
      // The password of the account itself: these sign-ins are fresh and have no password, so only
      // the new password's length is left to refuse.
      {"PUT /api/me/password", "/api/me/password", user(400, 403), Guard::user, R"({"current":"","new":"short"})"},
      // Invitations and sign-in links; the public routes of a link nobody made.
      {"GET /api/admin/invitations", "/api/admin/invitations", admin(200)},
      {"POST /api/admin/invitations", "/api/admin/invitations", admin(400), Guard::user, R"({"birthdate":"soon"})"},
      {"DELETE /api/admin/invitations/{tok}", "/api/admin/invitations/0123456789abcdef", admin(200)},
      {"POST /api/admin/users/{id}/signin-link", "/api/admin/users/999999/signin-link", admin(404), Guard::user, "{}"},
      {"GET /api/invite/{tok}", "/api/invite/bogus", all(404), Guard::none},
      {"GET /api/invite/{tok}/card", "/api/invite/bogus/card", all(410), Guard::none},
      {"POST /api/invite/{tok}/accept", "/api/invite/bogus/accept", all(404), Guard::csrf,
       R"({"username":"matrix","password":"long enough"})"},
      // Passkeys: this server is reached by an IP address, so every ceremony is refused as such.
      {"POST /api/auth/passkey/register/begin", "/api/auth/passkey/register/begin", user(400, 403), Guard::user, "{}"},
      {"POST /api/auth/passkey/register/finish", "/api/auth/passkey/register/finish?key=x", user(400, 403), Guard::user,
       "{}"},
      {"POST /api/auth/passkey/login/begin", "/api/auth/passkey/login/begin", all(400), Guard::csrf, "{}"},
      {"POST /api/auth/passkey/login/finish", "/api/auth/passkey/login/finish?key=x", all(400), Guard::csrf, "{}"},
      {"GET /api/me/passkeys", "/api/me/passkeys", user(200, 403)},
      {"DELETE /api/me/passkeys/{id}", "/api/me/passkeys/none", user(200, 403)},
      // Television pairing: the television's own calls are public; a code is checked and confirmed
      // by a signed-in user (here one that matches no device), devices are the account's.
      {"POST /api/pair/start", "/api/pair/start", all(200), Guard::none, R"({"name":"Matrix TV"})"},
      {"GET /api/pair/status", "/api/pair/status?secret=bogus", all(404), Guard::none},
      {"POST /api/pair/check", "/api/pair/check", user(404, 404), Guard::user, R"({"code":"ZZZ-ZZZ"})"},
      {"POST /api/pair/confirm", "/api/pair/confirm", user(404, 404), Guard::user, R"({"code":"ZZZ-ZZZ"})"},
      {"GET /api/me/devices", "/api/me/devices", user(200, 403)},
      {"DELETE /api/me/devices/{id}", "/api/me/devices/999999", user(200, 403)},
      // Account administration and activity.
      {"GET /api/admin/users", "/api/admin/users", admin(200)},
      {"PATCH /api/admin/users/{id}", "/api/admin/users/999999", admin(404), Guard::user, "{}"},
      {"GET /api/admin/users/{id}/info", "/api/admin/users/999999/info", admin(404)},
      {"GET /api/admin/users/{id}/plays", "/api/admin/users/999999/plays", admin(200)},
      // Request profiling (off here: a client report is refused as such).
      {"GET /api/admin/profile/settings", "/api/admin/profile/settings", admin(200)},
      {"PUT /api/admin/profile/settings", "/api/admin/profile/settings", admin(200), Guard::user, R"({"on":false})"},
      {"GET /api/admin/profile", "/api/admin/profile", admin(200)},
      {"POST /api/admin/profile/reset", "/api/admin/profile/reset", admin(200), Guard::user, "{}"},
      {"GET /api/admin/profile/days", "/api/admin/profile/days?days=7", admin(200)},
      {"POST /api/profile/client", "/api/profile/client", user(409, 409), Guard::user, "{}"},
      {"POST /api/profile/trace", "/api/profile/trace?id=abc&seq=0", user(409, 409), Guard::user, "E"},
      {"GET /api/admin/profile/traces", "/api/admin/profile/traces", admin(200)},
      {"GET /api/admin/profile/traces/{id}", "/api/admin/profile/traces/nope", admin(404)},
      {"DELETE /api/admin/profile/traces/{id}", "/api/admin/profile/traces/nope", admin(200)},
      {"DELETE /api/admin/profile/traces", "/api/admin/profile/traces", admin(200)},
      {"GET /api/admin/profile/suggestions", "/api/admin/profile/suggestions", admin(409)},  // profiling is off
      {"GET /api/admin/report", "/api/admin/report", admin(200)},
      {"POST /api/admin/users/batch", "/api/admin/users/batch", admin(200), Guard::user, R"({"action":"resume","ids":[]})"},
      // Token routes: the token alone decides, whoever asks.
      {"GET /hls/{tok}/master.m3u8", "/hls/bogus/master.m3u8", all(403), Guard::none},
      {"GET /hls/{tok}/v/{id}", "/hls/bogus/v/1", all(403), Guard::none},
      {"GET /hls/{tok}/t/{id}", "/hls/bogus/t/1", all(403), Guard::none},
      {"GET /s/{tok}/{id}", "/s/bogus/1", all(403), Guard::none},
      {"GET /s/{tok}/{id}/pack", "/s/bogus/1/pack", all(403), Guard::none},
      {"GET /s/{tok}/{id}/pack/{i}", "/s/bogus/1/pack/0", all(403), Guard::none},
      {"GET /s/{tok}/{id}/{piece}", "/s/bogus/1/init", all(403), Guard::none},
      {"GET /s/{tok}/{id}/levels", "/s/bogus/1/levels", all(403), Guard::none},
      // Last: it ends the viewer account's other sign-ins (the Kids profile's and the choosing
      // one's among them), so each role asks it with a sign-in of its own.
      {"POST /api/me/sessions/logout-others", "/api/me/sessions/logout-others", user(200, 403), Guard::user, "{}", true},
  };
  return rows;
}

class AccessMatrix : public brindel::testing::ServerE2E {
 protected:
  // The real session lookup instead of the stand-in of ServerE2E.
  void beforeStart() override {
    // Nothing leaves the machine: outside services on closed local ports, no encoder probing.
    ::setenv("BRINDEL_SPEEDTEST_BASE", "http://127.0.0.1:9", 1);
    ::setenv("BRINDEL_MEDIADB_URL", "http://127.0.0.1:9", 1);
    app_->capsDetector = [](server::App&, const std::string&, const norm::Capabilities*) { return norm::Capabilities{}; };
    server::App* a = app_.get();
    server::chainHooks(*app_).withUser = [a](http::Handler next) { return server::withUser(*a, std::move(next)); };
  }

  int64_t user(const std::string& name, const char* role, std::optional<int64_t> parent = std::nullopt,
               bool kids = false, const std::string& limits = "{}") {
    auto r = app_->db->exec(
        "INSERT INTO users(username, name, role, birthdate, created_at, limits, parent_id, kids) "
        "VALUES (?, ?, ?, '1980-01-01', 0, ?, ?, ?)",
        name, name, role, limits, parent, kids ? 1 : 0);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // A session of the account, acting as the profile when one is given, else as the account
  // itself unless it must still choose.
  std::string session(int64_t account, std::optional<int64_t> profile, bool choosing = false) {
    auto tok = server::insertSession(*app_->db, account, std::nullopt, base::nowUnix());
    EXPECT_TRUE(tok);
    if (!tok) return "";
    if (!choosing) {
      EXPECT_TRUE(app_->db->exec("UPDATE sessions SET profile_id = ? WHERE token = ?", profile.value_or(account),
                                 server::tokenHash(*tok)));
    }
    return *tok;
  }
};

TEST_F(AccessMatrix, EveryRouteByRole) {
  int64_t adminID = user("root", "admin");
  int64_t viewerID = user("viewer", "user");
  // The Kids profile, made as the household makes it: by the account with nothing chosen.
  auto made = call(mk("POST", "/api/profiles",
                      {"Cookie: brindel_session=" + session(viewerID, std::nullopt, true), "X-Brindel: 1",
                       "Content-Type: application/json"},
                      R"({"name":"little","kids":true,"age_allowed":7})"));
  ASSERT_EQ(made.status, 200) << made.body;
  const int64_t kidsID = base::parseJSON(made.body).value()["created"].get<int64_t>();
  auto sessionOf = [&](Role r) -> std::string {
    switch (r) {
      case kViewer: return session(viewerID, std::nullopt);
      case kKids: return session(viewerID, kidsID);
      case kAdmin: return session(adminID, std::nullopt);
      case kChoosing: return session(viewerID, std::nullopt, true);
      default: return "";
    }
  };
  std::array<std::string, 5> tokens;
  for (Role r : {kViewer, kKids, kAdmin, kChoosing}) tokens[r] = sessionOf(r);

  // Every registered route has its row, and every row names a registered route.
  http::Mux mux;
  server::routes(*app_, mux);
  std::set<std::string> registered(mux.patterns().begin(), mux.patterns().end());
  std::set<std::string> listed;
  for (const Row& r : table()) listed.insert(r.pattern);
  for (const std::string& p : registered) EXPECT_TRUE(listed.contains(p)) << "no row for the route " << p;
  for (const std::string& p : listed) EXPECT_TRUE(registered.contains(p)) << "a row for no route: " << p;

  for (const Row& r : table()) {
    const std::string method(std::string_view(r.pattern).substr(0, std::string_view(r.pattern).find(' ')));
    const bool changes = method != "GET" && method != "HEAD";
    for (Role who : {kNone, kViewer, kKids, kAdmin, kChoosing}) {
      const int asked = who == kChoosing ? choosingStatus(r) : r.want[who];
      if (asked == 0) continue;
      for (bool header : changes ? std::vector<bool>{true, false} : std::vector<bool>{true}) {
        std::string token = tokens[who];
        if (r.freshSession && who != kNone) token = sessionOf(who);
        std::vector<std::string> headers;
        if (!token.empty()) headers.push_back("Cookie: brindel_session=" + token);
        if (header) headers.push_back("X-Brindel: 1");
        std::optional<std::string> body;
        if (changes && r.body) {
          body = r.body;
          headers.push_back("Content-Type: application/json");
        }
        int want = asked;
        if (!header) {
          if (r.g == Guard::csrf) want = 403;
          // The choice of a profile is asked for before the header.
          if (r.g == Guard::user && !(who == kChoosing && want == 409)) want = who == kNone ? 401 : 403;
        }
        auto got = call(mk(method, r.path, headers, body));
        EXPECT_EQ(got.status, want) << r.pattern << " as " << kRoleNames[who] << (header ? "" : " without X-Brindel")
                                    << ": " << got.body.substr(0, 200);
      }
    }
  }
}

// The acquisitions' gate answers before any guard, to every role, while acquisitions are off;
// while they are on it refuses nothing. Its own route is never behind it.
TEST_F(AccessMatrix, TheAcquisitionsGateByRole) {
  int64_t adminID = user("root", "admin");
  int64_t viewerID = user("viewer", "user");
  const std::map<Role, std::string> tokens = {{kNone, ""},
                                              {kViewer, session(viewerID, std::nullopt)},
                                              {kAdmin, session(adminID, std::nullopt)},
                                              {kChoosing, session(viewerID, std::nullopt, true)}};
  const std::string off = "{\"error\":\"The acquisitions are turned off in the settings.\"}\n";
  struct Gated {
    const char* method;
    const char* path;
  } gated[] = {{"GET", "/api/admin/torrents"}, {"POST", "/api/admin/tracking/batch"}, {"DELETE", "/api/admin/indexers/3"},
               {"GET", "/api/admin/acquisitions/activity"}, {"GET", "/api/admin/releases/1/files"},
               {"GET", "/api/admin/tracking/titles/1/releases"}, {"POST", "/api/admin/releases/batch"},
               {"POST", "/api/admin/tracking/titles/1/query"}, {"GET", "/api/admin/upgrades"},
               {"POST", "/api/admin/upgrades/best"}, {"POST", "/api/admin/upgrades/search"},
               {"GET", "/api/admin/quality"}, {"PUT", "/api/admin/quality/profiles/999999"},
               {"GET", "/api/admin/tracking/films?tab=wanted"}, {"GET", "/api/admin/tracking/series"},
               {"GET", "/api/admin/tracking/counts"}, {"GET", "/api/admin/tracking/titles/1/episodes"},
               {"GET", "/api/admin/watch"}, {"POST", "/api/admin/watch/matches/batch"},
               {"DELETE", "/api/admin/watch/rules/999999"}, {"GET", "/api/admin/watch/people?q=a"}};
  auto ask = [&](Role who, const char* method, const char* path, bool header, std::optional<std::string> body) {
    std::vector<std::string> headers;
    if (!tokens.at(who).empty()) headers.push_back("Cookie: brindel_session=" + tokens.at(who));
    if (header) headers.push_back("X-Brindel: 1");
    if (body) headers.push_back("Content-Type: application/json");
    return call(mk(method, path, headers, body));
  };
  // The gate column: off, then on (turned on by the administrator through the switch's route).
  for (bool on : {false, true}) {
    if (on) {
      auto r = ask(kAdmin, "PUT", "/api/admin/acquisitions", true, R"({"on":true,"accept":true})");
      ASSERT_EQ(r.status, 200) << r.body;
    }
    for (const auto& [who, token] : tokens)
      for (const Gated& g : gated)
        for (bool header : {true, false}) {
          std::optional<std::string> body;
          if (std::string_view(g.method) != "GET") body = "{}";
          auto r = ask(who, g.method, g.path, header, body);
          EXPECT_EQ(r.status == 404 && r.body == off, !on)
              << g.method << " " << g.path << " as " << kRoleNames[who] << (on ? " while on" : " while off") << ": "
              << r.status << " " << r.body;
        }
  }
  // With acquisitions on, the journal's page is an administrator's, acting as itself (a
  // sign-in of an account with a profile must choose one first).
  auto made = ask(kChoosing, "POST", "/api/profiles", true, R"({"name":"little","kids":true,"age_allowed":7})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::map<Role, int> journal = {{kNone, 401}, {kViewer, 403}, {kAdmin, 200}, {kChoosing, 409}};
  for (const auto& [who, status] : journal) {
    auto r = ask(who, "GET", "/api/admin/acquisitions/activity", true, std::nullopt);
    EXPECT_EQ(r.status, status) << kRoleNames[who] << ": " << r.body;
  }
  EXPECT_EQ(ask(kAdmin, "GET", "/api/admin/acquisitions/activity", false, std::nullopt).body,
            "{\"entries\":[],\"more\":false}\n");
  // The releases' routes likewise; the batch also wants X-Brindel.
  struct Releases {
    const char* method;
    const char* path;
    int admin;
    std::optional<std::string> body;
  } releases[] = {{"GET", "/api/admin/releases/999/files", 404, std::nullopt},
                  {"GET", "/api/admin/tracking/titles/1/releases", 200, std::nullopt},
                  {"POST", "/api/admin/releases/batch", 400, R"({"ids":[]})"},
                  {"POST", "/api/admin/tracking/titles/1/query", 409, R"({"queries":[]})"},
                  // The overview, the sheet and the indexers likewise.
                  {"GET", "/api/admin/tracking", 200, std::nullopt},
                  {"GET", "/api/admin/tracking/find?q=x", 409, std::nullopt},
                  {"GET", "/api/admin/tracking/titles/999999", 404, std::nullopt},
                  {"POST", "/api/admin/tracking/titles/999999/torrent", 400, R"({"magnet":"magnet:?xt=urn:btih:ab"})"},
                  {"POST", "/api/admin/tracking/titles/999999/queries", 404, "{}"},
                  {"POST", "/api/admin/tracking/titles/999999/search", 409, "{}"},
                  {"GET", "/api/admin/indexers", 200, std::nullopt},
                  {"POST", "/api/admin/indexers", 400, R"({"url":"ftp://x"})"},
                  {"PUT", "/api/admin/indexers/999999", 404, R"({"url":"http://x"})"},
                  {"POST", "/api/admin/indexers/999999/check", 404, "{}"},
                  {"DELETE", "/api/admin/indexers/999999", 200, std::nullopt}};
  for (const Releases& rel : releases) {
    for (auto [who, status] : journal) {
      if (who == kAdmin) status = rel.admin;
      auto r = ask(who, rel.method, rel.path, true, rel.body);
      EXPECT_EQ(r.status, status) << rel.path << " as " << kRoleNames[who] << ": " << r.body;
    }
  }
  auto bare = ask(kAdmin, "POST", "/api/admin/releases/batch", false, R"({"ids":[]})");
  EXPECT_EQ(bare.status, 403);
  EXPECT_EQ(bare.body, "{\"error\":\"missing X-Brindel header\"}\n");
  // Acquisitions on: the quality, upgrade and watch routes are an administrator's, not acting as a profile (the
  // viewer's sign-in without a profile must choose one).
  std::string tooMany = "{\"ids\":[1";
  for (int i = 2; i <= 101; ++i) tooMany += "," + std::to_string(i);
  tooMany += "]}";
  struct Guarded {
    const char* method;
    const char* path;
    const char* body;
    int ok;
  } quality[] = {{"GET", "/api/admin/quality", nullptr, 200},
                 {"GET", "/api/admin/quality/replaceable", nullptr, 200},
                 {"PUT", "/api/admin/quality/settings", "{}", 200},
                 {"GET", "/api/admin/quality/profiles/new", nullptr, 200},
                 {"POST", "/api/admin/quality/profiles", R"({"name":" "})", 400},
                 {"PUT", "/api/admin/quality/profiles/999999", R"({"name":"x"})", 404},
                 {"DELETE", "/api/admin/quality/profiles/999999", nullptr, 200},
                 {"GET", "/api/admin/upgrades", nullptr, 200},
                 {"POST", "/api/admin/upgrades/best", R"({"ids":[1]})", 200},
                 {"POST", "/api/admin/upgrades/search", tooMany.c_str(), 400},
                 {"GET", "/api/admin/tracking/films?tab=wanted", nullptr, 200},
                 {"GET", "/api/admin/tracking/films?tab=collections", nullptr, 200},
                 {"GET", "/api/admin/tracking/series", nullptr, 200},
                 {"GET", "/api/admin/tracking/counts", nullptr, 200},
                 {"GET", "/api/admin/tracking/titles/1/episodes", nullptr, 200},
                 {"GET", "/api/admin/wanted", nullptr, 200},
                 // The watch routes; those that need TMDB find no key here (409).
                 {"GET", "/api/admin/watch", nullptr, 200},
                 {"POST", "/api/admin/watch/rules", R"({"name":"  "})", 400},
                 {"PUT", "/api/admin/watch/rules/999999", R"({"name":"x"})", 200},
                 {"DELETE", "/api/admin/watch/rules/999999", nullptr, 200},
                 {"POST", "/api/admin/watch/rules/999999/past", "{}", 404},
                 {"GET", "/api/admin/watch/matches", nullptr, 200},
                 {"POST", "/api/admin/watch/matches/batch", R"({"action":"want","items":[{"rule":1,"kind":"movie","tmdb_id":1}]})", 400},
                 {"GET", "/api/admin/watch/genres", nullptr, 409},
                 {"GET", "/api/admin/watch/people?q=a", nullptr, 200},
                 {"POST", "/api/admin/tracking/batch", R"({"action":"nope"})", 400}};
  for (const Guarded& q : quality) {
    const bool changes = std::string_view(q.method) != "GET";
    std::optional<std::string> body;
    if (q.body) body = q.body;
    const std::pair<Role, int> want[] = {{kNone, 401}, {kViewer, 403}, {kChoosing, 409}, {kAdmin, q.ok}};
    for (auto [who, status] : want) {
      auto r = ask(who, q.method, q.path, true, body);
      EXPECT_EQ(r.status, status) << q.method << " " << q.path << " as " << kRoleNames[who] << ": " << r.body;
      if (changes && who == kAdmin) {
        r = ask(who, q.method, q.path, false, body);
        EXPECT_EQ(r.status, 403) << q.method << " " << q.path << " without X-Brindel: " << r.body;
        EXPECT_EQ(r.body, "{\"error\":\"missing X-Brindel header\"}\n");
      }
    }
  }
  // PUT /api/admin/acquisitions keeps its guards whatever the switch (the table above has its
  // row for every role).
  EXPECT_EQ(ask(kNone, "PUT", "/api/admin/acquisitions", true, R"({"on":false})").status, 401);
  EXPECT_EQ(ask(kAdmin, "PUT", "/api/admin/acquisitions", false, R"({"on":false})").status, 403);
  EXPECT_EQ(ask(kViewer, "PUT", "/api/admin/acquisitions", true, R"({"on":false})").status, 403);
  EXPECT_EQ(ask(kAdmin, "PUT", "/api/admin/acquisitions", true, R"({"on":false})").status, 200);
  EXPECT_EQ(ask(kAdmin, "PUT", "/api/admin/acquisitions", true, R"({"on":true})").status, 200);
}

// The torrents' routes while acquisitions are on: an administrator's, not acting as a profile.
TEST_F(AccessMatrix, TheTorrentRoutesByRole) {
  testsupport::EnvVar nordAPI("BRINDEL_NORDVPN_API", "http://127.0.0.1:1"), piaList("BRINDEL_PIA_LIST", "http://127.0.0.1:1");
  testsupport::EnvVar connectAPI("BRINDEL_CONNECT_API", "http://127.0.0.1:1");
  int64_t adminID = user("root", "admin");
  int64_t viewerID = user("viewer", "user");
  const int64_t profileID = user("little", "user", adminID, true);
  const std::string admin = session(adminID, std::nullopt);
  auto on = call(mk("PUT", "/api/admin/acquisitions",
                    {"Cookie: brindel_session=" + admin, "X-Brindel: 1", "Content-Type: application/json"},
                    R"({"on":true,"accept":true})"));
  ASSERT_EQ(on.status, 200) << on.body;
  const std::map<Role, std::string> tokens = {{kNone, ""},
                                              {kViewer, session(viewerID, std::nullopt)},
                                              {kKids, session(adminID, profileID)},
                                              {kAdmin, admin},
                                              {kChoosing, session(adminID, std::nullopt, true)}};
  struct Route {
    const char* method;
    const char* path;
    const char* body;
    int ok;  // the administrator's answer
  } routes[] = {{"GET", "/api/admin/torrents", nullptr, 200},
                {"PUT", "/api/admin/torrents/settings", R"({"folders":["relative"]})", 400},
                {"POST", "/api/admin/torrents", R"({"magnet":"http://x"})", 409},  // no folder yet
                {"POST", "/api/admin/torrents/batch", R"({"ids":[],"action":"removal"})", 200},
                {"PUT", "/api/admin/torrents/vpn", R"({"kind":""})", 400},
                {"PUT", "/api/admin/torrents/vpn/direct", R"({"direct":false})", 200},
                // The providers' lists from nothing listening: a bad gateway.
                {"GET", "/api/admin/torrents/vpn/countries", nullptr, 502},
                {"GET", "/api/admin/torrents/vpn/regions", nullptr, 502}};
  for (const Route& rt : routes)
    for (const auto& [who, token] : tokens)
      for (bool header : {true, false}) {
        if (!header && std::string_view(rt.method) == "GET") continue;
        std::vector<std::string> h;
        if (!token.empty()) h.push_back("Cookie: brindel_session=" + token);
        if (header) h.push_back("X-Brindel: 1");
        std::optional<std::string> body;
        if (rt.body) {
          body = rt.body;
          h.push_back("Content-Type: application/json");
        }
        int want = who == kNone ? 401 : who == kChoosing ? 409 : !header ? 403 : who == kAdmin ? rt.ok : 403;
        auto r = call(mk(rt.method, rt.path, h, body));
        EXPECT_EQ(r.status, want) << rt.method << " " << rt.path << " as " << kRoleNames[who]
                                  << (header ? "" : " without X-Brindel") << ": " << r.body;
        if (who == kAdmin && header && rt.ok == 200) {
          EXPECT_EQ(r.body.find("\"error\""), std::string::npos) << r.body;
        }
      }
}

// Every administrator route that acts on one row by its id, asked about a row that does not
// exist with a body it would otherwise take: the shared 404 "not found", and nothing made.
TEST_F(AccessMatrix, UnknownIdsAreNotFound) {
  int64_t adminID = user("root", "admin");
  std::string cookie = "Cookie: brindel_session=" + session(adminID, std::nullopt);
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"PATCH", "/api/admin/stores/999999", R"({"enabled":true})"},
      {"DELETE", "/api/admin/stores/999999", nullptr},
      {"GET", "/api/admin/stores/999999/retire", nullptr},
      {"POST", "/api/admin/stores/999999/retire", "{}"},
      {"DELETE", "/api/admin/stores/999999/retire", nullptr},
      {"POST", "/api/admin/stores/999999/speed", "{}"},
      {"PATCH", "/api/admin/sources/999999", R"({"enabled":true})"},
      {"DELETE", "/api/admin/sources/999999", nullptr},
      {"PUT", "/api/admin/workers/999999", R"({"name":"renamed","slots":2})"},
      {"PUT", "/api/admin/workers/999999", "{}"},
      {"POST", "/api/admin/workers/999999/drain", "{}"},
      {"POST", "/api/admin/workers/999999/resume", "{}"},
      {"DELETE", "/api/admin/workers/999999", nullptr},
      {"POST", "/api/admin/jobs/999999/cancel", "{}"},
      {"POST", "/api/admin/jobs/999999/retry", "{}"},
      {"DELETE", "/api/admin/jobs/999999", nullptr},
      {"POST", "/api/admin/media/999999/thumbs", "{}"},
      {"DELETE", "/api/admin/media/999999/chapter-names", nullptr},
      {"PUT", "/api/admin/media/999999/tracklang", R"({"key":"x1","lang":"fr"})"},
      {"PUT", "/api/admin/media/999999/trackforced", R"({"key":"x1","forced":false})"},
      {"PUT", "/api/admin/media/999999/trackcommentary", R"({"key":"s1","commentary":false})"},
      {"PATCH", "/api/admin/users/999999", R"({"role":"user"})"},
      {"GET", "/api/admin/users/999999/info", nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> headers{cookie, "X-Brindel: 1"};
    std::optional<std::string> body;
    if (c.body) {
      body = c.body;
      headers.push_back("Content-Type: application/json");
    }
    auto got = call(mk(c.method, c.path, headers, body));
    EXPECT_EQ(got.status, 404) << c.method << " " << c.path << ": " << got.body;
    EXPECT_EQ(got.body, "{\"error\":\"not found\"}\n") << c.method << " " << c.path;
  }
  int64_t made = -1;
  ASSERT_TRUE(app_->db->queryRow("SELECT (SELECT COUNT(*) FROM workers) + (SELECT COUNT(*) FROM jobs WHERE "
                                 "kind IN ('directthumbs', 'evacuate')) + (SELECT COUNT(*) FROM stores)")
                  .scan(made));
  EXPECT_EQ(made, 0);
}

// Writes about a title: a Kids profile that may not see a film is answered as for a film that
// does not exist and nothing is stored; its account, which may, gets its write stored.
TEST_F(AccessMatrix, WritesAboutHiddenTitlesStoreNothing) {
  int64_t viewerID = user("viewer", "user");
  int64_t kidsID = user("little", "user", viewerID, true, R"({"age_allowed":7})");
  cattest::Seed seed(*app_->db);
  const cattest::Film film = seed.film(16, std::string("all"));
  server::refreshAges(*app_);
  const std::string id = std::to_string(film.title), media = std::to_string(film.media);
  const std::string at = std::to_string(base::nowUnix() - 60);
  struct Case {
    const char* what;
    std::string method, path, body;
    int refused;  // the status of a missing title
    std::string error;
    std::string stored;  // counts the rows the write makes for user ?1
  } cases[] = {
      {"favourite", "PUT", "/api/works/" + id + "/favorite", "{}", 404, "title not found",
       "SELECT COUNT(*) FROM favorites WHERE user_id = ?"},
      {"cut", "PUT", "/api/works/" + id + "/cut", R"({"cut":)" + std::to_string(film.cut) + "}", 400,
       "this cut has nothing to play", "SELECT COUNT(*) FROM user_titles WHERE user_id = ?"},
      {"layout", "PUT", "/api/works/" + id + "/layout", R"({"layout":"aired"})", 400,
       "this layout is not offered for this series", "SELECT COUNT(*) FROM user_titles WHERE user_id = ?"},
      {"track choice", "POST", "/api/track-choice", R"({"media_id":)" + media + R"(,"kind":"audio","lang":"fr"})", 400,
       "invalid track choice", "SELECT COUNT(*) FROM track_choices WHERE user_id = ?"},
      {"offline progress", "POST", "/api/progress/offline",
       R"({"media_id":)" + media + R"(,"position":120,"at":)" + at + "}", 404, "not found",
       "SELECT COUNT(*) FROM progress WHERE user_id = ?"},
  };
  const std::string kids = session(viewerID, kidsID), account = session(viewerID, std::nullopt);
  for (const Case& c : cases) {
    auto send = [&](const std::string& tok) {
      return call(mk(c.method, c.path,
                     {"Cookie: brindel_session=" + tok, "X-Brindel: 1", "Content-Type: application/json"}, c.body));
    };
    auto stored = [&](int64_t who) {
      server::flushProgress(*app_);
      int64_t n = -1;
      EXPECT_TRUE(app_->db->queryRow(c.stored, who).scan(n)) << c.stored;
      return n;
    };
    auto refused = send(kids);
    EXPECT_EQ(refused.status, c.refused) << c.what << ": " << refused.body;
    EXPECT_EQ(refused.body, "{\"error\":\"" + c.error + "\"}\n") << c.what;
    EXPECT_EQ(stored(kidsID), 0) << c.what << " stored for the Kids profile";
    auto taken = send(account);
    EXPECT_EQ(taken.status, 200) << c.what << " by the account: " << taken.body;
    EXPECT_EQ(stored(viewerID), 1) << c.what << " by the account";
  }
}

// Numbers from outside in every body a signed-in viewer may send: huge, negative, fractional,
// past the 64-bit range and not a number at all. A member read as a whole number refuses what
// is none (400 "invalid request: …"); nothing answers 500 or brings the server down.
TEST_F(AccessMatrix, BodyNumbersOutOfRange) {
  int64_t viewerID = user("viewer", "user");
  const std::string cookie = "Cookie: brindel_session=" + session(viewerID, std::nullopt);
  struct Member {
    const char* method;
    const char* path;
    const char* name;
    bool whole;  // read as a whole number (else as seconds)
    bool list = false;
    const char* refusal = R"({"error":"invalid request: )";  // how the route's refusal begins
  } members[] = {
      {"POST", "/api/progress", "media_id", true},
      {"POST", "/api/progress", "position", false},
      {"POST", "/api/progress", "buffer", false},
      {"POST", "/api/progress", "shown", true},
      {"POST", "/api/progress", "cuts", true},
      {"POST", "/api/progress", "cut_s", false},
      {"POST", "/api/progress", "sound", true},
      {"POST", "/api/progress/offline", "media_id", true},
      {"POST", "/api/progress/offline", "position", false},
      {"POST", "/api/progress/offline", "at", true},
      {"POST", "/api/track-choice", "media_id", true, false, R"({"error":"invalid track choice"})"},
      {"PUT", "/api/works/1/cut", "cut", true},
      {"PUT", "/api/me/world", "id", true},
      {"POST", "/api/download/1", "video", true},
      {"POST", "/api/download/1", "audio", true, true},
      {"POST", "/api/download/1", "subs", true, true},
      {"POST", "/api/offline/1", "height", true},
      {"POST", "/api/offline/held", "media", true, true},
  };
  struct Number {
    const char* text;
    bool whole;  // a whole number inside the 64-bit range
  } numbers[] = {
      {"1e300", false}, {"-1e300", false}, {"1.5", false}, {"-1", true}, {"9223372036854775808", false},
      {"18446744073709551615", false}, {"-9223372036854775807", true}, {"8589934593", true}, {"1e400", false},
      {"NaN", false},
  };
  for (const Member& m : members) {
    for (const Number& n : numbers) {
      const std::string value = m.list ? std::string("[") + n.text + "]" : n.text;
      const std::string body = std::string(R"({")") + m.name + R"(":)" + value + "}";
      auto got = call(mk(m.method, m.path, {cookie, "X-Brindel: 1", "Content-Type: application/json"}, body));
      const std::string what = std::string(m.method) + " " + m.path + " " + body + ": " + got.body;
      EXPECT_LT(got.status, 500) << what;
      if (m.whole && !n.whole) {
        EXPECT_EQ(got.status, 400) << what;
        // A body that does not read as JSON at all (NaN, 1e400) is refused before any member.
        EXPECT_TRUE(got.body.starts_with(m.refusal) || got.body.starts_with(R"({"error":"invalid request: )")) << what;
      }
    }
  }
  // A time past the clock's range is refused, not turned into a date.
  auto far = call(mk("POST", "/api/progress/offline", {cookie, "X-Brindel: 1", "Content-Type: application/json"},
                     R"({"media_id":1,"position":1,"at":8589934593})"));
  EXPECT_EQ(far.status, 400) << far.body;
  EXPECT_EQ(call(mk("GET", "/api/ping")).status, 200) << "the server still answers";
}

// A resume still of a film hidden from the Kids profile: its account gets the tile, the Kids
// profile the plain 404 of a media that has no pictures at all.
TEST_F(AccessMatrix, StillsOfHiddenTitlesAreNotFound) {
  int64_t viewerID = user("viewer", "user");
  int64_t kidsID = user("little", "user", viewerID, true, R"({"age_allowed":7})");
  cattest::Seed seed(*app_->db);
  const cattest::Film film = seed.film(16, std::string("all"));
  server::refreshAges(*app_);
  const std::string store = app_->cfg.dataDir + "/store";
  std::filesystem::create_directories(store + "/m");
  const base::Json meta = {{"interval", 10}, {"count", 1}, {"cols", 1}, {"w", 2}, {"h", 2}, {"format", "webp"}};
  ASSERT_TRUE(pack::write(store + "/m/trick.pack", meta, std::vector<std::string>{"tile"}));
  auto st = app_->db->exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", store);
  ASSERT_TRUE(st);
  auto stem = app_->db->exec(
      "INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) VALUES (?, 'trick', 0, ?, 'm/trick.pack', ?, 0)",
      film.media, st->lastInsertId, int64_t(std::filesystem::file_size(store + "/m/trick.pack")));
  ASSERT_TRUE(stem);
  ASSERT_TRUE(server::setStemIdx(*app_->db, stem->lastInsertId, meta.dump()));
  const std::string path = "/api/media/" + std::to_string(film.media) + "/still/0";
  auto ask = [&](const std::string& tok) { return call(mk("GET", path, {"Cookie: brindel_session=" + tok, "X-Brindel: 1"})); };
  auto account = ask(session(viewerID, std::nullopt));
  EXPECT_EQ(account.status, 200) << account.body;
  EXPECT_EQ(account.body, "tile");
  auto kids = ask(session(viewerID, kidsID));
  EXPECT_EQ(kids.status, 404);
  EXPECT_EQ(kids.body, "404 page not found\n");
}

// A chapter picture is the media's: a profile that may not see the film gets the answer of
// a missing picture, its account the picture.
TEST_F(AccessMatrix, ChapterPicturesOfHiddenTitlesAreNotFound) {
  int64_t viewerID = user("viewer", "user");
  int64_t kidsID = user("little", "user", viewerID, true, R"({"age_allowed":7})");
  cattest::Seed seed(*app_->db);
  const cattest::Film film = seed.film(16, std::string("all"));
  server::refreshAges(*app_);
  auto art = app_->db->exec("INSERT INTO artwork(owner, owner_id, kind, src, state, position, created_at) "
                            "VALUES ('media', ?, 'chapter', '/nowhere/0-2000.png', 'ready', 0, 0)",
                            film.media);
  ASSERT_TRUE(art);
  const int64_t id = art->lastInsertId;
  const auto dir = std::filesystem::path(app_->cfg.dataDir) / "images" / std::to_string(id % 100) / std::to_string(id);
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "320.jpg") << "jpeg"; }
  const std::string path = "/api/img/" + std::to_string(id) + "/320";
  auto ask = [&](const std::string& tok) { return call(mk("GET", path, {"Cookie: brindel_session=" + tok, "X-Brindel: 1"})); };
  auto account = ask(session(viewerID, std::nullopt));
  EXPECT_EQ(account.status, 200) << account.body;
  EXPECT_EQ(account.body, "jpeg");
  auto kids = ask(session(viewerID, kidsID));
  EXPECT_EQ(kids.status, 404);
  EXPECT_EQ(kids.body, "404 page not found\n");
}

}  // namespace
