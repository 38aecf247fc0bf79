/*
 * Turns a media's stored stems into download choices, checks the choice a client posts and issues
 * it as a link. A request goes through startDownload, which rebuilds the options for the signed-in
 * user and accepts no stem outside them, then through issueDownload, which admits it, opens a
 * playback session and files the selection under that session's id. heldSelection gives the
 * selection back by the same id. The map of selections is shared between requests and is touched
 * here only under its mutex.
 */
#include "server/downloads/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/origin.h"
#include "lang/lang.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "server/downloads/files.h"
#include "server/library/titlerows.h"
#include "server/pipeline/superseded.h"
#include "server/playback/bandwidth.h"
#include "server/playback/medialabels.h"
#include "server/playback/plays.h"
#include "server/playback/records.h"
#include "server/playback/stems.h"
#include "server/playback/token.h"

namespace brindel::server {

namespace options_detail {

// The age past which issueDownload drops a selection. It is checked only when another download is
// issued, so an older selection stays readable until then.
constexpr auto kSelectionKept = std::chrono::hours(24);

// Each suffix starts with its own space, so a label takes one or several by plain appending.
struct Suffixes {
  const char *night, *light, *forced, *styled;
};
constexpr Suffixes kEnglish{" (night)", " (light)", " (forced)", " (styled)"};
constexpr Suffixes kFrench{" (nuit)", " (léger)", " (forcés)", " (stylés)"};

// A stem of kind "original" can be picture or sound, so its kind alone does not decide:
// info.origKind does.
bool videoStem(const StemRow& s) { return s.kind == "video" || (s.kind == "original" && s.info.origKind == "video"); }
bool audioStem(const StemRow& s) { return s.kind == "audio" || (s.kind == "original" && s.info.origKind == "audio"); }
// Subtitles in another codec fail all three tests, and downloadOptions then leaves them out
// without an error.
bool textSub(const StemRow& s) { return s.kind == "sub" && (s.codec == "vtt" || s.codec == "ass"); }

// The characters a file name or a header cannot hold.
bool forbidden(unsigned char c) {
  // The byte must arrive unsigned: a UTF-8 byte such as 0xC3 would be negative in a signed char,
  // pass for a control character and be lost from accented titles.
  return c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
         c == '|';
}

}  // namespace options_detail

namespace {
constexpr base::Fields kDLTrack{
    base::field("stem_id", &DLTrack::stemID),
    base::field("label", &DLTrack::label),
    base::omitEmpty("lang", &DLTrack::lang),
    base::omitEmpty("kbps", &DLTrack::kbps),
    base::field("size", &DLTrack::size),
    base::omitEmpty("kind", &DLTrack::kind),
    base::omitEmpty("codec", &DLTrack::codec),
    base::omitEmpty("height", &DLTrack::height),
    base::omitEmpty("hdr", &DLTrack::hdr),
    base::omitEmpty("channels", &DLTrack::channels),
    base::omitEmpty("light", &DLTrack::light),
    base::omitEmpty("night", &DLTrack::night),
    base::omitEmpty("forced", &DLTrack::forced),
    base::omitEmpty("original", &DLTrack::original)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const DLTrack& t) { kDLTrack.write(j, t); }

// The version's own members and media_id end up side by side in one flat object, not nested.
void to_json(nlohmann::ordered_json& j, const DLVersion& v) {
  to_json(j, v.V);
  j["media_id"] = v.mediaID;
}

namespace {
constexpr base::Fields kDownloadOptions{
    base::field("video", &DownloadOptions::video),
    base::field("audio", &DownloadOptions::audio),
    base::field("subs", &DownloadOptions::subs),
    base::omitEmpty("versions", &DownloadOptions::versions)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const DownloadOptions& o) { kDownloadOptions.write(j, o); }

std::string lang3(std::string_view tag) {
  static constexpr std::pair<std::string_view, std::string_view> kLong[] = {
      {"fr", "fre"}, {"en", "eng"}, {"de", "ger"}, {"es", "spa"}, {"it", "ita"}, {"ja", "jpn"}, {"ko", "kor"},
      {"zh", "chi"}, {"pt", "por"}, {"ru", "rus"}, {"nl", "dut"}, {"sv", "swe"}, {"da", "dan"}, {"no", "nor"},
      {"fi", "fin"}, {"pl", "pol"}, {"ar", "ara"}, {"hi", "hin"}, {"tr", "tur"}};
  const std::string base = lang::base(tag);
  for (const auto& [two, three] : kLong)
    if (base == two) return std::string(three);
  // A base outside the table passes only with exactly three letters. An empty base, or a
  // two-letter one the table lacks, ends as "und".
  if (base.size() == 3 && std::all_of(base.begin(), base.end(), [](unsigned char c) { return std::isalpha(c); }))
    return base;
  return "und";
}

// One pass over the input, so the "%" of an escape just written is not escaped again: "100% #1?"
// becomes "100%25%20%231%3F". A slash is left alone, which is why issueDownload passes a name that
// downloadName has already cleaned.
std::string urlPathEscape(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case ' ': out += "%20"; break;
      case '#': out += "%23"; break;
      case '?': out += "%3F"; break;
      case '%': out += "%25"; break;
      default: out += c;
    }
  }
  return out;
}

std::string downloadName(std::string_view title, std::string_view label, std::string_view container) {
  const std::string raw = std::string(title) + " - " + std::string(label);
  std::string out;
  // True while the last character read was a forbidden one, so "A<>B" gives "A B". An ordinary
  // space ends the run, so "A: B" keeps two spaces.
  bool run = false;
  for (char c : raw) {
    if (options_detail::forbidden(static_cast<unsigned char>(c))) {
      if (!run) out += ' ';
      run = true;
      continue;
    }
    run = false;
    out += c;
  }
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = out.size();
  while (b < e && space(out[b])) ++b;
  while (e > b && space(out[e - 1])) --e;
  // Trimming comes before the extension is added, so no blank is left in front of the dot.
  return out.substr(b, e - b) + "." + std::string(container);
}

base::Result<DownloadOptions> downloadOptions(App& app, int64_t media, const User& u) {
  using namespace options_detail;
  // Visibility is tested before the download limit, so an account without downloads gets the same
  // 404 as others for a media it may not see, and the 403 does not reveal that it exists.
  if (!mediaAllowed(app, media, &u)) return base::fail(http::errNotFound());
  if (u.limits.noDownload) return base::fail(http::errStatus(403, "downloads are not allowed for this account"));
  // Labels exist in French and English; each other interface language gets the English ones.
  const std::string ui = lang::base(u.uiLang) == "fr" ? "fr" : "en";
  const Suffixes& sfx = ui == "fr" ? kFrench : kEnglish;

  DownloadOptions out;
  const std::vector<StemRow> stems = queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", media);
  // Stems that superseded names are skipped below, and since startDownload checks against this
  // list, they cannot be asked for by id either.
  const std::set<int64_t> gone = superseded(stems);
  for (const StemRow& s : stems) {
    if (gone.contains(s.id)) continue;
    DLTrack t{.stemID = s.id, .size = s.size};
    if (videoStem(s)) {
      // Whole division: an average of 4500999 gives 4500, and one below 1000 gives 0, which the
      // JSON leaves out.
      t.kbps = s.avg / 1000;
      t.codec = codecFamily(s.codec);
      t.height = s.H;
      // A stem with no recorded dynamic counts as not HDR.
      t.hdr = !s.dynamic.empty() && s.dynamic != "sdr";
      t.original = s.kind == "original";
      // startDownload takes this label as the start of the file name, so a change of wording here
      // also renames the files.
      t.label = fmt::format("{}p {}", s.H, codecLabel(s.codec));
      if (t.hdr) t.label += " HDR";
      if (t.original) t.label += " (original)";
      out.video.push_back(std::move(t));
    } else if (audioStem(s)) {
      t.lang = s.lang;
      t.kbps = s.avg / 1000;
      t.codec = codecFamily(s.codec);
      t.channels = s.channels;
      t.night = s.info.night;
      // info.audio may be absent; the stem then counts as not light.
      t.light = s.info.audio && s.info.audio->light;
      t.original = s.kind == "original";
      t.label = lang::name(s.lang, ui) + " " + codecLabel(s.codec) + " " + channelLayout(s.channels);
      if (t.night) t.label += sfx.night;
      if (t.light) t.label += sfx.light;
      out.audio.push_back(std::move(t));
    } else if (textSub(s)) {
      t.lang = s.lang;
      // startDownload reads this kind to drop "ass" subtitles from an mp4.
      t.kind = s.codec;
      t.forced = s.info.forced;
      t.label = lang::name(s.lang, ui);
      if (t.forced) t.label += sfx.forced;
      if (s.codec == "ass") t.label += sfx.styled;
      out.subs.push_back(std::move(t));
    }
  }

  // The versions of the title beside this media, each with the media that plays it.
  const std::vector<Placement> placed = placementsOf(*app.db, media);
  // A media may have several placements; the versions are those of the first one's slot. Without a
  // placement the list stays empty.
  if (!placed.empty()) {
    int64_t episode = 0;
    (void)app.db->queryRow("SELECT episode_id FROM slots WHERE id = ?", placed.front().slot).scan(episode);
    const std::vector<PlayVersion> versions = playVersions(app, placed.front().slot, episode, u);
    if (!versions.empty()) {
      std::vector<int64_t> slots;
      for (const PlayVersion& v : versions) slots.push_back(v.slot);
      std::map<int64_t, int64_t> copies;
      // One query serves all the versions: their slot ids travel as a single JSON list that
      // json_each unfolds. If it fails, the map stays empty and each version is listed with media
      // 0.
      auto rows = app.db->query(
          "SELECT id, copy FROM slots WHERE copy IS NOT NULL AND id IN (SELECT value FROM json_each(?))",
          db::jsonString(slots));
      if (rows) {
        while (rows->next()) {
          int64_t slot = 0, copy = 0;
          if (rows->scan(slot, copy)) copies[slot] = copy;
        }
      }
      for (const PlayVersion& v : versions) {
        auto it = copies.find(v.slot);
        out.versions.push_back(DLVersion{v, it == copies.end() ? 0 : it->second});
      }
    }
  }
  return out;
}

base::Result<base::Json> startDownload(App& app, http::Request& r, int64_t media) {
  struct Body {
    int64_t video = 0;
    std::vector<int64_t> audio, subs;
    std::string container;
  } b;
  auto j = http::readJSON(r);
  if (!j) return base::fail(j.error());
  if (auto x = http::memberInto(*j, "video", "a whole number", b.video); !x) return base::fail(x.error());
  if (auto x = http::memberInto(*j, "audio", "a list of whole numbers", b.audio); !x) return base::fail(x.error());
  if (auto x = http::memberInto(*j, "subs", "a list of whole numbers", b.subs); !x) return base::fail(x.error());
  if (auto x = http::memberInto(*j, "container", "a text", b.container); !x) return base::fail(x.error());
  auto user = currentUser(r);
  if (!user) return base::fail(http::errStatus(401, "authentication required"));
  auto opts = downloadOptions(app, media, *user);
  if (!opts) return base::fail(opts.error());

  // The maps point into the vectors of opts, which must stay unchanged while they are in use. A
  // stem of another media is in none of them and is refused with 400.
  std::map<int64_t, const DLTrack*> video, audio, subs;
  for (const DLTrack& t : opts->video) video.emplace(t.stemID, &t);
  for (const DLTrack& t : opts->audio) audio.emplace(t.stemID, &t);
  for (const DLTrack& t : opts->subs) subs.emplace(t.stemID, &t);

  auto v = video.find(b.video);
  if (v == video.end()) return base::fail(http::errStatus(400, "choose a video rendition"));
  std::vector<std::string> langs;
  for (int64_t id : b.audio) {
    auto a = audio.find(id);
    if (a == audio.end()) return base::fail(http::errStatus(400, "invalid audio track"));
    langs.push_back(lang::base(a->second->lang));
  }
  const bool mp4 = b.container == "mp4";
  std::vector<int64_t> kept;
  for (int64_t id : b.subs) {
    auto s = subs.find(id);
    if (s == subs.end()) return base::fail(http::errStatus(400, "invalid subtitles"));
    // MP4 has no standard place for ASS subtitles, so they are dropped without an error. The id
    // was checked first, so an unknown one still fails.
    if (mp4 && s->second->kind == "ass") continue;
    kept.push_back(id);
  }

  DlSelection sel;
  sel.media = media;
  // Any container other than "mp4", the empty text included, becomes "mkv".
  sel.container = mp4 ? "mp4" : "mkv";
  sel.name = v->second->label;
  if (!langs.empty()) {
    sel.name += " - ";
    // Joins the base languages in the order chosen: "fr" and "en" add " - fr+en" to the video's
    // label. Two tracks of one language name it twice.
    for (size_t i = 0; i < langs.size(); ++i) sel.name += (i ? "+" : "") + langs[i];
  }
  // The order of this list is the order in the output: the video, then sounds and subtitles as the
  // client listed them.
  sel.stems.push_back(b.video);
  sel.stems.insert(sel.stems.end(), b.audio.begin(), b.audio.end());
  sel.stems.insert(sel.stems.end(), kept.begin(), kept.end());
  return issueDownload(app, r, *user, std::move(sel));
}

base::Result<base::Json> issueDownload(App& app, http::Request& r, const User& u, DlSelection sel) {
  // Where the client is, and room in the upload for a download.
  const bool local = http::isLocal(http::clientIP(r, app.origin->proxies), *app.origin->own);
  // Admission comes before anything is created, so a refused request leaves neither a session nor
  // a selection behind.
  if (auto admitted = app.bw->admit("download", local); !admitted) return base::fail(admitted.error());
  // The file name.
  std::string title = mediaTitle(app, sel.media);
  if (title.empty()) title = fmt::format("media-{}", sel.media);
  const std::string name = downloadName(title, sel.name, sel.container);
  // The download's playback session.
  const std::string signin = sessionToken(r);
  // The session and the play token both carry this hash, never the sign-in token itself. It is
  // empty when the request has none.
  const std::string login = signin.empty() ? "" : tokenHash(signin);
  auto s = newSession(app, u.id, sel.media, "download", {[&](PlaySession& ps) {
                        ps.account = u.account;
                        ps.agent = std::string(r.header("User-Agent"));
                        ps.login = login;
                        ps.local.store(local);
                      }});
  // The selection, older ones dropped.
  sel.user = u.id;
  sel.name = name;
  sel.at = app.clock->now();
  {
    // The lock covers the clean-up and the insertion and is released before the preparation
    // starts, so other requests do not wait for that. The map gets a copy because sel is still
    // needed below.
    DlSelections& held = downloadsOf(app).selections;
    std::lock_guard lk(held.mu);
    std::erase_if(held.byID, [&](const auto& kv) { return sel.at - kv.second.at > options_detail::kSelectionKept; });
    held.byID[s->id] = sel;
  }
  // The file's preparation starts now, a failed one tried again.
  if (!sel.source) (void)prepareDownload(app, true, sel);
  // The token and the answer.
  const std::string token =
      signToken(app, PlayToken{.user = u.id, .media = sel.media, .session = s->id, .kind = "d", .login = login});
  base::Json out = base::Json::object();
  out["url"] = "/dl/" + token + "/" + urlPathEscape(name);
  out["name"] = name;
  out["id"] = s->id;
  return out;
}

// Returns a copy, so the caller can go on using it after the lock is released, even if
// issueDownload drops the entry meanwhile.
std::optional<DlSelection> heldSelection(App& app, int64_t id) {
  DlSelections& held = downloadsOf(app).selections;
  std::lock_guard lk(held.mu);
  auto it = held.byID.find(id);
  if (it == held.byID.end()) return std::nullopt;
  return it->second;
}

}  // namespace brindel::server
