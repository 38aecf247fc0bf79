// Pictures the administrator uploads for a title, cut, version or collection, or for one
// credit of a title. The picture is checked whole (size, and its content sniffed as JPEG or
// PNG), the form's owner and kind are checked, and only then is it stored under a random name
// in the data folder's "uploads"; the images job decodes it later within its own guards.
#include <charconv>
#include <filesystem>

#include "base/atomicfile.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "http/api.h"
#include "http/multipart.h"
#include "http/mux.h"
#include "server/accounts/passwords.h"
#include "server/catalog/admin_works.h"
#include "server/core/app.h"
#include "server/ident/tmdbimport.h"
#include "server/web/http.h"

namespace brindel::server {

namespace {

constexpr size_t kBodyLimit = 34603008;     // 33 MiB: the picture and the form around it
constexpr size_t kPictureLimit = 33554432;  // 32 MiB

base::Error tooLarge() { return http::errStatus(413, "the image is larger than 32 MB"); }

}  // namespace

std::string sniffPicture(std::string_view bytes) {
  // The image patterns of the MIME sniffing standard; no text pattern (which skips leading
  // white space) can begin with either signature, so these two decide alone.
  if (bytes.starts_with("\xFF\xD8\xFF")) return ".jpg";
  if (bytes.starts_with(std::string_view("\x89PNG\r\n\x1A\n", 8))) return ".png";
  return "";
}

base::Result<Upload> readUpload(http::Request& r) {
  const std::string boundary = http::formBoundary(r.header("Content-Type"));
  if (boundary.empty()) return base::fail(http::errStatus(400, "invalid upload: not a multipart form"));
  auto body = r.readAll(kBodyLimit);
  if (!body) {
    if (body.error().kind() == base::ErrorKind::Invalid) return base::fail(tooLarge());
    return base::fail(body.error());
  }
  auto form = http::parseForm(boundary, *body);
  if (!form) {
    std::string why = form.error().message();
    if (why.starts_with("multipart: ")) why.erase(0, 11);
    return base::fail(http::errStatus(400, "invalid upload: " + why));
  }
  const http::FormPart* file = form->file("file");
  if (!file) return base::fail(http::errStatus(400, "missing file"));
  if (file->body.size() > kPictureLimit) return base::fail(tooLarge());
  Upload u;
  // The part's own name and declared type are never used: the content decides.
  u.ext = sniffPicture(file->body);
  if (u.ext.empty()) return base::fail(http::errStatus(400, "unsupported image format (JPEG or PNG)"));
  u.bytes = file->body;
  for (const auto& p : form->parts)
    if (!p.file) u.values.emplace(p.name, p.body);
  return u;
}

base::Result<std::string> saveUpload(App& app, const Upload& u) {
  const std::filesystem::path dir = std::filesystem::path(app.cfg.dataDir) / "uploads";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(base::Error("uploads folder: " + ec.message()));
  // Written under a temporary name and renamed: a failed write leaves no partial file.
  const std::filesystem::path path = dir / (randToken(12) + u.ext);
  if (auto w = base::writeFileAtomic(path, u.bytes); !w) return base::fail(w.error());
  return path.string();
}

namespace {

std::string valueOf(const Upload& u, const std::string& key) {
  auto it = u.values.find(key);
  return it == u.values.end() ? "" : it->second;
}

int64_t intOf(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

base::Result<base::Json> ownerPicture(App& app, http::Request& r) {
  auto u = readUpload(r);
  if (!u) return base::fail(u.error());
  const std::string owner = valueOf(*u, "owner"), kind = valueOf(*u, "kind");
  // The owner and kind are checked before anything is stored.
  if (owner != "work" && owner != "cut" && owner != "version" && owner != "group")
    return base::fail(http::errStatus(400, "invalid owner"));
  if (kind != "poster" && kind != "backdrop" && kind != "logo" && kind != "still")
    return base::fail(http::errStatus(400, "invalid image type"));
  auto path = saveUpload(app, *u);
  if (!path) return base::fail(path.error());
  const int64_t id = askedArtwork(app, owner, intOf(valueOf(*u, "owner_id")), kind, valueOf(*u, "lang"), -1, *path);
  if (id == 0) return base::fail(base::Error("the picture could not be recorded"));
  return base::Json{{"id", id}};
}

base::Result<base::Json> creditPicture(App& app, http::Request& r) {
  const int64_t credit = http::pathID(r, "id");
  int64_t one = 0;
  if (auto c = app.db->queryRow("SELECT 1 FROM credits WHERE id = ?", credit).scan(one); !c)
    return base::fail(db::isNoRows(c.error()) ? http::errNotFound() : c.error());
  auto u = readUpload(r);
  if (!u) return base::fail(u.error());
  auto path = saveUpload(app, *u);
  if (!path) return base::fail(path.error());
  const int64_t id = askedArtwork(app, "credit", credit, "photo", "", 0, *path);
  if (id == 0) return base::fail(base::Error("the picture could not be recorded"));
  if (auto w = app.db->exec("UPDATE credits SET image = ? WHERE id = ?", id, credit); !w) return base::fail(w.error());
  return base::Json{{"artwork", id}};
}

}  // namespace

void apiUploads(App& app, http::Mux& mux) {
  App* a = &app;
  adminRoute(mux, "POST /api/admin/artwork", [a](http::Request& r) { return ownerPicture(*a, r); });
  adminRoute(mux, "POST /api/admin/credits/{id}/image", [a](http::Request& r) { return creditPicture(*a, r); });
  adminRoute(mux, "DELETE /api/admin/credits/{id}/image", [a](http::Request& r) -> base::Result<base::Json> {
    if (auto w = a->db->exec("UPDATE credits SET image = NULL WHERE id = ?", http::pathID(r, "id")); !w)
      return base::fail(w.error());
    return base::Json{{"ok", true}};
  });
}

}  // namespace brindel::server
