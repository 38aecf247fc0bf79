// The session's IP blocklist feed: the list downloaded from blocklistURL, kept in the resume
// file's "session" bucket with the hash of its URL and the time of the load, loaded from there
// while it is young enough, and reloaded every blocklistUpdateInterval by a task of its own.
//
// The session never waits for the network: a start without a usable stored copy opens with an
// empty list, which the reloader fills as soon as a download succeeds (retried without end).
#include <zlib.h>


#include "base/context.h"
#include "base/digest.h"
#include "base/httpclient.h"
#include "base/text.h"
#include "kelvo/torrent/session.h"

namespace kelvo {

namespace {

namespace base = brindel::base;

// The three entries form one record, written together in a single update. At start the hash and
// the time are read first, to decide whether the copy is usable, and the list itself is read only
// if it is.
constexpr std::string_view kBlocklistKey = "blocklist";
constexpr std::string_view kURLHashKey = "blocklist-url-hash";
constexpr std::string_view kTimestampKey = "blocklist-timestamp";
// The base wait grows 500 ms, 750 ms, 1125 ms and so on up to 60 s. The random variation is
// applied after the cap, so one sleep can last longer than kRetryMax.
constexpr Duration kRetryFirst = std::chrono::milliseconds(500), kRetryMax = std::chrono::seconds(60);
constexpr double kRetryFactor = 1.5;

// The raw 20 digest bytes, not hex text. The stored value is compared with them byte for byte.
std::string urlHash(const std::string& url) {
  auto h = base::sha1(url);
  return std::string(h.begin(), h.end());
}

// A whole gzip stream (one or more members) inflated.
Result<std::string> gunzip(std::string_view in) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so a bare zlib or
  // deflate stream is an error.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail(Error("gzip: cannot start the decoder"));
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  char buf[65536];
  int rc = Z_OK;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) {
      // The end of a member is the end of the data only when no input is left. The reset keeps
      // next_in and avail_in, so decoding goes on at the following member's header.
      if (z.avail_in == 0) break;
      inflateReset(&z);  // another member follows
      continue;
    }
    if (rc != Z_OK) break;
    // With the input used up and room left in the buffer, nothing more can come out: the stream is
    // cut short. rc is still Z_OK here, which the check after the loop turns into an error. A full
    // buffer goes round again, since output may be pending.
    if (z.avail_in == 0 && z.avail_out != 0) break;
  }
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return fail(Error("gzip: invalid or truncated data"));
  return out;
}

}  // namespace

// Reads the stored hash and time, loads the stored list if it is still young, and leaves the rest
// to the task. A database error or an unreadable time is returned before the task is started.
Result<void> Session::startBlocklistReloader() {
  if (config_.blocklistURL.empty()) return {};
  const std::string hash = urlHash(config_.blocklistURL);
  SysTime saved{};
  auto r = db_->view([&](detail::KvTx& tx) -> Result<void> {
    auto b = tx.bucket(kSessionBucket);
    if (!b) return fail(b.error());
    if (!*b) return {};
    auto h = (*b)->get(kURLHashKey);
    if (!h) return fail(h.error());
    // A copy made from another URL counts as none: saved keeps its zero value, which leads to an
    // immediate download.
    if (!*h || **h != hash) return {};
    auto ts = (*b)->get(kTimestampKey);
    if (!ts) return fail(ts.error());
    if (!*ts) return {};
    auto t = base::parseRFC3339(**ts);
    if (!t) return fail(Error(t.error().message()));
    saved = t->at;
    return {};
  });
  if (!r) return r;
  {
    std::unique_lock lk(mBlocklist_);
    blocklistTimestamp_ = saved;
  }
  const Duration interval = config_.blocklistUpdateInterval;
  // For example, saved at 10:00 with a 24 h interval and started at 15:00, the copy is due in 19
  // h, and that is firstWait. A copy due exactly now is reloaded.
  const SysTime now = clock().now(), due = saved + interval;
  bool reloadNow = true;
  Duration firstWait = interval;
  if (saved == SysTime{}) {
    log_->info("Blocklist is empty. Loading blocklist...");
  } else if (due <= now) {
    auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - saved);
    log_->infof("Last blocklist reload was {} ago. Reloading blocklist...", base::goDuration(ago));
  } else {
    log_->info("Loading blocklist from session db...");
    // A failure here does not stop the start: reloadNow stays true and the task downloads the list
    // instead.
    if (auto loaded = loadBlocklistFromDB(); !loaded) {
      log_->errorln("Couldn't load blocklist from sesson db:", loaded.error());
      log_->info("Loading blocklist from remote URL...");
    } else {
      reloadNow = false;
      firstWait = due - now;
    }
  }
  tasks_.go("blocklist reloader", [this, reloadNow, firstWait, interval] {
    // The reloader's context ends when the session closes: its waits on the session's clock
    // and its downloads stop with it.
    auto [ctx, cancel] = base::withCancel(base::background());
    const uint64_t sub = closing_.subscribe(asio::system_executor(), [cancel] { cancel(); });
    auto wait = [&](Duration d) { return base::sleepOn(clock(), ctx, d); };
    // The first round only: either sleep for what is left of the stored copy's life, or download
    // at once and then sleep a full interval. False means the context ended, and the loop below is
    // skipped.
    auto reload = [&] {
      if (!reloadNow) return wait(firstWait);
      return reloadBlocklistWithRetries(ctx) && wait(interval);
    };
    if (reload()) {
      for (;;) {
        log_->info("Reloading blocklist...");
        if (!reloadBlocklistWithRetries(ctx) || !wait(interval)) break;
      }
    }
    closing_.unsubscribe(sub);
  });
  return {};
}

// The list is moved out of the transaction and parsed after it ends. A missing bucket, a missing
// entry and an empty one all end in the same error.
Result<void> Session::loadBlocklistFromDB() {
  std::string data;
  auto r = db_->view([&](detail::KvTx& tx) -> Result<void> {
    auto b = tx.bucket(kSessionBucket);
    if (!b) return fail(b.error());
    if (!*b) return {};
    auto v = (*b)->get(kBlocklistKey);
    if (!v) return fail(v.error());
    if (*v) data = std::move(**v);
    return {};
  });
  if (!r) return r;
  if (data.empty()) return fail(Error("no blocklist data in db"));
  auto n = blocklist_.reload(data);
  if (!n) return fail(n.error());
  log_->infof("Loaded {} rules from blocklist.", *n);
  return {};
}

// Returns true after a successful reload and false only once the context has ended; failures are
// logged and retried.
bool Session::reloadBlocklistWithRetries(const base::Context& ctx) {
  Duration wait = kRetryFirst;
  for (;;) {
    if (ctx.done()) return false;
    auto r = reloadBlocklist(ctx);
    if (r) return true;
    log_->errorln("cannot load blocklist:", r.error());
    // The base varied by up to half of it either way, drawn from the session's source.
    const auto actual = std::chrono::duration_cast<Duration>(wait * (0.5 + random_->unit()));
    if (!base::sleepOn(clock(), ctx, actual)) return false;
    wait = std::min<Duration>(std::chrono::duration_cast<Duration>(wait * kRetryFactor), kRetryMax);
  }
}

Result<void> Session::reloadBlocklist(const base::Context& ctx) {
  const int64_t limit = config_.blocklistMaxResponseSize;
  // Stays -1 until onHead has accepted the response; the body is then held to exactly this many
  // bytes.
  int64_t length = -1;
  std::string contentType, body;
  base::HttpRequest req;
  req.url = config_.blocklistURL;
  req.timeout = config_.blocklistUpdateTimeout;
  req.ctx = ctx;
  req.onHead = [&](const base::HttpResponse& head) -> base::Result<void> {
    auto header = [&](const char* name) -> std::optional<std::string> {
      auto it = head.headers.find(name);
      if (it == head.headers.end()) return std::nullopt;
      return it->second;
    };
    auto cl = header("content-length");
    contentType = header("content-type").value_or("");
    log_->infof("Blocklist response status code: {}", head.status);
    log_->infof("Blocklist response content length: {}", cl ? *cl : std::string("-1"));
    log_->infof("Blocklist response content type: {}", contentType);
    if (head.status != 200) return std::unexpected(base::Error(base::ErrorKind::Invalid, "invalid blocklist status code"));
    int64_t n = -1;
    if (cl) {
      auto parsed = detail::parseInt(*cl);
      if (parsed && *parsed >= 0) n = *parsed;
    }
    // An absent, unparsable or negative length is refused, so a server that sends none cannot feed
    // the list.
    if (n < 0) return std::unexpected(base::Error(base::ErrorKind::Invalid, "unknown content length"));
    if (n > limit) return std::unexpected(base::Error(base::ErrorKind::Invalid, "response too big"));
    length = n;
    body.reserve(size_t(n));
    return {};
  };
  req.bodySink = [&](std::string_view chunk) -> base::Result<void> {
    // Checked before appending, so body never grows past the announced length. A shorter body is
    // caught after the request.
    if (int64_t(body.size() + chunk.size()) > length) {
      return std::unexpected(base::Error(base::ErrorKind::Invalid, "blocklist body longer than its content length"));
    }
    body.append(chunk);
    return {};
  };
  auto res = base::httpDo(req);
  if (!res) return fail(Error(res.error().message()));
  if (int64_t(body.size()) != length) return fail(Error("unexpected EOF"));
  if (contentType == "application/x-gzip") {
    auto plain = gunzip(body);
    if (!plain) return fail(plain.error());
    body = std::move(*plain);
  }
  // A list that fails to parse returns here, before the timestamp and the stored copy are touched.
  auto n = blocklist_.reload(body);
  if (!n) return fail(n.error());
  log_->infof("Loaded {} rules from blocklist.", *n);
  const SysTime now = clock().now();
  {
    std::unique_lock lk(mBlocklist_);
    blocklistTimestamp_ = now;
  }
  // The list stays in force when it cannot be stored: only the next start loads it again.
  const std::string stamp =
      base::formatRFC3339({std::chrono::time_point_cast<std::chrono::seconds>(now), 0});
  // The body is stored already inflated, so loadBlocklistFromDB can hand it straight to the
  // parser.
  auto w = db_->update([&](detail::KvTx& tx) -> Result<void> {
    auto b = tx.createBucketIfNotExists(kSessionBucket);
    if (!b) return fail(b.error());
    if (auto p = b->put(kBlocklistKey, body); !p) return p;
    if (auto p = b->put(kURLHashKey, urlHash(config_.blocklistURL)); !p) return p;
    return b->put(kTimestampKey, stamp);
  });
  // Only logged: returning the error would make the retry loop download a list that is already in
  // force.
  if (!w) log_->errorln("cannot save blocklist to session db:", w.error());
  return {};
}

}  // namespace kelvo
