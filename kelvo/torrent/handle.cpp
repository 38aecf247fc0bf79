/*
 * Carries a caller's request from an ordinary thread to a torrent's loop and waits for the
 * outcome. Single questions and commands go through blockOn, which parks the calling thread until
 * the coroutine is done. Operations that must survive a restart change the resume file first and
 * stop there if that fails, so the loop never acts on something the file does not hold.
 * readTorrents instead fans out to many torrents and gathers the answers behind one future.
 */
#include "kelvo/torrent/handle.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <mutex>

#include "base/text.h"
#include "kelvo/torrent/session.h"

namespace kelvo {

TorrentStats Torrent::stats() const { return blockOn(torrent_->session.executor(), torrent_->askStats()); }
std::vector<TrackerStats> Torrent::trackers() const { return blockOn(torrent_->session.executor(), torrent_->askTrackers()); }
std::vector<PeerStats> Torrent::peers() const { return blockOn(torrent_->session.executor(), torrent_->askPeers()); }
std::vector<WebseedStats> Torrent::webseeds() const { return blockOn(torrent_->session.executor(), torrent_->askWebseeds()); }
std::shared_ptr<Chan<Error>> Torrent::notifyStop() const {
  return blockOn(torrent_->session.executor(), torrent_->notifyError());
}

std::future<std::vector<TorrentReading>> readTorrents(const std::vector<Torrent>& ts, const std::vector<bool>& withTrackers) {
  struct Shared {
    std::vector<TorrentReading> out;
    std::mutex mu;
    size_t left = 0;
    std::promise<std::vector<TorrentReading>> done;
  };
  // Held by the posted job and each callback, so it outlives this call even if the caller drops
  // the future.
  auto sh = std::make_shared<Shared>();
  auto answer = sh->done.get_future();
  if (ts.empty()) {
    sh->done.set_value({});
    return answer;
  }
  sh->out.resize(ts.size());
  // Set before any question goes out: a callback that counted down from 0 would wrap round.
  sh->left = ts.size();
  std::vector<std::pair<TorrentRecordPtr, bool>> asks;
  asks.reserve(ts.size());
  for (size_t i = 0; i < ts.size(); ++i) asks.emplace_back(ts[i].record(), i < withTrackers.size() && withTrackers[i]);
  // The questions go out from one job on the session's own threads: posted from the caller's
  // thread, each question to an idle strand woke an I/O thread of its own.
  Executor ex = asks.front().first->session.executor();
  asio::post(ex, [sh, asks = std::move(asks)] {
    for (size_t i = 0; i < asks.size(); ++i) {
      asks[i].first->readReading(asks[i].second, [sh, i](TorrentReading r) {
        // Callbacks come from different strands, so the slot and the countdown share this lock.
        // With three torrents left goes 3, 2, 1, 0, and only the callback that reaches 0 fulfils
        // the promise.
        std::unique_lock lk(sh->mu);
        sh->out[i] = std::move(r);
        if (--sh->left > 0) return;
        lk.unlock();
        sh->done.set_value(std::move(sh->out));
      });
    }
  });
  return answer;
}

Result<void> Torrent::start() const {
  if (auto r = torrent_->session.resumer().writeStarted(id(), true); !r) return r;
  blockOn(torrent_->session.executor(), torrent_->sendStart());
  return {};
}

Result<void> Torrent::stop() const {
  if (auto r = torrent_->session.resumer().writeStarted(id(), false); !r) return r;
  blockOn(torrent_->session.executor(), torrent_->sendStop());
  return {};
}

Result<void> Torrent::verify() const {
  if (auto r = torrent_->session.resumer().deleteBitfield(id()); !r) return r;
  blockOn(torrent_->session.executor(), torrent_->sendVerify());
  return {};
}

void Torrent::announce() const { blockOn(torrent_->session.executor(), torrent_->sendAnnounce()); }

Result<void> Torrent::addTracker(const std::string& url) const {
  Session& s = torrent_->session;
  const SessionConfig& c = s.config();
  auto in = torrent_->info();
  std::string agent = in && in->isPrivate ? c.trackerHTTPPrivateUserAgent : std::string(kTrackerUserAgent);
  // Built before anything is stored, so a URL it rejects leaves the resume file untouched.
  auto trk = s.trackerManager().get(url, c.trackerHTTPTimeout, agent, int64_t(c.trackerHTTPMaxResponseSize));
  if (!trk) return fail(trk.error());
  auto r = s.resumer().addTrackerTier(id(), url);
  if (!r) return r;
  torrent_->appendRawTracker(url);
  blockOn(s.executor(), torrent_->sendAddTrackers({std::move(*trk)}));
  return {};
}

Result<void> Torrent::addPeer(const std::string& hostport) const {
  if (Error e = torrent_->addPeerString(hostport)) return fail(e);
  return {};
}

Result<void> Torrent::setWanted(std::optional<std::vector<std::string>> paths) const {
  // An empty Error means the loop accepted the choice.
  Error e = blockOn(torrent_->session.executor(), torrent_->askSetWanted(std::move(paths)));
  if (e) return fail(e);
  return {};
}

}  // namespace kelvo
