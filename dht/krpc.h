// KRPC, the DHT's messages over bencode: the queries and replies this node writes, the one
// record every incoming datagram is read into, and compact node lists.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kelvo/bencode.h"
#include "kelvo/error.h"
#include "dht/logger.h"

namespace dht {

// 20 bytes: an info hash, or a node id used as the target of a find_node.
using InfoHash = std::string;

constexpr size_t kIdLen = 20;
// Datagrams are read into buffers of this size; a larger one is cut.
constexpr size_t kMaxPacket = 4096;

// A query this node sends: "t", "y" = "q", "q", "a".
struct QueryMessage {
  std::string t;
  std::string q;
  kelvo::BencodeDict a;
};

// A reply this node sends: "t" (echoed), "y" = "r", "r".
struct ReplyMessage {
  std::string t;
  kelvo::BencodeDict r;
};

std::string encodeQuery(const QueryMessage& m);
std::string encodeReply(const ReplyMessage& m);

// The "r" part of an answer.
struct GetPeersResponse {
  std::vector<std::string> values;
  std::string id, nodes, nodes6, token;
};

// The "a" part of a query.
struct AnswerType {
  std::string id, target, infoHash, token;
  int64_t port = 0;
};

// Every incoming datagram, whatever its kind. Keys not listed here are ignored.
struct ResponseType {
  std::string t, y, q;
  GetPeersResponse r;
  std::vector<kelvo::BencodeValue> e;
  AnswerType a;
};

// Decodes a datagram. A value of the wrong type under a known key fails as a decoding error.
kelvo::Result<ResponseType> decodeResponse(std::string_view packet);
// The same, logging a failure ("DHT: unmarshal error, …"); never throws.
kelvo::Result<ResponseType> readResponse(std::string_view packet, DebugLogger& log);

// One byte from the secure random source; the second of the minute when it fails.
int makeTransactionId();

// A compact node list ("nodes" with 26-byte entries for "udp4", "nodes6" with 38-byte
// entries for "udp6") as node id → "ip:port". A length that is not a whole number of
// entries, or another protocol, gives an empty map; a later entry of an id wins.
std::map<std::string, std::string> parseNodesString(std::string_view nodes, std::string_view proto,
                                                    DebugLogger& log);

}  // namespace dht
