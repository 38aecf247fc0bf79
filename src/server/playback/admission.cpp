#include "server/playback/admission.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "db/read.h"
#include "http/api.h"
#include "http/origin.h"
#include "http/request.h"
#include "server/accounts/limits.h"
#include "server/accounts/passwords.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/core/app.h"
#include "server/library/sources.h"
#include "server/library/titlerows.h"
#include "server/pipeline/levels.h"
#include "server/playback/bandwidth.h"
#include "server/playback/caps.h"
#include "server/playback/incidents.h"
#include "server/playback/labels.h"
#include "server/playback/seams.h"
#include "server/playback/token.h"

namespace brindel::server {

namespace admission_detail {

const char* const kBusy = "The server is busy: try again in a few minutes.";
const char* const kCannotPlay = "This title cannot be played on this device.";

// Ends the new session on every way out but the answer.
struct endUnlessAdmitted {
  App& app;
  int64_t id;
  bool admitted = false;
  ~endUnlessAdmitted() {
    if (!admitted) endSession(app, id);
  }
};

// The user's limits narrow the picture (size, formats, HDR, stereo).
bool limitsPicture(const UserLimits& l) { return l.MaxHeight > 0 || !l.Codecs.empty() || l.NoHDR || l.Stereo; }

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

// The other sign-ins of the account that stream now, sign-ins compared by their first 16
// characters (a session rebuilt from a token knows only those).
int otherStreams(App& app, int64_t account, std::string_view login) {
  std::vector<PlaySeen> seen;
  for (const auto& s : sessionsWithin(app, true))
    seen.push_back(PlaySeen{.Account = s->Account, .Kind = s->Kind, .Login = s->Login.substr(0, 16)});
  return streamsElsewhere(seen, account, login.substr(0, 16));
}

}  // namespace admission_detail

void to_json(nlohmann::ordered_json& j, const RungInfo& r) {
  j = nlohmann::ordered_json{{"id", r.id},           {"width", r.width}, {"height", r.height},
                             {"codec", r.codec},     {"dynamic", r.dynamic}, {"kbps", r.kbps}};
  if (r.live) j["live"] = true;
  if (r.source) j["source"] = true;
}

void to_json(nlohmann::ordered_json& j, const playChapter& c) {
  j = nlohmann::ordered_json{{"start", c.start}, {"end", c.end}, {"title", c.title}};
  if (c.image != 0) j["image"] = c.image;
}

void to_json(nlohmann::ordered_json& j, const PlayInfo& p) {
  const playTitles& t = p.titles;
  j = nlohmann::ordered_json::object();
  j["token"] = p.token;
  j["master"] = p.master;
  j["media_id"] = p.media_id;
  j["work_id"] = t.work_id;
  j["title"] = t.title;
  if (!t.sub.empty()) j["sub"] = t.sub;
  j["duration"] = p.duration;
  if (p.slot != 0) j["slot"] = p.slot;
  if (p.start != 0) j["start"] = p.start;
  if (p.end != 0) j["end"] = p.end;
  if (p.offset != 0) j["offset"] = p.offset;
  j["position"] = p.position;
  j["audio"] = nlohmann::ordered_json::array();
  for (const auto& a : p.audio) j["audio"].push_back(a);
  j["subs"] = nlohmann::ordered_json::array();
  for (const auto& s : p.subs) j["subs"].push_back(s);
  j["chapters"] = nlohmann::ordered_json::array();
  for (const auto& c : p.chapters) j["chapters"].push_back(c);
  if (!p.hashes.empty()) {
    auto& h = j["hashes"] = nlohmann::ordered_json::object();
    for (const auto& [id, hash] : p.hashes) h[std::to_string(id)] = hash;
  }
  if (!p.chapter_names.empty()) j["chapter_names"] = p.chapter_names;
  if (p.trick) j["trick"] = *p.trick;
  if (t.next) j["next"] = *t.next;
  if (t.prev) j["prev"] = *t.prev;
  if (t.part != 0) j["part"] = t.part;
  if (t.parts != 0) j["parts"] = t.parts;
  if (t.backdrop != 0) j["backdrop"] = t.backdrop;
  if (t.still != 0) j["still"] = t.still;
  if (t.logo != 0) j["logo"] = t.logo;
  j["rungs"] = nlohmann::ordered_json::array();
  for (const auto& r : p.rungs) j["rungs"].push_back(r);
  j["sounds"] = nlohmann::ordered_json::array();
  for (const auto& s : p.sounds) j["sounds"].push_back(s);
  j["target"] = p.target;
  auto& l = j["loudness"] = nlohmann::ordered_json::object();
  for (const auto& [track, lufs] : p.loudness) l[std::to_string(track)] = lufs;
  if (!t.edition.empty()) j["edition"] = t.edition;
  if (t.year != 0) j["year"] = t.year;
  if (!t.versions.empty()) {
    auto& v = j["versions"] = nlohmann::ordered_json::array();
    for (const auto& x : t.versions) v.push_back(x);
  }
  if (p.local) j["local"] = true;
  if (!p.net.empty()) j["net"] = p.net;
  if (p.profiling) j["profiling"] = true;
}

std::vector<RungInfo> listRungs(const playPlan& p, int capKbps) {
  int64_t audioPeak = 0;
  for (const stemRow& a : p.audios) audioPeak = std::max(audioPeak, a.Peak);
  std::vector<RungInfo> out;
  for (const stemRow& v : p.videos) {
    if (!(capKbps < 1 || capKbps >= (audioPeak + v.Peak) / 1000 || out.empty())) continue;
    out.push_back(RungInfo{.id = v.ID,
                           .width = v.W,
                           .height = v.H,
                           .codec = codecLabel(v.Codec),
                           .dynamic = v.Dynamic,
                           .kbps = v.Peak / 1000,
                           .live = v.ID < -999,
                           .source = v.Kind == "original"});
  }
  return out;
}

base::Result<PlayInfo> startPlayback(App& app, http::Request& r, int64_t media, const slotPlay& at, double position) {
  using namespace admission_detail;
  // 1. The acting user and whether this is an administrator's preview.
  auto user = currentUser(r);
  if (!user) return base::fail(http::errStatus(401, "authentication required"));
  const User& u = *user;
  const bool preview = adminPreview(r, u);
  // 2-3. The media, its duration and its passes.
  double duration = 0;
  int64_t passes = 0;
  std::string fp;
  if (!app.DB->QueryRow("SELECT duration, passes_done, fp FROM media WHERE id = ?", media).scan(duration, passes, fp) ||
      duration <= 0)
    return base::fail(http::errNotFound());
  if (passes < 1) {
    if (preview) return base::fail(http::errStatus(409, "This file cannot be played yet: it is being prepared."));
    return base::fail(http::errNotFound());
  }
  auto& seams = admitting(app);
  // 4. What the viewer may see, and screen time.
  if (!preview) {
    if (!incidentMediaAllowed(app, u, media)) return base::fail(http::errNotFound());
    if (seams.screenStart) {
      if (auto ok = seams.screenStart(app, u, media); !ok) return base::fail(ok.error());
    }
  }
  // 5. A file played as it is must be where its source was.
  if (seams.mediaDirect && seams.mediaDirect(app, media)) {
    if (auto p = resolvePath(app, fp); !p) {
      playIncident(app, r, u, media, "offline", p.error().message());
      return base::fail(http::errStatus(503, "This title is unavailable for the moment."));
    }
  }
  // 6. The player's capabilities, then narrowed by the user's limits.
  clientCaps sent;
  if (auto c = r.query("caps"); c && !c->empty()) sent = parseCaps(*c);
  if (sent.Video.empty()) sent.Video = {"avc1"};
  clientCaps caps = apply(u.Limits, sent);
  // 7. The sign-in (none for a request signed in without a session token: the hash of an
  // empty token would name no sign-in and refuse the playback at its first check).
  const std::string signin = sessionToken(r);
  const std::string login = signin.empty() ? "" : tokenHash(signin);
  // 8. Streams on the account's other sign-ins.
  if (u.Limits.MaxStreams > 0 && otherStreams(app, u.Account, login) >= u.Limits.MaxStreams) {
    playIncident(app, r, u, media, "streams", std::to_string(u.Limits.MaxStreams));
    return base::fail(
        http::errStatus(429, fmt::format("this account can watch on {} devices at a time", u.Limits.MaxStreams)));
  }
  // 9. The cap in kb/s (0 none): the upload budget's (a playback is never refused there),
  // lowered to the user's max_kbps.
  const std::string client = http::ClientIP(r, app.origin->proxies);
  const bool local = http::IsLocal(client);
  int cap = app.bw->admit("stream", local).value_or(0);
  if (u.Limits.MaxKbps > 0 && (cap == 0 || cap > u.Limits.MaxKbps)) cap = u.Limits.MaxKbps;
  // 10. The session; from here on every refusal ends it.
  auto s = newSession(app, u.ID, media, "stream",
                      {[&](playSession& ps) {
                        ps.Account = u.Account;
                        ps.Agent = std::string(r.header("User-Agent"));
                        ps.Device = pairedDevice(app, login);
                        ps.CapKbps = cap;
                        ps.Login = login;
                        ps.StartAt = position;
                        ps.At = at;
                        ps.local.store(local);
                      }},
                      std::make_shared<const clientCaps>(caps));
  endUnlessAdmitted guard{app, s->ID};
  // 11. The same sign-in stops its other playbacks.
  endDevicePlaybacks(app, login, s->ID);
  // 12. The token.
  const std::string token = signToken(app, playToken{.User = u.ID,
                                                     .Media = media,
                                                     .Session = s->ID,
                                                     .Kind = preview ? "l" : "p",
                                                     .Login = login,
                                                     .Slot = at.Slot,
                                                     .Part = at.Part});
  // 13-14. The plan; a plan without video refuses.
  auto plan = std::make_shared<playPlan>(buildPlan(app, media, &u, token, caps));
  if (plan->videos.empty()) {
    if (plan->liveFull) {
      playIncident(app, r, u, media, "live_full", "");
      return base::fail(http::errStatus(503, kBusy));
    }
    const std::string codecs = joined(caps.Video);
    if (limitsPicture(u.Limits) && !buildPlan(app, media, nullptr, token, sent).videos.empty())
      playIncident(app, r, u, media, "not_allowed", codecs);
    else if (!plan->noLive.empty())
      playIncident(app, r, u, media, "no_live", plan->noLive);
    else if (plan->direct)
      playIncident(app, r, u, media, "no_encoder", codecs);
    else
      playIncident(app, r, u, media, "no_rendition", codecs);
    return base::fail(http::errStatus(415, kCannotPlay));
  }
  // 15. The file's own video in a range the player did not declare.
  if (plan->hdrAsIs) playIncident(app, r, u, media, "hdr_as_is", plan->noLive);
  // 16. A file played as it is and converted on the fly needs a place now.
  if (plan->direct &&
      std::none_of(plan->videos.begin(), plan->videos.end(), [](const stemRow& v) { return v.ID == -1; }) &&
      seams.liveTake && !seams.liveTake(app, s->ID)) {
    playIncident(app, r, u, media, "live_full", "");
    return base::fail(http::errStatus(503, kBusy));
  }
  // 17. The plan and its sounds go to the session.
  s->plan.store(plan);
  s->setSounds(plan->audioInfo);
  // 18. The answer.
  PlayInfo info;
  info.token = token;
  info.master = "/hls/" + token + "/master.m3u8";
  info.media_id = media;
  info.duration = duration;
  info.local = local;
  info.net = http::NetKey(client);
  info.profiling = seams.profiling && seams.profiling(app);
  info.slot = at.Slot;
  info.start = at.Start;
  info.end = at.End;
  info.offset = at.Offset;
  info.position = position;
  info.audio = plan->audioInfo;
  info.subs = plan->subInfo;
  info.loudness = trackLoudness(app, media);
  info.target = plan->target;
  info.sounds = sounds(*plan, info.loudness, plan->target);
  if (plan->direct && seams.directWarm) seams.directWarm(app, media, *plan, s->CapKbps, position);
  // 19. Chapters with their pictures.
  if (seams.mediaChapters) {
    mediaChapterList ch = seams.mediaChapters(app, media);
    chapterPictureList pics;
    if (seams.chapterPictures && !ch.Chapters.empty()) pics = seams.chapterPictures(app, media, ch.Chapters);
    std::vector<int64_t> ids;
    for (size_t i = 0; i < ch.Chapters.size(); ++i) {
      const int64_t image = i < pics.IDs.size() ? pics.IDs[i] : 0;
      info.chapters.push_back(playChapter{ch.Chapters[i].Start, ch.Chapters[i].End, ch.Chapters[i].Title, image});
      if (image != 0) ids.push_back(image);
    }
    if (pics.Missing && seams.askChapterPictures) seams.askChapterPictures(app, media);
    info.hashes = imageHashes(app, ids);
    info.chapter_names = std::move(ch.Names);
  }
  // 20. The rungs under the session's cap.
  info.rungs = listRungs(*plan, s->CapKbps);
  // 21. The seek thumbnails.
  if (plan->trick) {
    base::Json meta = base::Json::object();
    if (auto m = base::parseJSON(plan->trick->Idx); m && m->is_object()) meta = std::move(*m);
    info.trick = base::Json{{"meta", std::move(meta)}, {"url", fmt::format("/s/{}/{}/pack", token, plan->trick->ID)}};
  }
  // 22. The title around it.
  fillTitles(app, info.titles, media, at.Slot, at.Episode, at.Part, at.Parts, u);
  guard.admitted = true;
  return info;
}

}  // namespace brindel::server
