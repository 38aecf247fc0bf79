// The writer every media byte of a play session goes through: it takes each piece from the
// session's token bucket before writing it, adds what was written to the session's bytes and
// notes the session as seen. Files keep their zero-copy path: a range goes out as pieces
// handed to the wrapped writer's sendFile.
//
// Lifetime and threads: like the writer it wraps, it lives for one request and is used by
// the request's thread. It shares the bucket and the session, so the manager may forget
// either meanwhile. Waits hold no lock and end with the request's context.
#pragma once

#include <cstdint>
#include <memory>

#include "base/context.h"
#include "http/writer.h"

namespace brindel::server {

class TokenBucket;
struct PlaySession;

class ThrottledWriter : public http::ResponseWriter {
 public:
  // The largest slice taken from the bucket at once: it bounds the burst of one write and
  // keeps the measure fine-grained.
  static constexpr int64_t kSlice = 32768;
  // The slice of a file range while the bucket is unlimited (it only counts): larger, so
  // that local players keep the throughput of a plain file answer.
  static constexpr int64_t kFreeSlice = 1 << 20;

  ThrottledWriter(http::ResponseWriter& w, base::Context ctx, std::shared_ptr<TokenBucket> tb,
                  std::shared_ptr<PlaySession> s);

  http::Headers& header() override { return w_.header(); }
  void writeHeader(int status) override { w_.writeHeader(status); }
  bool wroteHeader() const override { return w_.wroteHeader(); }
  // The bytes in slices of at most kSlice; the bucket's wait ends with the context's error.
  base::Result<void> write(std::string_view data) override;
  base::Result<void> flush() override;
  bool flushable() const override { return w_.flushable(); }
  base::Result<void> setWriteDeadline(std::optional<base::MonoTime> t) override { return w_.setWriteDeadline(t); }
  base::Result<void> sendFile(int fd, int64_t offset, int64_t len) override;
  http::ResponseWriter* unwrap() override { return &w_; }

 private:
  // After a piece went out: the session's bytes and its last-seen time.
  void sent(int64_t n);

  http::ResponseWriter& w_;
  base::Context ctx_;
  std::shared_ptr<TokenBucket> tb_;
  std::shared_ptr<PlaySession> s_;
};

}  // namespace brindel::server
