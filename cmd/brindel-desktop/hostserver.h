// The server of this program, built and served for the shell.
#pragma once

#include "desktop.h"

namespace brindel::desktop {

// New, Start and the HTTP server of the server library, behind the shell's HostedServer.
ServerFactory hostedServerFactory();

}  // namespace brindel::desktop
