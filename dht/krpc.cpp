/*
 * Builds outgoing KRPC messages and turns incoming datagrams into one typed record. Encoding puts
 * the fields in a bencode dictionary and sets "y" to "q" or "r". Decoding goes through
 * readResponse, which wraps decodeResponse with logging and exception handling; decodeResponse
 * reads the top-level keys itself and hands the "r" and "a" dictionaries to readR and readA. A
 * missing key keeps its default, while a known key of the wrong type rejects the whole datagram.
 * Lengths and ranges of the decoded values are not checked here, so callers must do that.
 */
#include "dht/krpc.h"

#include <openssl/rand.h>

#include <chrono>
#include <ctime>

#include "base/text.h"
#include "nettools/nettools.h"

namespace dht {


std::string encodeQuery(const QueryMessage& m) {
  kelvo::BencodeDict d;
  d["t"] = m.t;
  d["y"] = "q";
  d["q"] = m.q;
  d["a"] = m.a;
  return kelvo::encodeBencode(kelvo::BencodeValue(std::move(d)));
}

std::string encodeReply(const ReplyMessage& m) {
  kelvo::BencodeDict d;
  d["t"] = m.t;
  d["y"] = "r";
  d["r"] = m.r;
  return kelvo::encodeBencode(kelvo::BencodeValue(std::move(d)));
}

namespace {

kelvo::Error mismatch(std::string_view key) {
  return kelvo::errorf("bencode: wrong type for key {}", key);
}

// Reads a byte string member into out; absent leaves it as it is.
bool readString(const kelvo::BencodeValue& d, std::string_view key, std::string& out) {
  const auto* v = d.get(key);
  if (!v) return true;
  if (!v->isString()) return false;
  out = v->asString();
  return true;
}

// Fills out in place, so a failure can leave it half filled; decodeResponse then returns only the
// error and drops the record.
kelvo::Result<void> readR(const kelvo::BencodeValue& r, GetPeersResponse& out) {
  if (!r.isDict()) return kelvo::fail(mismatch("r"));
  if (!readString(r, "id", out.id)) return kelvo::fail(mismatch("id"));
  if (!readString(r, "nodes", out.nodes)) return kelvo::fail(mismatch("nodes"));
  if (!readString(r, "nodes6", out.nodes6)) return kelvo::fail(mismatch("nodes6"));
  if (!readString(r, "token", out.token)) return kelvo::fail(mismatch("token"));
  if (const auto* v = r.get("values")) {
    if (!v->isList()) return kelvo::fail(mismatch("values"));
    for (const auto& x : v->asList()) {
      if (!x.isString()) return kelvo::fail(mismatch("values"));
      out.values.push_back(x.asString());
    }
  }
  return {};
}

kelvo::Result<void> readA(const kelvo::BencodeValue& a, AnswerType& out) {
  if (!a.isDict()) return kelvo::fail(mismatch("a"));
  if (!readString(a, "id", out.id)) return kelvo::fail(mismatch("id"));
  if (!readString(a, "target", out.target)) return kelvo::fail(mismatch("target"));
  if (!readString(a, "info_hash", out.infoHash)) return kelvo::fail(mismatch("info_hash"));
  if (!readString(a, "token", out.token)) return kelvo::fail(mismatch("token"));
  if (const auto* v = a.get("port")) {
    if (!v->isInt()) return kelvo::fail(mismatch("port"));
    // Stored as the 64-bit integer that was received, with no port range check; an absent port
    // stays 0.
    out.port = v->asInt();
  }
  return {};
}

}  // namespace

kelvo::Result<ResponseType> decodeResponse(std::string_view packet) {
  auto v = kelvo::decodeBencode(packet);
  if (!v) return kelvo::fail(v.error());
  if (!v->isDict()) return kelvo::fail(kelvo::Error("bencode: not a dictionary"));
  ResponseType out;
  if (!readString(*v, "t", out.t)) return kelvo::fail(mismatch("t"));
  if (!readString(*v, "y", out.y)) return kelvo::fail(mismatch("y"));
  if (!readString(*v, "q", out.q)) return kelvo::fail(mismatch("q"));
  // "r" and "a" are read whenever present, whatever "y" says, so a record may hold both or
  // neither.
  if (const auto* r = v->get("r")) {
    if (auto ok = readR(*r, out.r); !ok) return kelvo::fail(ok.error());
  }
  if (const auto* a = v->get("a")) {
    if (auto ok = readA(*a, out.a); !ok) return kelvo::fail(ok.error());
  }
  if (const auto* e = v->get("e")) {
    if (!e->isList()) return kelvo::fail(mismatch("e"));
    // The elements keep their bencode types, so a reader must check each one before using it.
    out.e = e->asList();
  }
  return out;
}

kelvo::Result<ResponseType> readResponse(std::string_view packet, DebugLogger& log) {
  try {
    auto r = decodeResponse(packet);
    if (!r) {
      log.debugf("DHT: unmarshal error, odd or partial data during UDP read? {}, err={}", packet,
                 r.error().message());
    }
    return r;
  } catch (const std::exception& e) {
    log.debugf("DHT: decoder fault on {}: {}", brindel::base::quote(packet), e.what());
    return kelvo::fail(kelvo::Error(std::string("bencode: ") + e.what()));
  }
}

// Gives 0 to 255 from the random source, or 0 to 59 from the clock when that fails. So small a
// range repeats quickly, and an id is not unique over time.
int makeTransactionId() {
  unsigned char b = 0;
  if (RAND_bytes(&b, 1) == 1) return b;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_sec may be 60 in a leap second; the remainder makes that 0.
  return tm.tm_sec % 60;
}

std::map<std::string, std::string> parseNodesString(std::string_view nodes, std::string_view proto,
                                                    DebugLogger& log) {
  // An entry is a 20-byte id followed by a compact address: 20 + 6 = 26 for IPv4, 20 + 18 = 38 for
  // IPv6.
  size_t entry = proto == "udp4" ? 26 : proto == "udp6" ? 38 : 0;
  std::map<std::string, std::string> out;
  if (entry == 0) return out;
  // For "udp4", 52 bytes hold two entries, while 53 bytes discard the whole list, since the entry
  // boundaries can't be relied on. An empty list passes and gives an empty map.
  if (nodes.size() % entry != 0) {
    log.debugf("DHT: len(NodeString) = {}, INVALID LENGTH, should be a multiple of {}", nodes.size(), entry);
    log.debugf("string {}\n", brindel::base::quote(nodes));
    return out;
  }
  log.debugf("DHT: len(NodeString) = {}, had {} nodes, nodeContactLen={}\n", nodes.size(), nodes.size() / entry,
             entry);
  for (size_t i = 0; i < nodes.size(); i += entry) {
    out[std::string(nodes.substr(i, kIdLen))] = nettools::binaryToDottedPort(nodes.substr(i + kIdLen, entry - kIdLen));
  }
  return out;
}

}  // namespace dht
