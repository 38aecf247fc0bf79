// A torrent's record of one web seed address: whether a download run is at work on it,
// whether it is disabled and why, and how fast it delivers. The run itself is a
// WebseedDownloader, an interface here so that the piece picker can read and shorten a run
// without knowing how it fetches.
//
// The torrent's loop owns a WebseedSource and is the only one to change it. A WebseedDownloader's
// begin, end and current piece may be read from any task; updateEnd and close are called
// from the torrent's loop, and never wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kelvo/async.h"
#include "kelvo/error.h"
#include "kelvo/meter.h"

namespace kelvo::detail {

// One run of pieces [begin, end) fetched from a web seed, current being fetched now.
class WebseedDownloader {
 public:
  virtual ~WebseedDownloader() = default;
  virtual uint32_t begin() const = 0;
  virtual uint32_t end() const = 0;
  virtual uint32_t readCurrent() const = 0;
  // Lowers the end of the run while it goes on.
  virtual void updateEnd(uint32_t end) = 0;
  // Stops the run, called once: it delivers nothing after this call and ends at its next
  // wait, read or delivery. The loop cannot wait for that on the spot (the run may need the
  // loop's thread to get there); what must outlive the run waits for done().
  virtual void close() = 0;
  // Fires once the run has ended, however it ended (its last piece, an error, close()).
  virtual Signal& done() = 0;
  // The web seed's address.
  virtual std::string string() const = 0;
};

struct WebseedSource {
  explicit WebseedSource(std::string u) : url(std::move(u)) {}

  std::string url;
  bool disabled = false;
  std::shared_ptr<WebseedDownloader> downloader;
  Error lastError;
  std::chrono::system_clock::time_point disabledAt{};
  // A meter nobody ticks (it measures nothing) until the torrent starts a run with a fresh one.
  MeterPtr downloadSpeed = std::make_shared<Meter>();

  bool downloading() const { return downloader != nullptr; }
  // Pieces of the run after the current one; 0 without a run.
  uint32_t remaining() const {
    if (!downloader) return 0;
    uint32_t end = downloader->end(), current = downloader->readCurrent();
    return end > current + 1 ? end - current - 1 : 0;
  }
};

}  // namespace kelvo::detail
