// A real WireGuard server for the tunnel's tests and bench: Debian's wireguard-go, set up
// with wg, in namespace "vpn" (host 0) of a LAN the test makes, its tunnel address 10.66.0.1.
// Our side runs in "client" (host 1), which has no route to 10.66.0.0/24 but our tunnel.
// Behind the server, on 10.66.0.1 only: a TCP and a UDP echo (socat), dnsmasq answering
// tracker.test (10.66.0.1) and v6only.test (fd00::7 only), and opentracker.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/text.h"
#include "support/eventually.h"
#include "support/netns.h"
#include "vpn/conf.h"

namespace brindel::vpn::vpntest {

struct WireguardGo {
  explicit WireguardGo(int hosts = 2) : lan(hosts) {}
  testsupport::NetnsLan lan;
  std::filesystem::path dir;
  std::unique_ptr<testsupport::Child> wg;
  std::vector<std::unique_ptr<testsupport::Child>> services;
  std::pair<std::string, std::string> serverKey = newKey(), clientKey = newKey();
  std::string why;
  // More info hashes (hexadecimal) that opentracker serves, set before startServices.
  std::vector<std::string> whitelist;
  // The interface's name, unique to the process: wireguard-go's control socket is named for
  // it in one folder that every namespace shares.
  std::string iface = "wgb" + std::to_string(getpid() % 100000) + std::to_string(std::random_device{}() % 100);

  static constexpr int kVpn = 0, kClient = 1;
  static constexpr int kPort = 51820;
  // The one torrent opentracker serves: 20 bytes of 0x5a.
  static constexpr const char* kInfoHashHex = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

  std::string endpoint() const { return lan.ip(kVpn) + ":" + std::to_string(kPort); }

  // The test's configuration file for our side.
  std::string confFile(const std::string& dnsLine = "DNS = 10.66.0.1\n") const {
    return "[Interface]\nPrivateKey = " + clientKey.first + "\nAddress = 10.66.0.2/32\n" + dnsLine +
           "\n[Peer]\nPublicKey = " + serverKey.second + "\nEndpoint = " + endpoint() +
           "\nAllowedIPs = 10.66.0.0/24\n";
  }

  bool run(const std::vector<std::string>& cmd) {
    std::string out;
    if (testsupport::runIn(lan.ns(kVpn), cmd, &out) == 0) return true;
    why = base::join(cmd, " ") + ": " + out;
    return false;
  }

  // wireguard-go with our client as its one peer (allowed 10.66.0.2/32).
  bool start() {
    if (getuid() != 0) return why = "needs root", false;
    if (!lan.ready()) return why = "needs network namespaces: " + lan.why(), false;
    if (access("/usr/bin/wireguard-go", X_OK) != 0 || access("/usr/bin/wg", X_OK) != 0)
      return why = "needs wireguard-go and wireguard-tools", false;
    if (dir.empty()) {
      std::string tmpl = (std::filesystem::temp_directory_path() / "brindel-wg-XXXXXX").string();
      dir = mkdtemp(tmpl.data());
      // opentracker reads its lists as the user it drops to.
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
      std::ofstream(dir / "server.key") << serverKey.first << "\n";
    }
    wg = std::make_unique<testsupport::Child>(
        lan.ns(kVpn), std::vector<std::string>{"wireguard-go", "-f", iface}, dir / "wireguard-go.log",
        std::vector<std::string>{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=error"});
    // Its interface comes up before its control socket, which wg needs (else it tries the
    // kernel's WireGuard, and fails).
    const std::filesystem::path control = "/var/run/wireguard/" + iface + ".sock";
    if (!testsupport::eventually([&] {
          return testsupport::runIn(lan.ns(kVpn), {"ip", "link", "show", iface}) == 0 &&
                 std::filesystem::exists(control);
        }, std::chrono::seconds(60)))
      return why = "wireguard-go does not start: " + testsupport::tail(dir / "wireguard-go.log"), false;
    return run({"wg", "set", iface, "private-key", (dir / "server.key").string(), "listen-port",
                std::to_string(kPort), "peer", clientKey.second, "allowed-ips", "10.66.0.2/32"}) &&
           run({"ip", "addr", "add", "10.66.0.1/24", "dev", iface}) && run({"ip", "link", "set", iface, "up"}) &&
           likeAWire();
  }

  // The LAN stands in for a wire between the VPN's server and us. A packet sent over a veth is
  // received (the bridge, then the receiving namespace's IP and UDP) inline on the sending
  // thread, and wireguard-go sends every datagram of a peer from one goroutine: that thread,
  // at a whole core, bounded the tunnel with the work of a network that is not the server's.
  // So a received packet is processed on another core (RPS: on any of rpsCpus, every CPU when
  // empty), and bridged frames skip netfilter's IP hooks (br_netfilter, where the kernel has it
  // loaded: the bridge has no rules).
  std::vector<int> rpsCpus;
  // A CPU mask as sysfs reads it: 32-bit groups in hexadecimal, the highest first.
  static std::string cpuMask(const std::vector<int>& cpus) {
    std::vector<uint32_t> groups;
    for (int c : cpus) {
      if (c < 0) continue;
      if (size_t(c / 32) >= groups.size()) groups.resize(size_t(c / 32) + 1);
      groups[size_t(c / 32)] |= uint32_t(1) << (c % 32);
    }
    std::string mask;
    for (size_t i = groups.size(); i-- > 0;) {
      char group[16];
      std::snprintf(group, sizeof group, i + 1 == groups.size() ? "%x" : "%08x", groups[i]);
      mask += (mask.empty() ? "" : ",") + std::string(group);
    }
    return mask.empty() ? "0" : mask;
  }
  bool likeAWire() {
    std::vector<int> cpus = rpsCpus;
    if (cpus.empty())
      for (long c = 0; c < std::max(1L, sysconf(_SC_NPROCESSORS_CONF)); c++) cpus.push_back(int(c));
    const std::string rps = "for q in /sys/class/net/*/queues/rx-*/rps_cpus; do case $q in */lo/*) ;; *) echo " +
                            cpuMask(cpus) + " > $q || exit 1;; esac; done";
    for (int h = 0; h < lan.size(); h++)
      if (testsupport::runIn(lan.ns(h), {"sh", "-c", rps}) != 0) return why = "RPS in " + lan.ns(h), false;
    if (testsupport::runIn(lan.bridgeNs(), {"sh", "-c", rps}) != 0) return why = "RPS on the bridge", false;
    testsupport::runIn(lan.bridgeNs(), {"sh", "-c",
                                        "[ ! -e /proc/sys/net/bridge ] || sysctl -q -w net.bridge.bridge-nf-call-iptables=0 "
                                        "net.bridge.bridge-nf-call-ip6tables=0 net.bridge.bridge-nf-call-arptables=0"});
    return true;
  }
  // Ends wireguard-go (its interface goes with it).
  void stop() { wg.reset(); }

  // A second peer of the same server that is a wireguard-go client with its TUN interface in
  // host `host` of the LAN, tunnel address `address` (a /32 the server's allowed IPs gain), the
  // server's 10.66.0.0/24 routed through it: what a program run in that host sees of the
  // tunnel is the kernel's TCP over wireguard-go's. Null (with why) when it does not come up.
  std::unique_ptr<testsupport::Child> tunClient(int host, const std::string& address) {
    const std::string ns = lan.ns(host), name = iface + "c";
    const auto key = newKey();
    std::ofstream(dir / "client.key") << key.first << "\n";
    auto client = std::make_unique<testsupport::Child>(
        ns, std::vector<std::string>{"wireguard-go", "-f", name}, dir / "client-wireguard-go.log",
        std::vector<std::string>{"WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", "LOG_LEVEL=error"});
    const std::filesystem::path control = "/var/run/wireguard/" + name + ".sock";
    if (!testsupport::eventually([&] {
          return testsupport::runIn(ns, {"ip", "link", "show", name}) == 0 && std::filesystem::exists(control);
        }, std::chrono::seconds(20)))
      return why = "the TUN client does not start: " + testsupport::tail(dir / "client-wireguard-go.log"), nullptr;
    const std::vector<std::vector<std::string>> cmds = {
        {"wg", "set", name, "private-key", (dir / "client.key").string(), "peer", serverKey.second, "endpoint",
         endpoint(), "allowed-ips", "10.66.0.0/24"},
        {"ip", "addr", "add", address + "/24", "dev", name},
        {"ip", "link", "set", name, "mtu", "1420", "up"},
    };
    for (const auto& c : cmds) {
      std::string out;
      if (testsupport::runIn(ns, c, &out) != 0) return why = base::join(c, " ") + ": " + out, nullptr;
    }
    if (!run({"wg", "set", iface, "peer", key.second, "allowed-ips", address + "/32"})) return nullptr;
    return client;
  }

  // The services behind the server; false (with why) when one does not come up.
  bool startServices() {
    std::string ns = lan.ns(kVpn);
    auto child = [&](std::string name, std::vector<std::string> argv) {
      services.push_back(std::make_unique<testsupport::Child>(ns, std::move(argv), dir / (name + ".log")));
    };
    // socat's echo writes what it read into a pipe that it alone drains: a write larger than
    // a pipe's page blocks it for good once the reader on our side falls behind and the pipe
    // fills (seen as a stall of a 3 MiB echo read 1000 bytes at a time), so it moves at most
    // one page at a time.
    child("tcp-echo", {"socat", "-b", "4096", "TCP-LISTEN:7,bind=10.66.0.1,reuseaddr,fork", "PIPE"});
    child("udp-echo", {"socat", "UDP-LISTEN:7,bind=10.66.0.1,reuseaddr,fork", "PIPE"});
    child("dnsmasq", {"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                      "--listen-address=10.66.0.1", "--bind-interfaces", "--pid-file=", "--user=root", "--local=/test/",
                      "--host-record=tracker.test,10.66.0.1", "--host-record=v6only.test,fd00::7"});
    {
      std::ofstream c(dir / "opentracker.conf");
      c << "listen.tcp_udp 10.66.0.1:6969\n";
      c << "access.whitelist " << (dir / "whitelist").string() << "\n";
      std::ofstream w(dir / "whitelist");
      w << kInfoHashHex << "\n";
      for (const std::string& h : whitelist) w << h << "\n";
    }
    child("opentracker", {"opentracker", "-f", (dir / "opentracker.conf").string()});
    bool up = testsupport::eventually([&] {
      std::string out;
      testsupport::runIn(ns, {"ss", "-Hlntu"}, &out);
      return out.find("10.66.0.1:7 ") != std::string::npos && out.find("10.66.0.1:53 ") != std::string::npos &&
             out.find("10.66.0.1:6969 ") != std::string::npos;
    });
    if (!up) {
      why = "services do not start:";
      for (auto& s : services) why += "\n" + testsupport::tail(s->log(), 5);
    }
    return up;
  }

  ~WireguardGo() {
    services.clear();
    wg.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
  std::string show(const std::string& what) {
    std::string out;
    testsupport::runIn(lan.ns(kVpn), {"wg", "show", iface, what}, &out);
    return out;
  }
};

}  // namespace brindel::vpn::vpntest
