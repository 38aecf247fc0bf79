// A web seed run: pieces [begin, end) of a torrent fetched from a plain HTTP server with one
// range request per file the run touches, cut into pooled piece buffers and handed one by one
// to the torrent's queue of results. Also the parts it is made of (the requests, the address
// of each file under the web seed's address, which answers carry the bytes) and the HTTP
// client that the session makes for web seeds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kelvo/async.h"
#include "kelvo/blocklist.h"
#include "kelvo/bucket.h"
#include "kelvo/bufferpool.h"
#include "kelvo/chan.h"
#include "kelvo/error.h"
#include "kelvo/httpclient.h"
#include "kelvo/netx.h"
#include "kelvo/piece.h"
#include "kelvo/webseedsource.h"

namespace kelvo::detail {

// One HTTP request of a run: length bytes of the file from rangeBegin on.
struct WebseedJob {
  std::string filename;  // the file's path inside the torrent, as the pieces' sections name it
  int64_t rangeBegin = 0;
  int64_t length = 0;
  friend bool operator==(const WebseedJob&, const WebseedJob&) = default;
};

// The jobs of pieces [begin, end): consecutive sections of one file become one job;
// empty jobs are left out; padding files are requested like the others.
std::vector<WebseedJob> makeWebseedJobs(std::span<const Piece> pieces, uint32_t begin, uint32_t end);

// The address of one file. One file: the web seed's address followed by the escaped name
// when it ends with "/", else the address as it is. Several files: the address, "/" unless
// it ends with one, then the file's path with each element escaped as one path segment.
std::string webseedFileURL(const std::string& url, const std::string& filename, bool multiFile);

// The Range header of a job: "bytes=first-last", both inclusive.
std::string webseedRangeHeader(const WebseedJob& job);

// No error for 200 and 206, else "unexpected status code: N".
Error checkWebseedStatus(int status);

// Fills buf from body, restarting the timer (reset()) after every read that brought bytes:
// no error when it is full, else the body's error (Errc::Eof when the body ended first).
template <class Timer>
Awaitable<Error> readBodyFull(HttpBody& body, std::span<uint8_t> buf, Timer& timer) {
  while (!buf.empty()) {
    auto n = co_await body.readSome(buf);
    if (!n) co_return n.error();
    timer.reset();
    buf = buf.subspan(*n);
  }
  co_return Error();
}

// The limits of the session's web seed client.
struct WebseedClientOptions {
  Duration dnsResolveTimeout = std::chrono::seconds(10);
  Duration dialTimeout = std::chrono::seconds(10);
  Duration tlsHandshakeTimeout = std::chrono::seconds(10);
  Duration responseHeaderTimeout = std::chrono::seconds(10);
  bool verifyTLS = true;
};

// The HTTP client of web seeds: hosts resolved through the Net (IPv4 only, refused when the
// blocklist holds the address), dialled within the dial time-out, certificates checked unless
// verifyTLS is false. bl may be null; it must outlive the client.
std::shared_ptr<HttpClient> makeWebseedClient(Net nx, const Blocklist* bl, const WebseedClientOptions& opt);

class URLDownloader;

// What a run hands to the torrent: a whole piece, or the error that ended the run.
struct WebseedPieceResult {
  std::shared_ptr<URLDownloader> downloader;  // the run; the torrent finds its source by its address
  Buffer buffer;                  // the piece's bytes, the torrent's once taken; empty with an error
  uint32_t index = 0;
  Error error;
  bool done = false;  // the last piece of the run
};

// One run over pieces [begin, end) from the web seed at url.
//
// run() is a task of its own: spawn it once on a strand. The client, the pieces, the result
// queue and the pool must outlive the run, that is until done() fires (the torrent waits for
// it before it lets them go). Every failure ends the run with one result carrying the error,
// unless close() came first; close() ends the run without a further result, at its wait for
// the download bucket, its wait for the queue, or its read (its requests are cancelled).
//
// The body read time-out bounds each read from a body: the time waiting for the download
// bucket or for the queue does not count, so a low download limit makes a slow run, not a
// failed one.
class URLDownloader final : public WebseedDownloader, public std::enable_shared_from_this<URLDownloader> {
 public:
  // bucket: the session's download limit, or null.
  URLDownloader(std::string url, uint32_t begin, uint32_t end, std::shared_ptr<Bucket> bucket);

  uint32_t begin() const override { return begin_; }
  uint32_t end() const override { return end_.load(); }
  uint32_t readCurrent() const override { return current_.load(); }
  // Lowers the end (a higher value is ignored). The piece that then is the last one ends the
  // run with done set.
  void updateEnd(uint32_t end) override;
  void close() override;
  Signal& done() override { return ended_; }
  std::string string() const override { return url_; }

  // multiFile: the torrent has more than one file. readTimeout: the session's body read
  // time-out.
  Awaitable<void> run(HttpClient& client, std::span<const Piece> pieces, bool multiFile,
                      Chan<WebseedPieceResult>& results, BufferPool& pool, Duration readTimeout);

 private:
  struct Run;
  enum class JobEnd { next, last, stop };
  Awaitable<JobEnd> job(Run& r, const WebseedJob& j);
  // Delivers the error that ends the run.
  Awaitable<JobEnd> failed(Run& r, Error err);
  Awaitable<bool> deliver(Run& r, WebseedPieceResult res);

  const std::string url_;
  const uint32_t begin_;
  std::atomic<uint32_t> end_, current_;
  std::shared_ptr<Bucket> bucket_;
  std::atomic<bool> started_{false};
  Signal closing_, ended_;
};

}  // namespace kelvo::detail
