// The server of this program, built and served for the shell.
#pragma once

#include "desktop.h"

namespace brindel::desktop {

// New, Start and HTTPServer of the server library behind the shell's HostedServer, which
// serves with ListenAndServe and stops with Shutdown.
ServerFactory hostedServerFactory();

}  // namespace brindel::desktop
