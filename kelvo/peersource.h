// Where a peer's address came from.
#pragma once

#include <stdexcept>
#include <string_view>

namespace kelvo::detail {

enum class AddrSource : int { kTracker = 0, kDHT = 1, kPEX = 2, kManual = 3, kIncoming = 4 };

// "tracker", "dht", "pex", "manual", "incoming"; any other value is a programming error
// (std::logic_error "unhandled source").
inline std::string_view toString(AddrSource s) {
  switch (s) {
    case AddrSource::kTracker: return "tracker";
    case AddrSource::kDHT: return "dht";
    case AddrSource::kPEX: return "pex";
    case AddrSource::kManual: return "manual";
    case AddrSource::kIncoming: return "incoming";
  }
  throw std::logic_error("unhandled source");
}

}  // namespace kelvo::detail
