/*
 * Turns a track key into the track's stored WebVTT text, cuts a short plain-text preview from it,
 * and registers the administrator's routes over tracks. The text path runs from the key to a stem
 * row, from there to a file in a store, and only a bounded head of that file is read and parsed.
 * The correcting routes read their JSON body member by member and hand the values to the setters
 * of tracklang.h, which decide whether key and value are acceptable. Failures travel back as
 * results, and no data is kept between calls.
 */
#include "server/subs/trackapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include "base/html.h"
#include "base/json.h"
#include "base/jsonfields.h"
#include "base/regex.h"
#include "base/unicode.h"
#include "http/body.h"
#include "server/core/app.h"
#include "server/library/stores.h"
#include "server/playback/stems.h"
#include "server/subs/tracklang.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

base::Error storeUnavailable() { return http::errStatus(503, "store unavailable"); }

// The first WebVTT stem of the key: of the external row, or made by the encode from the
// source stream.
std::optional<StemRow> textStem(App& app, int64_t media, char what, int64_t n) {
  // The order by pass and id decides which stem wins when several match: the first one is returned
  // and the rest are not looked at.
  for (auto& s : queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", media)) {
    if (s.kind != "sub" || s.codec != "vtt") continue;
    // The same number means different things by letter: "x3" wants the stem whose external row is
    // 3, "s3" an encode's stem whose info names source stream 3. External stems are shut out of
    // the second case, since their track number does not name a source stream.
    const bool of = what == 'x' ? s.extSub == n : s.extSub == 0 && s.origin == "source" && s.info.track == n;
    if (of) return std::move(s);
  }
  return std::nullopt;
}

// At most limit bytes of the file from its start; a read error ends the reading. None when
// the file cannot be opened.
std::optional<std::string> readHead(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  // The buffer takes its full size before the first read, so the limit is also the memory used,
  // however short the file is.
  out.resize(limit);
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, out.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both stop here, and what was read so far is kept.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Cuts off the part never filled; the text may end in the middle of a cue when the file is
  // longer than the limit.
  out.resize(got);
  return out;
}

// The route's body as a JSON object, with the adapter's refusals.
base::Result<base::Json> bodyOf(http::Request& r) {
  auto j = http::readJSON(r);
  if (!j) return base::fail(j.error());
  if (!j->is_object()) return base::fail(http::errStatus(400, "invalid request: the body must be a JSON object"));
  return j;
}

// Reads one member as T; `what` is the wording of the expected type, such as "a list of media
// ids".
template <class T>
base::Result<T> bodyMember(const base::Json& body, const char* key, const char* what) {
  T v{};
  if (auto r = http::memberInto(body, key, what, v); !r) return base::fail(r.error());
  return v;
}

// A request without "key" is treated as an empty key, which trackNumber refuses as an invalid
// track.
base::Result<base::Json> previewRoute(App& app, http::Request& r) {
  auto lines = trackPreview(app, http::pathID(r, "id"), r.query("key").value_or(""), 8);
  if (!lines) return base::fail(lines.error());
  base::Json out = base::Json::array();
  for (const auto& l : *lines) out.push_back(l);
  return out;
}

// A PUT of one track's value: its body's "key" and the member named, read as T.
template <class T>
base::Result<base::Json> putRoute(App& app, http::Request& r, const char* name, const char* what,
             base::Result<void> (*set)(App&, int64_t, std::string_view, T)) {
  // Body, key and value are all read before the setter runs, so a request refused for its form
  // changes nothing.
  auto body = bodyOf(r);
  if (!body) return base::fail(body.error());
  auto key = bodyMember<std::string>(*body, "key", "a string");
  if (!key) return base::fail(key.error());
  auto v = bodyMember<T>(*body, name, what);
  if (!v) return base::fail(v.error());
  if (auto s = set(app, http::pathID(r, "id"), *key, *v); !s) return base::fail(s.error());
  return base::Json();
}

// putRoute wants a setter taking exactly its T, here std::string, while setTrackLang takes a view;
// this adapter bridges the two.
base::Result<void> setLang(App& app, int64_t media, std::string_view key, std::string lang) {
  return setTrackLang(app, media, key, lang);
}

base::Result<base::Json> bulkRoute(App& app, http::Request& r) {
  auto body = bodyOf(r);
  if (!body) return base::fail(body.error());
  auto ids = bodyMember<std::vector<int64_t>>(*body, "ids", "a list of media ids");
  if (!ids) return base::fail(ids.error());
  auto kind = bodyMember<std::string>(*body, "kind", "a string");
  if (!kind) return base::fail(kind.error());
  auto lang = bodyMember<std::string>(*body, "lang", "a string");
  if (!lang) return base::fail(lang.error());
  auto dry = bodyMember<bool>(*body, "dry", "true or false");
  if (!dry) return base::fail(dry.error());
  // An empty kind stands for both audio and subtitles.
  if (!kind->empty() && *kind != "audio" && *kind != "sub") return base::fail(http::errStatus(400, "invalid track kind"));
  auto named = setTrackLangs(app, *ids, *kind, *lang, *dry);
  // Tracks named before the error stay named; the answer then carries the error and not the count.
  if (named.error) return base::fail(*named.error);
  return base::Json{{"done", named.done}};
}

}  // namespace

base::Result<subs::VTT> trackText(App& app, int64_t media, std::string_view key, size_t limit) {
  auto n = trackNumber(key);
  if (!n) return base::fail(n.error());
  // key[0] may be read because trackNumber has already refused an empty key; it does not check the
  // letter, so that happens here.
  if (key[0] != 'x' && key[0] != 's') return base::fail(http::errStatus(400, "invalid track"));
  auto stem = textStem(app, media, key[0], *n);
  // A track without WebVTT, one made of pictures for instance, is no error and gives an empty
  // text.
  if (!stem) return subs::VTT{};
  // A stored path that leaves its store is never opened, whatever it names.
  if (!insideStore(stem->path)) return base::fail(storeUnavailable());
  auto path = stemPath(app, stem->storeID, stem->path);
  if (!path) return base::fail(path.error());
  auto text = readHead(*path, limit);
  if (!text) return base::fail(storeUnavailable());
  return subs::parseVTTText(*text);
}

namespace {
constexpr base::Fields kPreviewLine{
    base::field("at", &PreviewLine::at),
    base::field("text", &PreviewLine::text)};
}  // namespace

void to_json(base::Json& j, const PreviewLine& p) { kPreviewLine.write(j, p); }

base::Result<std::vector<PreviewLine>> trackPreview(App& app, int64_t media, std::string_view key, size_t max) {
  auto vtt = trackText(app, media, key, kPreviewBytes);
  if (!vtt) return base::fail(vtt.error());
  std::vector<PreviewLine> out;
  for (const auto& c : vtt->cues) {
    // Only lines kept count towards max, so a cue holding nothing but markup does not use up a
    // place.
    if (out.size() >= max) break;
    std::string t = cueText(c);
    if (t.empty()) continue;
    out.push_back({c.times().first, std::move(t)});
  }
  return out;
}

std::string cueText(const subs::Cue& cue) {
  static const auto tag = base::mustCompile("<[^>]*>");
  std::string t = cue.text;
  // Tags go before the character references are read; the other way round, "&lt;b&gt;" would
  // become a tag and vanish. "<i>Tom &amp; Ann</i>" first becomes "Tom &amp; Ann", then "Tom &
  // Ann".
  RE2::GlobalReplace(&t, *tag, "");
  return std::string(base::trimUnicodeSpace(base::unescapeHTML(t)));
}

void apiTrackLang(App& app, http::Mux& mux) {
  // The handlers keep this plain pointer, so the App must outlive them.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/media/{id}/trackpreview", [a](http::Request& r) { return previewRoute(*a, r); });
  adminRoute(mux, "PUT /api/admin/media/{id}/tracklang", [a](http::Request& r) {
    return putRoute<std::string>(*a, r, "lang", "a string", setLang);
  });
  adminRoute(mux, "PUT /api/admin/media/{id}/trackforced",
             [a](http::Request& r) { return putRoute<bool>(*a, r, "forced", "true or false", setTrackForced); });
  adminRoute(mux, "PUT /api/admin/media/{id}/trackcommentary", [a](http::Request& r) {
    return putRoute<bool>(*a, r, "commentary", "true or false", setTrackCommentary);
  });
  adminRoute(mux, "POST /api/admin/tracklang", [a](http::Request& r) { return bulkRoute(*a, r); });
}

}  // namespace brindel::server
