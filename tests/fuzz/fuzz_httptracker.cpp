// libFuzzer target: a tracker's answer over HTTP, the bytes as the connection gives
// them (status line, header, body; redirects followed to the same bytes). The client
// and the answer reader must end with a response or an error, never a crash or a hang.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kelvo/httpclient.h"
#include "kelvo/httptracker.h"
#include "kelvo_support.h"

using namespace kelvo;

namespace {

using kelvofuzz::StreamReplay;

struct Answer {
  std::string bytes;
  size_t chunk = 0;
  int dials = 0;
};

Awaitable<Result<kelvo::StreamPtr>> dial(std::shared_ptr<Answer> a) {
  ++a->dials;
  co_return kelvo::StreamPtr(std::make_shared<StreamReplay>(a->bytes, a->chunk));
}

Awaitable<void> announce(detail::HTTPTracker& t, detail::AnnounceRequest req,
                         std::optional<Result<detail::AnnounceResponse>>& out) {
  out = co_await t.announce(Context(), req);
}

}  // namespace

// The first byte picks the read size and the body limit; the rest is the answer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvofuzz::silence();
  if (size < 1) return 0;
  static const size_t chunks[] = {16384, 1, 13, 512};
  auto answer = std::make_shared<Answer>();
  answer->chunk = chunks[data[0] & 3];
  answer->bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  int64_t limit = (data[0] & 4) ? 64 : (1 << 20);

  asio::io_context io;
  auto transport = std::make_shared<kelvo::detail::HttpTransport>(
      [answer](Context, std::string, std::string) { return dial(answer); }, true);
  const std::string raw = "http://tracker.example:6969/announce?passkey=k";
  auto u = parseURL(raw);
  if (!u) std::abort();
  detail::HTTPTracker tracker(raw, *u, std::chrono::hours(1), transport, "fuzz/1", limit);
  detail::AnnounceRequest req;
  req.torrent.port = 6881;
  req.torrent.bytesLeft = 1000;
  req.event = detail::AnnounceEvent::Started;
  req.numWant = 50;

  std::optional<Result<detail::AnnounceResponse>> got;
  asio::co_spawn(asio::make_strand(io), announce(tracker, req, got), asio::detached);
  io.run();
  if (!got || answer->dials > 20) std::abort();
  if (*got) {
    for (auto& p : (*got)->peers) (void)p.string();
    (void)tracker.trackerID();
  } else {
    (void)got->error().message();
  }
  return 0;
}
