// The peer over loopback pairs (its four channels, chokes, requests, allowed-fast pieces,
// the exchange task) and the small pieces beside it: client names, reserved bits, sources,
// the exchange lists, the recently seen ring and the pointer set.
#include <gtest/gtest.h>

#include "kelvo/peer.h"
#include "peer_support.h"

namespace {

using namespace kelvotest;
using namespace kelvo;
using kelvo::detail::AddrSource;

// A text longer than 20 bytes is cut to 20, and a shorter one leaves the rest of the id zero,
// because id{} clears it before the copy.
kelvo::detail::PeerID peerIDOf(std::string_view s) {
  kelvo::detail::PeerID id{};
  std::copy_n(s.begin(), std::min<size_t>(s.size(), 20), id.begin());
  return id;
}

// Byte 5 turns on the extension protocol. The last byte carries both the fast and the DHT bits:
// with it zero, as for the outgoing peer in the first test, both of those are off.
const kelvo::detail::Extensions kAllBits{0, 0, 0, 0, 0, 0x10, 0, 0x05};

// A peer on one end of a loopback pair, the scripted other side on the other, and the
// torrent's four channels.
struct PeerRig {
  // Members are destroyed in reverse order, so the threads come first here to outlive the peer and
  // the channels that run on them.
  IoThreads io{4};
  StreamPair pair = tcpPair(io.ex());
  Raw other{io.ex(), pair.b};
  std::shared_ptr<kelvo::detail::BufferPool> pool = std::make_shared<kelvo::detail::BufferPool>(16384);
  detail::MeterTicker ticker{false};
  std::shared_ptr<kelvo::detail::Peer> p;
  Chan<kelvo::detail::PeerMessage> messages;
  Chan<kelvo::detail::PeerPieceMessage> pieces;
  Chan<std::shared_ptr<kelvo::detail::Peer>> snubbed, disconnected;
  std::future<void> running;

  explicit PeerRig(kelvo::detail::PeerConfig cfg = {}, AddrSource src = AddrSource::kTracker, kelvo::detail::Extensions ext = kAllBits,
                   std::string_view id = "-TR3000-abcdefghijkl") {
    // Clears the deadline on our end only. The scripted end keeps its own, so a read there for a
    // message that never comes ends instead of hanging the test.
    pair.a->setDeadline({});
    cfg.pool = pool;
    cfg.ticker = &ticker;
    p = kelvo::detail::Peer::makeNew(io.ex(), pair.a, src, kelvo::detail::kRC4, peerIDOf(id), ext, cfg);
  }
  // Separate from the constructor, so that tests which only look at the peer's state need no
  // running task. The strand keeps the task's steps from overlapping, as io has four threads.
  void start() {
    running = asio::co_spawn(asio::make_strand(io.ex()), p->run(messages, pieces, snubbed, disconnected),
                             asio::use_future);
  }
  // The task holds references to the four channels, so it has to end before they are destroyed.
  // The close comes first because it makes run() return; the future is valid only if start() was
  // called.
  ~PeerRig() {
    run(io.ex(), p->close());
    if (running.valid()) running.wait();
  }
};

TEST(Peer, ReservedBitsLoggerAndSources) {
  PeerRig incoming({}, AddrSource::kIncoming);
  EXPECT_TRUE(incoming.p->extensionsEnabled);
  EXPECT_TRUE(incoming.p->fastEnabled);
  EXPECT_TRUE(incoming.p->dhtEnabled);
  EXPECT_TRUE(incoming.p->clientChoking);
  EXPECT_TRUE(incoming.p->peerChoking);
  EXPECT_FALSE(incoming.p->peerInterested);
  // The arrow tells who connected: "<-" for an incoming peer, "->" for the others. The address is
  // that of the remote end, hence pair.b.
  EXPECT_EQ(incoming.p->logger()->name(), "peer <- " + incoming.pair.b->localAddr().string());

  PeerRig outgoing({}, AddrSource::kPEX, kelvo::detail::Extensions{0, 0, 0, 0, 0, 0x10, 0, 0});
  EXPECT_TRUE(outgoing.p->extensionsEnabled);
  EXPECT_FALSE(outgoing.p->fastEnabled);
  EXPECT_FALSE(outgoing.p->dhtEnabled);
  EXPECT_EQ(outgoing.p->logger()->name().substr(0, 8), "peer -> ");

  std::pair<AddrSource, std::string> names[] = {{AddrSource::kTracker, "tracker"}, {AddrSource::kDHT, "dht"},
                                            {AddrSource::kPEX, "pex"},         {AddrSource::kManual, "manual"},
                                            {AddrSource::kIncoming, "incoming"}};
  for (auto& [s, text] : names) EXPECT_EQ(kelvo::detail::toString(s), text);
  // 9 is none of the enumerators named above, and such a value throws rather than giving a
  // placeholder text.
  EXPECT_THROW(kelvo::detail::toString(AddrSource(9)), std::logic_error);
}

// Without a version text the name comes from the peer id: the client prefix up to its closing dash
// where one is recognised, otherwise all 20 bytes with unprintable ones shown as "_". A version
// text from the handshake wins over the id, and a control character in it becomes U+FFFD.
TEST(Peer, ClientNames) {
  struct Case {
    std::string id, v, client;
  } cases[] = {
      {"-qB4250-abcdefghijkl", "", "-qB4250-"},
      {"M7-2-2--xyzxyzxyzxyz", "", "M7-2-2--"},
      {"-KV0.0.0-abcdefghijk", "", "-KV0.0.0-"},
      {std::string("-KVabc\x01", 7) + std::string(13, 'z'), "", "-KVabc_zzzzzzzzzzzzz"},
      {std::string("A2\x00\x01", 4) + "xyzxyzxyzxyzxyzx", "", "A2__xyzxyzxyzxyzxyzx"},
      {"-TR3000-abcdefghijkl", "Transmission 3.00", "Transmission 3.00"},
      {"-TR3000-abcdefghijkl", "Trans\x07mission", "Trans\xEF\xBF\xBDmission"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.id);
    PeerRig rig({}, AddrSource::kTracker, kAllBits, c.id);
    // Set directly on a peer that was never started, so client() is tested without any traffic.
    rig.p->extensionHandshake = kelvo::detail::ExtensionHandshakeMessage{{}, c.v, "", 0, 0};
    EXPECT_EQ(rig.p->client(), c.client);
  }
}

TEST(Peer, ForwardsOnItsFourChannels) {
  kelvo::detail::PeerConfig cfg;
  cfg.snubTimeout = 100ms;
  PeerRig rig(cfg);
  rig.start();
  // Both messages go out in one write: a have for piece 3, then a block of 1000 bytes for piece 1.
  // They must come out on different channels.
  ASSERT_TRUE(rig.other.write(frameOf(4, be32(3)) + frameOf(7, be32(1) + be32(0) + std::string(1000, 'k'))));
  auto m = recvWithin(rig.io.ex(), rig.messages);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->peer, rig.p);
  EXPECT_EQ(std::get<kelvo::detail::HaveMessage>(std::get<kelvo::detail::Received>(m->message)).index, 3u);
  auto pm = recvWithin(rig.io.ex(), rig.pieces);
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->piece.buffer.size(), 1000u);
  EXPECT_EQ(pm->piece.buffer.data()[999], 'k');
  // pm owns the block's buffer, so the pool can count it as idle only after this reset.
  pm.reset();
  EXPECT_EQ(rig.pool->idle(), 1u) << "the torrent's release gives the block back";

  struct Bytes : kelvo::detail::ByteSource {
    Error readAt(std::span<uint8_t> p, int64_t) override {
      std::fill(p.begin(), p.end(), 'u');
      return {};
    }
  };
  run(rig.io.ex(), rig.p->sendPiece({0, 0, 500}, std::make_shared<Bytes>()));
  auto up = recvWithin(rig.io.ex(), rig.messages);
  ASSERT_TRUE(up);
  EXPECT_EQ(std::get<kelvo::detail::BlockUploaded>(up->message).length, 500u);
  // The rig's ticker is made with false and ticked by hand, so the figures are exact: 1000 / 5 =
  // 200 down and 500 / 5 = 100 up. Only block bytes count; with the 13 bytes of framing the upload
  // would give 102.
  rig.ticker.tickAll();
  EXPECT_EQ(rig.p->downloadSpeed(), 200) << "1000 bytes in one 5 s tick";
  EXPECT_EQ(rig.p->uploadSpeed(), 100);

  rig.p->resetSnubTimer();
  auto snubbed = recvWithin(rig.io.ex(), rig.snubbed);
  EXPECT_EQ(snubbed.value_or(nullptr), rig.p);
  // A reset moves the deadline: the wait armed for the first one does not snub.
  rig.p->resetSnubTimer();
  EXPECT_EQ(recvWithin(rig.io.ex(), rig.snubbed, 60ms), std::nullopt);
  rig.p->resetSnubTimer();
  // With the 100 ms time-out, the first reset set a deadline at 100 and the second, at about 60,
  // moved it to 160. This wait ends at about 130: past the old deadline, short of the new one.
  EXPECT_EQ(recvWithin(rig.io.ex(), rig.snubbed, 70ms), std::nullopt) << "snubbed at the deadline a reset moved";
  EXPECT_EQ(recvWithin(rig.io.ex(), rig.snubbed).value_or(nullptr), rig.p);
  rig.p->resetSnubTimer();
  rig.p->stopSnubTimer();
  EXPECT_EQ(recvWithin(rig.io.ex(), rig.snubbed, 300ms), std::nullopt) << "a stopped timer does not fire";

  rig.pair.b->close();
  auto gone = recvWithin(rig.io.ex(), rig.disconnected);
  EXPECT_EQ(gone.value_or(nullptr), rig.p);
  EXPECT_TRUE(firesWithin(rig.p->done()));
}

TEST(Peer, CloseAbandonsAPendingBlockAndItsBufferGoesBack) {
  PeerRig rig;
  rig.start();
  ASSERT_TRUE(rig.other.write(frameOf(7, be32(1) + be32(0) + std::string(100, 'k'))));
  eventually([&] { return rig.pool->allocated() == 1; });
  // The block waits at the pieces channel nobody reads.
  ASSERT_TRUE(eventually([&] { return rig.pieces.sendersWaiting() == 1; }));
  // The peer's task is stuck sending to a channel without a reader, so close() has to break off
  // that send, or it would never return.
  run(rig.io.ex(), rig.p->close());
  EXPECT_TRUE(rig.p->done().fired());
  EXPECT_EQ(rig.pool->idle(), 1u);
  rig.ticker.tickAll();
  EXPECT_EQ(rig.ticker.size(), 0u) << "both meters stopped";
}

TEST(Peer, ChokesRequestsAndMetadataOnTheWire) {
  PeerRig rig;
  rig.start();
  // The peer's handshake is faked here. Its id 3 for ut_metadata must show up in the request
  // below, and 31337 is the size metadataSize() returns.
  rig.p->extensionHandshake = kelvo::detail::ExtensionHandshakeMessage{{{"ut_metadata", 3}}, "x", "", 31337, 0};
  // A new peer starts out choking, so the unchoke goes first to make each of the two calls a real
  // change.
  run(rig.io.ex(), rig.p->unchoke());
  EXPECT_FALSE(rig.p->choking());
  run(rig.io.ex(), rig.p->choke());
  EXPECT_TRUE(rig.p->choking());
  run(rig.io.ex(), rig.p->requestPiece(1, 16384, 16384));
  run(rig.io.ex(), rig.p->cancelPiece(1, 16384, 16384));
  run(rig.io.ex(), rig.p->requestMetadataPiece(2));
  EXPECT_EQ(rig.p->metadataSize(), 31337u);
  // The arguments are count, then character: one byte of value 1 (unchoke), and on the next line
  // one byte of value 0 (choke).
  EXPECT_EQ(*rig.other.nextMessage(), std::string(1, 1));
  EXPECT_EQ(*rig.other.nextMessage(), std::string(1, 0));
  EXPECT_EQ(*rig.other.nextMessage(), char(6) + be32(1) + be32(16384) + be32(16384));
  EXPECT_EQ(*rig.other.nextMessage(), char(8) + be32(1) + be32(16384) + be32(16384));
  // 0x14 is the extended message id 20 and 0x03 the id from the peer's own handshake. The
  // dictionary asks (msg_type 0) for piece 2.
  EXPECT_EQ(*rig.other.nextMessage(), std::string("\x14\x03") + "d8:msg_typei0e5:piecei2ee");
}

TEST(Peer, AllowedFastSetIsAnnouncedOnce) {
  PeerRig rig;
  rig.start();
  std::array<int, 7> pieceStore{};
  std::vector<kelvo::detail::Piece*> pieces;
  for (auto& x : pieceStore) pieces.push_back(reinterpret_cast<kelvo::detail::Piece*>(&x));
  kelvo::detail::InfoHash ih;
  ih.fill(0xAA);
  // Ten are asked for but the torrent has seven pieces, so the set can't hold more than seven.
  run(rig.io.ex(), rig.p->generateAndSendAllowedFastMessages(10, 7, ih, pieces));
  run(rig.io.ex(), rig.p->generateAndSendAllowedFastMessages(10, 7, ih, pieces));
  size_t n = rig.p->sentAllowedFast.len();
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 7u);
  // The size of the set isn't fixed, so this have marks the end of the stream: whatever the second
  // call had sent would arrive before it and fail the checks in the loop.
  run(rig.io.ex(), rig.p->sendMessage(kelvo::detail::HaveMessage(99)));
  std::set<uint32_t> seen;
  for (;;) {
    auto m = *rig.other.nextMessage();
    if (m[0] == 4) break;
    ASSERT_EQ(m[0], 17);
    EXPECT_TRUE(seen.insert(get32(m, 1)).second) << "each index once";
  }
  EXPECT_EQ(seen.size(), n) << "the second call sent nothing";
}

// The addresses of a compact string, as "a.b.c.d:port" in order.
std::set<std::string> addrsOf(const std::string& compact) {
  std::set<std::string> out;
  auto list = detail::decodePeersCompact(compact);
  for (auto& a : *list) out.insert(a.string());
  return out;
}

kelvo::TCPAddr addrOf(int i) { return {kelvo::IP::v4(10, 1, uint8_t(i / 250), uint8_t(i % 250 + 1)), 6881}; }

TEST(Pex, FirstMessageListsAllThenAtMostFiftyOfEach) {
  kelvo::detail::PeerConfig cfg;
  cfg.pexInterval = 300ms;
  PeerRig rig(cfg);
  rig.start();
  rig.p->extensionHandshake = kelvo::detail::ExtensionHandshakeMessage{{{"ut_pex", 5}}, "x", "", 0, 0};
  kelvo::TCPAddr own = rig.p->addr();
  // 80 addresses, of which the peer's own must not be told to itself: 79 remain for the first
  // message.
  std::vector<kelvo::TCPAddr> connected{own};
  for (int i = 0; i < 79; ++i) connected.push_back(addrOf(i));
  kelvo::detail::RecentlySeen recent;
  recent.add(own);
  recent.add(addrOf(3));                                          // still connected
  recent.add({kelvo::IP::v4(192, 0, 2, 1), 1000});                 // gone
  rig.p->startPEX(connected, recent);
  auto* first = rig.p->pex.get();
  rig.p->startPEX(connected, recent);
  EXPECT_EQ(rig.p->pex.get(), first) << "started once";

  auto next = [&] {
    auto m = *rig.other.nextMessage();
    EXPECT_EQ(uint8_t(m[0]), 20);
    EXPECT_EQ(uint8_t(m[1]), 5) << "the peer's id for ut_pex";
    kelvo::detail::ExtensionMessage ext;
    // The message carries the peer's id for ut_pex, 5, but unmarshalBinary picks the payload type
    // by our id. So the first two bytes (20 and 5) are cut off and our id is put in front.
    std::string body = std::string(1, char(kelvo::detail::kExtensionIDPEX)) + m.substr(2);
    EXPECT_FALSE(ext.unmarshalBinary({reinterpret_cast<const uint8_t*>(body.data()), body.size()}));
    return std::get<kelvo::detail::ExtensionPEXMessage>(ext.payload);
  };
  auto m1 = next();
  EXPECT_EQ(addrsOf(m1.added).size(), 79u);
  EXPECT_FALSE(addrsOf(m1.added).contains(own.string()));
  // addrOf(3) is recent and connected, so it is listed as added only. The peer's own address is in
  // both lists too, but as it is kept out of added it stays in dropped.
  EXPECT_EQ(addrsOf(m1.dropped), (std::set<std::string>{"192.0.2.1:1000", own.string()}));

  // These 80 must all be added before the next 300 ms tick. They then go out as 50 and 30, at 6
  // bytes each (4 for the address, 2 for the port): 300 bytes, then 180.
  for (int i = 100; i < 180; ++i) run(rig.io.ex(), rig.p->pex->add(addrOf(i)));
  auto m2 = next();
  EXPECT_EQ(m2.added.size(), 50u * 6);
  EXPECT_EQ(m2.dropped, "");
  auto m3 = next();
  EXPECT_EQ(m3.added.size(), 30u * 6);

  // Added then dropped before a flush: dropped only.
  run(rig.io.ex(), rig.p->pex->add(addrOf(200)));
  run(rig.io.ex(), rig.p->pex->drop(addrOf(200)));
  auto m4 = next();
  EXPECT_EQ(m4.added, "");
  EXPECT_EQ(addrsOf(m4.dropped), std::set<std::string>{addrOf(200).string()});

  // Nothing to tell: nothing is sent at the next tick.
  run(rig.io.ex(), rig.p->sendMessage(kelvo::detail::HaveMessage(1)));
  std::this_thread::sleep_for(400ms);  // past the exchange's next tick, on the real clock
  run(rig.io.ex(), rig.p->sendMessage(kelvo::detail::HaveMessage(2)));
  EXPECT_EQ(*rig.other.nextMessage(), char(4) + be32(1));
  EXPECT_EQ(*rig.other.nextMessage(), char(4) + be32(2));
}

TEST(Pex, ListsRingAndSet) {
  kelvo::detail::PEXList l;
  // The reverse of the order in the test above: the later call wins, so a drop followed by an add
  // leaves the address in added only.
  l.drop(addrOf(1));
  l.add(addrOf(1));
  l.add({*kelvo::IP::parse("2001:db8::1"), 80});  // no compact form: not listed
  auto [added, dropped] = l.flush();
  EXPECT_EQ(addrsOf(added), std::set<std::string>{addrOf(1).string()});
  EXPECT_EQ(dropped, "");
  // flush() empties both lists, so a second one straight after has nothing to give.
  EXPECT_EQ(l.flush(), (std::pair<std::string, std::string>{}));

  // 26 different addresses: the last 25 stay, the first was replaced in its slot.
  kelvo::detail::RecentlySeen r;
  for (int i = 0; i < 26; ++i) r.add(addrOf(i));
  ASSERT_EQ(r.len(), 25u);
  auto peers = r.peers();
  EXPECT_EQ(peers[0].addr(), addrOf(25));
  EXPECT_EQ(peers[1].addr(), addrOf(1));
  // Slot 0 was overwritten last, so slot 1 is next. Had this repeated add moved the offset,
  // addrOf(26) would land in slot 2 instead.
  r.add(addrOf(5));  // already held: no change, offset not moved
  r.add(addrOf(26));
  EXPECT_EQ(r.peers()[1].addr(), addrOf(26));
  EXPECT_EQ(r.peers()[2].addr(), addrOf(2));

  int a = 1, b = 2, c = 3;
  detail::SliceSet<int> s;
  EXPECT_TRUE(s.add(&a));
  EXPECT_TRUE(s.add(&b));
  EXPECT_TRUE(s.add(&c));
  EXPECT_FALSE(s.add(&b));
  EXPECT_TRUE(s.remove(&a));
  EXPECT_FALSE(s.remove(&a));
  // Removal doesn't keep the order: from a, b, c the last item moves into the gap, giving c, b.
  EXPECT_EQ(s.items, (std::vector<int*>{&c, &b})) << "the last took the first's slot";
  EXPECT_TRUE(s.has(&b));
  EXPECT_EQ(s.len(), 2u);
}

}  // namespace
