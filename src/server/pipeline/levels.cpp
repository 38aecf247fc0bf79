#include "server/pipeline/levels.h"

#include <fmt/format.h>

#include "db/read.h"
#include "http/api.h"
#include "http/request.h"
#include "http/writer.h"
#include "loud/loud.h"
#include "server/core/app.h"
#include "server/library/derived.h"
#include "server/playback/access.h"

namespace brindel::server {

std::map<int, double> trackLoudness(App& app, int64_t media) {
  return db::queryMap<int, double>(*app.DB,
                                   "SELECT track, integrated FROM track_levels WHERE media_id = ? AND integrated IS NOT NULL",
                                   media);
}

std::string levelsKey(std::string_view fp, int64_t track) { return fmt::format("{}-{}", fp, track); }

namespace {

void serveLevels(App& app, http::ResponseWriter& w, http::Request& r) {
  auto h = tokenFrom(app, r);
  if (!h) return http::writeText(w, 403, "invalid token\n");
  const int64_t track = http::pathID(r, "id");
  std::string fp;
  if (!app.DB->QueryRow("SELECT fp FROM media WHERE id = ?", h->tok.Media).scan(fp) || fp.empty())
    return http::writeText(w, 404, "404 page not found\n");
  auto blob = getDerived(app, "levels", levelsKey(fp, track));
  if (!blob) return http::writeText(w, 404, "404 page not found\n");
  auto curve = loud::Unpack(*blob);
  if (!curve) return http::writeText(w, 500, curve.error().message() + "\n");
  std::string body;
  body.reserve(2 + curve->levels.size());
  body.push_back(char(curve->step));
  body.push_back(char(curve->usual));
  body.append(curve->levels.begin(), curve->levels.end());
  w.header().set("Content-Type", "application/octet-stream");
  w.header().set("Cache-Control", "private, max-age=86400");
  w.header().set("Content-Length", std::to_string(body.size()));
  w.writeHeader(200);
  if (r.method != "HEAD") (void)w.write(body);
}

}  // namespace

void apiLevels(App& app, http::Mux& mux) {
  App* a = &app;
  mux.route("GET /s/{tok}/{id}/levels", [a](http::ResponseWriter& w, http::Request& r) { serveLevels(*a, w, r); });
}

}  // namespace brindel::server
