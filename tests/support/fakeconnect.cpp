/*
 * Answers the naming service's calls from names_, one Holder per name, and probes servers with
 * curl. The constructor registers the routes with one handler, serve(), which picks its branch by
 * the pattern string and works under mu_. A claim or a recovery hands out a token, and the calls
 * under /v1/mine find their holder by it. A probe gives the lock up before it goes to the network.
 */
#include "support/fakeconnect.h"

#include <curl/curl.h>

#include "base/digest.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "connect/identity.h"

namespace brindel::testsupport {

namespace {

Answer refuse(int status, const std::string& msg) { return Answer::json(base::Json{{"error", msg}}, status); }

// curl takes a return other than the full byte count as a write error, so this claims the lot and
// drops the body.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// One HTTPS exchange with the server at ip:port under the fqdn; the error's text, empty when an
// answer came. With roots the chain and the name are checked against them.
std::string exchange(const std::string& ip, int port, const std::string& fqdn, const std::string* roots) {
  CURL* c = curl_easy_init();
  if (!c) return "curl_easy_init failed";
  const std::string p = std::to_string(port);
  // An IPv6 address has colons of its own, so it is bracketed to stand apart in the
  // host:port:address entry: ::1 becomes [::1].
  const std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  curl_slist* resolve = curl_slist_append(nullptr, (fqdn + ":" + p + ":" + host).c_str());
  // The URL keeps the fqdn, so SNI and the name check use it, while the resolve entry sends the
  // connection to ip without DNS.
  const std::string url = "https://" + fqdn + ":" + p + "/api/connect/probe";
  char err[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_blob blob{};
  if (roots) {
    blob.data = const_cast<char*>(roots->data());
    blob.len = roots->size();
    blob.flags = CURL_BLOB_COPY;
    curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  } else {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  const CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  curl_slist_free_all(resolve);
  if (rc == CURLE_OK) return "";
  // curl may fail without filling err; the code's general text then serves, since an empty return
  // would read as success.
  return *err ? std::string(err) : std::string(curl_easy_strerror(rc));
}

}  // namespace

FakeConnect::FakeConnect() {
  for (const char* p : {"GET /v1/names/{name}", "POST /v1/names", "POST /v1/names/{name}/recover",
                        "PUT /v1/mine/address", "POST /v1/mine/probe", "POST /v1/mine/challenges",
                        "DELETE /v1/mine/challenges", "POST /v1/mine/recovery", "DELETE /v1/mine",
                        "GET /v1/servers/{name}"})
    svc.on(p, [this](const Seen& s) { return serve(s); });
  env_ = std::make_unique<EnvVar>("BRINDEL_CONNECT_API", svc.localBase());
}

std::optional<FakeConnect::Holder> FakeConnect::holder(const std::string& name) const {
  std::lock_guard lk(mu_);
  auto it = names_.find(name);
  if (it == names_.end()) return std::nullopt;
  return it->second;
}

void FakeConnect::certifyWith(std::string rootsPem) {
  std::lock_guard lk(mu_);
  roots_ = std::move(rootsPem);
}

connect::Reach FakeConnect::reach(const std::string& ip, int port, const std::string& fqdn) const {
  std::string roots;
  {
    // Copied so that the lock is not held through the exchanges, which may take 10 seconds each.
    std::lock_guard lk(mu_);
    roots = roots_;
  }
  connect::Reach r{ip, false, false, ""};
  r.error = exchange(ip, port, fqdn, nullptr);
  r.ok = r.error.empty();
  // The second exchange runs only after the first got an answer. Its error is dropped: a chain
  // that fails leaves ok true, certified false and error empty.
  if (r.ok && !roots.empty()) r.certified = exchange(ip, port, fqdn, &roots).empty();
  return r;
}

// An existing holder keeps its codes, replaced keys and status; only key and token change, so the
// earlier token stops working.
std::string FakeConnect::bind(const std::string& name, const std::string& publicKey) {
  std::lock_guard lk(mu_);
  auto& h = names_[name];
  h.key = publicKey;
  h.token = "tok-" + base::randomHex(12);
  return h.token;
}

Answer FakeConnect::serve(const Seen& s) {
  std::unique_lock lk(mu_);
  const std::string& p = s.pattern;
  if (p == "GET /v1/names/{name}") {
    std::string name = s.var("name"), key = s.param("key").value_or("");
    // A name held by the asking key itself still counts as available.
    connect::Availability a{name, connect::fqdn(name), true, ""};
    if (auto v = connect::validName(name); !v) a = {name, connect::fqdn(name), false, v.error().message()};
    else if (auto it = names_.find(name); it != names_.end() && it->second.key != key) a.available = false, a.reason = "taken";
    return Answer::json(connect::toJSON(a));
  }
  if (p == "POST /v1/names" || p == "POST /v1/names/{name}/recover") {
    connect::RecoverAsk ask;
    connect::fromJSON(s.json(), ask);
    if (!connect::proven(ask.claim, base::nowUnix())) return refuse(400, "the claim is not proven");
    std::string name = base::toLower(ask.claim.name);
    if (p != "POST /v1/names" && s.var("name") != name) return refuse(400, "the claim is for another name");
    if (auto v = connect::validName(name); !v) return refuse(400, v.error().message());
    auto it = names_.find(name);
    if (p == "POST /v1/names") {
      // The same key may claim its name again and gets a fresh token.
      if (it != names_.end() && it->second.key != ask.claim.key) return refuse(409, "this name is taken");
    } else {
      if (it == names_.end()) return refuse(404, "no such name");
      auto& codes = it->second.codes;
      auto c = std::find(codes.begin(), codes.end(), ask.code);
      if (c == codes.end()) return refuse(403, "wrong recovery code");
      // A recovery uses its code up. The old key joins replaced only when the key really changes,
      // and before h.key is overwritten below.
      codes.erase(c);
      if (it->second.key != ask.claim.key) it->second.replaced.push_back(it->second.key);
    }
    auto& h = names_[name];
    h.key = ask.claim.key;
    h.token = "tok-" + base::randomHex(12);
    return Answer::json(connect::toJSON(connect::Claimed{name, connect::fqdn(name), h.token}));
  }
  if (p == "GET /v1/servers/{name}") {
    auto it = names_.find(s.var("name"));
    if (it == names_.end()) return refuse(404, "no such name");
    connect::Server srv{it->first, connect::url(it->first, it->second.status.port ? it->second.status.port : 443),
                        it->second.key, it->second.replaced, {}};
    return Answer::json(connect::toJSON(srv));
  }
  // The calls under /v1/mine.
  std::string auth = s.header("Authorization");
  Holder* h = nullptr;
  std::string name;
  // Empty tokens are passed over, or a bare "Bearer " would match one. h points into the map, so
  // it is good only while the lock is held.
  for (auto& [n, x] : names_)
    if (!x.token.empty() && auth == "Bearer " + x.token) h = &x, name = n;
  if (!h) return refuse(401, "unknown token");
  if (p == "PUT /v1/mine/address") {
    connect::Address a;
    connect::fromJSON(s.json(), a);
    std::string ip = s.remote.substr(0, s.remote.rfind(':'));
    if (ip.starts_with("[")) h->status.ipv6 = ip.substr(1, ip.size() - 2);
    else h->status.ipv4 = ip;
    h->status.name = name;
    h->status.fqdn = connect::fqdn(name);
    h->status.port = a.port;
    h->status.updated = base::nowUnix();
    return Answer::json(connect::toJSON(h->status));
  }
  if (p == "POST /v1/mine/probe") {
    // Reached without the lock: a probe waits for the server's answer.
    connect::ProbeAsk ask;
    connect::fromJSON(s.json(), ask);
    const std::string v4 = h->status.ipv4, v6 = h->status.ipv6, fqdn = connect::fqdn(name);
    // reach() takes mu_ itself and would deadlock with the lock still held. From here h must not
    // be used, since another request may erase the holder; hence the copies above.
    lk.unlock();
    connect::Probe pr;
    if (!v4.empty()) pr.ipv4 = reach(v4, ask.port, fqdn);
    if (!v6.empty()) pr.ipv6 = reach(v6, ask.port, fqdn);
    if (!pr.ipv4 && !pr.ipv6) return refuse(409, "no address published");
    return Answer::json(connect::toJSON(pr));
  }
  if (p == "POST /v1/mine/challenges" || p == "DELETE /v1/mine/challenges") {
    connect::Challenge c;
    connect::fromJSON(s.json(), c);
    // A DELETE with an empty value clears the whole list; otherwise every entry equal to the value
    // goes.
    if (p.starts_with("POST")) h->challenges.push_back(c.value);
    else std::erase_if(h->challenges, [&](auto& v) { return c.value.empty() || v == c.value; });
    // mu_ is still held, so the callback must not call holder(), bind() or certifyWith().
    if (onChallenges) onChallenges(connect::fqdn(name), h->challenges);
    return Answer::json(base::Json::object());
  }
  if (p == "POST /v1/mine/recovery") {
    connect::RecoveryCode c{"code-" + base::randomHex(8), base::nowUnix()};
    h->codes.push_back(c.code);
    h->status.recovery = c.at;
    return Answer::json(connect::toJSON(c));
  }
  // DELETE /v1/mine: the name is given back.
  names_.erase(name);
  // Whatever pattern matched no branch above ends here, so a route added to the constructor needs
  // a branch of its own. h dangles once the name is erased.
  Answer a;
  a.status = 204;
  a.contentType.clear();
  return a;
}

}  // namespace brindel::testsupport
