// libFuzzer target: a certificate authority's ACME answers, as the client reads them from a
// stand-in on 127.0.0.1 whose directory and nonces are sound (so that every request is sent)
// and whose other answers are the fuzzer's: the account, orders, authorizations and their
// challenges, a challenge's acceptance, the polls, the finalisation and the certificate; and,
// over the same bytes, the reading of a certificate chain with its key and of an ALPN list.
// The input is
//   byte 0  the call
//   byte 1  the answers' status
//   rest    the answers' bodies in the order asked, cut at 0xff bytes (the last repeats)
// Nothing crashes or throws; the polls end with their context; a certificate read from PEM
// is asked for its names and its renewal.
// Before the naming headers: the replay program compiles targets together, and Boost's
// connect traits must not see brindel::connect through another target's using-directive.
#include <boost/asio/connect.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/ec.h"
#include "connect/acme.h"
#include "standin.h"


namespace acme_fz {

using namespace brindel;

struct World {
  standin::Stand st;
  standin::Sequence seq;
  base::EcKey key;
  World() : key(*base::EcKey::generate()) {
    std::string b = st.base;
    st.route = [this, b](const http::Request& r) -> std::optional<standin::Answer> {
      if (r.path == "/directory")
        return standin::Answer{200, "application/json",
                               R"({"newNonce":")" + b + R"(/nonce","newAccount":")" + b + R"(/account","newOrder":")" + b +
                                   R"(/order"})",
                               {}};
      standin::Answer a = r.path == "/nonce" ? standin::Answer{200, "text/plain", "", {}} : seq.next();
      a.headers = {{"Replay-Nonce", "bm9uY2U"}, {"Location", b + "/acct/1"}, {"Retry-After", "0"}};
      return a;
    };
  }
};

}  // namespace acme_fz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace acme_fz;
  static World* w = new World;  // lives for the whole run
  if (size < 2) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  w->seq.load(in, standin::pickStatus(data[1]));
  const std::string b = w->st.base;
  connect::AcmeClient acme({b + "/directory", "", std::chrono::seconds(10), 2, "brindel-fuzz"}, w->key);
  // The polls wait between rounds: a short life ends them.
  const int pick = data[0] % 10;
  auto [ctx, cancel] = base::withTimeout(
      base::Context(), pick == 5 || pick == 6 ? base::Duration(std::chrono::milliseconds(50)) : std::chrono::seconds(10));
  switch (pick) {
    case 0: (void)acme.account(ctx, "admin@brindel.example"); break;
    case 1:
      if (acme.account(ctx, "")) (void)acme.newOrder(ctx, {"living-room.on.brindel.app"});
      break;
    case 2:
      if (acme.account(ctx, "")) (void)acme.order(ctx, b + "/order/1");
      break;
    case 3:
      if (acme.account(ctx, ""))
        if (auto a = acme.authorization(ctx, b + "/authz/1"))
          for (auto& c : a->challenges) (void)connect::keyAuthorization(c.token, w->key);
      break;
    case 4:
      if (acme.account(ctx, "")) (void)acme.accept(ctx, b + "/chall/1");
      break;
    case 5:
      if (acme.account(ctx, "")) (void)acme.waitAuthorization(ctx, b + "/authz/1");
      break;
    case 6:
      if (acme.account(ctx, "")) {
        connect::AcmeClient::Order o;
        o.url = b + "/order/1";
        o.finalize = b + "/finalize/1";
        (void)acme.finalize(ctx, o, "not a real request");
      }
      break;
    case 7:
      if (acme.account(ctx, "")) (void)acme.certificate(ctx, b + "/cert/1");
      break;
    case 8: {
      size_t cut = in.find('\xff');
      std::string_view chain = in.substr(0, cut), key = cut == std::string_view::npos ? "" : in.substr(cut + 1);
      if (auto c = connect::readCertified(chain, key)) {
        (void)connect::renewalTime(connect::notBefore(**c), connect::notAfter(**c), std::chrono::hours(720), {});
        (void)connect::certifiedFor(**c, "living-room.on.brindel.app");
      }
      break;
    }
    default: {
      auto list = reinterpret_cast<const unsigned char*>(in.data());
      for (std::string_view want : {connect::kAcmeTLS, std::string_view("h2"), std::string_view("")}) {
        const unsigned char* at = connect::alpnFind(list, in.size(), want);
        if (at && (at < list || at + want.size() > list + in.size() ||
                   std::string_view(reinterpret_cast<const char*>(at), want.size()) != want))
          std::abort();
      }
      break;
    }
  }
  cancel();
  return 0;
}
