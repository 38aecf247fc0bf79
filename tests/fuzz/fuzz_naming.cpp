// libFuzzer target: the naming service's answers, as its client reads them from a stand-in on
// 127.0.0.1 (BRINDEL_CONNECT_API), a server's identity proof as the asking side reads it, and
// the record and name readers over the same bytes. The input is
//   byte 0  the call (availability, claim, recovery, address, probe, challenge, a server's
//           record), or an identity proof
//   byte 1  the answer's status
//   rest    the answer's body (for a proof: name, key and signature lines, then the nonce)
// Nothing crashes; a refusal is an error with the service's status; a proof of the
// fuzzer's own never passes for a fresh nonce, and a name or label that reads spells itself.
#include <stdlib.h>

#include <cctype>
// Before the naming headers: the replay program compiles targets together, and Boost's
// connect traits must not see brindel::connect through another target's using-directive.
#include <boost/asio/connect.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/jsonvalue.h"
#include "connect/identity.h"
#include "connect/naming.h"
#include "standin.h"


namespace naming_fz {

using namespace brindel;

struct World {
  standin::Stand st;
  std::string key;  // this install's private key text
  World() {
    ::setenv("BRINDEL_CONNECT_API", st.base.c_str(), 1);
    auto k = connect::makeKey();
    if (!k) std::abort();
    key = *k;
  }
};

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at <= s.size();) {
    size_t nl = s.find('\n', at);
    if (nl == std::string_view::npos) nl = s.size();
    out.push_back(s.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

template <class T>
void readBack(const base::Json& j) {
  T t;
  connect::fromJSON(j, t);
  T again;
  connect::fromJSON(connect::toJSON(t), again);
  // What was read writes a record that reads to the same JSON.
  if (connect::toJSON(again).dump() != connect::toJSON(t).dump()) std::abort();
}

void records(std::string_view body) {
  auto j = base::parseJSON(body);
  if (!j) return;
  readBack<connect::Availability>(*j);
  readBack<connect::ClaimAsk>(*j);
  readBack<connect::RecoverAsk>(*j);
  readBack<connect::Claimed>(*j);
  readBack<connect::Address>(*j);
  readBack<connect::Status>(*j);
  readBack<connect::ProbeAsk>(*j);
  readBack<connect::Reach>(*j);
  readBack<connect::Probe>(*j);
  readBack<connect::Challenge>(*j);
  readBack<connect::RecoveryCode>(*j);
  readBack<connect::Way>(*j);
  readBack<connect::Server>(*j);
  connect::ClaimAsk c;
  connect::fromJSON(*j, c);
  (void)connect::proven(c, 1766000000);
  connect::Identity id;
  connect::fromJSON(*j, id);
}

void names(std::string_view in) {
  (void)connect::validName(in);
  std::string h = connect::hostName(in);
  if (!h.empty() && connect::hostName(connect::fqdn(h)) != h) std::abort();
  if (auto ip = connect::parseIPLabel(in)) {
    std::string low(in);
    for (char& c : low) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (connect::ipLabel(*ip) != low) std::abort();
  }
}

}  // namespace naming_fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace naming_fz;
  static World* w = new World;  // lives for the whole run
  if (size < 2) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  int status = standin::pickStatus(data[1]);
  names(body);
  records(body);

  base::Context ctx;
  w->st.set(status, body);
  auto refusal = [&](const base::Error& e) {
    // A status of 300 or more is the service's refusal, with that status.
    if (status >= 300) {
      auto* a = connect::apiError(e);
      if (!a || a->status != status) std::abort();
    }
  };
  switch (data[0] % 8) {
    case 0:
      if (auto r = connect::check(ctx, "living-room", "pub"); !r) refusal(r.error());
      break;
    case 1:
      if (auto r = connect::claim(ctx, "living-room", w->key); !r) refusal(r.error());
      break;
    case 2:
      if (auto r = connect::recover(ctx, "living-room", "ABCD-EFGH", w->key); !r) refusal(r.error());
      break;
    case 3: {
      connect::Status s;
      (void)connect::setAddress(ctx, "token", "", "", 7575, "pub", &s);
      break;
    }
    case 4:
      if (auto r = connect::probeFrom(ctx, "token", 7575); !r) refusal(r.error());
      break;
    case 5:
      if (auto r = connect::removeChallenge(ctx, "token", "v"); !r) refusal(r.error());
      break;
    case 6: {
      base::Json answer;
      if (auto r = connect::call(ctx, connect::general(), "GET", "/v1/servers/living-room", "", nullptr, &answer)) {
        connect::Server s;
        connect::fromJSON(answer, s);
        (void)s.replaces("pub", "older");
      } else {
        refusal(r.error());
      }
      break;
    }
    default: {
      // A proof: the server's answer to the asking side, then the checks on its parts.
      connect::Fetch fetch = [&](const base::Context&, const std::string&, size_t maxBody) {
        base::HttpResponse r;
        r.status = status;
        r.statusText = std::to_string(status);
        r.body = std::string(body.substr(0, maxBody));
        return base::Result<base::HttpResponse>(std::move(r));
      };
      if (connect::ask(ctx, fetch, "https://living-room.on.brindel.app/", "living-room.on.brindel.app", ""))
        std::abort();  // the nonce is fresh: nothing of the fuzzer's proves it
      auto l = lines(body);
      if (l.size() >= 4) {
        (void)connect::verify(l[0], l[1], l[2], l[0], l[3]);
        (void)connect::verifySig(l[1], l[3], l[2]);
      }
      break;
    }
  }
  return 0;
}
