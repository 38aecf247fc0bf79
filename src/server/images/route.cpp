/*
 * Checks that the signed-in viewer may see a picture, then lets serveImage answer from its cache
 * folder.
 */
#include "server/images/route.h"

#include "http/writer.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "server/images/detail/cache.h"
#include "server/images/job.h"
#include "server/images/detail/serve.h"
#include "server/web/http.h"

namespace brindel::server {

void apiImages(App& app, http::Mux& mux) {
  // The handler keeps a reference to app, which must outlive the mux.
  mux.route("GET /api/img/{id}/{w}", requireUser([&app](http::ResponseWriter& w, http::Request& r) {
              // An id that is not a number becomes 0 and goes through the same check.
              const int64_t id = pathNumber(r.pathValue("id"));
              auto u = currentUser(r);
              // A picture not allowed gets the answer of a missing one.
              if (!imageAllowed(app, id, u.get())) return http::writeText(w, 404, "404 page not found\n");
              serveImage(w, r, *imagesOf(app).listings, imageDir(app, id), r.pathValue("w"));
            }));
}

}  // namespace brindel::server
