#include "kelvo/urldownloader.h"

#include <fmt/format.h>

#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "kelvo/alarm.h"
#include "kelvo/url.h"

namespace kelvo::detail {

std::vector<WebseedJob> makeWebseedJobs(std::span<const Piece> pieces, uint32_t begin, uint32_t end) {
  std::vector<WebseedJob> jobs;
  for (uint32_t i = begin; i < end && i < pieces.size(); ++i) {
    for (const auto& s : pieces[i].data.sections) {
      if (!jobs.empty() && jobs.back().filename == s.name) {
        jobs.back().length += s.length;
        continue;
      }
      if (!jobs.empty() && jobs.back().length == 0) jobs.pop_back();
      jobs.push_back(WebseedJob{s.name, s.offset, s.length});
    }
  }
  if (!jobs.empty() && jobs.back().length == 0) jobs.pop_back();
  return jobs;
}

std::string webseedFileURL(const std::string& url, const std::string& filename, bool multiFile) {
  const bool slash = !url.empty() && url.back() == '/';
  if (!multiFile) return slash ? url + escapePathSegment(filename) : url;
  std::string out = slash ? url : url + "/";
  size_t start = 0;
  for (;;) {
    size_t cut = filename.find('/', start);
    out += escapePathSegment(std::string_view(filename).substr(start, cut - start));
    if (cut == std::string::npos) break;
    out += '/';
    start = cut + 1;
  }
  return out;
}

std::string webseedRangeHeader(const WebseedJob& job) {
  return fmt::format("bytes={}-{}", job.rangeBegin, job.rangeBegin + job.length - 1);
}

Error checkWebseedStatus(int status) {
  if (status == 200 || status == 206) return Error();
  return errorf("unexpected status code: {}", status);
}

std::shared_ptr<HttpClient> makeWebseedClient(Net nx, const Blocklist* bl, const WebseedClientOptions& opt) {
  HttpTransportOptions t;
  t.insecureSkipVerify = !opt.verifyTLS;
  t.tlsHandshakeTimeout = opt.tlsHandshakeTimeout;
  t.responseHeaderTimeout = opt.responseHeaderTimeout;
  auto transport = std::make_shared<HttpTransport>(
      resolvingDialer(std::make_shared<Net>(std::move(nx)), bl, opt.dnsResolveTimeout,
                                  opt.dialTimeout),
      t);
  return std::make_shared<HttpClient>(std::move(transport), Duration::zero());
}

namespace urlimpl {

// The body read time-out of one job: armed around each read, set back to the full time-out
// after every read that brings bytes; when it passes, the run's requests are cancelled. A
// lazy deadline: the timer wakes at most once per time-out and moves itself on.
class ReadTimer {
 public:
  ReadTimer(Executor ex, Duration timeout, brindel::base::CancelFunc cancel)
      : st_(std::make_shared<State>(std::move(ex), timeout, std::move(cancel))) {}
  ~ReadTimer() {
    std::lock_guard lk(st_->mu);
    st_->armed = false;
    st_->timer.cancel();
  }
  ReadTimer(const ReadTimer&) = delete;
  ReadTimer& operator=(const ReadTimer&) = delete;

  void start() {
    std::lock_guard lk(st_->mu);
    st_->deadline = Clock::now() + st_->timeout;
    st_->armed = true;
    if (!st_->waiting) wait(st_);
  }
  void reset() {
    std::lock_guard lk(st_->mu);
    st_->deadline = Clock::now() + st_->timeout;
  }
  void stop() {
    std::lock_guard lk(st_->mu);
    st_->armed = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct State {
    State(Executor ex, Duration t, brindel::base::CancelFunc c) : timer(std::move(ex)), timeout(t), cancel(std::move(c)) {}
    std::mutex mu;
    asio::steady_timer timer;
    Duration timeout;
    brindel::base::CancelFunc cancel;
    Clock::time_point deadline{};
    bool armed = false, waiting = false;
  };

  // With st->mu held.
  static void wait(const std::shared_ptr<State>& st) {
    st->waiting = true;
    st->timer.expires_at(st->deadline);
    st->timer.async_wait([st](const boost::system::error_code& ec) {
      std::lock_guard lk(st->mu);
      st->waiting = false;
      if (ec || !st->armed) return;
      if (Clock::now() >= st->deadline) return st->cancel();
      wait(st);
    });
  }

  std::shared_ptr<State> st_;
};

}  // namespace urlimpl

struct URLDownloader::Run {
  std::shared_ptr<URLDownloader> self;
  Executor ex;
  Context ctx;
  brindel::base::CancelFunc cancel;
  HttpClient& client;
  std::span<const Piece> pieces;
  bool multiFile;
  Chan<WebseedPieceResult>& results;
  BufferPool& pool;
  Duration readTimeout;
  Buffer buffer;  // of piece current_
  size_t filled = 0;          // bytes of it held
};

URLDownloader::URLDownloader(std::string url, uint32_t begin, uint32_t end, std::shared_ptr<Bucket> bucket)
    : url_(std::move(url)), begin_(begin), end_(end), current_(begin), bucket_(std::move(bucket)) {}

void URLDownloader::updateEnd(uint32_t end) {
  uint32_t now = end_.load();
  while (end < now && !end_.compare_exchange_weak(now, end)) {
  }
}

void URLDownloader::close() {
  closing_.fire();
  // A run that never started ends here; run() then returns at once.
  if (!started_.exchange(true)) ended_.fire();
}

Awaitable<void> URLDownloader::run(HttpClient& client, std::span<const Piece> pieces, bool multiFile,
                                   Chan<WebseedPieceResult>& results, BufferPool& pool, Duration readTimeout) {
  if (started_.exchange(true)) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto [ctx, cancel] = brindel::base::withCancel(brindel::base::background());
  Run r{shared_from_this(), ex, ctx, cancel, client, pieces, multiFile, results, pool, readTimeout, {}, 0};
  // The close signal cancels the requests under way.
  uint64_t sub = closing_.subscribe(ex, [cancel] { cancel(); });
  auto jobs = makeWebseedJobs(pieces, begin_, end_.load());
  if (!jobs.empty()) r.buffer = pool.get(pieces[current_.load()].length);
  for (const auto& j : jobs) {
    if (co_await job(r, j) != JobEnd::next) break;
  }
  r.buffer.release();
  closing_.unsubscribe(sub);
  cancel();
  ended_.fire();
}

Awaitable<URLDownloader::JobEnd> URLDownloader::job(Run& r, const WebseedJob& j) {
  // Values in co_await expressions are named first: GCC 12 may destroy such temporaries twice.
  std::string address = webseedFileURL(url_, j.filename, r.multiFile);
  HttpHeader header{{"Range", webseedRangeHeader(j)}};
  auto body = co_await r.client.open(r.ctx, std::move(address), std::move(header));
  if (!body) co_return co_await failed(r, body.error());
  if (auto err = checkWebseedStatus((*body)->head.status)) co_return co_await failed(r, err);
  urlimpl::ReadTimer timer(r.ex, r.readTimeout, r.cancel);
  int64_t left = j.length;
  while (left > 0) {
    size_t n = std::min<size_t>(r.buffer.size() - r.filled, size_t(left));
    if (bucket_) {
      auto wait = bucket_->take(int64_t(n));
      if (wait > Duration::zero() && !co_await sleepOrStop(wait, closing_)) co_return JobEnd::stop;
    }
    timer.start();
    Error err = co_await readBodyFull(**body, r.buffer.data().subspan(r.filled, n), timer);
    timer.stop();
    if (err) co_return co_await failed(r, err);
    r.filled += n;
    left -= int64_t(n);
    if (r.filled < r.buffer.size()) continue;
    // The run moves on to the next piece before the hand-over, which may wait long: an end
    // lowered meanwhile to the next piece finds the run past it, and the picker closes the run
    // instead of leaving it to fetch a piece outside its range.
    const uint32_t index = current_.load();
    const bool last = index + 1 >= end_.load();
    if (!last) current_.store(index + 1);
    WebseedPieceResult res{r.self, std::move(r.buffer), index, {}, last};
    if (!co_await deliver(r, std::move(res))) co_return JobEnd::stop;
    if (last) co_return JobEnd::last;
    r.buffer = r.pool.get(r.pieces[index + 1].length);
    r.filled = 0;
  }
  co_return JobEnd::next;
}

Awaitable<URLDownloader::JobEnd> URLDownloader::failed(Run& r, Error err) {
  WebseedPieceResult res{r.self, {}, current_.load(), std::move(err), false};
  co_await deliver(r, std::move(res));
  co_return JobEnd::stop;
}

Awaitable<bool> URLDownloader::deliver(Run& r, WebseedPieceResult res) {
  // Once closed, a result is dropped (a piece's buffer goes back to its pool with it).
  if (closing_.fired()) co_return false;
  co_return co_await r.results.send(std::move(res), &closing_);
}

}  // namespace kelvo::detail
