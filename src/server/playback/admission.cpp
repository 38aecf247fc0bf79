/*
 * Turns a request to watch a media into a play session and the JSON answer the player starts from.
 * An Admission object carries one request through a fixed chain in which each step stores facts
 * that later ones read: user, media, capabilities, sign-in, stream count and bandwidth cap, then
 * session, token and plan. Refusals before the session is opened have no session to undo; after
 * that, a guard ends it on every way out but success. The optional hooks in AdmitSeams are tested
 * before each call, so an unset one skips its check or its part of the answer.
 */
#include "server/playback/detail/admission.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/jsonfields.h"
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
#include "server/playback/bandwidth.h"
#include "server/playback/playercaps.h"
#include "server/playback/incidents.h"
#include "server/playback/medialabels.h"
#include "server/playback/seams.h"
#include "server/playback/token.h"

namespace brindel::server {

namespace admission_detail {

// Shared by the two refusals for lack of a live place, one found while planning and one while
// taking the place, so the viewer reads the same text with the same 503.
const char* const kBusy = "The server is busy: try again in a few minutes.";
const char* const kCannotPlay = "This title cannot be played on this device.";

// Ends the new session on every way out but the answer.
struct EndUnlessAdmitted {
  App& app;
  int64_t id;
  // Stays false until the whole answer is built, so an exception thrown while planning or filling
  // in titles ends the session just as a refusal does.
  bool admitted = false;
  ~EndUnlessAdmitted() {
    if (!admitted) endSession(app, id);
  }
};

// The user's limits narrow the picture (size, formats, HDR, stereo).
bool limitsPicture(const UserLimits& l) { return l.maxHeight > 0 || !l.codecs.empty() || l.noHDR || l.stereo; }

// Joins with single spaces and gives an empty string for an empty list; the result is only the
// detail text of playback incidents.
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
  // Cutting from position 0 is valid for a login shorter than 16 characters, an empty one
  // included, so a session without a sign-in is compared as an empty login.
  for (const auto& s : sessionsWithin(app, true))
    seen.push_back(PlaySeen{.account = s->account, .kind = s->kind, .login = s->login.substr(0, 16)});
  return streamsElsewhere(seen, account, login.substr(0, 16));
}

}  // namespace admission_detail

namespace {
constexpr base::Fields kRungInfo{
    base::field("id", &RungInfo::id),
    base::field("width", &RungInfo::width),
    base::field("height", &RungInfo::height),
    base::field("codec", &RungInfo::codec),
    base::field("dynamic", &RungInfo::dynamic),
    base::field("kbps", &RungInfo::kbps),
    base::omitEmpty("live", &RungInfo::live),
    base::omitEmpty("source", &RungInfo::source)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const RungInfo& r) { kRungInfo.write(j, r); }

namespace {
constexpr base::Fields kPlayChapter{
    base::field("start", &PlayChapter::start),
    base::field("end", &PlayChapter::end),
    base::field("title", &PlayChapter::title),
    base::omitEmpty("image", &PlayChapter::image)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const PlayChapter& c) { kPlayChapter.write(j, c); }

// Keys are written in the order of these statements, since ordered_json keeps insertion order.
// Most optional values are left out when zero, empty or false, so a reader must take a missing
// "slot" or "start" as 0; "position" and "duration" are written even at 0.
void to_json(nlohmann::ordered_json& j, const PlayInfo& p) {
  const PlayTitles& t = p.titles;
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
  // The array is assigned before the loop so that a media without tracks still gives an empty
  // array instead of no key. The same holds for subs, chapters, rungs and sounds.
  j["audio"] = nlohmann::ordered_json::array();
  for (const auto& a : p.audio) j["audio"].push_back(a);
  j["subs"] = nlohmann::ordered_json::array();
  for (const auto& s : p.subs) j["subs"].push_back(s);
  j["chapters"] = nlohmann::ordered_json::array();
  for (const auto& c : p.chapters) j["chapters"].push_back(c);
  if (!p.hashes.empty()) {
    auto& h = j["hashes"] = nlohmann::ordered_json::object();
    // JSON object keys are strings, so the numeric image id is converted; the loudness map below
    // does the same with track numbers.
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
  // Written even when no loudness is known, unlike "hashes", which disappears when empty.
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

// Lists the videos that fit under the cap together with the loudest-case audio, the highest peak
// of all audio stems. With an audio peak of 640000 and a video peak of 8000000 bits, a video needs
// a cap of 8640; a cap of 8000 drops it unless the list is still empty. The kbps shown is the
// video's peak alone, here 8000.
std::vector<RungInfo> listRungs(const PlayPlan& p, int capKbps) {
  int64_t audioPeak = 0;
  for (const StemRow& a : p.audios) audioPeak = std::max(audioPeak, a.peak);
  std::vector<RungInfo> out;
  for (const StemRow& v : p.videos) {
    // A cap below 1 means none. The out.empty() part admits the first video whatever its rate, so
    // a plan with video never yields an empty list, even under a very low cap.
    if (!(capKbps < 1 || capKbps >= (audioPeak + v.peak) / 1000 || out.empty())) continue;
    out.push_back(RungInfo{.id = v.id,
                           .width = v.W,
                           .height = v.H,
                           .codec = codecLabel(v.codec),
                           .dynamic = v.dynamic,
                           .kbps = v.peak / 1000,
                           .live = v.id < -999,
                           .source = v.kind == "original"});
  }
  return out;
}

namespace admission_detail {

// One admission: the request's facts gathered by each check, the session once it is made.
// admit() runs the checks in order; every refusal after openSession ends the session.
class Admission {
 public:
  // Keeps references to the request and the slot, not copies, so both must outlive the object. It
  // serves one admit() call, because its fields hold the facts of that single request.
  Admission(App& app, http::Request& r, int64_t media, const SlotPlay& at, double position)
      : app_(app), r_(r), media_(media), at_(at), position_(position), seams_(admitting(app)) {}

  base::Result<PlayInfo> admit() {
    user_ = currentUser(r_);
    if (!user_) return base::fail(http::errStatus(401, "authentication required"));
    u_ = user_.get();
    preview_ = adminPreview(r_, *u_);
    // The first failing check ends the admission. readMedia comes first because it fills fp_, the
    // path checkDirectSource resolves, and because an unknown media should get its 404 before
    // anything else is asked about it.
    for (auto check : {&Admission::readMedia, &Admission::checkViewer, &Admission::checkDirectSource})
      if (auto ok = (this->*check)(); !ok) return base::fail(ok.error());
    readCaps();
    readLogin();
    // Needs login_ from readLogin, and runs before openSession so that the new session is not
    // among the streams counted.
    if (auto ok = checkStreams(); !ok) return base::fail(ok.error());
    readCap();
    openSession();
    // Must directly follow openSession: each return below relies on this guard to end the session.
    EndUnlessAdmitted guard{app_, s_->id};
    endDevicePlaybacks(app_, login_, s_->id);
    // The token carries the session's id, so it can only be signed now, and it must exist before
    // planning because buildPlan takes it.
    signPlayToken();
    for (auto check : {&Admission::planPlayback, &Admission::takeLivePlace})
      if (auto ok = (this->*check)(); !ok) return base::fail(ok.error());
    // Published only once the video and the live place are settled, so a refused session never
    // gets a plan. From here the plan is shared with the session, and the rest of this method only
    // reads it.
    s_->plan.store(plan_);
    s_->setSounds(plan_->audioInfo);
    PlayInfo info = answer();
    addChapters(info);
    info.rungs = listRungs(*plan_, s_->capKbps);
    addTrick(info);
    fillTitles(app_, info.titles, media_, at_.slot, at_.episode, at_.part, at_.parts, *u_);
    // Has to stay the last step before the return; set earlier, a failure in fillTitles would
    // leave a session running that no player knows of.
    guard.admitted = true;
    return info;
  }

 private:
  // The media, its duration and its passes: 404 without a row or a duration; 409 for a
  // preview of a media without a pass, else 404.
  base::Result<void> readMedia() {
    int64_t passes = 0;
    if (!app_.db->queryRow("SELECT duration, passes_done, fp FROM media WHERE id = ?", media_)
             .scan(duration_, passes, fp_) ||
        duration_ <= 0)
      return base::fail(http::errNotFound());
    if (passes < 1) {
      if (preview_) return base::fail(http::errStatus(409, "This file cannot be played yet: it is being prepared."));
      return base::fail(http::errNotFound());
    }
    return {};
  }

  // What the viewer may see, and screen time; a preview skips both.
  base::Result<void> checkViewer() {
    if (preview_) return {};
    // A media the viewer may not see gets the same 404 as one that does not exist, so the answer
    // does not reveal it.
    if (!incidentMediaAllowed(app_, *u_, media_)) return base::fail(http::errNotFound());
    if (seams_.screenStart) return seams_.screenStart(app_, *u_, media_);
    return {};
  }

  // A file played as it is must be where its source was.
  base::Result<void> checkDirectSource() {
    if (!seams_.mediaDirect || !seams_.mediaDirect(app_, media_)) return {};
    // The resolver's error text goes to the incident record only; the viewer gets a general
    // message with a 503.
    if (auto p = resolvePath(app_, fp_); !p) {
      playIncident(app_, r_, *u_, media_, "offline", p.error().message());
      return base::fail(http::errStatus(503, "This title is unavailable for the moment."));
    }
    return {};
  }

  // The player's capabilities as sent, then narrowed by the user's limits.
  void readCaps() {
    // A missing or empty "caps" and a list without video formats all end with "avc1" as the only
    // video format. sent_ is kept beside the narrowed caps_ because refuseWithoutVideo plans again
    // with what the player really sent.
    if (auto c = r_.query("caps"); c && !c->empty()) sent_ = parseCaps(*c);
    if (sent_.video.empty()) sent_.video = {"avc1"};
    caps_ = apply(u_->limits, sent_);
  }

  // The sign-in (none for a request signed in without a session token: the hash of an empty
  // token would name no sign-in and refuse the playback at its first check).
  void readLogin() {
    const std::string signin = sessionToken(r_);
    login_ = signin.empty() ? "" : tokenHash(signin);
  }

  // Streams on the account's other sign-ins.
  base::Result<void> checkStreams() {
    const UserLimits& l = u_->limits;
    // A limit of 0 or less means none. Only other sign-ins are counted, so with a limit of 2 one
    // other stream passes, while two others refuse this one, which would be the third.
    if (l.maxStreams <= 0 || otherStreams(app_, u_->account, login_) < l.maxStreams) return {};
    playIncident(app_, r_, *u_, media_, "streams", std::to_string(l.maxStreams));
    return base::fail(http::errStatus(429, fmt::format("this account can watch on {} devices at a time", l.maxStreams)));
  }

  // The cap in kb/s (0 none): the upload budget's (a playback is never refused there),
  // lowered to the user's max_kbps.
  void readCap() {
    client_ = http::clientIP(r_, app_.origin->proxies);
    local_ = http::isLocal(client_, *app_.origin->own);
    // Only downloads can be refused by Bandwidth::admit, so value_or(0) has no refusal to hide for
    // "stream".
    cap_ = app_.bw->admit("stream", local_).value_or(0);
    const int maxKbps = u_->limits.maxKbps;
    // The user's limit also applies where the budget gives no cap, as on the local network: cap 0
    // with a limit of 8000 gives 8000, cap 20000 gives 8000, and cap 5000 stays 5000.
    if (maxKbps > 0 && (cap_ == 0 || cap_ > maxKbps)) cap_ = maxKbps;
  }

  // Copies the facts gathered so far into the session, so the cap, the local flag and the sign-in
  // must have been read before. The session gets the narrowed capabilities, not those sent.
  void openSession() {
    const std::string agent(r_.header("User-Agent"));
    s_ = newSession(app_, u_->id, media_, "stream",
                    {[&](PlaySession& ps) {
                      ps.account = u_->account;
                      ps.agent = agent;
                      ps.device = pairedDevice(app_, login_);
                      ps.capKbps = cap_;
                      ps.login = login_;
                      ps.startAt = position_;
                      ps.at = at_;
                      ps.local.store(local_);
                    }},
                    std::make_shared<const ClientCaps>(caps_));
  }

  // A preview gets kind "l" and a playback "p"; tokenFrom accepts both on the player's addresses.
  // Sign-in, slot and part travel in the token because a session may have to be rebuilt from the
  // token alone.
  void signPlayToken() {
    token_ = signToken(app_, PlayToken{.user = u_->id,
                                       .media = media_,
                                       .session = s_->id,
                                       .kind = preview_ ? "l" : "p",
                                       .login = login_,
                                       .slot = at_.slot,
                                       .part = at_.part});
  }

  // The plan; a plan without video refuses with the first cause that holds. The file's own
  // video in a range the player did not declare is recorded and played.
  base::Result<void> planPlayback() {
    plan_ = std::make_shared<PlayPlan>(buildPlan(app_, media_, u_, token_, caps_));
    if (plan_->videos.empty()) return refuseWithoutVideo();
    if (plan_->hdrAsIs) playIncident(app_, r_, *u_, media_, "hdr_as_is", plan_->noLive);
    return {};
  }

  // Finds why the plan has no video, testing the causes in order. A full live capacity is
  // temporary and gives 503; the others all answer the same 415 and differ only in the incident
  // recorded for the administrator.
  base::Result<void> refuseWithoutVideo() {
    if (plan_->liveFull) {
      playIncident(app_, r_, *u_, media_, "live_full", "");
      return base::fail(http::errStatus(503, kBusy));
    }
    const std::string codecs = joined(caps_.video);
    // Plans a second time without the user and with the capabilities as sent: if that plan has
    // video, the user's limits were the cause. The extra plan is made only when those limits touch
    // the picture at all.
    if (limitsPicture(u_->limits) && !buildPlan(app_, media_, nullptr, token_, sent_).videos.empty())
      playIncident(app_, r_, *u_, media_, "not_allowed", codecs);
    else if (!plan_->noLive.empty())
      playIncident(app_, r_, *u_, media_, "no_live", plan_->noLive);
    else if (plan_->direct)
      playIncident(app_, r_, *u_, media_, "no_encoder", codecs);
    else
      playIncident(app_, r_, *u_, media_, "no_rendition", codecs);
    return base::fail(http::errStatus(415, kCannotPlay));
  }

  // A file played as it is and converted on the fly needs a place now.
  base::Result<void> takeLivePlace() {
    const auto& v = plan_->videos;
    // liveTake is the last operand on purpose: it has an effect, taking a place for this session,
    // so it must not run when the plan is not direct or has a video with id -1. Without the hook
    // no place is needed.
    if (!plan_->direct || std::any_of(v.begin(), v.end(), [](const StemRow& x) { return x.id == -1; }) ||
        !seams_.liveTake || seams_.liveTake(app_, s_->id))
      return {};
    playIncident(app_, r_, *u_, media_, "live_full", "");
    return base::fail(http::errStatus(503, kBusy));
  }

  // The answer's addresses, window, tracks and sounds; warms a file played as it is.
  PlayInfo answer() {
    PlayInfo info;
    info.token = token_;
    info.master = "/hls/" + token_ + "/master.m3u8";
    info.media_id = media_;
    info.duration = duration_;
    info.local = local_;
    info.net = http::netKey(client_, *app_.origin->own);
    info.profiling = seams_.profiling && seams_.profiling(app_);
    info.slot = at_.slot;
    info.start = at_.start;
    info.end = at_.end;
    info.offset = at_.offset;
    info.position = position_;
    info.audio = plan_->audioInfo;
    info.subs = plan_->subInfo;
    info.loudness = trackLoudness(app_, media_);
    info.target = plan_->target;
    // Uses the loudness and target set just above, so it must come after them.
    info.sounds = sounds(*plan_, info.loudness, plan_->target);
    if (plan_->direct && seams_.directWarm) seams_.directWarm(app_, media_, *plan_, s_->capKbps, position_);
    return info;
  }

  // Chapters with their pictures; asks for the pictures still missing.
  void addChapters(PlayInfo& info) {
    if (!seams_.mediaChapters) return;
    MediaChapterList ch = seams_.mediaChapters(app_, media_);
    ChapterPictureList pics;
    if (seams_.chapterPictures && !ch.chapters.empty()) pics = seams_.chapterPictures(app_, media_, ch.chapters);
    std::vector<int64_t> ids;
    for (size_t i = 0; i < ch.chapters.size(); ++i) {
      // Pictures are matched to chapters by position. A shorter picture list gives image 0, which
      // is neither looked up for a hash nor kept as a picture id.
      const int64_t image = i < pics.ids.size() ? pics.ids[i] : 0;
      info.chapters.push_back(PlayChapter{ch.chapters[i].start, ch.chapters[i].end, ch.chapters[i].title, image});
      if (image != 0) ids.push_back(image);
    }
    // The answer does not wait for missing pictures: it goes out with those that exist and only
    // asks for the others.
    if (pics.missing && seams_.askChapterPictures) seams_.askChapterPictures(app_, media_);
    info.hashes = imageHashes(app_, ids);
    info.chapter_names = std::move(ch.names);
  }

  // The seek thumbnails.
  void addTrick(PlayInfo& info) {
    if (!plan_->trick) return;
    base::Json meta = base::Json::object();
    // An index that does not parse, or is not a JSON object, becomes an empty object, so "meta" is
    // an object in every case and the playback still starts.
    if (auto m = base::parseJSON(plan_->trick->idx); m && m->is_object()) meta = std::move(*m);
    info.trick = base::Json{{"meta", std::move(meta)}, {"url", fmt::format("/s/{}/{}/pack", token_, plan_->trick->id)}};
  }

  App& app_;
  http::Request& r_;
  const int64_t media_;
  const SlotPlay& at_;
  const double position_;
  AdmitSeams& seams_;
  std::shared_ptr<const User> user_;
  // Points into user_, which keeps the user alive for the whole admission.
  const User* u_ = nullptr;
  bool preview_ = false;
  double duration_ = 0;
  std::string fp_;
  ClientCaps sent_, caps_;
  std::string login_, client_, token_;
  bool local_ = false;
  int cap_ = 0;
  std::shared_ptr<PlaySession> s_;
  std::shared_ptr<PlayPlan> plan_;
};

}  // namespace admission_detail

base::Result<PlayInfo> startPlayback(App& app, http::Request& r, int64_t media, const SlotPlay& at, double position) {
  return admission_detail::Admission(app, r, media, at, position).admit();
}

}  // namespace brindel::server
