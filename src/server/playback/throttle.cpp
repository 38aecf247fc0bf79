/*
 * Passes a response body on to another writer in slices: each slice first takes its size from the
 * token bucket, is then written, and only after that is added to the play session's bytes and
 * touches the session. The first failure of the bucket or the writer ends the call, leaving
 * earlier slices counted and the failed one not.
 */
#include "server/playback/detail/throttle.h"

#include <algorithm>

#include "server/playback/detail/bucket.h"
#include "server/playback/plays.h"

namespace brindel::server {

ThrottledWriter::ThrottledWriter(http::ResponseWriter& w, base::Context ctx, std::shared_ptr<TokenBucket> tb,
                                 std::shared_ptr<PlaySession> s)
    : w_(w), ctx_(std::move(ctx)), tb_(std::move(tb)), s_(std::move(s)) {}

void ThrottledWriter::sent(int64_t n) {
  s_->bytes.add(n);
  s_->touch();
}

base::Result<void> ThrottledWriter::write(std::string_view data) {
  while (!data.empty()) {
    auto slice = data.substr(0, size_t(kSlice));
    if (auto r = tb_->take(ctx_, int64_t(slice.size())); !r) return r;
    if (auto r = w_.write(slice); !r) return r;
    sent(int64_t(slice.size()));
    data.remove_prefix(slice.size());
  }
  return {};
}

base::Result<void> ThrottledWriter::flush() {
  if (!w_.flushable()) return {};
  return w_.flush();
}

base::Result<void> ThrottledWriter::sendFile(int fd, int64_t offset, int64_t len) {
  while (len > 0) {
    // Only a positive rate needs the fine kSlice steps; otherwise kFreeSlice is the most one call
    // sends.
    int64_t n = std::min(len, tb_->rate() > 0 ? kSlice : kFreeSlice);
    if (auto r = tb_->take(ctx_, n); !r) return r;
    if (auto r = w_.sendFile(fd, offset, n); !r) return r;
    sent(n);
    offset += n;
    len -= n;
  }
  return {};
}

}  // namespace brindel::server
