#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "http/server.h"
#include "server/acquire/seams.h"
#include "server/admin/onboarding.h"
#include "server/assembly/detail/install.h"
#include "server/assembly/server.h"
#include "server/core/app.h"
#include "server/torrents/add.h"
#include "server/torrents/routes.h"

namespace brindel::server::app_detail {

// A taken release's download goes to the torrent side through the acquisitions' seam.
void installTakes(App& app) {
  acqSeams(app).addTorrent = [](App& a, const std::optional<std::string>& file, std::string_view magnet,
                                const std::function<base::Result<void>(std::string_view)>& added) {
    return addTorrent(a, file, magnet, added);
  };
  acqSeams(app).torrentGiven = [](http::Request& r) -> base::Result<GivenTorrent> {
    TorrentGiven g = torrentGiven(r);
    if (!g.error) return base::fail(g.error.error());
    return GivenTorrent{.file = std::move(g.data), .magnet = std::move(g.magnet), .name = std::move(g.name)};
  };
}

// The setup's status names the web client's build.
void installWebBuild(App& app) { setupOf(app).seams.webBuild = webBuild; }

}  // namespace brindel::server::app_detail
