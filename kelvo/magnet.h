// Magnet links (BEP 9): the exact topic (an info hash in hexadecimal or base32, or a 20-byte
// multihash), the display name, trackers (plain "tr" or numbered "tr.N" tiers) and peer
// addresses ("x.pe"). Every other parameter is ignored. Pure functions of their input.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/error.h"

namespace kelvo {

struct Magnet {
  std::array<uint8_t, 20> infoHash{};
  std::string name;  // empty when the link has none
  // Tiers of tracker URLs, not checked.
  std::vector<std::vector<std::string>> trackers;
  // "host:port" texts as the link gives them, not checked.
  std::vector<std::string> peers;

  // The link: the hash in lower-case hexadecimal, then "dn", the trackers (a one-URL tier as
  // "tr", the URLs of any other tier as "tr.<tier number>") and the peers, every value
  // escaped as a query component with a blank as "%20", so that reading the link gives the
  // same record back (one-URL tiers then come first).
  std::string string() const;
};

// Reads a link. Errors: the URL reader's, "not a magnet link", "missing xt param", "info hash
// must be 32 or 40 characters", the hexadecimal, base32 and multihash decoders', "invalid
// multihash (len != 20)", "invalid xt param: must start with \"urn:btih:\" or \"urn:btmh\"".
Result<Magnet> parseMagnet(std::string_view link);

}  // namespace kelvo
