// Play sessions: every playback and download held in memory from its admission until it
// ends, found by the id its play token carries. The ids of ended sessions stay refused for
// a day, in memory and in ended_plays, so that neither a request nor a rebuild after a
// restart revives them. All of it lives in the App's PlayState (installPlayback).
//
// Locks, always in this order: the bandwidth lock, the sessions lock (the two maps), a
// session's head lock (its reported state, sounds and served). A head lock is never held
// while the sessions lock is asked for; the ranked mutexes end the program when that order
// is broken. The end hook (a database write) and endPlayer run after the sessions lock is
// released. docs/play-sessions.md describes the paths.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json_fwd.h"
#include "base/lockorder.h"
#include "base/spread.h"
#include "http/writer.h"

namespace brindel::server {

class App;
struct User;
struct ClientCaps;  // what a player can play, narrowed by its user's limits (the play plan's)
struct PlayPlan;    // the plan made at admission (immutable once made)
struct PlanSeams;
struct AdmitSeams;  // what admission and token resolution ask of other subsystems (seams.h)
struct PackCache;   // the pack headers read lately (access.h)

// The ranks of the playback locks (base::RankedMutex): taken in ascending order.
constexpr int kBandwidthRank = 10;
constexpr int kSessionsRank = 20;
constexpr int kHeadRank = 30;
constexpr int kBucketRank = 30;  // a token bucket's lock (bucket.h): never held with a head lock

// The window of a title slot that one playback covers; all zero for a file played without
// a slot.
struct SlotPlay {
  int64_t slot = 0;
  int64_t episode = 0;
  int part = 0;
  int parts = 0;
  double start = 0;
  double end = 0;
  double offset = 0;
  double length = 0;
};

// One audio choice of a playback.
struct AudioTrack {
  int64_t stemID = 0;
  std::string lang;
  std::string name;
  int channels = 0;
  std::string codec;
  int track = 0;
  bool isDefault = false;
  std::string label;
  bool commentary = false;
  std::string format;
  bool kept = false;
};
void to_json(nlohmann::ordered_json& j, const AudioTrack& t);

// A picture height served with its share of all seconds served.
struct ServedQuality {
  int height = 0;
  double share = 0;
};
void to_json(nlohmann::ordered_json& j, const ServedQuality& q);

// What the player last told of its viewing (played).
struct PlayedView {
  int shown = 0;
  std::optional<AudioTrack> sound;
  int cuts = 0;
  std::string drive;
  double cutS = 0;
  double watched = 0;
};

enum : int32_t { kLive = 0, kRefused = 1, kEnded = 2 };

struct PlaySession {
  explicit PlaySession(base::Clock& c) : clock(&c) {}
  PlaySession(const PlaySession&) = delete;
  PlaySession& operator=(const PlaySession&) = delete;

  // Set before the session is registered, never changed afterwards.
  int64_t id = 0;
  int64_t user = 0;     // the acting user (profile or account)
  int64_t account = 0;  // the user's account (itself for an account)
  int64_t media = 0;
  std::string kind;     // "stream" or "download"
  base::SysTime started{};
  std::atomic<int32_t> state{kLive};  // kLive, kRefused, kEnded
  std::atomic<int64_t> lastSeen{0};   // Unix seconds of the last request served for it
  base::SpreadSum<int64_t> bytes;     // bytes sent through its throttled writers, from any thread
  int capKbps = 0;                    // its bandwidth cap; 0 none
  std::shared_ptr<const ClientCaps> caps;
  double startAt = 0;                 // where the playback started, seconds
  std::atomic<int64_t> lastAt{0};     // start in ms + 1 of the last video segment asked for; 0 none
  SlotPlay at;
  std::atomic<bool> local{false};     // its last request came from the local network
  // The sign-in: its 64-digit token hash when admitted, the token's 16 characters when
  // rebuilt from a token. Compare sign-ins with sameLogin.
  std::string login;
  std::atomic<int64_t> checked{0};    // Unix seconds of the last sign-in check; 0 never
  std::string agent;
  std::string device;                 // the paired television set's name, "" when none
  // The plan made at admission, taken (swapped for none) by the first master playlist.
  std::atomic<std::shared_ptr<const PlayPlan>> plan;
  // The plan of the last master playlist served (none before the first): what the player
  // was offered.
  std::atomic<std::shared_ptr<const PlayPlan>> offered;

  // Without a lock: lastSeen = now while live.
  void touch();
  // A player report: watched grows by the gap since the last report while playing and the
  // gap is under 60 s; stuck keeps the time a wait began.
  void setHead(bool paused, bool waiting, double position, double buffer);
  void setShown(int shown, int sound, int cuts, std::string drive, double cutS);
  PlayedView played() const;
  // Seconds served at a picture height; ignored for a height or seconds of 0 or less.
  void serve(int height, double seconds);
  // The first n heights by seconds served (greater height first at equal seconds), each
  // with its share, and the buffer of the last report.
  std::pair<std::vector<ServedQuality>, double> servedTop(size_t n) const;
  // Seconds since the player began waiting; 0 when not waiting.
  double waitingFor() const;
  bool isPaused() const;
  // Whether a position is known, and the position (moving on while playing).
  std::pair<bool, double> playhead() const;
  // The last report is later than t.
  bool toldSince(base::SysTime t) const;
  // The audio tracks offered to the player (set by admission).
  void setSounds(std::vector<AudioTrack> s);

 private:
  base::Clock* clock;
  mutable base::RankedMutex headMu{kHeadRank, "head lock"};
  double head = 0;
  base::SysTime headAt{};
  bool playing = false;
  bool paused = false;
  double buffer = 0;
  base::SysTime stuck{};
  double watched = 0;
  int shown = 0;
  int sound = -1;
  std::vector<AudioTrack> sounds;
  int cuts = 0;
  double cutS = 0;
  std::string drive;
  // The seconds served per height: the first few heights in slots taken once and added to
  // without a lock (every media request of the session adds, from every thread), the rest
  // in `served` under headMu.
  struct ServedSlot {
    std::atomic<int> height{0};  // 0: free
    std::atomic<double> seconds{0};
  };
  // Lines of their own: written by every request, away from the fields they all only read.
  alignas(64) std::array<ServedSlot, 6> servedSlots;
  std::map<int, double> served;
};

// Two sign-ins are the same when the first 16 characters of their token hashes are: a
// session rebuilt from a token knows only those. Empty logins match nothing.
bool sameLogin(std::string_view a, std::string_view b);

// The App's playback registry.
struct VerifiedTokens;  // playback/token.h

struct PlayState {
  // Shared by the lookups of every media request, exclusive for the changes.
  base::RankedSharedMutex mu{kSessionsRank, "sessions lock"};
  std::map<int64_t, std::shared_ptr<PlaySession>> sessions;  // under mu
  std::map<int64_t, int64_t> ended;                          // id → until, under mu
  std::function<void(int64_t id, int64_t until)> endHook;    // under mu; called without it
  std::atomic<int64_t> ids{0};                               // the last id given
  // Frees what a playback holds in conversion on the fly (its place, its runs); called by
  // endPlayback and endDevicePlaybacks after an end. Set before Start; none: nothing held.
  std::function<void(App&, int64_t id)> endPlayer;
  // Whether the user may see the media (the catalog's visibility rule); set before Start.
  std::function<bool(App&, const User&, int64_t media)> mediaAllowed;
  // What the play plan asks of direct play, conversion on the fly, offline qualities and
  // commentary flags (plan.h); made by installPlayback, set before Start, read without a lock.
  std::shared_ptr<PlanSeams> planning;
  // What admission, token resolution and the title context ask of the catalog, accounts,
  // images and direct play (seams.h); made by installPlayback, set before Start.
  std::shared_ptr<AdmitSeams> admitting;
  // The pack headers of stems, checked against their file at each use (packHeader).
  std::shared_ptr<PackCache> packs;
  // Tokens whose signature parseToken has checked (token.h).
  std::shared_ptr<VerifiedTokens> tokens;
};

// An option of newSession, applied in order before the session is registered.
using SessionOpt = std::function<void(PlaySession&)>;
SessionOpt withAccount(int64_t account);
SessionOpt withAgent(std::string agent);
SessionOpt withDevice(std::string device);
SessionOpt withCapKbps(int kbps);
SessionOpt withLogin(std::string login);
SessionOpt withStartAt(double seconds);
SessionOpt withAt(SlotPlay at);
SessionOpt withLocal(bool local);

// A new live session with the next id, registered.
std::shared_ptr<PlaySession> newSession(App& app, int64_t user, int64_t media, std::string kind,
                                        const std::vector<SessionOpt>& opts,
                                        std::shared_ptr<const ClientCaps> caps = nullptr);
// Registers a session made elsewhere (a rebuild from a token, with the token's id): false
// when its id is ended or already known.
bool addSession(App& app, std::shared_ptr<PlaySession> s);
// A bare session on the App's clock, for addSession.
std::shared_ptr<PlaySession> makeSession(App& app);
std::shared_ptr<PlaySession> getSession(App& app, int64_t id);
// The id ended within the last day (in this run or, through ended_plays, an earlier one).
bool isEnded(App& app, int64_t id);
// Both in one look at the registry: ended says whether the id is among the ended playbacks
// (the session is then none).
std::shared_ptr<PlaySession> sessionUnlessEnded(App& app, int64_t id, bool& ended);
// Ends a session; true when this call ended it. Writes ended_plays, best effort.
bool endSession(App& app, int64_t id);
// Ends a session because its player closed; endPlayer in every case.
void endPlayback(App& app, int64_t id);
// Ends every other live stream of the sign-in (compared with sameLogin), never keep itself,
// downloads or refused sessions.
void endDevicePlaybacks(App& app, std::string_view login, int64_t keep);
// The account's sessions check their sign-in at their next request.
void recheckPlaybacks(App& app, int64_t account);
// The live sessions seen in the last 30 s, or with report also those whose player reported
// in that time, by id.
std::vector<std::shared_ptr<PlaySession>> sessionsWithin(App& app, bool report);
// Whether a live session plays the media and was seen at or after `since` (Unix seconds);
// false on an App without play sessions. Takes the sessions lock.
bool mediaPlayedSince(App& app, int64_t media, int64_t since);
// Drops ended sessions, those unseen for a day, and ended ids past their until.
void sweepSessions(App& app);
// The "sessions" sweep: sweepSessions, then the rows of ended_plays past their until.
void sweepPlays(App& app);
// Loads ended_plays into the ended map and installs the end hook that writes it; seeds the
// id counter with the larger of now in ms and the greatest ended id + 1.
void keepEnded(App& app);
// True when the set is not empty and every id names a known, paused session.
bool pausedAll(App& app, const std::set<int64_t>& ids);

// Counts the bytes written through it into n.
class ByteCounter : public http::ResponseWriter {
 public:
  explicit ByteCounter(http::ResponseWriter& w) : w_(w) {}
  http::Headers& header() override { return w_.header(); }
  void writeHeader(int status) override { w_.writeHeader(status); }
  bool wroteHeader() const override { return w_.wroteHeader(); }
  base::Result<void> write(std::string_view data) override;
  base::Result<void> flush() override { return w_.flush(); }
  bool flushable() const override { return w_.flushable(); }
  base::Result<void> setWriteDeadline(std::optional<base::MonoTime> t) override { return w_.setWriteDeadline(t); }
  base::Result<void> sendFile(int fd, int64_t offset, int64_t len) override;
  http::ResponseWriter* unwrap() override { return &w_; }
  int64_t n = 0;

 private:
  http::ResponseWriter& w_;
};

// Makes the App's PlayState, loads the ended playbacks (keepEnded) and registers nothing
// else: the "sessions" loop starts with startSessionsLoop.
void installPlayback(App& app);
// Starts the "sessions" loop (every 60 s: sweepPlays).
void startSessionsLoop(App& app);

}  // namespace brindel::server
