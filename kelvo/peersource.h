// Where a peer's address came from.
#pragma once

#include <stdexcept>
#include <string_view>

namespace kelvo::peersource {

enum class Source : int { kTracker = 0, kDHT = 1, kPEX = 2, kManual = 3, kIncoming = 4 };

// "tracker", "dht", "pex", "manual", "incoming"; any other value is a programming error
// (std::logic_error "unhandled source").
inline std::string_view string(Source s) {
  switch (s) {
    case Source::kTracker: return "tracker";
    case Source::kDHT: return "dht";
    case Source::kPEX: return "pex";
    case Source::kManual: return "manual";
    case Source::kIncoming: return "incoming";
  }
  throw std::logic_error("unhandled source");
}

}  // namespace kelvo::peersource
