// One WireGuard configuration (from a configuration file, or made for a VPN provider's server),
// its reading from the file's text, and the keys.
//
// Keys are secrets: no error of this file quotes one; a bad key is only ever "not a WireGuard
// key".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "kelvo/netx.h"
#include "vpn/wg/prefix.h"

namespace brindel::vpn {

using kelvo::IP;
using wg::Prefix;

// What PIA's port forwarding needs; made by the PIA provider.
struct PiaPF;

struct Conf {
  std::string privateKey;          // standard base64 of 32 bytes
  std::vector<IP> address;         // the tunnel's own addresses
  std::vector<IP> dns;             // name servers reached through the tunnel
  int mtu = 0;                     // 0: 1420
  std::string publicKey;           // the server's
  std::string presharedKey;        // optional
  std::string endpoint;            // "host:port"
  std::vector<Prefix> allowedIPs;  // empty: everything
  int keepalive = 0;               // seconds; 0: 25
  std::string name;                // shown to the administrator; empty: the endpoint
  std::shared_ptr<const PiaPF> pia;
  bool pmp = false;                // try NAT-PMP at the private IPv4 name servers
};

// Reads a WireGuard configuration file: the [Interface] and the first [Peer] section.
base::Result<Conf> parseConf(std::string_view text);

// A fresh X25519 key pair (private, public), each in standard base64.
std::pair<std::string, std::string> newKey();
// The public key of a private key, both in standard base64; "not a WireGuard key" for a
// text that is not one.
base::Result<std::string> publicKeyOf(std::string_view privateKey);

// The 32 bytes of a key in standard base64 as 64 lower-case hexadecimal digits.
base::Result<std::string> keyHex(std::string_view key);
// The 32 bytes of a key in standard base64.
base::Result<std::string> keyBytes(std::string_view key);

}  // namespace brindel::vpn
