#include "support/fakeconnect.h"

#include "base/digest.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "connect/identity.h"

namespace brindel::testsupport {

namespace {

Answer refuse(int status, const std::string& msg) { return Answer::json(base::Json{{"error", msg}}, status); }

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

std::string FakeConnect::bind(const std::string& name, const std::string& publicKey) {
  std::lock_guard lk(mu_);
  auto& h = names_[name];
  h.key = publicKey;
  h.token = "tok-" + base::randomHex(12);
  return h.token;
}

Answer FakeConnect::serve(const Seen& s) {
  std::lock_guard lk(mu_);
  const std::string& p = s.pattern;
  if (p == "GET /v1/names/{name}") {
    std::string name = s.var("name"), key = s.param("key").value_or("");
    connect::Availability a{name, connect::FQDN(name), true, ""};
    if (auto v = connect::ValidName(name); !v) a = {name, connect::FQDN(name), false, v.error().message()};
    else if (auto it = names_.find(name); it != names_.end() && it->second.key != key) a.available = false, a.reason = "taken";
    return Answer::json(connect::toJSON(a));
  }
  if (p == "POST /v1/names" || p == "POST /v1/names/{name}/recover") {
    connect::RecoverAsk ask;
    connect::fromJSON(s.json(), ask);
    if (!connect::Proven(ask.claim, base::nowUnix())) return refuse(400, "the claim is not proven");
    std::string name = base::toLower(ask.claim.name);
    if (p != "POST /v1/names" && s.var("name") != name) return refuse(400, "the claim is for another name");
    if (auto v = connect::ValidName(name); !v) return refuse(400, v.error().message());
    auto it = names_.find(name);
    if (p == "POST /v1/names") {
      if (it != names_.end() && it->second.key != ask.claim.key) return refuse(409, "this name is taken");
    } else {
      if (it == names_.end()) return refuse(404, "no such name");
      auto& codes = it->second.codes;
      auto c = std::find(codes.begin(), codes.end(), ask.code);
      if (c == codes.end()) return refuse(403, "wrong recovery code");
      codes.erase(c);
      if (it->second.key != ask.claim.key) it->second.replaced.push_back(it->second.key);
    }
    auto& h = names_[name];
    h.key = ask.claim.key;
    h.token = "tok-" + base::randomHex(12);
    return Answer::json(connect::toJSON(connect::Claimed{name, connect::FQDN(name), h.token}));
  }
  if (p == "GET /v1/servers/{name}") {
    auto it = names_.find(s.var("name"));
    if (it == names_.end()) return refuse(404, "no such name");
    connect::Server srv{it->first, connect::URL(it->first, it->second.status.port ? it->second.status.port : 443),
                        it->second.key, it->second.replaced, {}};
    return Answer::json(connect::toJSON(srv));
  }
  // The calls under /v1/mine.
  std::string auth = s.header("Authorization");
  Holder* h = nullptr;
  std::string name;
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
    h->status.fqdn = connect::FQDN(name);
    h->status.port = a.port;
    h->status.updated = base::nowUnix();
    return Answer::json(connect::toJSON(h->status));
  }
  if (p == "POST /v1/mine/probe") {
    connect::Probe pr;
    pr.ipv4 = connect::Reach{h->status.ipv4, !h->status.ipv4.empty(), false, ""};
    if (!h->status.ipv6.empty()) pr.ipv6 = connect::Reach{h->status.ipv6, true, false, ""};
    return Answer::json(connect::toJSON(pr));
  }
  if (p == "POST /v1/mine/challenges" || p == "DELETE /v1/mine/challenges") {
    connect::Challenge c;
    connect::fromJSON(s.json(), c);
    if (p.starts_with("POST")) h->challenges.push_back(c.value);
    else std::erase_if(h->challenges, [&](auto& v) { return c.value.empty() || v == c.value; });
    if (onChallenges) onChallenges(connect::FQDN(name), h->challenges);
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
  Answer a;
  a.status = 204;
  a.contentType.clear();
  return a;
}

}  // namespace brindel::testsupport
