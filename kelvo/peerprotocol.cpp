/*
 * Converts peer messages between records and wire bytes. Outgoing messages go through
 * appendMessage, which drains a message's read() into the output and then fills in the length;
 * extension messages take the separate writeTo path, because their bencoded size is not known up
 * front. Incoming extension payloads come back through unmarshalBinary, which picks the record by
 * the extended id and replaces unusable members with defaults. The ids announced by
 * makeExtensionHandshake are the same constants that unmarshalBinary accepts, so the two must
 * change together.
 */
#include "kelvo/peerprotocol.h"

#include <cstring>
#include <stdexcept>

#include "kelvo/bencode.h"

namespace kelvo::detail {

namespace {

// Returns the offset just past the value, so the call that writes a message's last field also
// yields the payload size: writing length at offset 8 of a request returns 12.
size_t putU32(std::span<uint8_t> b, size_t at, uint32_t v) {
  b[at] = uint8_t(v >> 24);
  b[at + 1] = uint8_t(v >> 16);
  b[at + 2] = uint8_t(v >> 8);
  b[at + 3] = uint8_t(v);
  return at + 4;
}

void need(std::span<uint8_t> buf, size_t n) {
  if (buf.size() < n) throw std::logic_error("message buffer too small");
}

// A byte sink that counts what passes through it.
struct WriterCounter {
  const ByteWriter& w;
  size_t count = 0;
  // Bytes are counted only after the sink accepts them, so a failed write adds nothing.
  Error write(std::span<const uint8_t> b) {
    if (auto e = w(b)) return e;
    count += b.size();
    return {};
  }
};

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A metadata message's data is not part of the dictionary; writeTo sends it raw behind the encoded
// text.
BencodeValue encodePayload(const ExtensionPayload& p) {
  BencodeDict d;
  if (auto* h = std::get_if<ExtensionHandshakeMessage>(&p)) {
    BencodeDict m;
    for (auto& [name, id] : h->m) m[name] = int64_t(id);
    d["m"] = std::move(m);
    d["v"] = h->v;
    if (!h->yourIP.empty()) d["yourip"] = h->yourIP;
    if (h->metadataSize != 0) d["metadata_size"] = h->metadataSize;
    d["reqq"] = h->requestQueue;
  } else if (auto* md = std::get_if<ExtensionMetadataMessage>(&p)) {
    d["msg_type"] = md->type;
    d["piece"] = int64_t(md->piece);
    if (md->totalSize != 0) d["total_size"] = md->totalSize;
  } else if (auto* x = std::get_if<ExtensionPEXMessage>(&p)) {
    d["added"] = x->added;
    // One flags byte per added peer, all clear: peers that follow the optional lists of the
    // exchange's convention drop an "added" list that comes without its "added.f".
    d["added.f"] = std::string(x->added.size() / 6, '\0');
    d["dropped"] = x->dropped;
  }
  return d;
}

// Members of the wrong type read as absent, as keys a record does not know are ignored.
int64_t intOf(const BencodeDict& d, std::string_view key) {
  auto it = d.find(key);
  // A missing number and an explicit 0 look the same to the caller.
  return it != d.end() && it->second.isInt() ? it->second.asInt() : 0;
}
std::string textOf(const BencodeDict& d, std::string_view key) {
  auto it = d.find(key);
  return it != d.end() && it->second.isString() ? it->second.asString() : std::string();
}

}  // namespace

std::string MessageID::string() const {
  switch (value) {
    case 0: return "choke";
    case 1: return "unchoke";
    case 2: return "interested";
    case 3: return "not interested";
    case 4: return "have";
    case 5: return "bitfield";
    case 6: return "request";
    case 7: return "piece";
    case 8: return "cancel";
    case 9: return "port";
    case 13: return "suggest";
    case 14: return "have all";
    case 15: return "have none";
    case 16: return "reject";
    case 17: return "allowed fast";
    case 20: return "extension";
  }
  return std::to_string(value);
}

WireReadResult HaveMessage::read(std::span<uint8_t> buf) {
  need(buf, 4);
  return {putU32(buf, 0, index), true};
}

// Cancel and reject messages inherit this layout and differ from a request only in their id.
WireReadResult RequestMessage::read(std::span<uint8_t> buf) {
  need(buf, 12);
  putU32(buf, 0, index);
  putU32(buf, 4, begin);
  return {putU32(buf, 8, length), true};
}

WireReadResult PieceMessage::read(std::span<uint8_t> buf) {
  need(buf, 8);
  putU32(buf, 0, index);
  return {putU32(buf, 4, begin), true};
}

// Continues from pos, so a bitfield larger than the buffer comes out over several calls: with a
// 4096-byte buffer, 5000 bytes come as 4096 and then 904 with eof set. pos is not rewound, so a
// record that has been read to its end yields nothing when read again.
WireReadResult BitfieldMessage::read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data.size() - pos);
  if (n) std::memcpy(buf.data(), data.data() + pos, n);  // an empty bitfield's data may be null
  pos += n;
  return {n, pos == data.size()};
}

WireReadResult PortMessage::read(std::span<uint8_t> buf) {
  need(buf, 2);
  buf[0] = uint8_t(port >> 8);
  buf[1] = uint8_t(port);
  return {2, true};
}

WireReadResult ExtensionMessage::read(std::span<uint8_t>) { throw std::logic_error("Read must not be called, use WriteTo"); }

// On an error the parts already passed to the sink stay written, since nothing is held back until
// the whole message is encoded.
Result<size_t> ExtensionMessage::writeTo(const ByteWriter& w) const {
  WriterCounter c{w};
  if (auto e = c.write({&extendedMessageID, 1})) return fail(e);
  if (auto e = c.write(bytesOf(encodeBencode(encodePayload(payload))))) return fail(e);
  if (auto* md = std::get_if<ExtensionMetadataMessage>(&payload); md && !md->data.empty()) {
    if (auto e = c.write(bytesOf(md->data))) return fail(e);
  }
  return c.count;
}

Error ExtensionMessage::unmarshalBinary(std::span<const uint8_t> b) {
  if (b.empty()) return Error("peer sent empty extension message");
  uint8_t id = b[0];
  // kExtensionIDPEX is the highest known id, so 3 and above are refused here and the last else
  // branch below can only mean peer exchange.
  if (id > kExtensionIDPEX) return errorf("peer sent invalid extension message id: {}", id);
  // consumed marks where the dictionary ends, which matters for metadata because the data follows
  // without a separator. For "d8:msg_typei1e5:piecei0ee" the dictionary takes 25 bytes, and the
  // data starts at offset 25 of rest.
  std::string_view rest(reinterpret_cast<const char*>(b.data()) + 1, b.size() - 1);
  size_t consumed = 0;
  auto v = decodeBencodePrefix(rest, consumed);
  if (!v) return v.error();
  if (!v->isDict()) return Error("extension message is not a dictionary");
  const auto& d = v->asDict();
  // The record is first changed here, after the last check that can return an error, so a refused
  // payload leaves it as it was.
  extendedMessageID = id;
  if (id == kExtensionIDHandshake) {
    ExtensionHandshakeMessage h;
    if (auto it = d.find("m"); it != d.end() && it->second.isDict()) {
      for (auto& [name, val] : it->second.asDict()) {
        // The range check comes before the narrowing to one byte; without it an id of 256 would
        // turn into 0. Entries that fail are skipped and the rest of the handshake is kept.
        if (val.isInt() && val.asInt() >= 0 && val.asInt() <= 255) h.m[name] = uint8_t(val.asInt());
      }
    }
    h.v = textOf(d, "v");
    h.yourIP = textOf(d, "yourip");
    h.metadataSize = std::max<int64_t>(0, intOf(d, "metadata_size"));
    h.requestQueue = std::max<int64_t>(0, intOf(d, "reqq"));
    payload = std::move(h);
  } else if (id == kExtensionIDMetadata) {
    ExtensionMetadataMessage md;
    md.type = intOf(d, "msg_type");
    int64_t piece = intOf(d, "piece");
    // A piece number that does not fit 32 bits becomes 0, the same as an absent one.
    md.piece = piece >= 0 && piece <= int64_t(UINT32_MAX) ? uint32_t(piece) : 0;
    md.totalSize = intOf(d, "total_size");
    md.data.assign(rest.substr(consumed));
    payload = std::move(md);
  } else {
    payload = ExtensionPEXMessage{textOf(d, "added"), textOf(d, "dropped")};
  }
  return {};
}

ExtensionHandshakeMessage makeExtensionHandshake(uint32_t metadataSize, std::string version, const IP& yourIP,
                                                int64_t requestQueueLength) {
  ExtensionHandshakeMessage h;
  h.m = {{"ut_metadata", kExtensionIDMetadata}, {"ut_pex", kExtensionIDPEX}};
  h.v = std::move(version);
  // truncateIP: the 4-byte form of an IPv4 address.
  IP ip = yourIP.to4().value_or(yourIP);
  // The address is stored as raw bytes, not as text.
  h.yourIP.assign(reinterpret_cast<const char*>(ip.bytes().data()), ip.size());
  h.metadataSize = metadataSize;
  h.requestQueue = requestQueueLength;
  return h;
}

// The 5 bytes for length and id are reserved first and the length is patched in last. Existing
// content of out is kept, so several messages can be queued in one buffer. A have message adds 9
// bytes, and its length field is 9 - 4 = 5.
void appendMessage(std::vector<uint8_t>& out, WireMessage& m) {
  // An offset is kept instead of a pointer because the inserts below may reallocate out.
  size_t start = out.size();
  out.resize(start + 5);
  out[start + 4] = m.id().value;
  // The type test must come first, since read() throws for an extension message.
  if (auto* ext = dynamic_cast<ExtensionMessage*>(&m)) {
    auto n = ext->writeTo([&](std::span<const uint8_t> b) {
      out.insert(out.end(), b.begin(), b.end());
      return Error();
    });
    (void)n;  // writing to memory does not fail
  } else {
    std::array<uint8_t, 4096> buf;
    for (;;) {
      auto r = m.read(buf);
      out.insert(out.end(), buf.begin(), buf.begin() + r.n);
      if (r.eof) break;
    }
  }
  putU32(out, start, uint32_t(out.size() - start - 4));
}

}  // namespace kelvo::detail
