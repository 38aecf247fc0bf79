#include "server/downloads/detail/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/jsonvalue.h"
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
#include "server/playback/labels.h"
#include "server/playback/plays.h"
#include "server/playback/records.h"
#include "server/playback/stems.h"
#include "server/playback/token.h"

namespace brindel::server {

namespace options_detail {

constexpr auto kSelectionKept = std::chrono::hours(24);

struct suffixes {
  const char *night, *light, *forced, *styled;
};
constexpr suffixes kEnglish{" (night)", " (light)", " (forced)", " (styled)"};
constexpr suffixes kFrench{" (nuit)", " (léger)", " (forcés)", " (stylés)"};

bool videoStem(const stemRow& s) { return s.Kind == "video" || (s.Kind == "original" && s.Info.OrigKind == "video"); }
bool audioStem(const stemRow& s) { return s.Kind == "audio" || (s.Kind == "original" && s.Info.OrigKind == "audio"); }
bool textSub(const stemRow& s) { return s.Kind == "sub" && (s.Codec == "vtt" || s.Codec == "ass"); }

// The characters a file name or a header cannot hold.
bool forbidden(unsigned char c) {
  return c < 0x20 || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' ||
         c == '|';
}

}  // namespace options_detail

void to_json(nlohmann::ordered_json& j, const DLTrack& t) {
  j = nlohmann::ordered_json::object();
  j["stem_id"] = t.StemID;
  j["label"] = t.Label;
  if (!t.Lang.empty()) j["lang"] = t.Lang;
  if (t.Kbps != 0) j["kbps"] = t.Kbps;
  j["size"] = t.Size;
  if (!t.Kind.empty()) j["kind"] = t.Kind;
  if (!t.Codec.empty()) j["codec"] = t.Codec;
  if (t.Height != 0) j["height"] = t.Height;
  if (t.HDR) j["hdr"] = true;
  if (t.Channels != 0) j["channels"] = t.Channels;
  if (t.Light) j["light"] = true;
  if (t.Night) j["night"] = true;
  if (t.Forced) j["forced"] = true;
  if (t.Original) j["original"] = true;
}

void to_json(nlohmann::ordered_json& j, const DLVersion& v) {
  to_json(j, v.V);
  j["media_id"] = v.MediaID;
}

void to_json(nlohmann::ordered_json& j, const DownloadOptions& o) {
  j = nlohmann::ordered_json::object();
  j["video"] = o.Video;
  j["audio"] = o.Audio;
  j["subs"] = o.Subs;
  if (!o.Versions.empty()) j["versions"] = o.Versions;
}

std::string lang3(std::string_view tag) {
  static constexpr std::pair<std::string_view, std::string_view> kLong[] = {
      {"fr", "fre"}, {"en", "eng"}, {"de", "ger"}, {"es", "spa"}, {"it", "ita"}, {"ja", "jpn"}, {"ko", "kor"},
      {"zh", "chi"}, {"pt", "por"}, {"ru", "rus"}, {"nl", "dut"}, {"sv", "swe"}, {"da", "dan"}, {"no", "nor"},
      {"fi", "fin"}, {"pl", "pol"}, {"ar", "ara"}, {"hi", "hin"}, {"tr", "tur"}};
  const std::string base = lang::Base(tag);
  for (const auto& [two, three] : kLong)
    if (base == two) return std::string(three);
  if (base.size() == 3 && std::all_of(base.begin(), base.end(), [](unsigned char c) { return std::isalpha(c); }))
    return base;
  return "und";
}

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
  return out.substr(b, e - b) + "." + std::string(container);
}

base::Result<DownloadOptions> downloadOptions(App& app, int64_t media, const User& u) {
  using namespace options_detail;
  if (!mediaAllowed(app, media, &u)) return base::fail(http::errNotFound());
  if (u.Limits.NoDownload) return base::fail(http::errStatus(403, "downloads are not allowed for this account"));
  const std::string ui = lang::Base(u.UILang) == "fr" ? "fr" : "en";
  const suffixes& sfx = ui == "fr" ? kFrench : kEnglish;

  DownloadOptions out;
  const std::vector<stemRow> stems = queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", media);
  const std::set<int64_t> gone = superseded(stems);
  for (const stemRow& s : stems) {
    if (gone.contains(s.ID)) continue;
    DLTrack t{.StemID = s.ID, .Size = s.Size};
    if (videoStem(s)) {
      t.Kbps = s.Avg / 1000;
      t.Codec = codecFamily(s.Codec);
      t.Height = s.H;
      t.HDR = !s.Dynamic.empty() && s.Dynamic != "sdr";
      t.Original = s.Kind == "original";
      t.Label = fmt::format("{}p {}", s.H, codecLabel(s.Codec));
      if (t.HDR) t.Label += " HDR";
      if (t.Original) t.Label += " (original)";
      out.Video.push_back(std::move(t));
    } else if (audioStem(s)) {
      t.Lang = s.Lang;
      t.Kbps = s.Avg / 1000;
      t.Codec = codecFamily(s.Codec);
      t.Channels = s.Channels;
      t.Night = s.Info.Night;
      t.Light = s.Info.Audio && s.Info.Audio->Light;
      t.Original = s.Kind == "original";
      t.Label = lang::Name(s.Lang, ui) + " " + codecLabel(s.Codec) + " " + channelLayout(s.Channels);
      if (t.Night) t.Label += sfx.night;
      if (t.Light) t.Label += sfx.light;
      out.Audio.push_back(std::move(t));
    } else if (textSub(s)) {
      t.Lang = s.Lang;
      t.Kind = s.Codec;
      t.Forced = s.Info.Forced;
      t.Label = lang::Name(s.Lang, ui);
      if (t.Forced) t.Label += sfx.forced;
      if (s.Codec == "ass") t.Label += sfx.styled;
      out.Subs.push_back(std::move(t));
    }
  }

  // The versions of the title beside this media, each with the media that plays it.
  const std::vector<Placement> placed = placementsOf(*app.DB, media);
  if (!placed.empty()) {
    int64_t episode = 0;
    (void)app.DB->QueryRow("SELECT episode_id FROM slots WHERE id = ?", placed.front().Slot).scan(episode);
    const std::vector<PlayVersion> versions = playVersions(app, placed.front().Slot, episode, u);
    if (!versions.empty()) {
      std::vector<int64_t> slots;
      for (const PlayVersion& v : versions) slots.push_back(v.Slot);
      std::map<int64_t, int64_t> copies;
      auto rows = app.DB->Query(
          "SELECT id, copy FROM slots WHERE copy IS NOT NULL AND id IN (SELECT value FROM json_each(?))",
          db::jsonString(slots));
      if (rows) {
        while (rows->next()) {
          int64_t slot = 0, copy = 0;
          if (rows->scan(slot, copy)) copies[slot] = copy;
        }
      }
      for (const PlayVersion& v : versions) {
        auto it = copies.find(v.Slot);
        out.Versions.push_back(DLVersion{v, it == copies.end() ? 0 : it->second});
      }
    }
  }
  return out;
}

base::Result<base::Json> startDownload(App& app, http::Request& r, int64_t media) {
  struct body {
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

  std::map<int64_t, const DLTrack*> video, audio, subs;
  for (const DLTrack& t : opts->Video) video.emplace(t.StemID, &t);
  for (const DLTrack& t : opts->Audio) audio.emplace(t.StemID, &t);
  for (const DLTrack& t : opts->Subs) subs.emplace(t.StemID, &t);

  auto v = video.find(b.video);
  if (v == video.end()) return base::fail(http::errStatus(400, "choose a video rendition"));
  std::vector<std::string> langs;
  for (int64_t id : b.audio) {
    auto a = audio.find(id);
    if (a == audio.end()) return base::fail(http::errStatus(400, "invalid audio track"));
    langs.push_back(lang::Base(a->second->Lang));
  }
  const bool mp4 = b.container == "mp4";
  std::vector<int64_t> kept;
  for (int64_t id : b.subs) {
    auto s = subs.find(id);
    if (s == subs.end()) return base::fail(http::errStatus(400, "invalid subtitles"));
    if (mp4 && s->second->Kind == "ass") continue;
    kept.push_back(id);
  }

  dlSelection sel;
  sel.Media = media;
  sel.Container = mp4 ? "mp4" : "mkv";
  sel.Name = v->second->Label;
  if (!langs.empty()) {
    sel.Name += " - ";
    for (size_t i = 0; i < langs.size(); ++i) sel.Name += (i ? "+" : "") + langs[i];
  }
  sel.Stems.push_back(b.video);
  sel.Stems.insert(sel.Stems.end(), b.audio.begin(), b.audio.end());
  sel.Stems.insert(sel.Stems.end(), kept.begin(), kept.end());
  return issueDownload(app, r, *user, std::move(sel));
}

base::Result<base::Json> issueDownload(App& app, http::Request& r, const User& u, dlSelection sel) {
  // Where the client is, and room in the upload for a download.
  const bool local = http::IsLocal(http::ClientIP(r, app.origin->proxies));
  if (auto admitted = app.bw->admit("download", local); !admitted) return base::fail(admitted.error());
  // The file name.
  std::string title = mediaTitle(app, sel.Media);
  if (title.empty()) title = fmt::format("media-{}", sel.Media);
  const std::string name = downloadName(title, sel.Name, sel.Container);
  // The download's playback session.
  const std::string signin = sessionToken(r);
  const std::string login = signin.empty() ? "" : tokenHash(signin);
  auto s = newSession(app, u.ID, sel.Media, "download", {[&](playSession& ps) {
                        ps.Account = u.Account;
                        ps.Agent = std::string(r.header("User-Agent"));
                        ps.Login = login;
                        ps.local.store(local);
                      }});
  // The selection, older ones dropped.
  sel.User = u.ID;
  sel.Name = name;
  sel.At = app.clock->now();
  {
    dlSelections& held = downloadsOf(app).selections;
    std::lock_guard lk(held.mu);
    std::erase_if(held.byID, [&](const auto& kv) { return sel.At - kv.second.At > options_detail::kSelectionKept; });
    held.byID[s->ID] = sel;
  }
  // The file's preparation starts now, a failed one tried again.
  if (!sel.Source) (void)prepareDownload(app, true, sel);
  // The token and the answer.
  const std::string token =
      signToken(app, playToken{.User = u.ID, .Media = sel.Media, .Session = s->ID, .Kind = "d", .Login = login});
  base::Json out = base::Json::object();
  out["url"] = "/dl/" + token + "/" + urlPathEscape(name);
  out["name"] = name;
  out["id"] = s->ID;
  return out;
}

std::optional<dlSelection> heldSelection(App& app, int64_t id) {
  dlSelections& held = downloadsOf(app).selections;
  std::lock_guard lk(held.mu);
  auto it = held.byID.find(id);
  if (it == held.byID.end()) return std::nullopt;
  return it->second;
}

}  // namespace brindel::server
