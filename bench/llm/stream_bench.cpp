// The model client's hot paths, printed as ratios against a baseline run in the same process:
//   stream: complete() reading 20 MB of chat/completions deltas in 1 KiB events from a
//           loopback provider ÷ `curl -sN` reading and dropping the same stream; and the
//           peak of the heap in use during the call ÷ the answer's text;
//   json:   json() on a 1 MiB answer with a thought block and a fence ÷ a parse of the bare
//           object.
// usage: llm_bench [stream] [json]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonvalue.h"
#include "llm/client.h"
#include "llm/models.h"
#include "server/run_tool.h"

using namespace brindel;
using Clock = std::chrono::steady_clock;

// ---- the heap in use, counted by the global allocation functions ----

namespace {
// Bytes in use since the last reset, and the highest value they reached. Atomic because the
// provider's thread allocates while the client's call is being counted.
std::atomic<int64_t> heapNow{0}, heapPeak{0};
std::atomic<bool> counting{false};
}  // namespace

// Puts a 16-byte header before each block and keeps the requested size in it, so that operator
// delete knows how much to subtract. The header is written even when counting is off, because a
// block may be freed after counting starts.
void* operator new(size_t n) {
  auto* p = static_cast<size_t*>(std::malloc(n + 16));
  if (!p) throw std::bad_alloc();
  *p = n;
  if (counting) {
    int64_t now = heapNow += static_cast<int64_t>(n);
    int64_t peak = heapPeak.load();
    // Raises the peak without a lock. A failed exchange reloads peak, so the loop ends once this
    // thread has stored its value or another has stored one at least as high.
    while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
    }
  }
  // Sixteen bytes rather than sizeof(size_t) keep the 16-byte alignment that malloc gives on
  // 64-bit platforms.
  return reinterpret_cast<char*>(p) + 16;
}
void operator delete(void* q) noexcept {
  if (!q) return;
  // Steps back to the address malloc returned; it holds the size and is the one that free must
  // get.
  auto* p = reinterpret_cast<size_t*>(static_cast<char*>(q) - 16);
  if (counting) heapNow -= static_cast<int64_t>(*p);
  std::free(p);
}
void operator delete(void* q, size_t) noexcept { operator delete(q); }

namespace {

// A provider on 127.0.0.1 that answers every request with the same event stream and closes.
class Loopback {
 public:
  // Binds to port 0, so the kernel picks a free port and getsockname reads it back for base(). The
  // thread starts last, when the socket is listening and the members it uses are set.
  explicit Loopback(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Sets stop_ first, then shuts the socket down, which on Linux wakes a blocked accept with an
  // error so that serve() returns and the join can finish.
  ~Loopback() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

 private:
  // Serves one connection at a time, and whatever the request asks for, the answer is body_. That
  // lets the client and curl read identical bytes.
  void serve() {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body_.size()) + "\r\n\r\n";
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // The request: its head, then as many bytes as it announced.
      std::string req;
      char buf[16384];
      size_t end = std::string::npos;
      // A read may end anywhere, so the whole text is searched again after each one. If the peer
      // closes before the blank line, end stays npos and the body loop below is skipped.
      while ((end = req.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      size_t want = 0;
      // The number starts 16 characters on, after "Content-Length: ". Without that header want
      // stays 0 and the request ends with its head.
      if (auto at = req.find("Content-Length: "); at != std::string::npos) want = std::stoul(req.substr(at + 16));
      // The body is read to its end before answering, since closing a socket with unread input can
      // reset the connection and cost the peer the tail of the answer. The 4 is the length of the
      // blank line's "\r\n\r\n".
      while (end != std::string::npos && req.size() < end + 4 + want) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, size_t(n));
      }
      bool ok = true;
      for (std::string_view part : {std::string_view(head), std::string_view(body_)}) {
        // A write may take only part of the data, so the view shrinks by what was taken. After a
        // failure ok also skips the remaining part.
        while (ok && !part.empty()) {
          ssize_t n = ::write(c, part.data(), part.size());
          if (n <= 0) ok = false;
          else part.remove_prefix(size_t(n));
        }
      }
      ::close(c);
    }
  }
  std::string body_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// 20 MB of text in events of about 1 KiB each.
std::string longStream(size_t& textBytes) {
  const std::string piece(960, 'w');
  std::string s;
  textBytes = 0;
  // textBytes counts the content alone, not the JSON around it. At 960 bytes an event the loop
  // stops after 20834 events, with 20,000,640 bytes.
  while (textBytes < 20'000'000) {
    s += R"(data: {"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")" + piece +
         "\"},\"finish_reason\":null}]}\n\n";
    textBytes += piece.size();
  }
  s += "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n";
  s += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5000000}}\n\ndata: [DONE]\n\n";
  return s;
}

// Each round times complete() and then curl, so a slow spell of the machine tends to touch both.
// The provider's body is allocated before counting starts and so stays out of the peak.
void streamBench() {
  size_t textBytes = 0;
  Loopback provider(longStream(textBytes));
  llm::Client client;
  llm::Provider p{"openai", provider.base(), "sk-bench"};
  llm::Request req;
  req.model = "bench";
  req.messages.push_back({"user", "write", {}});
  const int rounds = 5;
  std::vector<double> ours, theirs;
  int64_t peak = 0;
  for (int i = 0; i < rounds; ++i) {
    // Both counters restart in each round, because the previous answer is freed after counting has
    // stopped and is never subtracted.
    heapNow = 0;
    heapPeak = 0;
    counting = true;
    auto t0 = Clock::now();
    auto r = client.complete(base::background(), p, req);
    auto took = Clock::now() - t0;
    counting = false;
    // An answer of the wrong length would make the timing meaningless, so it ends the program with
    // status 1.
    if (!r || r->text.size() != textBytes) {
      std::fprintf(stderr, "stream: %s\n", r ? "short answer" : r.error().message().c_str());
      std::exit(1);
    }
    peak = std::max(peak, heapPeak.load());
    ours.push_back(seconds(took));
    // curl runs as its own process and after counting is off, so it adds nothing to the heap
    // figures.
    theirs.push_back(seconds(benchkit::timeTool({"curl", "-sN", "-o", "/dev/null", "-H", "Content-Type: application/json",
                                                 "--data", "{}", provider.base() + "/chat/completions"})));
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  // With five sorted rounds, index 2 is the median.
  double a = ours[rounds / 2], b = theirs[rounds / 2];
  std::printf("stream: complete %.3f s, curl -sN %.3f s (medians of %d): ratio %.2f (aim <= 1.2)\n", a, b, rounds, a / b);
  std::printf("stream: peak heap of the call %.1f MB for %.1f MB of text: %.2f x (aim <= 3)\n", double(peak) / 1e6,
              double(textBytes) / 1e6, double(peak) / double(textBytes));
}

void jsonBench() {
  std::string object = "{\"cues\":[";
  // The size is tested before each cue is added, so the object passes 1 MiB by less than one cue
  // plus the closing brackets.
  for (int i = 0; object.size() < (1 << 20); ++i) {
    if (i) object += ',';
    object += "{\"i\":" + std::to_string(i) + ",\"text\":\"Une ligne de sous-titre traduite, numéro " + std::to_string(i) +
              "\",\"keep\":true}";
  }
  object += "]}";
  // The thought holds braces and a quoted "cues" ahead of the real object, so taking the text from
  // the first brace on would not give valid JSON.
  const std::string answer = "<think>The user wants {\"cues\"}; I shall keep } and { as they are.</think>\n"
                             "Here is the translation:\n```json\n" + object + "\n```\nDone.";
  const int rounds = 40;
  // Returns the median time of 40 calls, the upper of the two middle ones. Both callers build and
  // destroy their value inside fn, so freeing the tree is part of both times.
  auto time = [&](auto fn) {
    std::vector<double> t;
    for (int i = 0; i < rounds; ++i) {
      auto t0 = Clock::now();
      fn();
      t.push_back(seconds(Clock::now() - t0));
    }
    std::sort(t.begin(), t.end());
    return t[rounds / 2];
  };
  double ours = time([&] {
    base::Json j;
    if (!llm::json(answer, j)) std::exit(1);
  });
  double bare = time([&] {
    // The same input adapter as the reader's (a pair of iterators over the text).
    auto j = base::Json::parse(object.begin(), object.end());
    if (!j.is_object()) std::exit(1);
  });
  std::printf("json: json() %.2f ms, bare parse %.2f ms on %.1f MB: ratio %.2f (aim <= 1.3)\n", ours * 1e3, bare * 1e3,
              double(answer.size()) / 1e6, ours / bare);
}

}  // namespace

int main(int argc, char** argv) {
  // Without arguments every part runs; otherwise only those named, in the fixed order below.
  auto part = [&](std::string_view name) {
    if (argc < 2) return true;
    for (int i = 1; i < argc; ++i)
      if (name == argv[i]) return true;
    return false;
  };
  if (part("stream")) streamBench();
  if (part("json")) jsonBench();
  return 0;
}
