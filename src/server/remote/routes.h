// The remote-access room's route registrar that the route table calls.
#pragma once

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

// The network and remote-access routes; for now the two public ones, GET /api/connect/probe
// and GET /api/connect/identity, answered to anyone without sign-in, role or body reader.
void apiNetwork(App& app, http::Mux& mux);

}  // namespace brindel::server
