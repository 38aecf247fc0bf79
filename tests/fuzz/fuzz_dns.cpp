// libFuzzer target: one datagram as the local network may send it to the mDNS socket.
// The decoder, the responder's answer and the browser's reading must never crash or
// loop; what decodes must encode and decode again to the same message, and every name
// must unescape.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lan/dns.h"
#include "lan/lan.h"
#include "lan/mdns.h"

using namespace brindel::lan;

namespace {

const mdns::Service& service() {
  static const mdns::Service sv = [] {
    mdns::Service s;
    s.instance = "Living\\032Room._brindel._tcp.local.";
    s.host = "box.local.";
    s.port = 7575;
    s.addrs = {"10.0.0.2", "192.168.1.9"};
    s.txt = {"version=1.2.3"};
    return s;
  }();
  return sv;
}

void touchNames(const dns::Message& m) {
  for (auto& q : m.questions) (void)unescape(q.name);
  for (auto* list : {&m.answers, &m.authorities, &m.additionals})
    for (auto& r : *list) {
      (void)unescape(r.name);
      (void)unescape(r.target);
      (void)dns::sameName(r.name, r.target);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)unescape(in);
  (void)dns::escapeLabel(in);

  if (auto m = dns::decode(in)) {
    touchNames(*m);
    std::string once = dns::encode(*m);
    auto back = dns::decode(once);
    if (!back || dns::encode(*back) != once) std::abort();
  }

  for (bool fromGroup : {true, false}) {
    if (auto a = mdns::replyTo(service(), in, fromGroup)) {
      auto sent = dns::decode(dns::encode(*a));
      if (!sent || !sent->response() || sent->answers.empty()) std::abort();
    }
  }

  // Heard twice, as a repeated answer is: the second time asks nothing new.
  mdns::Browser b;
  (void)b.heard(in);
  if (!b.heard(in).empty()) std::abort();
  for (auto& s : b.servers())
    if (!s.url.starts_with("http://")) std::abort();
  return 0;
}
