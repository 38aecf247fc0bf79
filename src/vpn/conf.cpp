/*
 * Reads a WireGuard file into a Conf and converts keys between base64, raw bytes and hexadecimal.
 * parseConf walks the lines once, remembering the current section and how many peers it has met,
 * and checks at the end that the required values are there. It keeps key texts as written; their
 * form is checked by keyBytes, on which keyHex and publicKeyOf rest. Error texts that quote the
 * file's content go through withoutKeys first.
 */
#include "vpn/conf.h"

#include <charconv>

#include "base/base64.h"
#include "base/digest.h"
#include "base/text.h"
#include "vpn/wg/crypto.h"

namespace brindel::vpn {

namespace {

using base::ErrorKind;

const char kMissing[] =
    "not a WireGuard file: its private key, address, server's public key or endpoint is missing";

// A number as the file gives it; text that is no number gives 0.
int numberOr0(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Trailing text, overflow and negative numbers all end as 0, which Conf takes as "use the
  // default": "1420x" and "-5" both give 0.
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return 0;
  return v;
}

bool isKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

// A line shown in an error with every run that could be a key (40 or more base64
// characters) left out, so that a key pasted without its "=" never reaches a message.
std::string withoutKeys(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size()) {
    size_t j = i;
    while (j < line.size() && isKeyChar(line[j])) j++;
    if (j - i >= 40) {
      out += "…";
      i = j;
    } else if (j > i) {
      out.append(line.substr(i, j - i));
      i = j;
    } else {
      // A character outside the key alphabet is copied singly, so the loop moves on even when the
      // run is empty.
      out += line[i++];
    }
  }
  return out;
}

// "address %q: %w" for an item that does not parse; an item that holds what could be a key
// is shown without it, and so is the cause, which would quote it again.
base::Error itemError(std::string_view what, std::string_view item, const base::Error& cause) {
  std::string shown = withoutKeys(item);
  // The two texts differ only when a run was cut out, and then the cause is left out too.
  if (shown != item) return base::Error(ErrorKind::Invalid, fmt::format("{} {}: not an IP address", what, base::quote(shown)));
  return base::Error::wrap(fmt::format("{} {}", what, base::quote(item)), cause, ErrorKind::Invalid);
}

// An address item: a prefix gives its address, else a plain address (its zone dropped).
base::Result<IP> addressItem(std::string_view item) {
  auto p = wg::parsePrefix(item);
  if (p) {
    auto slash = item.rfind('/');
    auto ip = IP::parse(item.substr(0, slash));  // the address itself, not the prefix's
    return ip ? *ip : p->ip;
  }
  // For "fe80::1%eth0" only "fe80::1" is parsed; without a "%" the whole item is.
  std::string_view host = item.substr(0, item.find('%'));
  if (auto ip = IP::parse(host)) return *ip;
  return base::fail(itemError("address", item, p.error()));
}

}  // namespace

base::Result<std::string> keyBytes(std::string_view key) {
  std::string out;
  // 32 bytes take 43 base64 digits and one "=". The length is tested first, so the two index
  // lookups stay within the text.
  if (key.size() != 44 || key[43] != '=' || key[42] == '=' || !base::unbase64Raw(key.substr(0, 43), false, out) ||
      out.size() != 32)
    return base::fail(ErrorKind::Invalid, "not a WireGuard key");
  return out;
}

base::Result<std::string> keyHex(std::string_view key) {
  auto b = keyBytes(key);
  if (!b) return base::fail(b.error());
  return base::hexLower(reinterpret_cast<const unsigned char*>(b->data()), b->size());
}

std::pair<std::string, std::string> newKey() {
  wg::Key priv = wg::newPrivateKey();
  wg::Key pub = wg::publicKey(priv);
  auto text = [](const wg::Key& k) {
    return base::base64Padded({reinterpret_cast<const char*>(k.data()), k.size()});
  };
  auto out = std::make_pair(text(priv), text(pub));
  // The texts are made before this, since wiping clears the bytes they are made from.
  wg::wipe(priv);
  return out;
}

base::Result<std::string> publicKeyOf(std::string_view privateKey) {
  auto b = keyBytes(privateKey);
  if (!b) return base::fail(b.error());
  wg::Key priv;
  std::copy(b->begin(), b->end(), priv.begin());
  // The decoded bytes are cleared as soon as they are copied, and the copy once the public key is
  // worked out.
  wg::wipe(b->data(), b->size());
  wg::Key pub = wg::publicKey(priv);
  wg::wipe(priv);
  return base::base64Padded({reinterpret_cast<const char*>(pub.data()), pub.size()});
}

base::Result<Conf> parseConf(std::string_view text) {
  Conf c;
  std::string section;
  int peers = 0;
  for (std::string_view raw : base::split(text, "\n")) {
    std::string_view line = base::trimSpace(raw);
    // Comments are cut before anything else is looked at, so "MTU = 1400 # home" still gives 1400.
    if (auto cut = line.find_first_of("#;"); cut != std::string_view::npos) line = base::trimSpace(line.substr(0, cut));
    if (line.empty()) continue;
    if (line.front() == '[') {
      // "[ Peer ]" becomes "peer". Empty brackets give an empty section name, whose settings are
      // ignored.
      size_t b = line.find_first_not_of("[] \t"), e = line.find_last_not_of("[] \t");
      section = b == std::string_view::npos ? "" : base::toLower(line.substr(b, e - b + 1));
      // Counting the peers lets the lines of a second one be passed over, so that they cannot
      // overwrite the first one's values.
      if (section == "peer") peers++;
      continue;
    }
    // Split at the first "=", because a key's own padding "=" belongs to the value.
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
      return base::fail(ErrorKind::Invalid, "not a WireGuard file: " + base::quote(withoutKeys(line)));
    std::string key = base::toLower(base::trimSpace(line.substr(0, eq)));
    std::string_view value = base::trimSpace(line.substr(eq + 1));
    if (section == "interface") {
      if (key == "privatekey") {
        c.privateKey = std::string(value);
      } else if (key == "address") {
        for (auto& item : base::split(value, ",")) {
          std::string_view it = base::trimSpace(item);
          // An empty item, as after a trailing comma, is no error; a list with nothing else leaves
          // the address missing at the end.
          if (it.empty()) continue;
          auto ip = addressItem(it);
          if (!ip) return base::fail(ip.error());
          // Repeated Address lines add to the list, while a repeated single value such as MTU
          // replaces the earlier one.
          c.address.push_back(*ip);
        }
      } else if (key == "dns") {
        // An item that is no address, such as a search domain, is dropped here, whereas a bad
        // Address item fails the file.
        for (auto& item : base::split(value, ","))
          if (auto ip = IP::parse(base::trimSpace(item))) c.dns.push_back(*ip);
      } else if (key == "mtu") {
        c.mtu = numberOr0(value);
      }
    } else if (section == "peer" && peers == 1) {
      if (key == "publickey") {
        c.publicKey = std::string(value);
      } else if (key == "presharedkey") {
        c.presharedKey = std::string(value);
      } else if (key == "endpoint") {
        c.endpoint = std::string(value);
      } else if (key == "allowedips") {
        for (auto& item : base::split(value, ",")) {
          std::string_view it = base::trimSpace(item);
          if (it.empty()) continue;
          auto p = wg::parsePrefix(it);
          if (!p) return base::fail(itemError("allowed IPs", it, p.error()));
          c.allowedIPs.push_back(*p);
        }
      } else if (key == "persistentkeepalive") {
        c.keepalive = numberOr0(value);
      }
    }
  }
  if (c.privateKey.empty() || c.address.empty() || c.publicKey.empty() || c.endpoint.empty())
    return base::fail(ErrorKind::Invalid, kMissing);
  c.name = c.endpoint;
  // The default in Conf is false, so it is this line that lets a tunnel from a file try NAT-PMP.
  c.pmp = true;
  return c;
}

}  // namespace brindel::vpn
