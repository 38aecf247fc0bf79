// A torrent of the session as the session itself sees it: its id, its info hash, the two
// commands the session sends every torrent and its close. The torrent's record, its loop and
// the handle's other operations implement this view.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace kelvo::torrent {

using InfoHash = std::array<uint8_t, 20>;

class Torrent {
 public:
  enum class Command { start, stop };

  virtual ~Torrent() = default;
  virtual const std::string& id() const = 0;
  virtual const InfoHash& infoHash() const = 0;
  // Hands the command to the torrent's loop and returns once the loop took it; a closed
  // torrent drops it.
  virtual void command(Command c) = 0;
  // Fires the torrent's close signal and waits until its loop has ended.
  virtual void close() = 0;
};
using TorrentPtr = std::shared_ptr<Torrent>;

}  // namespace kelvo::torrent
