// Keeps a torrent known to its trackers and the DHT: a PeriodicalAnnouncer per tracker
// (or tier), a StopAnnouncer when the torrent stops, a DHTAnnouncer for the DHT. Each
// is an actor on a strand of its own; the torrent talks to it through its methods.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "kelvo/logger.h"
#include "kelvo/random.h"
#include "kelvo/tracker.h"

namespace kelvo {

using brindel::base::SysTime;

enum class AnnouncerStatus : int { NotContacted = 0, Contacting = 1, Working = 2, NotWorking = 3 };

// An announce failure with its message for people.
struct AnnounceFailure {
  Error err;
  std::string message;
  bool unknown = false;
  // The error's type name, ": " and its own text, for logs.
  std::string errorWithType() const;
};

// The message for an error of the tracker whose current address is trackerURL.
AnnounceFailure makeAnnounceFailure(const Error& err, const std::string& trackerURL);

struct AnnouncerStats {
  AnnouncerStatus status = AnnouncerStatus::NotContacted;
  std::optional<AnnounceFailure> error;
  std::string warning;
  int seeders = 0;
  int leechers = 0;
  SysTime lastAnnounce{};
  SysTime nextAnnounce{};
};

// The wait after failed announces: 5 s at first, drawn within ±50 %, doubling up to 30 min.
class AnnounceBackoff {
 public:
  // Draws from random (the process's source by default).
  explicit AnnounceBackoff(std::shared_ptr<Random> random = processRandom()) : random_(std::move(random)) {}
  Duration next();
  void reset() { current_ = std::chrono::seconds(5); }
  Duration current() const { return current_; }

 private:
  std::shared_ptr<Random> random_;
  Duration current_ = std::chrono::seconds(5);
};

using PeersFunc = std::function<void(std::vector<TCPAddr>)>;

class PeriodicalAnnouncer : public std::enable_shared_from_this<PeriodicalAnnouncer> {
 public:
  // minInterval is the torrent's TrackerMinAnnounceInterval; completed fires when the
  // torrent completes; newPeers receives each answer's peers (called on the announcer's
  // strand: post onwards, do not block).
  static std::shared_ptr<PeriodicalAnnouncer> makeNew(Executor ex, detail::TrackerPtr trk, int numWant,
                                                  Duration minInterval, std::function<detail::AnnounceTorrent()> getTorrent,
                                                  std::shared_ptr<Signal> completed, PeersFunc newPeers,
                                                  std::shared_ptr<Logger> log,
                                                  std::shared_ptr<Random> random = processRandom());
  ~PeriodicalAnnouncer();

  const detail::TrackerPtr tracker;
  // True once any announce was answered.
  std::atomic<bool> hasAnnounced{false};

  // Starts the loop; returns at once.
  void run();
  // Ends the loop (the announce under way is cancelled); done runs when it has ended.
  void close(std::function<void()> done = {});
  void closeWait();
  void needMorePeers(bool v);
  // A snapshot, handed to fn; an empty one when the announcer is closed.
  void getStats(std::move_only_function<void(AnnouncerStats)> fn);
  AnnouncerStats statsWait();

 private:
  PeriodicalAnnouncer(Executor ex, detail::TrackerPtr trk, int numWant, Duration minInterval,
                      std::function<detail::AnnounceTorrent()> getTorrent, std::shared_ptr<Signal> completed,
                      PeersFunc newPeers, std::shared_ptr<Logger> log, std::shared_ptr<Random> random);
  void doAnnounce(detail::AnnounceEvent e, int numWant);
  Awaitable<void> announceOnce(Context ctx, detail::AnnounceEvent e, int numWant);
  void setTimer(Duration d);
  Duration regularInterval() const;
  void onCompleted();
  void onNeedMorePeers();
  void handleError(const Error& err);
  void handleAnswer(detail::AnnounceResponse r);
  AnnouncerStats snapshot() const;

  asio::strand<Executor> strand_;
  int numWant_;
  Duration minIntervalFloor_;
  std::function<detail::AnnounceTorrent()> getTorrent_;
  std::shared_ptr<Signal> completed_;
  PeersFunc newPeers_;
  std::shared_ptr<Logger> log_;

  // Strand state.
  AnnouncerStatus status_ = AnnouncerStatus::NotContacted;
  Duration interval_{0};
  Duration minInterval_;
  int seeders_ = 0, leechers_ = 0;
  std::string warning_;
  std::optional<AnnounceFailure> lastError_;
  AnnounceBackoff backoff_;
  SysTime lastAnnounce_{}, nextAnnounce_{};
  Context announceCtx_;
  brindel::base::CancelFunc cancelAnnounces_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  uint64_t completedSub_ = 0;
  bool watchCompleted_ = false;
  bool running_ = false;
  bool closed_ = false;

  std::atomic<bool> needMorePeers_{false};
  std::atomic<bool> needSignalPending_{false};
  std::atomic<bool> ended_{false};
};

class StopAnnouncer : public std::enable_shared_from_this<StopAnnouncer> {
 public:
  // result runs once every tracker was told "stopped" (or the time-out ended), unless
  // Close came first.
  static std::shared_ptr<StopAnnouncer> makeNew(Executor ex, std::shared_ptr<Logger> log, Duration timeout,
                                            std::vector<detail::TrackerPtr> trackers, detail::AnnounceTorrent torrent,
                                            std::function<void()> result);
  void run();
  void close(std::function<void()> done = {});
  void closeWait();

 private:
  StopAnnouncer(Executor ex, std::shared_ptr<Logger> log, Duration timeout,
                std::vector<detail::TrackerPtr> trackers, detail::AnnounceTorrent torrent, std::function<void()> result);
  void finished();

  asio::strand<Executor> strand_;
  std::shared_ptr<Logger> log_;
  Duration timeout_;
  std::vector<detail::TrackerPtr> trackers_;
  detail::AnnounceTorrent torrent_;
  std::function<void()> result_;
  brindel::base::CancelFunc cancel_;
  size_t pending_ = 0;
  bool closed_ = false, ended_ = false;
  std::vector<std::function<void()>> onDone_;
};

class DHTAnnouncer : public std::enable_shared_from_this<DHTAnnouncer> {
 public:
  static std::shared_ptr<DHTAnnouncer> makeNew(Executor ex);
  // Calls announce at once, then minInterval after each call while more peers are
  // needed, else interval after it.
  void run(std::function<void()> announce, Duration interval, Duration minInterval,
           std::shared_ptr<Logger> log);
  void needMorePeers(bool v);
  void close(std::function<void()> done = {});
  void closeWait();
  SysTime lastAnnounce() const { return lastAnnounceAtomic_.load(); }

 private:
  explicit DHTAnnouncer(Executor ex);
  void announce();
  void setTimer();

  asio::strand<Executor> strand_;
  asio::steady_timer timer_;
  uint64_t timerGen_ = 0;
  std::function<void()> announce_;
  Duration interval_{0}, minInterval_{0};
  brindel::base::MonoTime lastMono_{};
  bool needMorePeers_ = true;
  bool closed_ = false;
  std::atomic<SysTime> lastAnnounceAtomic_{SysTime{}};
};

}  // namespace kelvo
