// The vocabulary of the peer wire protocol: message ids and their names, one record per
// message with its payload layout, the extension protocol's three messages (handshake,
// metadata, peer exchange), and the wire form of a message (length, id, payload). The
// framing on a connection belongs to the peer connection.
//
// Records are values, made by one task and handed over whole.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kelvo/error.h"
#include "kelvo/netx.h"

namespace kelvo::detail {

// One byte on the wire.
struct MessageID {
  uint8_t value = 0;
  constexpr MessageID() = default;
  constexpr MessageID(uint8_t v) : value(v) {}
  // The name of the message ("choke", "have all"), else the id in decimal.
  std::string string() const;
  friend constexpr bool operator==(MessageID, MessageID) = default;
};
inline constexpr MessageID kChoke{0}, kUnchoke{1}, kInterested{2}, kNotInterested{3}, kHave{4}, kBitfield{5},
    kRequest{6}, kPiece{7}, kCancel{8}, kPort{9}, kSuggest{13}, kHaveAll{14}, kHaveNone{15}, kReject{16},
    kAllowedFast{17}, kExtension{20};

// What a message's read gives: the bytes written into the buffer, and whether they were the
// last of the payload.
struct WireReadResult {
  size_t n = 0;
  bool eof = false;
};

// A message as the writer sends it: its id, and its payload read out through read().
// read() of a fixed-size message needs a buffer of at least 12 bytes.
class WireMessage {
 public:
  virtual ~WireMessage() = default;
  virtual MessageID id() const = 0;
  virtual WireReadResult read(std::span<uint8_t> buf) = 0;
};

template <uint8_t Id>
struct EmptyMessage : WireMessage {
  MessageID id() const override { return Id; }
  WireReadResult read(std::span<uint8_t>) override { return {0, true}; }
};
using ChokeMessage = EmptyMessage<0>;
using UnchokeMessage = EmptyMessage<1>;
using InterestedMessage = EmptyMessage<2>;
using NotInterestedMessage = EmptyMessage<3>;
using HaveAllMessage = EmptyMessage<14>;
using HaveNoneMessage = EmptyMessage<15>;

struct HaveMessage : WireMessage {
  uint32_t index = 0;
  HaveMessage() = default;
  explicit HaveMessage(uint32_t i) : index(i) {}
  MessageID id() const override { return kHave; }
  WireReadResult read(std::span<uint8_t> buf) override;
};

struct AllowedFastMessage : HaveMessage {
  using HaveMessage::HaveMessage;
  MessageID id() const override { return kAllowedFast; }
};

struct RequestMessage : WireMessage {
  uint32_t index = 0, begin = 0, length = 0;
  RequestMessage() = default;
  RequestMessage(uint32_t i, uint32_t b, uint32_t l) : index(i), begin(b), length(l) {}
  MessageID id() const override { return kRequest; }
  WireReadResult read(std::span<uint8_t> buf) override;
  // A request is also the key of an upload.
  friend bool operator==(const RequestMessage& a, const RequestMessage& b) {
    return a.index == b.index && a.begin == b.begin && a.length == b.length;
  }
};
struct CancelMessage : RequestMessage {
  using RequestMessage::RequestMessage;
  MessageID id() const override { return kCancel; }
};
struct RejectMessage : RequestMessage {
  using RequestMessage::RequestMessage;
  MessageID id() const override { return kReject; }
};

// The head of a piece message; the block travels beside it.
struct PieceMessage : WireMessage {
  uint32_t index = 0, begin = 0;
  PieceMessage() = default;
  PieceMessage(uint32_t i, uint32_t b) : index(i), begin(b) {}
  MessageID id() const override { return kPiece; }
  WireReadResult read(std::span<uint8_t> buf) override;
};

struct BitfieldMessage : WireMessage {
  std::vector<uint8_t> data;
  size_t pos = 0;  // how much read() has given out
  BitfieldMessage() = default;
  explicit BitfieldMessage(std::vector<uint8_t> d) : data(std::move(d)) {}
  MessageID id() const override { return kBitfield; }
  WireReadResult read(std::span<uint8_t> buf) override;
};

struct PortMessage : WireMessage {
  uint16_t port = 0;
  PortMessage() = default;
  explicit PortMessage(uint16_t p) : port(p) {}
  MessageID id() const override { return kPort; }
  WireReadResult read(std::span<uint8_t> buf) override;
};

// The extension ids this engine announces and expects in the messages it receives.
inline constexpr uint8_t kExtensionIDHandshake = 0, kExtensionIDMetadata = 1, kExtensionIDPEX = 2;

struct ExtensionHandshakeMessage {
  std::map<std::string, uint8_t> m;  // "m": extension name → id
  std::string v;                     // "v": client name and version
  std::string yourIP;                // "yourip": left out when empty
  int64_t metadataSize = 0;          // "metadata_size": left out when 0
  int64_t requestQueue = 0;          // "reqq": always written
  friend bool operator==(const ExtensionHandshakeMessage&, const ExtensionHandshakeMessage&) = default;
};

// Metadata exchange: msg_type 0 request, 1 data, 2 reject.
struct ExtensionMetadataMessage {
  int64_t type = 0;       // "msg_type"
  uint32_t piece = 0;     // "piece"
  int64_t totalSize = 0;  // "total_size": left out when 0
  std::string data;       // the bytes after the dictionary
  friend bool operator==(const ExtensionMetadataMessage&, const ExtensionMetadataMessage&) = default;
};
inline constexpr int64_t kMetadataRequest = 0, kMetadataData = 1, kMetadataReject = 2;

struct ExtensionPEXMessage {
  std::string added;    // "added": compact IPv4 peers
  std::string dropped;  // "dropped"
  friend bool operator==(const ExtensionPEXMessage&, const ExtensionPEXMessage&) = default;
};

using ExtensionPayload = std::variant<ExtensionHandshakeMessage, ExtensionMetadataMessage, ExtensionPEXMessage>;

// A byte sink; an error stops the writing.
using ByteWriter = std::function<Error(std::span<const uint8_t>)>;

struct ExtensionMessage : WireMessage {
  uint8_t extendedMessageID = 0;
  ExtensionPayload payload;
  MessageID id() const override { return kExtension; }
  // Never called: an extension message is written by writeTo. Calling it is a programming
  // error (std::logic_error "Read must not be called, use WriteTo").
  WireReadResult read(std::span<uint8_t> buf) override;
  // The extended id, the bencoded payload, and a metadata message's data; the byte count.
  Result<size_t> writeTo(const ByteWriter& w) const;
  // Reads the payload after the message id: the extended id names the record among this
  // engine's own ids. "peer sent invalid extension message id: %d" for another; the bencode
  // codec's error for a payload that does not decode.
  Error unmarshalBinary(std::span<const uint8_t> b);
};

// The engine's own handshake: "m" {"ut_metadata": 1, "ut_pex": 2}, "v", "yourip" (4 bytes
// for an IPv4 or IPv4-mapped address, else all the address's bytes; left out without one),
// "metadata_size" (0 while unknown, then left out) and "reqq".
ExtensionHandshakeMessage makeExtensionHandshake(uint32_t metadataSize, std::string version, const IP& yourIP,
                                                int64_t requestQueueLength);

// Appends the wire form of m: length (4 bytes big-endian, counting the id and the payload),
// the id, the payload. An extension message writes itself; any other is read to its end.
void appendMessage(std::vector<uint8_t>& out, WireMessage& m);

}  // namespace kelvo::detail
