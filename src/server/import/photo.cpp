// A Jellyfin user's picture as the photo of the local user it became.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "db/tx.h"
#include "norm/colors.h"
#include "server/accounts/passwords.h"
#include "server/accounts/userprofiles.h"
#include "server/core/app.h"
#include "server/images/picture.h"
#include "server/import/detail/state.h"

namespace brindel::server {

namespace import_detail {

// Fetches a Jellyfin user's picture, reduces it to a square JPEG and stores it as the local user's
// photo. jfPhoto looks at the users row first, then downloads, hands the bytes to photoOf, writes
// the file and marks the row last. A step that fails ends the work quietly, and the caller is told
// nothing.
base::Result<std::string> photoOf(std::string_view bytes) {
  // The header first: a picture that announces a huge canvas (a few bytes can announce
  // gigabytes of pixels) is never decoded.
  auto size = norm::imageSize(bytes);
  if (!size) return base::fail(size.error());
  if (size->first > kPhotoSourceMax || size->second > kPhotoSourceMax)
    return base::fail(base::ErrorKind::Invalid, "image: picture too large");
  auto decoded = norm::decodeImage(bytes);
  if (!decoded) return base::fail(decoded.error());
  const norm::Image& img = decoded->image;
  // The shorter edge sets the side: 300 x 200 asks for 200, unless kPhotoMin or kPhotoMax moves
  // it.
  const int64_t side = std::clamp<int64_t>(std::min(img.W, img.H), kPhotoMin, kPhotoMax);
  return squareJPEG(img, side, kPhotoQuality);
}

}  // namespace import_detail

void jfPhoto(const base::Context& ctx, App& app, const JfClient& client, std::string_view jfUserID, int64_t user) {
  std::string photo;
  // A user without a row ends here just like one who has a photo, before any request is made.
  if (!app.db->queryRow("SELECT COALESCE(photo, '') FROM users WHERE id = ?", user).scan(photo) || !photo.empty())
    return;
  JfQuery query;
  std::string path;
  if (client.newer(10, 9)) {
    path = "/UserImage";
    query["userId"] = std::string(jfUserID);
  } else {
    path = "/Users/" + base::escapePathSegment(jfUserID) + "/Images/Primary";
  }
  auto bytes = client.getBytes(ctx, query, path);
  if (!bytes) return;
  auto jpeg = import_detail::photoOf(*bytes);
  if (!jpeg) return;
  const std::string file = photoPath(app, user);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  // The file comes before the column, so the row is marked only once the picture is on disk.
  if (ec || !db::writeFileAtomic(file, *jpeg)) return;
  db::bestEffort(app.db->exec("UPDATE users SET photo = ? WHERE id = ?", randToken(6), user));
}

}  // namespace brindel::server
