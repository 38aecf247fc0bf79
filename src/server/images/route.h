// GET /api/img/{id}/{w}: a picture of the image cache, to a viewer who may see it.
#pragma once

#include "http/mux.h"

namespace brindel::server {

class App;

// Registers the route behind requireUser; the route table's last.
void apiImages(App& app, http::Mux& mux);

}  // namespace brindel::server
