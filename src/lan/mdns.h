// The two halves of multicast DNS service discovery as functions of received datagrams,
// without sockets: the responder's answer to a query and the browser's view of the
// answers it has heard. The responder and Find in mdns.cpp run them on the mDNS socket;
// anyone on the local network can send them any bytes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan/dns.h"
#include "lan/lan.h"

namespace brindel::lan::mdns {

constexpr uint16_t kPort = 5353;

// The service instance a responder describes.
struct Service {
  std::string instance;  // full name: escaped instance label + "._brindel._tcp.local."
  std::string host;      // "host.local."
  uint16_t port = 0;
  std::vector<std::string> addrs;  // IPv4 addresses in dotted form
  std::vector<std::string> txt;
};

// "_brindel._tcp.local."
std::string serviceName();

// The whole description, as sent unasked at the start (and with TTL 0 at the end).
dns::Message announcement(const Service& sv, uint32_t ttl);

// The answer to a received datagram; none when it is no query or asks nothing of ours.
// A query from another port than the mDNS one (a plain resolver) gets an answer carrying
// its id and its questions, to be sent back to it alone.
std::optional<dns::Message> replyTo(const Service& sv, std::string_view datagram, bool fromMDNSPort);

// What a search has heard so far.
class Browser {
 public:
  // Takes one received datagram; gives the questions to ask for what its answers left
  // out (each instance is asked about once).
  std::vector<dns::Question> heard(std::string_view datagram);
  // Every instance heard with a host address and a port, sorted by name then URL.
  std::vector<Server> servers() const;

 private:
  struct Inst {
    std::string host;
    uint16_t port = 0;
    std::vector<std::string> txt;
    std::string addr;  // from the answer that carried its SRV record, when it held one
    bool asked = false;
  };
  std::map<std::string, Inst> insts_;                      // by lower-cased instance name
  std::map<std::string, std::string> names_;               // lower-cased -> as heard
  std::map<std::string, std::vector<std::string>> hosts_;  // lower-cased host -> IPv4 addresses
};

}  // namespace brindel::lan::mdns
