// libFuzzer target: a web seed's answers to a run's range requests, the bytes as the
// connection gives them (status line, header, body; redirects followed to the same bytes),
// for pieces laid over one file or over two files with a padding file between. The input is
//   byte 0  the read size (bits 0-1), the layout (bit 2), the first piece of the run (bit 3)
//   rest    the answer to every request
// Nothing crashes or hangs; the run hands out whole pieces of the run's range, in order,
// then ends with its last piece or with one error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "kelvo/bufferpool.h"
#include "kelvo/chan.h"
#include "kelvo/httpclient.h"
#include "kelvo/piece.h"
#include "kelvo/urldownloader.h"
#include "kelvo_support.h"

using namespace kelvo;

namespace webseed_fz {

Awaitable<Result<kelvo::StreamPtr>> dial(std::shared_ptr<const std::string> bytes, size_t chunk, int& dials) {
  ++dials;
  co_return kelvo::StreamPtr(std::make_shared<kelvofuzz::StreamReplay>(*bytes, chunk));
}

struct File {
  std::string name;
  int64_t length;
  bool padding = false;
};

// Pieces of pieceLength bytes over the files laid end to end, as a torrent cuts them.
std::vector<kelvo::detail::Piece> cut(const std::vector<File>& files, int64_t pieceLength) {
  std::vector<kelvo::detail::Piece> pieces;
  int64_t pos = 0, total = 0;
  for (auto& f : files) total += f.length;
  for (uint32_t i = 0; pos < total; ++i) {
    kelvo::detail::Piece p;
    p.index = i;
    int64_t start = pos, stop = std::min(total, pos + pieceLength), at = 0;
    for (auto& f : files) {
      int64_t fs = at, fe = at + f.length;
      at = fe;
      int64_t b = std::max(fs, start), e = std::min(fe, stop);
      if (e > b) p.data.sections.push_back({nullptr, b - fs, e - b, f.name, f.padding});
    }
    p.length = uint32_t(stop - start);
    pos = stop;
    pieces.push_back(std::move(p));
  }
  return pieces;
}

struct Seen {
  std::vector<kelvo::detail::WebseedPieceResult> results;
  bool ended = false;
};

Awaitable<void> take(Chan<kelvo::detail::WebseedPieceResult>& c, Seen& seen) {
  for (;;) {
    auto r = co_await c.recv();
    if (!r) co_return;
    bool last = r->done || r->error;
    seen.results.push_back(std::move(*r));
    if (last) co_return;
  }
}

}  // namespace webseed_fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace webseed_fz;
  kelvofuzz::silence();
  if (size < 1) return 0;
  static const size_t chunks[] = {16384, 1, 7, 512};
  const size_t chunk = chunks[data[0] & 3];
  auto bytes = std::make_shared<const std::string>(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool multi = data[0] & 4;
  auto pieces = multi ? cut({{"t/A", 40}, {"t/.pad/8", 8, true}, {"t/B", 50}}, 16) : cut({{"one.mkv", 70}}, 16);
  const uint32_t begin = (data[0] & 8) ? 1 : 0, end = uint32_t(pieces.size());

  asio::io_context io;
  int dials = 0;
  auto transport = std::make_shared<kelvo::detail::HttpTransport>(
      [bytes, chunk, &dials](Context, std::string, std::string) { return dial(bytes, chunk, dials); },
      true);
  kelvo::detail::HttpClient client(transport, std::chrono::seconds(30));
  kelvo::detail::BufferPool pool(16);
  Chan<kelvo::detail::WebseedPieceResult> results(pieces.size() + 2);
  auto d = std::make_shared<kelvo::detail::URLDownloader>(multi ? "http://seed.example/files/" : "http://seed.example/one.mkv",
                                                          begin, end, nullptr);
  Seen seen;
  auto strand = asio::make_strand(io);
  asio::co_spawn(strand, d->run(client, pieces, multi, results, pool, std::chrono::seconds(30)), asio::detached);
  asio::co_spawn(strand, take(results, seen), asio::detached);
  io.run();

  if (seen.results.empty() || dials > 40) std::abort();
  uint32_t next = begin;
  for (size_t i = 0; i < seen.results.size(); ++i) {
    auto& r = seen.results[i];
    if (r.error) {
      if (i + 1 != seen.results.size()) std::abort();
      break;
    }
    if (r.index != next || r.buffer.size() != pieces[r.index].length) std::abort();
    if (r.done != (r.index + 1 == end)) std::abort();
    ++next;
  }
  return 0;
}
