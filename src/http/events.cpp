/*
 * Fans encoded events out from publishers to open streams. Hub::publish builds the JSON text once
 * and offers the same shared string to each subscribed queue, and the stream's thread takes it out
 * in serveEvents and writes it to its client. The hub's lock guards the set of queues, and each
 * queue has its own lock for its contents. Ending a stream goes through contexts, whose callbacks
 * wake the queue so that the loop sees the end.
 */
#include "http/events.h"
#include "base/jsonvalue.h"

namespace brindel::http {

bool EventQueue::offer(std::shared_ptr<const std::string> ev) {
  std::lock_guard lk(mu_);
  if (q_.size() >= kRoom) return false;
  q_.push_back(std::move(ev));
  cv_.notify_one();
  return true;
}

std::optional<std::shared_ptr<const std::string>> EventQueue::next(base::MonoTime until) {
  std::unique_lock lk(mu_);
  // woken_ is not cleared again, so after wake() a call returns at once: first what is still
  // queued, then none.
  cv_.wait_until(lk, until, [&] { return !q_.empty() || woken_; });
  if (q_.empty()) return std::nullopt;
  auto ev = std::move(q_.front());
  q_.pop_front();
  return ev;
}

void EventQueue::wake() {
  std::lock_guard lk(mu_);
  woken_ = true;
  cv_.notify_all();
}

size_t EventQueue::size() const {
  std::lock_guard lk(mu_);
  return q_.size();
}

Hub::Hub() {
  auto [ctx, cancel] = base::withCancel(base::background());
  done_ = ctx;
  closeFn_ = cancel;
}

void Hub::publish(std::string_view kind) { publish(kind, base::Json()); }

void Hub::publish(std::string_view kind, const base::Json& value) {
  std::shared_ptr<const std::string> bytes;
  try {
    base::Json ev;
    ev["type"] = kind;
    if (!value.is_null()) ev["data"] = value;
    bytes = std::make_shared<const std::string>(base::dumpJSON(ev));
  } catch (...) {
    return;  // a value that cannot be encoded is dropped
  }
  // Encoding is done before the lock is taken, and offer drops rather than waits, so a slow client
  // does not hold up the others here.
  std::lock_guard lk(mu_);
  for (auto& q : subs_) q->offer(bytes);
}

std::shared_ptr<EventQueue> Hub::subscribe() {
  auto q = std::make_shared<EventQueue>();
  std::lock_guard lk(mu_);
  subs_.insert(q);
  return q;
}

void Hub::unsubscribe(const std::shared_ptr<EventQueue>& q) {
  std::lock_guard lk(mu_);
  subs_.erase(q);
}

void Hub::close() { closeFn_(base::Error(base::ErrorKind::Closed, "event hub closed")); }

size_t Hub::subscribers() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

void serveEvents(Hub& hub, const base::Context& root, ResponseWriter& w, Request& r, EventStreamOptions opt) {
  if (!w.flushable()) {
    writeText(w, 500, "streaming not supported\n");
    return;
  }
  auto& h = w.header();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("X-Accel-Buffering", "no");
  // Subscribing before the greeting means that an event published after the client has seen ": ok"
  // finds the queue in place.
  auto q = hub.subscribe();
  struct Unsub {
    Hub& hub;
    std::shared_ptr<EventQueue> q;
    ~Unsub() { hub.unsubscribe(q); }
  } unsub{hub, q};
  // Any of the three ends wakes the wait.
  auto c1 = r.ctx.onDone([q] { q->wake(); });
  auto c2 = root.onDone([q] { q->wake(); });
  auto c3 = hub.done().onDone([q] { q->wake(); });
  // Each send gets a fresh write deadline, so a long stream is not limited as a whole, only each
  // write to a stalled client.
  auto send = [&](std::string_view text) -> bool {
    (void)w.setWriteDeadline(std::chrono::steady_clock::now() + opt.writeTimeout);
    if (!w.write(text)) return false;
    return bool(w.flush());
  };
  if (!send(": ok\n\n")) return;
  auto nextPing = std::chrono::steady_clock::now() + opt.ping;
  for (;;) {
    if (r.ctx.done() || root.done() || hub.done().done()) return;
    auto ev = q->next(nextPing);
    // The wait may have ended through wake(); an event taken at that moment is dropped.
    if (r.ctx.done() || root.done() || hub.done().done()) return;
    if (ev) {
      std::string line;
      line.reserve((*ev)->size() + 8);
      line.append("data: ").append(**ev).append("\n\n");
      if (!send(line)) return;
      continue;
    }
    if (std::chrono::steady_clock::now() >= nextPing) {
      if (!send(": ping\n\n")) return;
      nextPing += opt.ping;
      auto now = std::chrono::steady_clock::now();
      // Missed pings are not made up for. With a 20 s period, a ping due at 40 that gets out at 65
      // would put the next at 60, so it moves to 85.
      if (nextPing < now) nextPing = now + opt.ping;
    }
  }
}

}  // namespace brindel::http
