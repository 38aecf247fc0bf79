/*
 * Fills both functions of Identity with connect::ask over the default fetch; identify passes an
 * empty expected key, where ask passes the caller's.
 */
#include "naming.h"

namespace brindel::desktop {

Identity connectIdentity() {
  Identity id;
  id.ask = [](const base::Context& ctx, const std::string& url, const std::string& host, const std::string& expected) {
    return connect::ask(ctx, connect::defaultFetch(), url, host, expected);
  };
  id.identify = [](const base::Context& ctx, const std::string& url, const std::string& host) {
    return connect::ask(ctx, connect::defaultFetch(), url, host, "");
  };
  return id;
}

}  // namespace brindel::desktop
