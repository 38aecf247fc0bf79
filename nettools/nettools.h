// The compact address forms of the mainline DHT: an IP address (4 or 16 bytes) followed by
// its port (2 bytes, big-endian), and their "ip:port" texts ("[v6]:port" for IPv6).
#pragma once

#include <string>
#include <string_view>

namespace nettools {

// "192.0.2.1:6881" → C0 00 02 01 1A E1. An IPv4 or IPv4-mapped IPv6 address gives 6 bytes,
// any other IPv6 address 18. Empty unless the text is an IP literal (IPv6 in brackets) and a
// decimal port from 0 to 65535.
std::string dottedPortToBinary(std::string_view hostPort);

// The text of a 6- or 18-byte compact address; empty for any other length.
std::string binaryToDottedPort(std::string_view compact);

}  // namespace nettools
