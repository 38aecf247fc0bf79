// Names and the DNS message form, and announcing and finding servers between two network
// namespaces joined by a veth pair that the test makes (never on the machine's network).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <random>
#include <thread>

#include "lan/dns.h"
#include "lan/lan.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "support/threadstate.h"

namespace brindel::lan {
namespace {

// A backslash with three digits is a decimal byte value, so \032 is a space, and \195\169 gives
// the two UTF-8 bytes of é. The value wraps at 256: \300 is 300 - 256 = 44, a comma. With fewer
// than three digits the backslash is dropped and the digits stay as text, and a lone backslash at
// the end is kept.
TEST(Unescape, DNSNameEscapes) {
  struct Case {
    const char *in, *want;
  };
  std::vector<Case> cases = {
      {"My\\032Server", "My Server"}, {"a\\.b", "a.b"},       {"back\\\\slash", "back\\slash"},
      {"end\\", "end\\"},             {"\\300x", "\x2cx"},    {"\\12", "12"},
      {"plain", "plain"},             {"\\065\\066C", "ABC"}, {"caf\\195\\169", "café"},
  };
  for (auto& c : cases) EXPECT_EQ(unescape(c.in), c.want) << c.in;
}

TEST(DNS, MessagesReadBackAndCompressedNamesAreFollowed) {
  dns::Message m;
  m.flags = 0x8400;
  dns::Record ptr;
  ptr.name = "_brindel._tcp.local.";
  ptr.type = dns::PTR;
  ptr.ttl = 120;
  ptr.target = "My\\032Server._brindel._tcp.local.";
  dns::Record srv;
  srv.name = ptr.target;
  srv.type = dns::SRV;
  srv.klass = dns::kClassIN | dns::kCacheFlush;
  srv.port = 7575;
  srv.target = "box.local.";
  // The copy takes over the SRV record's name and its class with the cache-flush bit, so both
  // records describe the same instance. The port and target stay set in it too, but a TXT record's
  // data is its strings.
  dns::Record txt = srv;
  txt.type = dns::TXT;
  txt.txt = {"version=1.2.3"};
  dns::Record a;
  a.name = "box.local.";
  a.type = dns::A;
  a.a[0] = 10, a.a[1] = 0, a.a[2] = 0, a.a[3] = 2;
  m.answers = {ptr, srv, txt};
  m.additionals = {a};
  auto back = dns::decode(dns::encode(m));
  ASSERT_TRUE(back.has_value());
  ASSERT_EQ(back->answers.size(), 3u);
  EXPECT_EQ(back->answers[0].target, "My\\032Server._brindel._tcp.local.");
  EXPECT_EQ(back->answers[1].port, 7575);
  EXPECT_EQ(back->answers[1].target, "box.local.");
  EXPECT_EQ(back->answers[2].txt, (std::vector<std::string>{"version=1.2.3"}));
  EXPECT_EQ(back->additionals[0].a[3], 2);

  // A name given as a pointer to an earlier one.
  std::string raw("\x00\x00\x84\x00\x00\x00\x00\x02\x00\x00\x00\x00", 12);
  // The byte counts are passed explicitly because these literals hold zero bytes, where a plain C
  // string would end. The header above is 12 bytes and announces two answers, so this first name
  // starts at offset 12, which the pointers below refer to.
  raw += std::string("\x05local\x00", 7);  // offset 12
  // Type 12 (PTR), class 1, a TTL of 0x78 = 120 seconds and a data length of 6: the label "box"
  // takes 4 bytes with its length byte, and the pointer takes 2.
  raw += std::string("\x00\x0c\x00\x01\x00\x00\x00\x78\x00\x06", 10);
  // The literal is split after \x03 because b is a hex digit and would otherwise be read as part
  // of the escape. In c0 0c the two top bits mark a pointer and the rest is the offset, 12, so the
  // name continues with "local.".
  raw += std::string("\x03" "box\xc0\x0c", 6);
  raw += std::string("\x03" "box\xc0\x0c", 6);  // second answer: name box.local. by pointer
  // Type 1 (A) with 4 bytes of data, 10.0.0.7. Cutting three bytes off the end, as done further
  // down, leaves one address byte where the length still promises four.
  raw += std::string("\x00\x01\x00\x01\x00\x00\x00\x78\x00\x04\x0a\x00\x00\x07", 14);
  auto p = dns::decode(raw);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->answers[0].name, "local.");
  EXPECT_EQ(p->answers[0].target, "box.local.");
  EXPECT_EQ(p->answers[1].name, "box.local.");
  EXPECT_EQ(p->answers[1].a[3], 7);

  // Truncated messages and pointer loops are refused, not followed forever.
  EXPECT_FALSE(dns::decode(raw.substr(0, raw.size() - 3)).has_value());
  // One question whose name, at offset 12, is a pointer to offset 12, that is, to itself. A
  // decoder that followed pointers without a bound would never return.
  std::string loop("\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x0c\x00\x01\x00\x01", 18);
  EXPECT_FALSE(dns::decode(loop).has_value());
  // Names compare equal whatever their letter case, and with or without the final dot.
  EXPECT_TRUE(dns::sameName("_Brindel._TCP.local.", "_brindel._tcp.local"));
}

TEST(Hostname, FirstLabel) {
  auto h = hostname();
  EXPECT_FALSE(h.empty());
  EXPECT_EQ(h.find('.'), std::string::npos);
}

// ---- between namespaces ----

int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Two namespaces "<p>a" (10.77.<n>.1) and "<p>b" (10.77.<n>.2) joined by a veth pair, plus
// extras in "a": a down interface, one with only a link-local address.
class Netns : public ::testing::Test {
 protected:
  // Returning early leaves ready_ false, so each test skips, and prefix_ empty, so the tear-down
  // has nothing to remove. The third octet n_ falls between 10 and 209, which makes a clash with
  // another run's subnet less likely.
  static void SetUpTestSuite() {
    if (::geteuid() != 0 || sh("ip netns list") != 0) return;
    std::random_device rd;
    n_ = 10 + static_cast<int>(rd() % 200);
    prefix_ = testsupport::netnsName("bt");
    auto A = prefix_ + "a", B = prefix_ + "b";
    // The chain stops at the first command that fails. Its order matters: the pair is made in the
    // current namespace, then each end is moved, and only then given its address, because Linux
    // drops an interface's addresses when it changes namespace.
    bool ok = testsupport::addNetns(A) && testsupport::addNetns(B) &&
              sh("ip link add " + prefix_ + "va type veth peer name " + prefix_ + "vb") == 0 &&
              sh("ip link set " + prefix_ + "va netns " + A) == 0 && sh("ip link set " + prefix_ + "vb netns " + B) == 0 &&
              sh("ip -n " + A + " addr add 10.77." + std::to_string(n_) + ".1/24 dev " + prefix_ + "va") == 0 &&
              sh("ip -n " + B + " addr add 10.77." + std::to_string(n_) + ".2/24 dev " + prefix_ + "vb") == 0 &&
              sh("ip -n " + A + " link set " + prefix_ + "va up") == 0 &&
              sh("ip -n " + B + " link set " + prefix_ + "vb up") == 0 && sh("ip -n " + A + " link set lo up") == 0 &&
              sh("ip -n " + B + " link set lo up") == 0;
    // An interface that is down, and one with only a link-local address, in a third namespace.
    auto C = prefix_ + "c";
    // Both ends of the second pair are brought up because a veth end has no carrier while its peer
    // is down. That leaves the link-local address as the reason to pass over d1, and not a dead
    // link.
    ok = ok && testsupport::addNetns(C) &&
         sh("ip -n " + C + " link add " + prefix_ + "d0 type veth peer name " + prefix_ + "d3") == 0 &&
         sh("ip -n " + C + " addr add 10.78.0.1/24 dev " + prefix_ + "d0") == 0 &&  // stays down
         sh("ip -n " + C + " link add " + prefix_ + "d1 type veth peer name " + prefix_ + "d2") == 0 &&
         sh("ip -n " + C + " addr add 169.254.3.4/16 dev " + prefix_ + "d1") == 0 &&
         sh("ip -n " + C + " link set " + prefix_ + "d1 up") == 0 &&
         sh("ip -n " + C + " link set " + prefix_ + "d2 up") == 0 && sh("ip -n " + C + " link set lo up") == 0;
    ready_ = ok;
  }
  // The check is on prefix_ and not on ready_, so a set-up that failed halfway still has its
  // namespaces removed.
  static void TearDownTestSuite() {
    if (prefix_.empty()) return;
    for (auto s : {"a", "b", "c"}) testsupport::removeNetns(prefix_ + s);
  }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "network namespaces cannot be made here (needs root and iproute2)";
  }

  // Runs fn on a thread that lives in the namespace.
  template <class F>
  static auto in(const std::string& ns, F fn) {
    using R = decltype(fn());
    // setns moves just the calling thread, so a short-lived thread keeps the test's own thread
    // where it was. Sockets stay in the namespace they were opened in and new threads inherit it,
    // so what fn starts can outlive this thread. R must be default-constructible and not void, and
    // fn must not throw, since an exception leaving a std::thread ends the process.
    std::promise<R> pr;
    auto fut = pr.get_future();
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        ADD_FAILURE() << "setns " << ns;
        // The promise needs a value on this path too: it is still alive when fut.get() runs, so
        // without one the caller would wait for ever.
        pr.set_value(R{});
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      pr.set_value(fn());
    });
    t.join();
    return fut.get();
  }

  static std::string A() { return prefix_ + "a"; }
  static std::string B() { return prefix_ + "b"; }
  static std::string C() { return prefix_ + "c"; }
  static std::string ip(int host) { return "10.77." + std::to_string(n_) + "." + std::to_string(host); }

  static inline bool ready_ = false;
  static inline int n_ = 0;
  static inline std::string prefix_;
};

// In "a" the loopback interface is up as well, yet its address is not listed. In "c" nothing
// usable remains, and announce reports that as an error.
TEST_F(Netns, AddressesOfUsableInterfacesOnly) {
  EXPECT_EQ(in(A(), [] { return addresses(); }), (std::vector<std::string>{ip(1)}));
  EXPECT_EQ(in(C(), [] { return addresses(); }), std::vector<std::string>{});
  auto failed = in(C(), [] {
    auto r = announce("x", 7575, "1.0.0");
    return r ? std::string("announced") : r.error().message();
  });
  EXPECT_EQ(failed, "no network address");
}

TEST_F(Netns, AnnouncedInOneNamespaceFoundInTheOther) {
  auto stop = in(A(), [] {
    auto r = announce("Living Room Server", 7575, "1.2.3");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? *r : StopFunc();
  });
  ASSERT_TRUE(stop);
  auto found = in(B(), [] { return find(base::Context(), std::chrono::milliseconds(1500)); });
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Server{"Living Room Server", "http://" + ip(1) + ":7575", "1.2.3"}));
  stop();
  stop();  // a second stop does nothing
  // An announcement whose stop is dropped without being called ends with it.
  in(A(), [] {
    // The result, and the stop function in it, is destroyed when the lambda returns, which is
    // before the search below begins.
    auto r = announce("Dropped", 7576, "1");
    return r.has_value();
  });
  // An empty answer covers both announcements: the one stopped by hand and the one dropped.
  auto after = in(B(), [] { return find(base::Context(), std::chrono::milliseconds(800)); });
  EXPECT_TRUE(after.empty());
}

TEST_F(Netns, WithoutANameTheHostNameIsTheInstance) {
  auto stop = in(A(), [] { return *announce("", 8123, ""); });
  auto found = in(B(), [] { return find(base::Context(), std::chrono::milliseconds(1200)); });
  // Stopping comes before the checks, so a failed ASSERT cannot leave the announcement running
  // through the rest of the test.
  stop();
  ASSERT_EQ(found.size(), 1u);
  // Entering a network namespace does not change the host name, so calling hostname() here gives
  // the same name that announce saw in "a".
  EXPECT_EQ(found[0].name, hostname());
  EXPECT_EQ(found[0].url, "http://" + ip(1) + ":8123");
  EXPECT_EQ(found[0].version, "");
}

// The servers are announced out of order, and Beta's address differs from the other two. Finding
// it between Alpha and Zulu shows that the order follows the name and not the address or the time
// of announcing.
TEST_F(Netns, ServersSortedAndPortZeroLeftOut) {
  std::vector<StopFunc> stops;
  stops.push_back(in(A(), [] { return *announce("Zulu", 7001, "1"); }));
  stops.push_back(in(A(), [] { return *announce("Alpha", 7002, "1"); }));
  stops.push_back(in(A(), [] { return *announce("Nought", 0, "1"); }));
  stops.push_back(in(B(), [] { return *announce("Beta", 7003, "2"); }));  // the finder's own namespace
  auto found = in(B(), [] { return find(base::Context(), std::chrono::milliseconds(1500)); });
  for (auto& s : stops) s();
  std::vector<std::string> names;
  for (auto& s : found) names.push_back(s.name + " " + s.url);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha http://" + ip(1) + ":7002", "Beta http://" + ip(2) + ":7003",
                                             "Zulu http://" + ip(1) + ":7001"}));
}

TEST_F(Netns, ACancelledSearchEndsAtOnce) {
  auto took = in(B(), [] {
    auto [ctx, cancel] = base::withCancel(base::background());
    // The id is taken on the thread that is about to call find, so the helper watches the
    // searching thread and not itself.
    const pid_t searcher = ::gettid();
    std::thread t([c = cancel, searcher] {
      // The cancel comes once the search waits for answers.
      testsupport::eventually([&] { return testsupport::sleepingInKernel(searcher); });
      c();
    });
    auto start = std::chrono::steady_clock::now();
    // What the search finds is of no interest here, just how long it takes. The 30 s bound below
    // is half its full length, which leaves a slow machine plenty of room.
    find(ctx, std::chrono::seconds(60));
    t.join();
    return std::chrono::steady_clock::now() - start;
  });
  EXPECT_LT(took, std::chrono::seconds(30)) << "a search that missed the cancel lasts its whole minute";
}

}  // namespace
}  // namespace brindel::lan
