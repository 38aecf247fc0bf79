/*
 * Builds a small LAN of network namespaces and puts a UPnP router on it, either the real miniupnpd
 * daemon or an answerer whose replies the test scripts. Setup runs as shell commands whose first
 * failure ends it, leaving the reason as text and not throwing it. With the daemon, the
 * description URL learned at start is what later upnpc calls use. The scripted router runs one
 * thread for searches and one for HTTP; tests change its answers and read the recorded requests
 * from their own thread, so those containers share one mutex.
 */
#include "support/homerouter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "support/eventually.h"

namespace brindel::testsupport {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so polling a log that does not exist yet
// just finds no match.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The router's nftables table, with the chains miniupnpd fills.
constexpr const char* kRules = R"(table inet filter {
  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
  chain miniupnpd {}
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
  chain prerouting_miniupnpd {}
  chain postrouting_miniupnpd {}
}
)";

// A code without a case still gets a reason phrase: 418 goes out as "418 Status".
std::string statusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

HomeLan::HomeLan() : lan_(4) {
  if (!lan_.ready()) {
    why_ = lan_.why();
    return;
  }
  // The chain stops at the first command that fails, and its order matters: wan0 must exist before
  // it can take an address. Both veth ends are brought up because one end has no carrier while its
  // peer is down.
  std::string r = ns(kRouter);
  // Multicast (the SSDP searches) reaches every host, whoever joined which group.
  bool ok = sh("ip -n " + lan_.bridgeNs() + " link set br0 type bridge mcast_snooping 0") == 0 &&
            sh("ip -n " + r + " link add wan0 type veth peer name wan1") == 0 &&
            sh("ip -n " + r + " addr add " + std::string(kWanAddress) + "/24 dev wan0") == 0 &&
            sh("ip -n " + r + " link set wan0 up") == 0 && sh("ip -n " + r + " link set wan1 up") == 0;
  for (int h : {kHome, kNeighbour, kOther})
    ok = ok && sh("ip -n " + ns(h) + " route add default via " + ip(kRouter)) == 0;
  if (!ok) {
    why_ = "the router's namespace could not be made";
    return;
  }
  // Named after the router's namespace, which keeps the files of differently named LANs apart. On
  // the early returns above dir_ stays empty, and the destructor relies on that.
  dir_ = fs::temp_directory_path() / ("homelan-" + ns(kRouter));
  fs::create_directories(dir_);
  ready_ = true;
}

// The daemon is released before the directory holding its configuration and log is removed, and
// while lan_, a member, still exists. The error_code overload keeps a failed removal from throwing
// out of the destructor.
HomeLan::~HomeLan() {
  stopMiniupnpd();
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

bool HomeLan::startMiniupnpd() {
  if (!ready_) return false;
  if (!fs::exists("/usr/sbin/miniupnpd")) {
    why_ = "miniupnpd is not installed (scripts/deps.sh installs miniupnpd-nftables)";
    return false;
  }
  const std::string r = ns(kRouter);
  if (!daemon_) {
    // The temporary stream closes at the end of this statement, so the rules are fully on disk
    // before nft reads them.
    std::ofstream(dir_ / "rules.nft") << kRules;
    if (sh("ip netns exec " + r + " nft -f " + (dir_ / "rules.nft").string()) != 0) {
      why_ = "nftables does not work in the router's namespace (miniupnpd needs it in the kernel)";
      return false;
    }
  }
  std::string subnet = ip(kRouter).substr(0, ip(kRouter).rfind('.')) + ".0/24";
  // The allow line must precede the deny line, since miniupnpd takes the first rule that matches.
  // With port=0 the HTTP port is not known beforehand, so it is read from the log below.
  std::ofstream(dir_ / "miniupnpd.conf") << "ext_ifname=wan0\n"
                                         << "listening_ip=v0\n"
                                         << "port=0\n"
                                         << "enable_natpmp=no\n"
                                         << "enable_upnp=yes\n"
                                         << "secure_mode=yes\n"
                                         << "system_uptime=yes\n"
                                         << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                         << "allow 1024-65535 " << subnet << " 1024-65535\n"
                                         << "deny 0-65535 0.0.0.0/0 0-65535\n";
  fs::path log = dir_ / "miniupnpd.log";
  // A log left by an earlier start would match the expression below at once and yield that run's
  // port.
  fs::remove(log);
  daemon_ = std::make_unique<Child>(
      r,
      std::vector<std::string>{"/usr/sbin/miniupnpd", "-d", "-f", (dir_ / "miniupnpd.conf").string(), "-P",
                               (dir_ / "miniupnpd.pid").string()},
      log);
  // The match holds iterators into text, so text must outlive the lambda and stay unchanged until
  // m[1] is read.
  std::smatch m;
  const std::regex listening("HTTP listening on port ([0-9]+)");
  std::string text;
  // The wait also ends when the daemon exits, so a failed start is reported without sitting out
  // the 20 seconds. That is why the log is searched once more afterwards: the wait can succeed
  // without a match.
  bool up = daemon_->started() && eventually([&] {
              text = slurp(log);
              return std::regex_search(text, m, listening) || !daemon_->running();
            }, std::chrono::seconds(20));
  if (!up || !std::regex_search(text, m, listening)) {
    why_ = "miniupnpd did not start: " + tail(log, 10);
    daemon_.reset();
    return false;
  }
  rootDesc_ = "http://" + ip(kRouter) + ":" + m[1].str() + "/rootDesc.xml";
  // Its answers to a search may come a little after its HTTP port opens: ready once a search
  // from the home finds it.
  std::string found;
  if (!eventually([&] {
        // Each try must be judged by its own output. Looking for the whole URL keeps another
        // device's answer from counting as this daemon's.
        found.clear();
        runIn(ns(kHome), {"upnpc", "-s"}, &found);
        return found.find(rootDesc_) != std::string::npos || !daemon_->running();
      }, kEventuallyLimit, std::chrono::milliseconds(200)) ||
      !daemon_->running()) {
    why_ = "miniupnpd answers no search: " + tail(log, 10);
    daemon_.reset();
    return false;
  }
  return true;
}

void HomeLan::stopMiniupnpd() { daemon_.reset(); }

// Passing the description's URL with -u skips discovery, so a call does not depend on a search
// being answered. It needs an earlier successful startMiniupnpd(), which sets that URL.
int HomeLan::upnpc(int host, std::vector<std::string> args, std::string* out) {
  std::vector<std::string> argv{"upnpc", "-u", rootDesc_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runIn(ns(host), argv, out);
}

// The expression wants an index, a protocol and a port followed by "->", which drops upnpc's
// headings. The exit status is ignored, so a failed listing looks the same as a router without
// mappings.
std::vector<std::string> HomeLan::mappings(int host) {
  std::string out;
  upnpc(host, {"-l"}, &out);
  std::vector<std::string> lines;
  std::istringstream in(out);
  const std::regex mapping(R"(^\s*[0-9]+\s+(TCP|UDP)\s+[0-9]+->)");
  for (std::string l; std::getline(in, l);)
    if (std::regex_search(l, mapping)) lines.push_back(l);
  return lines;
}

bool HomeLan::moveHome(int lastByte) {
  std::string h = ns(kHome);
  std::string addr = ip(kHome).substr(0, ip(kHome).rfind('.') + 1) + std::to_string(lastByte);
  std::string subnet = ip(kHome).substr(0, ip(kHome).rfind('.')) + ".0/24";
  return sh("ip -n " + h + " addr add " + addr + "/24 dev v1") == 0 &&
         sh("ip -n " + h + " route replace " + subnet + " dev v1 src " + addr) == 0 &&
         sh("ip -n " + h + " route replace default via " + ip(kRouter) + " src " + addr) == 0;
}

// ---- ScriptedIgd -------------------------------------------------------------------------------

ScriptedIgd::ScriptedIgd(NetnsLan& lan, int host) : ip_(lan.ip(host)) {
  // A socket stays in the network namespace it was created in, so the threads started outside this
  // call still serve the chosen host.
  lan.in(host, [this] {
    httpFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(httpFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip_.c_str(), &a.sin_addr);
    ::bind(httpFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(httpFd_, 16);
    // The port was left at zero in bind, so the kernel picked a free one; it is read back here for
    // base().
    socklen_t len = sizeof a;
    ::getsockname(httpFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);

    ssdpFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ::setsockopt(ssdpFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The address stays zero, meaning any: searches are addressed to the multicast group, and a
    // socket bound to ip_ would not receive them.
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_port = htons(1900);
    ::bind(ssdpFd_, reinterpret_cast<sockaddr*>(&s), sizeof s);
    ip_mreq mreq{};
    ::inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
    ::inet_pton(AF_INET, ip_.c_str(), &mreq.imr_interface);
    ::setsockopt(ssdpFd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq);
  });
  // Started last, since both loops use the descriptors without a lock. These then stay unchanged
  // until the destructor has joined the threads.
  ssdp_ = std::thread([this] { ssdpLoop(); });
  http_ = std::thread([this] { httpLoop(); });
}

// An idle loop sees stop_ within its 50 ms poll; one in a delayed answer or a slow request takes
// longer. Closing after the joins keeps a loop from polling a descriptor number already reused
// elsewhere.
ScriptedIgd::~ScriptedIgd() {
  stop_ = true;
  ssdp_.join();
  http_.join();
  ::close(httpFd_);
  ::close(ssdpFd_);
}

std::string ScriptedIgd::base() const { return "http://" + ip_ + ":" + std::to_string(port_); }

void ScriptedIgd::locations(std::vector<std::string> locs) {
  std::lock_guard lk(mu_);
  locations_ = std::move(locs);
}

void ScriptedIgd::route(const std::string& path, Answer a) {
  std::lock_guard lk(mu_);
  routes_[path] = std::move(a);
}

// Replaces whatever was left of the action's earlier queue. An empty list makes serve() fall back
// to the routes.
void ScriptedIgd::action(const std::string& name, std::vector<Answer> answers) {
  std::lock_guard lk(mu_);
  actions_[name] = std::move(answers);
}

std::vector<ScriptedIgd::Request> ScriptedIgd::requests() {
  std::lock_guard lk(mu_);
  return requests_;
}

// Counts requests of whatever method, including those answered with 404 or held silent. The path
// must match exactly, query string included.
int ScriptedIgd::fetches(const std::string& path) {
  std::lock_guard lk(mu_);
  int n = 0;
  for (auto& r : requests_) n += r.path == path;
  return n;
}

void ScriptedIgd::ssdpLoop() {
  char buf[2048];
  while (!stop_) {
    pollfd p{ssdpFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(ssdpFd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0 || std::string_view(buf, n).find("M-SEARCH") != 0) continue;
    // Counted before the delay and even when there are no locations, so a test can see a search
    // that got no answer.
    ++searches_;
    std::vector<std::string> locs;
    {
      std::lock_guard lk(mu_);
      // Copied so that the lock is not held through the sleep, which would stall the HTTP thread
      // and the test's own calls.
      locs = locations_;
    }
    // The sleep blocks this one thread, so searches queue up: with 300 ms, two arriving together
    // are answered after about 300 and 600 ms.
    if (int d = delayMs_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));  // a slow router
    for (auto& l : locs) {
      std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                           "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nLOCATION: " +
                           l + "\r\n\r\n";
      ::sendto(ssdpFd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}

// Connections are served one at a time, so requests_ keeps the order in which they were handled. A
// silent one is parked in held_, letting the next be served while its client waits.
void ScriptedIgd::httpLoop() {
  while (!stop_) {
    pollfd p{httpFd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(httpFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (serve(fd))
      ::close(fd);
    else
      held_.push_back(fd);
  }
  for (int fd : held_) ::close(fd);
}

bool ScriptedIgd::serve(int fd) {
  std::string in;
  char buf[4096];
  size_t headEnd = std::string::npos;
  size_t want = 0;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Two seconds without data, or an early close, drops the connection before the request is
    // recorded.
    if (::poll(&p, 1, 2000) <= 0) return true;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    in.append(buf, n);
    // Searching everything read so far, not just the last chunk, finds a blank line split across
    // two reads.
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      std::smatch m;
      std::string head = in.substr(0, headEnd);
      if (std::regex_search(head, m, std::regex("[Cc]ontent-[Ll]ength: *([0-9]+)"))) want = std::stoul(m[1]);
    }
    // The 4 is the blank line's CR LF CR LF: a 100-byte head with Content-Length 50 is complete at
    // 154 bytes. Without that header want is 0 and the head alone suffices.
    if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
  }
  std::string head = in.substr(0, headEnd);
  Request req;
  std::istringstream lines(head);
  std::string first;
  std::getline(lines, first);
  std::istringstream fl(first);
  fl >> req.method >> req.path;
  for (std::string l; std::getline(lines, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    auto colon = l.find(':');
    if (colon == std::string::npos) continue;
    std::string name = l.substr(0, colon), value = l.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Header names are case-insensitive in HTTP, so they are lowered before comparing; values keep
    // their case.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "soapaction") req.soapAction = value;
    if (name == "content-type") req.contentType = value;
  }
  req.body = in.substr(headEnd + 4, want);
  Answer a{404, "", ""};
  {
    std::lock_guard lk(mu_);
    // Recorded before an answer is chosen, so silent and unknown requests show up in requests()
    // too.
    requests_.push_back(req);
    std::string action;
    // Takes the action from after the hash and drops the closing quote: "urn:x#AddPortMapping" in
    // quotes gives AddPortMapping.
    if (auto hash = req.soapAction.find('#'); hash != std::string::npos) {
      action = req.soapAction.substr(hash + 1);
      if (!action.empty() && action.back() == '"') action.pop_back();
    }
    // A scripted action wins over a route on the same path, whichever control URL was posted to.
    // Given answers A and B, the first call gets A and removes it; every later call gets B, as the
    // last is never erased.
    if (auto it = actions_.find(action); req.method == "POST" && it != actions_.end() && !it->second.empty()) {
      a = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
    } else if (auto r = routes_.find(req.path); r != routes_.end()) {
      a = r->second;
    }
  }
  if (a.silent) return false;
  // The scripted headers sit right before the blank line, so one lacking its CR LF would run into
  // the end of the head.
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + statusText(a.status) +
                    "\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(a.body.size()) + "\r\n" + a.headers + "\r\n" + a.body;
  // A write may take part of the data, so the loop continues from the offset reached.
  size_t off = 0;
  while (off < out.size()) {
    ssize_t n = ::write(fd, out.data() + off, out.size() - off);
    if (n <= 0) return true;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string ScriptedIgd::description(const std::string& serviceType, const std::string& control,
                                     const std::string& urlBase) {
  std::string base = urlBase.empty() ? "" : "<URLBase>" + urlBase + "</URLBase>";
  // The type and control URL are inserted unescaped, so markup characters in them reach the client
  // as given.
  return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + base +
         "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device>"
         "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
         "<serviceType>" +
         serviceType + "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>" + control +
         "</controlURL></service></serviceList></device></deviceList></device></deviceList></device></root>";
}

std::string ScriptedIgd::soapAnswer(const std::string& action, const std::string& service,
                                    const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                    "<u:" + action + "Response xmlns:u=\"" + service + "\">";
  // Elements follow the order of the pairs, which is why they come as a vector and not a map.
  for (auto& [k, v] : values) out += "<" + k + ">" + v + "</" + k + ">";
  return out + "</u:" + action + "Response></s:Body></s:Envelope>";
}

std::string ScriptedIgd::soapFault(const std::string& code, const std::string& desc) {
  // An empty code leaves the errorCode element out entirely, giving a fault with just a
  // description.
  std::string c = code.empty() ? "" : "<errorCode>" + code + "</errorCode>";
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
         "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">" +
         c + "<errorDescription> " + desc + " </errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

}  // namespace brindel::testsupport
