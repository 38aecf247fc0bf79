// The server of this program, built and served for the shell.
#pragma once

#include <memory>

#include "desktop.h"
#include "server/core/runtime.h"

namespace brindel::desktop {

// New, Start and HTTPServer of the server library behind the shell's HostedServer, which
// serves with ListenAndServe and stops with Shutdown. Every server it makes runs on the
// program's runtime.
ServerFactory hostedServerFactory(std::shared_ptr<server::Runtime> runtime);

}  // namespace brindel::desktop
