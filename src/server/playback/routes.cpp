/*
 * Answers the HTTP requests of a playback: JSON routes that start one or save a track choice, and
 * token routes that deliver playlists, stem bytes, pieces and pack parts. A player reads the
 * master playlist, then variant or subtitle playlists, whose addresses lead back to the /s/ routes
 * registered here. The playlist and piece handlers resolve the token with tokenFrom and write the
 * refusal themselves, while playlistStem and openStem are given the writer, so after an empty
 * result from them the caller just returns. In the variant and piece routes a negative stream id
 * goes to the seams instead of a stored stem.
 */
#include "server/playback/routes.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/jsonvalue.h"
#include "ff/probe.h"
#include "hls/playlist.h"
#include "http/api.h"
#include "http/files.h"
#include "http/request.h"
#include "http/writer.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "server/images/tiles.h"
#include "server/jobs/queue.h"
#include "server/library/hooks.h"
#include "server/playback/access.h"
#include "server/playback/detail/admission.h"
#include "server/playback/bandwidth.h"
#include "server/playback/context.h"
#include "server/playback/detail/master.h"
#include "server/playback/plan.h"
#include "server/playback/seams.h"
#include "server/web/http.h"

namespace brindel::server {

namespace routes_detail {

void invalidToken(http::ResponseWriter& w) { http::writeText(w, 403, "invalid token\n"); }
void pageNotFound(http::ResponseWriter& w) { http::writeText(w, 404, "404 page not found\n"); }

// A stream id of a playlist route: "12" and "12.m3u8" alike; 0 when not a number.
int64_t playlistID(const http::Request& r) {
  // The text left after one ".m3u8" must be a number to its last character: "12.m3u8" gives 12,
  // "12x" and a bare ".m3u8" give 0. A minus sign is accepted, so "-3" gives -3, which variant
  // needs for the ids it hands to the seams.
  std::string_view v = r.pathValue("id");
  if (v.ends_with(".m3u8")) v.remove_suffix(5);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  return ec == std::errc() && end == v.data() + v.size() ? id : 0;
}

// A whole number of decimal digits only; none for anything else.
std::optional<int64_t> strictIndex(std::string_view v) {
  // Any 18 digits fit an int64_t, while 19 may not, so longer text is refused before it is parsed.
  if (v.empty() || v.size() > 18) return std::nullopt;
  int64_t i = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
  // from_chars reads a minus sign by itself, so the sign test is what keeps "-1" from becoming an
  // index. packItem depends on this, as it checks only the upper bound.
  if (ec != std::errc() || end != v.data() + v.size() || v.front() == '-' || v.front() == '+') return std::nullopt;
  return i;
}

// The stem of a playlist route, or the refusal answered.
std::optional<StemFile> playlistStem(App& app, http::ResponseWriter& w, const TokenHold& h, int64_t id) {
  auto f = stemFor(app, h.tok, id);
  if (f) return std::move(*f);
  // The answer is chosen by the exact message of the error, so this wording has to stay equal to
  // the one stemFor gives. Every other error becomes the general 404.
  auto e = http::asApiError(f.error());
  if (e && e->msg == "stem unavailable") http::writeText(w, 404, "stem unavailable\n");
  else pageNotFound(w);
  return std::nullopt;
}

// A playlist with its Cache-Control (none: no header).
void writePlaylist(http::ResponseWriter& w, const std::string& body, const char* cacheControl) {
  w.header().set("Content-Type", "application/vnd.apple.mpegurl");
  if (cacheControl) w.header().set("Cache-Control", cacheControl);
  w.writeHeader(200);
  (void)w.write(body);
}

// The media's frame rate from its analysis; 24 when missing.
double mediaFPS(App& app, int64_t media) {
  std::string fps;
  (void)app.db->queryRow("SELECT COALESCE(json_extract(analysis, '$.fps'), '') FROM media WHERE id = ?", media)
      .scan(fps);
  // fps is still empty when the media has no row or its analysis has no rate, which is why the
  // result of the read can be dropped. Only a rate above 0 is passed on.
  double v = fps.empty() ? 0 : ff::rational(fps);
  return v > 0 ? v : 24;
}

void master(App& app, http::ResponseWriter& w, http::Request& r) {
  auto h = tokenFrom(app, r);
  if (!h) return invalidToken(w);
  auto u = getUser(app, h->tok.user);
  if (!u) return http::writeText(w, 403, "unknown user\n");
  const std::string token(r.pathValue("tok"));
  // The exchange takes the session's prepared plan out in one step, so of two requests at once
  // only one gets it. The other, like a later reload, builds a plan anew from the session's client
  // capabilities, or from default ones when it has none.
  std::shared_ptr<const PlayPlan> plan = h->s->plan.exchange(nullptr);
  if (!plan) {
    ClientCaps caps;
    if (h->s->caps) caps = *h->s->caps;
    plan = std::make_shared<const PlayPlan>(buildPlan(app, h->tok.media, &*u, token, caps));
  }
  // The plan is stored as the offered one before the playlist is written, so it is already in the
  // session when the player acts on what it reads.
  h->s->offered.store(plan);
  // The server:: qualifier picks the playlist builder, not the handler of the same name in this
  // namespace. The answer is not stored by clients because the next request may be built from
  // another plan.
  writePlaylist(w, server::master(*plan, token, h->s->capKbps, r.query("sound") == "light", mediaFPS(app, h->tok.media)),
                "no-store");
}

void variant(App& app, http::ResponseWriter& w, http::Request& r) {
  auto h = tokenFrom(app, r);
  if (!h) return invalidToken(w);
  const int64_t id = playlistID(r);
  if (id == 0) return pageNotFound(w);
  // Negative ids are the streams of a file played as it is and of its conversions.
  if (id < 0) {
    // An unset seam and a seam that knows no such stream both end as an empty body, so both answer
    // 404. The base passed on has no media extension.
    auto& seams = admitting(app);
    auto body = seams.pseudoPlaylist
                    ? seams.pseudoPlaylist(app, h->tok.media, id, fmt::format("/s/{}/{}", r.pathValue("tok"), id))
                    : std::nullopt;
    if (!body) return pageNotFound(w);
    return writePlaylist(w, *body, "private, max-age=3600");
  }
  auto f = playlistStem(app, w, *h, id);
  if (!f) return;
  auto idx = stemIndex(app, f->row);
  if (!idx) return http::writeErr(w, idx.error());
  // The address of stem 12 ends in "/12.mp4"; stemBytes takes the extension off again when the
  // player asks for it.
  writePlaylist(w, hls::media(**idx, fmt::format("/s/{}/{}{}", r.pathValue("tok"), id, kStemExt)),
                "private, max-age=3600");
}

void subtitles(App& app, http::ResponseWriter& w, http::Request& r) {
  auto h = tokenFrom(app, r);
  if (!h) return invalidToken(w);
  auto f = playlistStem(app, w, *h, playlistID(r));
  if (!f) return;
  // Stays 0 when the media cannot be read, and the playlist is then still written, with a length
  // of 0.
  double duration = 0;
  (void)app.db->queryRow("SELECT duration FROM media WHERE id = ?", h->tok.media).scan(duration);
  // The whole subtitle file is a single segment as long as the media. HLS wants a whole-number
  // target duration that the segment does not exceed, hence the rounding up: 5400.2 seconds give a
  // target of 5401 and an EXTINF of 5400.200.
  std::string body = fmt::format(
      "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:{}\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-PLAYLIST-TYPE:VOD\n"
      "#EXTINF:{:.3f},\n/s/{}/{}{}\n#EXT-X-ENDLIST\n",
      static_cast<int64_t>(std::ceil(duration)), duration, r.pathValue("tok"), f->row.id, kVttExt);
  writePlaylist(w, body, nullptr);
}

void stemBytes(App& app, http::ResponseWriter& w, http::Request& r) {
  // The sizes differ only when an extension was removed. The path value is replaced before
  // openStem gets the request, so "12.mp4" and "12" are handled alike from there on.
  if (auto id = r.pathValue("id"); mediaName(id).size() != id.size())
    r.setPathValue("id", std::string(mediaName(id)));
  auto st = openStem(app, w, r, true);
  if (!st) return;
  const StemRow& s = st->stem->row;
  // Subtitle text may be kept by the client for a day, while audio and video are not stored. The
  // type starts as video and is changed only for the two text codecs and for audio, including an
  // original whose own kind is audio.
  const bool text = s.codec == "ass" || s.codec == "vtt";
  std::string type = "video/mp4";
  if (s.codec == "ass") type = "text/x-ssa; charset=utf-8";
  else if (s.codec == "vtt") type = "text/vtt; charset=utf-8";
  else if (s.kind == "audio" || (s.kind == "original" && s.info.origKind == "audio")) type = "audio/mp4";
  w.header().set("Content-Type", type);
  w.header().set("Cache-Control", text ? "private, max-age=86400" : "no-store");
  int64_t sent = 0;
  {
    // Every byte waits for the session's share of the upload and counts as the session's.
    auto out = app.bw->wrap(w, r, st->hold.s);
    // The counter sits outside the paced writer and sees what serveContent writes. It has to be
    // read inside this block, since it ends with it.
    ByteCounter counted(*out);
    http::FileContent content(st->fd, st->size);
    http::serveContent(counted, r, st->stem->path, st->mod, content);
    sent = counted.n;
  }
  // Turns the bytes sent into seconds of video by the file's average rate, then reports them to
  // the session under the stem's height. With a duration of 90000000 at a timescale of 90000 the
  // file lasts 1000 seconds, so 10 MB sent of 100 MB count as 100 seconds. The cast to double
  // keeps the fraction that an integer division would drop.
  if (s.kind == "video" && st->size > 0 && sent > 0) {
    if (auto idx = stemIndex(app, s); idx && (*idx)->timescale > 0) {
      const double seconds = static_cast<double>((*idx)->duration) / (*idx)->timescale;
      st->hold.s->serve(s.H, static_cast<double>(sent) * seconds / static_cast<double>(st->size));
    }
  }
}

void piece(App& app, http::ResponseWriter& w, http::Request& r) {
  auto h = tokenFrom(app, r);
  if (!h) return invalidToken(w);
  const int64_t id = http::pathID(r, "id");
  auto& seams = admitting(app);
  // Only negative ids have pieces, so an id of 0 or more is refused even when the seam is set.
  if (id >= 0 || !seams.servePiece) return pageNotFound(w);
  seams.servePiece(app, w, r, h->tok.media, id, mediaName(r.pathValue("piece")), h->s);
}

void packJSON(App& app, http::ResponseWriter& w, http::Request& r) {
  auto st = openStem(app, w, r);
  if (!st) return;
  auto ph = packHeader(app, *st);
  if (!ph) return http::writeErr(w, ph.error());
  // Stays null when the header has no meta or its text does not parse; the items are sent all the
  // same. Likewise an item whose extra text does not parse just lacks its "x".
  base::Json meta;
  if (!(*ph)->meta.empty()) {
    if (auto m = base::parseJSON((*ph)->meta)) meta = std::move(*m);
  }
  base::Json items = base::Json::array();
  for (const pack::Item& it : (*ph)->items) {
    base::Json item{{"o", it.off}, {"s", it.size}};
    if (!it.extra.empty()) {
      if (auto x = base::parseJSON(it.extra)) item["x"] = std::move(*x);
    }
    items.push_back(std::move(item));
  }
  http::writeJSON(w, 200, base::Json{{"meta", std::move(meta)}, {"items", std::move(items)}});
}

void packItem(App& app, http::ResponseWriter& w, http::Request& r) {
  auto st = openStem(app, w, r);
  if (!st) return;
  auto ph = packHeader(app, *st);
  if (!ph) return http::writeErr(w, ph.error());
  auto i = strictIndex(r.pathValue("i"));
  // The index counts from 0: with 5 items, 4 is the last one served and 5 answers 404.
  if (!i || *i >= static_cast<int64_t>((*ph)->items.size())) return pageNotFound(w);
  // The part is read whole; a header pointing past the end of the file refuses it.
  auto reader = pack::FileReader::borrow(st->fd, st->size, st->stem->path);
  auto part = pack::readPart(reader, **ph, *i);
  if (!part) return pageNotFound(w);
  const StemRow& s = st->stem->row;
  w.header().set("Content-Type", s.kind == "trick" ? trickType(s.idx) : "image/png");
  w.header().set("Cache-Control", "private, max-age=86400");
  w.header().set("Content-Length", std::to_string(part->size()));
  w.writeHeader(200);
  // A HEAD request gets the same headers, with the length of the part, but no body.
  if (r.method != "HEAD") (void)w.write(*part);
}

// The body of POST /api/track-choice.
struct TrackChoiceBody {
  int64_t media_id = 0;
  std::string kind, lang;
  bool forced = false, sdh = false;
};

base::Result<base::Json> saveTrackChoice(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  TrackChoiceBody b;
  if (!body->is_object()) return base::fail(http::errStatus(400, "invalid track choice"));
  const base::Json* v = nullptr;
  // A member that is absent leaves the default in b, and the results of the reads are dropped. Bad
  // input is therefore caught by the check of the values further down, not here.
  if ((v = base::findMember(*body, "media_id"))) (void)base::readValue(*v, b.media_id);
  if ((v = base::findMember(*body, "kind"))) (void)base::readValue(*v, b.kind);
  if ((v = base::findMember(*body, "lang"))) (void)base::readValue(*v, b.lang);
  if ((v = base::findMember(*body, "forced"))) (void)base::readValue(*v, b.forced);
  if ((v = base::findMember(*body, "sdh"))) (void)base::readValue(*v, b.sdh);
  // The route is registered through requireUser, and the code below counts on that when it reads
  // viewer->id.
  const auto viewer = currentUser(r);
  // A media the viewer may not play is answered as one that does not exist.
  const int64_t first = b.media_id > 0 && mediaAllowed(app, b.media_id, viewer.get()) ? mediaWork(app, b.media_id) : 0;
  // An audio choice must name a language, while a subtitle choice may be saved with an empty one.
  if (first == 0 || (b.kind != "audio" && b.kind != "sub") || (b.kind == "audio" && b.lang.empty()))
    return base::fail(http::errStatus(400, "invalid track choice"));
  const int64_t work = rootWork(app, first);
  const int64_t user = viewer->id;
  // Each kind writes only its own columns, so saving a subtitle choice leaves the audio language
  // of the same row as it was, and the other way round. The upsert needs a unique key over user_id
  // and work_id.
  auto done = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    if (b.kind == "sub")
      return db::asVoid(tx.exec(
          "INSERT INTO track_choices(user_id, work_id, sub_lang, sub_forced, sub_sdh) VALUES (?, ?, ?, ?, ?) "
          "ON CONFLICT(user_id, work_id) DO UPDATE SET sub_lang = excluded.sub_lang, sub_forced = "
          "excluded.sub_forced, sub_sdh = excluded.sub_sdh",
          user, work, b.lang, b.forced, b.sdh));
    return db::asVoid(tx.exec(
        "INSERT INTO track_choices(user_id, work_id, audio_lang) VALUES (?, ?, ?) ON CONFLICT(user_id, work_id) DO "
        "UPDATE SET audio_lang = excluded.audio_lang",
        user, work, b.lang));
  });
  if (!done) return base::fail(done.error());
  return base::Json();
}

}  // namespace routes_detail

std::string_view mediaName(std::string_view segment) {
  // The size test keeps a segment that is nothing but an extension whole. One extension at most is
  // removed, so "7.mp4.vtt" becomes "7.mp4". The result is a view into the argument and lives no
  // longer than its text.
  for (std::string_view ext : {".mp4", ".m4s", ".vtt", ".ass"})
    if (segment.size() > ext.size() && segment.ends_with(ext)) return segment.substr(0, segment.size() - ext.size());
  return segment;
}

std::optional<double> startSeconds(std::optional<std::string> text) {
  if (!text || text->empty()) return std::nullopt;
  double v = 0;
  const char* b = text->data();
  const char* e = b + text->size();
  auto [end, ec] = std::from_chars(b, e, v);
  // from_chars also reads "nan" and "inf", which the isfinite test turns away, and stops quietly
  // at trailing text, which the end test catches: "12.5" passes, "12s" does not. Negative numbers
  // pass and are left to the caller.
  if (ec != std::errc() || end != e || !std::isfinite(v)) return std::nullopt;
  return v;
}

void apiPlayback(App& app, http::Mux& mux) {
  using namespace routes_detail;
  // The handlers copy this pointer, so the App must outlive the routes.
  App* a = &app;
  mux.route("POST /api/track-choice",
            requireUser(http::handler([a](http::Request& r) { return saveTrackChoice(*a, r); })));
  mux.route("GET /api/play/{id}", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              // A missing or unreadable "t" is passed to playSlot as -1, which keeps it apart from
              // an explicit start at 0.
              auto info = playSlot(*a, r, http::pathID(r, "id"), http::queryInt(r, "part", 0),
                                   startSeconds(r.query("t")).value_or(-1));
              if (!info) return base::fail(info.error());
              return base::Json(*info);
            })));
  mux.route("GET /api/play/file/{id}", requireUser(http::handler([a](http::Request& r) -> base::Result<base::Json> {
              // Here a missing, unreadable or negative "t" starts at 0, so "t=-5" plays from the
              // beginning.
              const double t = std::max(0.0, startSeconds(r.query("t")).value_or(0));
              auto info = startPlayback(*a, r, http::pathID(r, "id"), SlotPlay{}, t);
              if (!info) return base::fail(info.error());
              return base::Json(*info);
            })));
  mux.route("GET /hls/{tok}/master.m3u8", [a](http::ResponseWriter& w, http::Request& r) { master(*a, w, r); });
  mux.route("GET /hls/{tok}/v/{id}", [a](http::ResponseWriter& w, http::Request& r) { variant(*a, w, r); });
  mux.route("GET /hls/{tok}/t/{id}", [a](http::ResponseWriter& w, http::Request& r) { subtitles(*a, w, r); });
  mux.route("GET /s/{tok}/{id}", [a](http::ResponseWriter& w, http::Request& r) { stemBytes(*a, w, r); });
  mux.route("GET /s/{tok}/{id}/{piece}", [a](http::ResponseWriter& w, http::Request& r) { piece(*a, w, r); });
  mux.route("GET /s/{tok}/{id}/pack", [a](http::ResponseWriter& w, http::Request& r) { packJSON(*a, w, r); });
  mux.route("GET /s/{tok}/{id}/pack/{i}", [a](http::ResponseWriter& w, http::Request& r) { packItem(*a, w, r); });
}

}  // namespace brindel::server
