// The DHT node's figures, printed:
//  - get_peers queries answered per second by one node (RateLimit -1) from a load generator
//    on loopback, against a bare UDP echo loop measured the same way in the same run;
//  - in a 64-node loopback swarm, the time from a PeersRequest to its first delivered
//    contact (p50, p99);
//  - the resident memory a node gains when its peer store holds 2048 info hashes of 256
//    contacts each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "dht/support.h"

using namespace dhttest;
using Clock = std::chrono::steady_clock;

namespace {

// The zeroed sin_port asks the kernel for any free loopback port, which getsockname then reads
// back into *port in host byte order. The caller owns the descriptor and closes it.
int udpSocket(int* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Sends the query to the port with up to `window` unanswered, for the time; answers a second.
double load(int toPort, const std::string& packet, std::chrono::milliseconds time, int window = 32) {
  int port = 0;
  int fd = udpSocket(&port);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(toPort));
  auto send = [&] { ::sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to); };
  // This burst fills the window. From here each answer triggers exactly one new send, so the load
  // follows the speed of the server and never floods it.
  for (int i = 0; i < window; ++i) send();
  long answers = 0;
  char buf[4096];
  auto start = Clock::now(), end = start + time;
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Silence for 20 ms is taken to mean that everything outstanding was lost. Partial loss does
    // not refill: with 5 of 32 gone, the other 27 keep circulating.
    if (::poll(&p, 1, 20) <= 0) {
      for (int i = 0; i < window; ++i) send();  // lost ones: refill the window
      continue;
    }
    if (::recv(fd, buf, sizeof buf, 0) > 0) {
      ++answers;
      send();
    }
  }
  // The elapsed time is measured again because the last poll can run up to 20 ms past the
  // deadline.
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  return answers / secs;
}

// Driving the echo through load() puts the same client cost into both rates, so their ratio
// compares the servers alone.
double echoRate(const std::string& packet, std::chrono::milliseconds time) {
  int port = 0;
  int fd = udpSocket(&port);
  std::atomic<bool> done{false};
  std::thread echo([&] {
    char buf[4096];
    sockaddr_in from{};
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      // The timeout lets the thread see done even when no datagram arrives.
      if (::poll(&p, 1, 20) <= 0) continue;
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  double r = load(port, packet, time);
  // The order matters: the flag ends the loop, join waits for it, and only then may the socket the
  // thread polls be closed.
  done = true;
  echo.join();
  ::close(fd);
  return r;
}

// Cuts the six characters of "VmRSS:" off the line; stol skips the blanks after them and stops
// before the unit. Returns 0 if the line is not found.
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void answersPerSecond() {
  IoThreads io(2);
  dht::Config c = testConfig("127.0.0.1:9");
  // 2^40 a minute is about 18 billion queries a second, so the single client address of the load
  // generator cannot reach the limit.
  c.clientPerMinuteLimit = int64_t(1) << 40;
  auto node = std::move(*dht::makeNew(io.ex(), c));
  node->start();
  int port = node->config().port;
  // Peers stored for the info hash asked about, so every answer carries values and a token.
  std::string ih(20, 'I');
  node->onLoop([&](dht::LoopState& s) {
    for (int i = 0; i < 8; ++i) s.peerStore.addContact(ih, std::string("\x0a\x00\x00", 3) + char(i) + "\x1a\xe1");
  });
  BencodeDict a;
  a["id"] = id20('g');
  a["info_hash"] = ih;
  std::string packet = kelvo::encodeBencode(query("aa", "get_peers", a));
  load(port, packet, std::chrono::milliseconds(300));  // warm up
  double nodeRate = load(port, packet, std::chrono::milliseconds(3000));
  double echo = echoRate(packet, std::chrono::milliseconds(3000));
  std::printf("get_peers answered: %.0f/s; bare UDP echo loop: %.0f/s; ratio %.2f\n", nodeRate, echo, nodeRate / echo);
  node->stop();
}

void searchTimes() {
  IoThreads io(4);
  constexpr int kNodes = 64;
  std::vector<std::unique_ptr<dht::DHT>> nodes;
  // When each info hash first reached one node. The drain coroutine writes it on an io thread
  // while the main thread reads it, hence the mutex.
  struct Arrivals {
    std::mutex mu;
    std::map<std::string, Clock::time_point> first;
  };
  std::vector<std::unique_ptr<Arrivals>> arrivals;
  kelvo::Signal stopDrains;
  std::vector<std::future<void>> drains;
  for (int i = 0; i < kNodes; ++i) {
    // Node 0 has to be running and in the vector before the others are configured, as they are
    // given its port.
    dht::Config c = testConfig(i == 0 ? "" : "127.0.0.1:" + std::to_string(nodes[0]->config().port));
    c.numTargetPeers = 0;
    auto n = std::move(*dht::makeNew(io.ex(), c));
    n->start();
    arrivals.push_back(std::make_unique<Arrivals>());
    // The pointers are passed as parameters, which the coroutine frame copies; captures would die
    // with the temporary lambda. They stay valid as the vectors grow because the objects are held
    // by unique_ptr.
    drains.push_back(asio::co_spawn(
        asio::make_strand(io.ex()),
        [](dht::DHT* d, Arrivals* a, kelvo::Signal* stop) -> kelvo::Awaitable<void> {
          for (;;) {
            auto r = co_await d->peersRequestResults.recv(stop);
            if (!r) co_return;
            std::lock_guard lk(a->mu);
            // emplace keeps an existing entry, so later batches for the same hash do not move its
            // first arrival.
            for (auto& [ih, peers] : *r) a->first.emplace(ih, Clock::now());
          }
        }(n.get(), arrivals.back().get(), &stopDrains),
        asio::use_future));
    nodes.push_back(std::move(n));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // let the swarm fill its tables
  // The fixed seed gives the same hashes and node pairs on every run.
  std::mt19937 rng(7);
  std::vector<double> ms;
  constexpr int kSearches = 100;
  for (int k = 0; k < kSearches; ++k) {
    std::string ih(20, '\0');
    for (auto& ch : ih) ch = static_cast<char>(rng());
    int announcer = static_cast<int>(rng() % kNodes);
    // The offset lies between 1 and 63, so the asker is never the announcer: announcer 60 with a
    // draw of 10 gives (60 + 1 + 10) % 64 = 7.
    int asker = static_cast<int>((announcer + 1 + rng() % (kNodes - 1)) % kNodes);
    await(io.ex(), nodes[announcer]->peersRequestPort(ih, true, 10000 + k));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the announce lands
    auto t0 = Clock::now();
    await(io.ex(), nodes[asker]->peersRequest(ih, false));
    auto limit = t0 + std::chrono::seconds(5);
    std::optional<Clock::time_point> got;
    // The 200 µs polling does not blur the result, since the time used is the one the drain
    // stamped. A search without a contact after 5 s adds no sample, so the percentiles cover
    // delivered searches only.
    while (!got && Clock::now() < limit) {
      {
        std::lock_guard lk(arrivals[asker]->mu);
        auto it = arrivals[asker]->first.find(ih);
        if (it != arrivals[asker]->first.end()) got = it->second;
      }
      if (!got) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (got) ms.push_back(std::chrono::duration<double, std::milli>(*got - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // With 100 samples p50 is ms[50] and p99 is ms[99]; the cap keeps the index inside the vector,
  // and no samples give 0.
  auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, size_t(p * ms.size()))]; };
  std::printf("64-node swarm: %zu of %d searches delivered; first contact p50 %.2f ms, p99 %.2f ms\n", ms.size(),
              kSearches, pct(0.50), pct(0.99));
  // The drains hold raw pointers to the nodes, arrivals and signal, so all their futures are
  // waited for before these locals go out of scope.
  stopDrains.fire();
  for (auto& n : nodes) n->stop();
  for (auto& d : drains) d.wait();
}

void memory() {
  IoThreads io(1);
  auto node = std::move(*dht::makeNew(io.ex(), testConfig("127.0.0.1:9")));
  // Read after the node exists, so that its own footprint stays out of the difference.
  long before = rssKiB();
  node->onLoop([&](dht::LoopState& s) {
    for (int h = 0; h < 2048; ++h) {
      std::string ih(20, '\0');
      // The counter in the leading bytes makes each hash distinct; the rest stay zero.
      std::memcpy(ih.data(), &h, sizeof h);
      for (int p = 0; p < 256; ++p) {
        // The address is 10.(h / 256).(h % 256).p, so no contact repeats: h = 300 and p = 5 give
        // 10.1.44.5. The 524288 contacts are 3 MiB of raw bytes, a floor to judge the printed
        // figure by.
        std::string contact{char(10), char(h >> 8), char(h), char(p), char(0x1a), char(0xe1)};
        s.peerStore.addContact(ih, contact);
      }
    }
  });
  long after = rssKiB();
  std::printf("peer store of 2048 info hashes x 256 contacts: +%.1f MiB resident\n", (after - before) / 1024.0);
}

}  // namespace

int main() {
  // Line buffering shows each figure as soon as it is ready, even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  answersPerSecond();
  searchTimes();
  memory();
  return 0;
}
