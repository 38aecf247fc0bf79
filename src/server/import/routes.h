// The administrator's Jellyfin routes: the connection (GET, PUT, DELETE /api/admin/jellyfin),
// the import offer's switch (PUT /api/admin/jellyfin/offer) and the preview of an import
// (POST /api/admin/jellyfin/preview: rules absent or null are guessed, fresh forces a read),
// and the start of an import (POST /api/admin/jellyfin/import: under the import lock, 409 when
// another import holds it; the run goes on in a task of its own, followed through GET's
// `importing`, its error in `failed`).
#pragma once

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;

void apiJellyfin(App& app, http::Mux& mux);
// Starting a new server from Jellyfin (POST /api/admin/jellyfin/bootstrap) and its pending
// import (GET and DELETE /api/admin/jellyfin/pending).
void apiJellyfinBoot(App& app, http::Mux& mux);

}  // namespace brindel::server
