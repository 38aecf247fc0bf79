#include "hostserver.h"

namespace brindel::desktop {

// The server's HTTP layer (its HTTP server, ListenAndServe and Shutdown) is not part of the
// server library yet: until it is, the shell reports that it cannot host.
ServerFactory hostedServerFactory() { return {}; }

}  // namespace brindel::desktop
