#include "kelvo/magnet.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>

#include "base/digest.h"
#include "base/url.h"

namespace kelvo {

namespace {

constexpr std::string_view kBtih = "urn:btih:";
constexpr std::string_view kBtmh = "urn:btmh:";

// A form value: "+" is a blank and "%XX" its byte; none when an escape is malformed.
std::optional<std::string> formValue(std::string_view s) {
  std::string plus(s);
  std::replace(plus.begin(), plus.end(), '+', ' ');
  return brindel::base::unescapePath(plus);
}

// The query's pairs in their order; a pair with a malformed escape is dropped.
std::vector<std::pair<std::string, std::string>> formPairs(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i <= raw.size()) {
    size_t amp = raw.find('&', i);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view part = raw.substr(i, amp - i);
    i = amp + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    auto key = formValue(part.substr(0, eq));
    auto value = formValue(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Result<std::string> decodeHex(std::string_view s) {
  std::string out;
  size_t bad = 0;
  if (!brindel::base::unhex(s, out, &bad)) {
    if (bad >= s.size()) return fail(Error("odd length hex string"));
    return fail(errorf("invalid hex byte {:?} at offset {}", std::string(1, s[bad]), bad));
  }
  return out;
}

// RFC 4648 base32, standard alphabet, upper case only; padding is allowed but not needed.
Result<std::string> decodeBase32(std::string_view s) {
  std::string out;
  uint64_t acc = 0;
  int bits = 0;
  size_t end = s.size();
  while (end > 0 && s[end - 1] == '=') --end;
  for (size_t i = 0; i < end; ++i) {
    char c = s[i];
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= '2' && c <= '7') v = c - '2' + 26;
    else return fail(errorf("illegal base32 data at input byte {}", i));
    acc = (acc << 5) | uint64_t(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  return out;
}

// An unsigned varint (LEB128) at s[pos]; none when it runs off the end or past 9 bytes.
std::optional<uint64_t> readVarint(std::string_view s, size_t& pos) {
  uint64_t v = 0;
  for (int shift = 0; shift < 63 && pos < s.size(); shift += 7) {
    auto b = static_cast<uint8_t>(s[pos++]);
    v |= uint64_t(b & 0x7f) << shift;
    if (!(b & 0x80)) return v;
  }
  return std::nullopt;
}

// A multihash: a varint hash code, a varint digest length and exactly that many bytes.
Result<void> checkMultihash(std::string_view mh) {
  size_t pos = 0;
  if (!readVarint(mh, pos)) return fail(Error("invalid multihash: bad hash code varint"));
  auto length = readVarint(mh, pos);
  if (!length) return fail(Error("invalid multihash: bad digest length varint"));
  if (*length != mh.size() - pos) {
    return fail(errorf("invalid multihash: digest length {} but {} bytes follow", *length, mh.size() - pos));
  }
  return {};
}

Result<std::array<uint8_t, 20>> infoHashString(std::string_view xt) {
  std::string raw;
  if (xt.starts_with(kBtih)) {
    std::string_view h = xt.substr(kBtih.size());
    Result<std::string> dec = h.size() == 40   ? decodeHex(h)
                              : h.size() == 32 ? decodeBase32(h)
                                               : fail(Error("info hash must be 32 or 40 characters"));
    if (!dec) return fail(dec.error());
    raw = std::move(*dec);
  } else if (xt.starts_with(kBtmh)) {
    auto dec = decodeHex(xt.substr(kBtmh.size()));
    if (!dec) return fail(dec.error());
    if (auto ok = checkMultihash(*dec); !ok) return fail(ok.error());
    if (dec->size() != 20) return fail(Error("invalid multihash (len != 20)"));
    raw = std::move(*dec);
  } else {
    return fail(Error("invalid xt param: must start with \"urn:btih:\" or \"urn:btmh\""));
  }
  std::array<uint8_t, 20> out{};
  std::copy(raw.begin(), raw.end(), out.begin());
  return out;
}

// The tier number of a "tr." key: a decimal integer with an optional sign, 0 or more.
std::optional<int64_t> tierIndex(std::string_view rest) {
  bool plus = rest.starts_with('+');
  if (plus) rest.remove_prefix(1);
  if (rest.empty() || (plus && rest.starts_with('-'))) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (ec != std::errc() || p != rest.data() + rest.size() || v < 0) return std::nullopt;
  return v;
}

std::vector<std::vector<std::string>> trackerTiers(const std::map<std::string, std::vector<std::string>>& params) {
  struct Tier {
    std::vector<std::string> trackers;
    int64_t index;
  };
  std::vector<Tier> tiers;
  for (const auto& [key, values] : params) {
    if (key == "tr") {
      auto n = static_cast<int64_t>(values.size());
      for (int64_t i = 0; i < n; ++i) tiers.push_back({{values[size_t(i)]}, i - n});
    } else if (key.starts_with("tr.")) {
      if (auto idx = tierIndex(std::string_view(key).substr(3))) tiers.push_back({values, *idx});
    }
  }
  std::stable_sort(tiers.begin(), tiers.end(), [](const Tier& a, const Tier& b) { return a.index < b.index; });
  std::vector<std::vector<std::string>> out;
  out.reserve(tiers.size());
  for (auto& t : tiers) out.push_back(std::move(t.trackers));
  return out;
}

}  // namespace

Result<Magnet> parseMagnet(std::string_view link) {
  auto u = brindel::base::parseURL(link);
  if (!u) return fail(Error(u.error().message()));
  if (u->scheme != "magnet") return fail(Error("not a magnet link"));

  std::map<std::string, std::vector<std::string>> params;
  for (auto& [k, v] : formPairs(u->rawQuery)) params[std::move(k)].push_back(std::move(v));

  auto xt = params.find("xt");
  if (xt == params.end()) return fail(Error("missing xt param"));
  auto ih = infoHashString(xt->second.front());
  if (!ih) return fail(ih.error());

  Magnet m;
  m.infoHash = *ih;
  if (auto dn = params.find("dn"); dn != params.end()) m.name = dn->second.front();
  m.trackers = trackerTiers(params);
  if (auto pe = params.find("x.pe"); pe != params.end()) m.peers = pe->second;
  return m;
}

namespace {

// A value as a query component, a blank as "%20": readers of the form decoding take it as
// they take "+", and clients that read only "%" escapes (transmission) take it too.
std::string escapeValue(std::string_view s) {
  std::string q = brindel::base::escapeQuery(s);  // "+" here stands only for a blank
  std::string out;
  out.reserve(q.size());
  for (char c : q) {
    if (c == '+') out += "%20";
    else out += c;
  }
  return out;
}

}  // namespace

std::string Magnet::string() const {
  std::string out = "magnet:?xt=urn:btih:" + brindel::base::hexLower(infoHash.data(), infoHash.size());
  if (!name.empty()) out += "&dn=" + escapeValue(name);
  for (size_t j = 0; j < trackers.size(); ++j) {
    const auto& tier = trackers[j];
    if (tier.size() == 1) {
      out += "&tr=" + escapeValue(tier[0]);
      continue;
    }
    for (const auto& url : tier) out += "&tr." + std::to_string(j) + "=" + escapeValue(url);
  }
  // Peer texts are escaped like every other value: one that came decoded from a link may
  // hold "&" or "#", which written as they are would change the link's meaning.
  for (const auto& p : peers) out += "&x.pe=" + escapeValue(p);
  return out;
}

}  // namespace kelvo
