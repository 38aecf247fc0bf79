/*
 * Times blocklist lookups and loads, the decoding of a tracker's answer and of its compact peer
 * list, and the building of a UDP announce packet. Inputs are made before each timed loop from
 * fixed seeds or constant bytes, so every run works on the same data. rulesText feeds both
 * blocklist benchmarks and trackerAnswer the bencode one; results go to DoNotOptimize so that the
 * compiler can't drop the calls.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <sstream>

#include "kelvo/bencode.h"
#include "kelvo/blocklist.h"
#include "kelvo/tracker.h"
#include "kelvo/udptracker.h"
#include "kelvo/url.h"

namespace {

std::string rulesText(int n, uint32_t seed) {
  std::mt19937 g(seed);
  std::ostringstream out;
  for (int i = 0; i < n; ++i) {
    uint32_t a = g();
    // g() % 17 is 0 to 16, so prefixes run from /16 to /32. Address bits below the prefix are left
    // as drawn.
    int bits = 16 + static_cast<int>(g() % 17);
    out << (a >> 24) << '.' << ((a >> 16) & 255) << '.' << ((a >> 8) & 255) << '.' << (a & 255) << '/' << bits << '\n';
  }
  return out.str();
}

void BM_BlocklistBlocked(benchmark::State& st) {
  kelvo::detail::Blocklist bl;
  bl.reload(rulesText(static_cast<int>(st.range(0)), 1));
  std::mt19937 g(2);
  std::vector<std::array<uint8_t, 4>> probes(4096);
  // The probes come from another seed than the rules and are split high byte first, as rulesText
  // prints them.
  for (auto& p : probes) {
    uint32_t v = g();
    p = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  }
  size_t i = 0, hits = 0;
  for (auto _ : st) {
    // 4096 is a power of two, so the mask wraps the index: probe 4095 is followed by probe 0.
    hits += bl.blocked(probes[i++ & 4095]);
  }
  benchmark::DoNotOptimize(hits);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_BlocklistBlocked)->Arg(1000)->Arg(100000)->Arg(1000000);

void BM_BlocklistReload(benchmark::State& st) {
  std::string text = rulesText(static_cast<int>(st.range(0)), 3);
  for (auto _ : st) {
    // A new list each pass makes every reload start from empty; building and destroying it is part
    // of the time.
    kelvo::detail::Blocklist bl;
    benchmark::DoNotOptimize(bl.reload(text));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_BlocklistReload)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

std::string trackerAnswer(int peers) {
  kelvo::BencodeDict d;
  d["complete"] = kelvo::BencodeValue(int64_t(120));
  d["incomplete"] = kelvo::BencodeValue(int64_t(40));
  d["interval"] = kelvo::BencodeValue(int64_t(1800));
  d["min interval"] = kelvo::BencodeValue(int64_t(900));
  // A compact peer takes 6 bytes, 4 of address and 2 of port, so 200 peers make a 1200-byte
  // string.
  d["peers"] = kelvo::BencodeValue(std::string(static_cast<size_t>(peers) * 6, '\x07'));
  return kelvo::encodeBencode(kelvo::BencodeValue(d));
}

void BM_BencodeDecodeAnswer(benchmark::State& st) {
  std::string a = trackerAnswer(200);
  for (auto _ : st) benchmark::DoNotOptimize(kelvo::decodeBencode(a));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * a.size()));
}
BENCHMARK(BM_BencodeDecodeAnswer);

void BM_DecodePeersCompact(benchmark::State& st) {
  std::string b(static_cast<size_t>(st.range(0)) * 6, '\x05');
  for (auto _ : st) benchmark::DoNotOptimize(kelvo::detail::decodePeersCompact(b));
  st.SetItemsProcessed(st.iterations() * st.range(0));
}
BENCHMARK(BM_DecodePeersCompact)->Arg(50)->Arg(200);

void BM_UDPAnnouncePacket(benchmark::State& st) {
  auto u = kelvo::parseURL("udp://tracker.example:6969/announce?passkey=0123456789abcdef");
  kelvo::detail::UDPTracker t("udp://tracker.example:6969/announce", *u, nullptr);
  kelvo::detail::AnnounceRequest req;
  req.numWant = 200;
  for (auto _ : st) benchmark::DoNotOptimize(t.announcePacket(req));
}
BENCHMARK(BM_UDPAnnouncePacket);

}  // namespace
