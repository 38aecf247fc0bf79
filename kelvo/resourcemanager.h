// Hands out a limited amount of a resource (the session's memory for pieces being
// downloaded) in grants of a given size. A request that fits is granted at once; one that
// does not waits under its key (the torrent's id) and is granted later, in random order
// among the waiting requests that fit, by handing its data (the peer) to the requester's
// queue. Every grant is given back with release.
//
// An actor: one loop on a strand of its own owns every count and the waiting requests;
// callers reach it only through its queues. request, release and stats are coroutines that
// wait for the loop; close may be called from any thread but the loop's strand.
//
// A waiting request is picked only among those that fit what is available, so that one
// too large never keeps a smaller one waiting after the last release. The requester must
// keep receiving on its queue or fire its cancel signal: a waiting request is offered again
// and again until one of the two happens; one whose cancel signal fired (or whose queue was
// closed) is dropped at the loop's next event.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "kelvo/async.h"
#include "kelvo/chan.h"
#include "kelvo/random.h"

namespace kelvo::detail {

struct ResourceStats {
  int64_t allocatedSize = 0;  // limit - available
  int allocatedObjects = 0;   // grants outstanding
  int pendingKeys = 0;        // keys with waiting requests
  friend bool operator==(const ResourceStats&, const ResourceStats&) = default;
};

// A broken count ends the process at once: a caller gave back what it was not granted.
[[noreturn]] inline void brokenInvariant(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::abort();
}

template <class T>
class ResourceManager {
 public:
  // Starts the loop on a strand of ex.
  ResourceManager(Executor ex, int64_t limit, RandomBelow random = randomBelow)
      : limit_(limit), available_(limit), random_(std::move(random)) {
    asio::co_spawn(asio::make_strand(ex), loop(), asio::detached);
  }
  ~ResourceManager() { close(); }
  ResourceManager(const ResourceManager&) = delete;
  ResourceManager& operator=(const ResourceManager&) = delete;

  // Asks for n under key. True: granted now. False: the request waits, and is granted later
  // by handing data to notify (then it counts as granted), or dropped once cancel fires;
  // also false for n below 0 and after close.
  Awaitable<bool> request(std::string key, T data, int64_t n, std::shared_ptr<Chan<T>> notify,
                          std::shared_ptr<Signal> cancel) {
    if (n < 0) co_return false;
    auto done = std::make_shared<Chan<bool>>(0);
    Request r{std::move(key), std::move(data), n, std::move(notify), std::move(cancel), done};
    if (!co_await incoming_.send(std::move(r), &closing_)) co_return false;
    auto answer = co_await done->recv(&closing_);
    co_return answer.value_or(false);
  }

  // Gives back an amount granted; nothing after close.
  Awaitable<void> release(int64_t n) { co_await releases_.send(n, &closing_); }

  // Zeros after close.
  Awaitable<ResourceStats> stats() {
    auto reply = std::make_shared<Chan<ResourceStats>>(1);
    if (!co_await statsRequests_.send(reply, &closing_)) co_return ResourceStats{};
    auto s = co_await reply->recv(&closing_);
    co_return s.value_or(ResourceStats{});
  }

  // Ends the loop and waits for it.
  void close() {
    closing_.fire();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return ended_; });
  }

 private:
  struct Request {
    std::string key;
    T data;
    int64_t n = 0;
    std::shared_ptr<Chan<T>> notify;
    std::shared_ptr<Signal> cancel;
    std::shared_ptr<Chan<bool>> reply;
  };
  struct Candidate {
    std::string key;
    size_t index = 0;
  };

  bool gone(const Request& r) const { return r.cancel->fired() || r.notify->closed(); }

  // Drops the waiting requests whose requester gave up.
  void sweep() {
    for (auto it = requests_.begin(); it != requests_.end();) {
      auto& list = it->second;
      for (size_t i = 0; i < list.size();) {
        if (gone(list[i])) {
          list[i] = std::move(list.back());
          list.pop_back();
        } else {
          ++i;
        }
      }
      it = list.empty() ? requests_.erase(it) : std::next(it);
    }
  }

  void removeAt(const Candidate& c) {
    auto it = requests_.find(c.key);
    auto& list = it->second;
    list[c.index] = std::move(list.back());
    list.pop_back();
    if (list.empty()) requests_.erase(it);
  }

  // A key at random among those with a request that fits, then one of its fitting
  // requests at random.
  std::optional<Candidate> pick() {
    std::vector<const std::string*> keys;
    for (const auto& [key, list] : requests_) {
      for (const auto& r : list) {
        if (r.n <= available_) {
          keys.push_back(&key);
          break;
        }
      }
    }
    if (keys.empty()) return std::nullopt;
    const std::string& key = *keys[random_(keys.size())];
    const auto& list = requests_.at(key);
    std::vector<size_t> fitting;
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].n <= available_) fitting.push_back(i);
    }
    return Candidate{key, fitting[random_(fitting.size())]};
  }

  ResourceStats currentStats() {
    sweep();
    return ResourceStats{limit_ - available_, objects_, static_cast<int>(requests_.size())};
  }

  void grant(int64_t n, const char* guard) {
    if (n > available_) brokenInvariant(guard);
    available_ -= n;
    ++objects_;
  }

  // Answers a new request at once; a requester that gave up meanwhile gets no answer.
  Awaitable<void> answer(Request r) {
    bool ok = available_ >= r.n;
    std::optional<bool> item(ok);
    bool sent = false;
    Select sel;
    sel.send(*r.reply, &item, &sent);
    sel.signal(*r.cancel);
    sel.signal(closing_);
    size_t i = co_await sel.wait();
    if (i != 0 || !sent) co_return;
    if (ok) {
      grant(r.n, "invalid request call 2");
    } else {
      requests_[r.key].push_back(std::move(r));
    }
  }

  Awaitable<void> loop() {
    try {
      co_await serve();
    } catch (...) {
    }
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  Awaitable<void> serve() {
    for (;;) {
      sweep();
      auto cand = pick();
      Select sel;
      constexpr size_t kNone = ~size_t(0);
      size_t iNotify = kNone, iCancel = kNone;
      std::optional<T> item;
      bool sent = false;
      Request* cr = nullptr;
      if (cand) {
        cr = &requests_.at(cand->key)[cand->index];
        item = cr->data;
        iNotify = sel.send(*cr->notify, &item, &sent);
      }
      size_t iClose = sel.signal(closing_);
      std::optional<std::shared_ptr<Chan<ResourceStats>>> statsReply;
      size_t iStats = sel.recv(statsRequests_, &statsReply);
      if (cand) iCancel = sel.signal(*cr->cancel);
      std::optional<int64_t> released;
      size_t iRelease = sel.recv(releases_, &released);
      std::optional<Request> incoming;
      size_t iRequest = sel.recv(incoming_, &incoming);

      size_t i = co_await sel.wait();
      if (i == iNotify) {
        // A closed queue took nothing: the requester is gone.
        if (sent) grant(cr->n, "invalid request call 1");
        removeAt(*cand);
      } else if (i == iClose) {
        co_return;
      } else if (i == iStats) {
        if (statsReply) (*statsReply)->trySend(currentStats());
      } else if (i == iCancel) {
        removeAt(*cand);
      } else if (i == iRelease) {
        if (released) {
          if (available_ + *released > limit_) brokenInvariant("invalid release call");
          available_ += *released;
          --objects_;
        }
      } else if (i == iRequest) {
        if (incoming) co_await answer(std::move(*incoming));
      }
    }
  }

  const int64_t limit_;
  // Owned by the loop.
  int64_t available_;
  int objects_ = 0;
  std::map<std::string, std::vector<Request>> requests_;
  RandomBelow random_;

  Chan<Request> incoming_{0};
  Chan<int64_t> releases_{0};
  Chan<std::shared_ptr<Chan<ResourceStats>>> statsRequests_{0};
  Signal closing_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

}  // namespace kelvo::detail
