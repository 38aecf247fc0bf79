// A home network of network namespaces for the UPnP tests: host 0 the router (its LAN side on
// the test LAN's bridge, its WAN side a veth pair of its own that leads nowhere), host 1 the
// home machine and host 2 a neighbour (both routed through the router), host 3 a second
// device. The router runs Debian's miniupnpd (its rules in an nftables table of its own
// namespace), or the test's own scripted answerer (ScriptedIgd) on any host.
//
// Needs root, iproute2, nftables and miniupnpd-nftables; ready() and miniupnpd() say what is
// missing.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/netns.h"

namespace brindel::testsupport {

class HomeLan {
 public:
  static constexpr int kRouter = 0, kHome = 1, kNeighbour = 2, kOther = 3;
  // The router's WAN address: miniupnpd maps ports only behind a public-looking address. It
  // sits on a veth pair inside the router's namespace, with nothing behind it, and nothing is
  // ever sent to it.
  static constexpr const char* kWanAddress = "11.22.33.2";

  HomeLan();
  ~HomeLan();
  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  NetnsLan& lan() { return lan_; }
  std::string ns(int host) const { return lan_.ns(host); }
  std::string ip(int host) const { return lan_.ip(host); }

  // Starts miniupnpd on the router (secure mode, the LAN's range allowed); false with the reason
  // in why() when it cannot start. Its description's address once it listens.
  bool startMiniupnpd();
  void stopMiniupnpd();
  std::string rootDesc() const { return rootDesc_; }
  // Runs upnpc in a host against the router's description; its exit status and output.
  int upnpc(int host, std::vector<std::string> args, std::string* out = nullptr);
  // The lines of `upnpc -l` that list a mapping (" 0 TCP 42000->10.77.1.2:42000 'desc' '' 3599").
  std::vector<std::string> mappings(int host);

  // Gives the home machine another address on the LAN, the source of its routes from now on.
  bool moveHome(int lastByte);

 private:
  NetnsLan lan_;
  bool ready_ = false;
  std::string why_;
  std::filesystem::path dir_;
  std::unique_ptr<Child> daemon_;
  std::string rootDesc_;
};

// The test's own router: an SSDP answerer and an HTTP server in one host's namespace. Each
// M-SEARCH is answered with one datagram per location of `locations`; each request is
// answered from `routes` by path (404 otherwise), a SOAP action from its queue of answers
// (the last one repeats); a silent answer never comes.
class ScriptedIgd {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string headers;  // more header lines, each ended by CR LF
    // Never answered: the connection is held open until the router goes.
    bool silent = false;
  };
  struct Request {
    std::string method, path, soapAction, contentType, body;
  };

  ScriptedIgd(NetnsLan& lan, int host);
  ~ScriptedIgd();
  // "http://10.77.x.y:port"
  std::string base() const;
  void locations(std::vector<std::string> locs);
  // Each M-SEARCH is answered that much later (another router answering after the first).
  void answerAfter(std::chrono::milliseconds d) { delayMs_ = static_cast<int>(d.count()); }
  void route(const std::string& path, Answer a);
  void action(const std::string& name, std::vector<Answer> answers);
  int searches() const { return searches_.load(); }
  std::vector<Request> requests();
  int fetches(const std::string& path);

  // A description with one service of the type and control URL (and a URLBase when given).
  static std::string description(const std::string& serviceType, const std::string& control,
                                 const std::string& urlBase = "");
  static std::string soapAnswer(const std::string& action, const std::string& service,
                                const std::vector<std::pair<std::string, std::string>>& values);
  static std::string soapFault(const std::string& code, const std::string& desc);

 private:
  void ssdpLoop();
  void httpLoop();
  // False when the connection is to be held open (a silent answer).
  bool serve(int fd);

  std::string ip_;
  int port_ = 0;
  int httpFd_ = -1, ssdpFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> searches_{0};
  std::atomic<int> delayMs_{0};
  std::mutex mu_;
  std::vector<std::string> locations_;
  std::map<std::string, Answer> routes_;
  std::map<std::string, std::vector<Answer>> actions_;
  std::vector<Request> requests_;
  std::vector<int> held_;  // the connections of silent answers (the HTTP thread's own)
  std::thread ssdp_, http_;
};

}  // namespace brindel::testsupport
