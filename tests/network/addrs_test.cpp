// The global IPv6 address: the choice over interfaces (stable before temporary, unique-local,
// link-local, IPv4-mapped, loopback and down interfaces left out), the kernel's address table
// read for its temporary addresses, and the whole over interfaces the test makes in a
// namespace of its own (run as root; skipped otherwise).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "network/addrs.h"
#include "support/netns.h"

namespace brindel::network {
namespace {

namespace fs = std::filesystem;
using testsupport::NetnsLan;
using testsupport::sh;

base::IPAddress ip(const char* text) {
  auto a = base::parseIP(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(base::IPAddress{});
}

// ::ffff:1.2.3.4, as an interface would list it.
base::IPAddress v4Mapped() {
  base::IPAddress a;
  a.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  return a;
}

Interface up(std::string name, std::vector<base::IPAddress> addrs) { return {std::move(name), true, false, std::move(addrs)}; }

TEST(ChooseIPv6, StableFirstThenTemporaryOverInterfacesInOrder) {
  const std::set<std::string> temp = {"2001:db8::a", "2001:db8::d"};
  struct Case {
    const char* name;
    std::vector<Interface> ifaces;
    std::string want;
  } cases[] = {
      {"stable after a temporary one", {up("eth0", {ip("fe80::1"), ip("2001:db8::a"), ip("2001:db8::b")})}, "2001:db8::b"},
      {"a stable one on a later interface", {up("eth0", {ip("2001:db8::a")}), up("wlan0", {ip("2001:db8::c")})}, "2001:db8::c"},
      {"only temporary ones: the first", {up("eth0", {ip("2001:db8::d"), ip("2001:db8::a")})}, "2001:db8::d"},
      {"unique-local left out", {up("eth0", {ip("fd12:3456::1"), ip("fc00::1"), ip("2001:db8::e")})}, "2001:db8::e"},
      {"none that counts",
       {up("eth0", {ip("fe80::1"), ip("fd00::2"), ip("192.168.1.2"), v4Mapped(), ip("ff02::1"), ip("::")})},
       ""},
      {"loopback and down interfaces left out",
       {{"lo", true, true, {ip("::1"), ip("2001:db8::1")}}, {"eth1", false, false, {ip("2001:db8::2")}},
        up("eth2", {ip("2001:db8::3")})},
       "2001:db8::3"},
      {"no interfaces", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseIPv6(c.ifaces, temp), c.want) << c.name;
}

class Table : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("addrs-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string write(const std::string& text) {
    auto p = dir / "if_inet6";
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path dir;
};

TEST_F(Table, TemporaryAddressesAreThoseWithFlagBitZero) {
  auto table = write(
      "20010db8000000000000000000000a01 02 40 00 01 eth0\n"  // temporary
      "20010db8000000000000000000000b01 02 40 00 80 eth0\n"  // permanent
      "20010db8000000000000000000000c01 02 40 00 81 eth0\n"  // temporary among other flags
      "fe800000000000000000000000000001 02 40 20 80 eth0\n"
      "20010db800000000000000000000d01 02 40 00 01 eth0\n"   // 31 digits
      "20010db8000000000000000000000e01 02 40 00\n"          // four fields
      "zz010db8000000000000000000000f01 02 40 00 01 eth0\n"  // not hexadecimal
      "\n");
  EXPECT_EQ(temporaryIPv6(table), (std::set<std::string>{"2001:db8::a01", "2001:db8::c01"}));
  EXPECT_TRUE(temporaryIPv6((dir / "missing").string()).empty());
}

// ---- Interfaces of a namespace ---------------------------------------------------------------

TEST_F(Table, TheSystemsInterfacesWithTheKernelsTableOrAFixture) {
  NetnsLan lan(1);
  if (!lan.ready()) GTEST_SKIP() << lan.why();
  const std::string n = lan.ns(0);
  // d0 comes first and stays down, with a global address.
  ASSERT_EQ(sh("ip -n " + n + " link add d0 type veth peer name d0p"), 0);
  ASSERT_EQ(sh("ip -n " + n + " link add d1 type veth peer name d1p"), 0);
  ASSERT_EQ(sh("ip -n " + n + " link set d1 up"), 0);
  ASSERT_EQ(sh("ip -n " + n + " addr add 2001:db8:2::1/64 dev d0 nodad"), 0);
  ASSERT_EQ(sh("ip -n " + n + " addr add fd00::5/64 dev d1 nodad"), 0);
  ASSERT_EQ(sh("ip -n " + n + " addr add 2001:db8:1::5/64 dev d1 nodad"), 0);
  // The thread's own namespace's table (/proc/net is the process's).
  const std::string kernels = "/proc/thread-self/net/if_inet6";
  EXPECT_EQ(lan.in(0, [&] { return temporaryIPv6(kernels); }), std::set<std::string>{});
  EXPECT_EQ(lan.in(0, [&] { return globalIPv6(kernels); }), "2001:db8:1::5");

  ASSERT_EQ(sh("ip -n " + n + " addr add 2001:db8:1::6/64 dev d1 nodad"), 0);
  auto fixture = write("20010db8000100000000000000000005 04 40 00 01 d1\n");
  EXPECT_EQ(lan.in(0, [&] { return globalIPv6(fixture); }), "2001:db8:1::6");
  auto both = write(
      "20010db8000100000000000000000005 04 40 00 01 d1\n"
      "20010db8000100000000000000000006 04 40 00 01 d1\n");
  auto temporary = lan.in(0, [&] { return globalIPv6(both); });
  EXPECT_TRUE(temporary == "2001:db8:1::5" || temporary == "2001:db8:1::6") << temporary;
}

}  // namespace
}  // namespace brindel::network
