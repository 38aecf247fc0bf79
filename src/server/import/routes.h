// The administrator's Jellyfin routes: the connection (GET, PUT, DELETE /api/admin/jellyfin)
// and the import offer's switch (PUT /api/admin/jellyfin/offer).
#pragma once

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

void apiJellyfin(App& app, http::Mux& mux);

}  // namespace brindel::server
