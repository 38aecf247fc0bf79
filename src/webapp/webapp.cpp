/*
 * Answers HTTP requests for a single-page application out of a FileSet, which is backed either by
 * data embedded in the program or by a folder on disk. handler() reduces the request path to a
 * relative name, opens it, picks a cache rule and tries a compressed sibling before the plain
 * file; a path that does not open as a file gets index.html. The Etags object is state shared by
 * the requests of one handler, guarded by its mutex. A File from a folder owns the descriptor its
 * content reads, so it has to live until the content is sent.
 */
#include "webapp/webapp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <filesystem>
#include <vector>

#include "base/digest.h"
#include "http/recorder.h"

namespace brindel::embedded {
const base::EmbeddedFS& webdist();
}

namespace brindel::webapp {

// The source is left with -1, so only the new File closes the descriptor.
FileSet::File::File(File&& o) noexcept
    : content(std::move(o.content)), modtime(o.modtime), dir(o.dir), fd(std::exchange(o.fd, -1)) {}
FileSet::File& FileSet::File::operator=(File&& o) noexcept {
  if (this != &o) {
    // Overwriting fd without this would leak the descriptor held so far; the self-assignment test
    // keeps a File from closing the one it is about to keep.
    if (fd >= 0) ::close(fd);
    content = std::move(o.content);
    modtime = o.modtime;
    dir = o.dir;
    fd = std::exchange(o.fd, -1);
  }
  return *this;
}
FileSet::File::~File() {
  if (fd >= 0) ::close(fd);
}

namespace {

class EmbeddedSet final : public FileSet {
 public:
  // Only a reference is kept, so the EmbeddedFS must outlive the set.
  explicit EmbeddedSet(const base::EmbeddedFS& fs) : fs_(fs) {}
  std::optional<File> open(std::string_view rel) const override {
    if (auto data = fs_.find(rel)) {
      File f;
      f.content = std::make_unique<http::MemoryContent>(*data);
      return f;
    }
    // A folder: some file lies below it.
    if (!rel.empty() && !fs_.list(std::string(rel) + "/").empty()) {
      // The slash added to the name keeps "ass" from passing for the folder "assets".
      File f;
      f.dir = true;
      return f;
    }
    return std::nullopt;
  }

 private:
  const base::EmbeddedFS& fs_;
};

class FolderSet final : public FileSet {
 public:
  explicit FolderSet(std::string dir) : dir_(std::move(dir)) {}
  std::optional<File> open(std::string_view rel) const override {
    std::string path = dir_ + "/" + std::string(rel);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened, for whatever reason, counts as missing.
    if (fd < 0) return std::nullopt;
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    File f;
    // From here on the File owns the descriptor and closes it on both returns below, for a folder
    // too.
    f.fd = fd;
    f.modtime = base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (S_ISDIR(st.st_mode)) {
      f.dir = true;
      return f;
    }
    f.content = std::make_unique<http::FileContent>(fd, int64_t(st.st_size));
    return f;
  }

 private:
  std::string dir_;
};

// "/a//b/../c" → "a/c": dot segments resolved, repeated slashes merged, no leading slash.
std::string cleanRel(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../x" gives "x" and the result cannot
      // start with "..".
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

// The first 12 of the 32 hash bytes give 24 hex digits; the quotes are part of the ETag syntax of
// HTTP.
std::string hexTag(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return "\"" + base::hexLower(d, 12) + "\"";
}

struct Registered {
  Registered() { http::registerContentType(".webmanifest", "application/manifest+json"); }
};

}  // namespace

std::shared_ptr<FileSet> embeddedFiles(const base::EmbeddedFS& fs) { return std::make_shared<EmbeddedSet>(fs); }
std::shared_ptr<FileSet> builtIn() { return embeddedFiles(embedded::webdist()); }
std::shared_ptr<FileSet> folderFiles(std::string dir) { return std::make_shared<FolderSet>(std::move(dir)); }

// Entries are keyed by path alone, so one Etags must serve one file set. The lock is held while a
// file is read and hashed: simultaneous first requests hash it once, and requests for other tags
// wait meanwhile.
std::string Etags::of(const FileSet& fs, const std::string& rel, const FileSet::File& info) {
  (void)fs;
  std::lock_guard lk(mu_);
  auto it = tags_.find(rel);
  // Embedded files all have the zero time, so each is hashed once and then answered from here.
  if (it != tags_.end() && it->second.mod == info.modtime) return it->second.tag;
  if (!info.content) return "";
  http::Recorder c;
  // A failed read stores nothing, so the next request tries again.
  if (!info.content->send(c, 0, info.content->size())) return "";
  std::string tag = hexTag(c.body);
  tags_[rel] = Etag{info.modtime, tag};
  return tag;
}

bool servePrecompressed(http::ResponseWriter& w, http::Request& r, const FileSet& fs, const std::string& rel,
                        Etags* tags) {
  std::string_view accept = r.header("Accept-Encoding");
  // The order is the preference: ".br" is tried first, however the client orders its list.
  static const std::pair<const char*, const char*> codings[] = {{"br", ".br"}, {"gzip", ".gz"}};
  for (auto& [coding, suffix] : codings) {
    if (accept.find(coding) == std::string_view::npos) continue;
    std::string sib = rel + suffix;
    auto f = fs.open(sib);
    if (!f || f->dir || !f->content) continue;
    // The type comes from rel, since the sibling's own name ends in ".br" or ".gz". A type the
    // caller has already set stays, as for the page.
    if (!w.header().has("Content-Type")) {
      std::string_view ext = http::extensionOf(rel);
      w.header().set("Content-Type", ext.empty() ? "" : http::contentTypeByExtension(ext));
    }
    w.header().set("Content-Encoding", coding);
    w.header().add("Vary", "Accept-Encoding");
    if (tags) {
      // Keyed by the sibling's name and hashed from the compressed bytes, so each coding has a tag
      // apart from the plain file's.
      std::string tag = tags->of(fs, sib, *f);
      if (!tag.empty()) w.header().set("ETag", tag);
    }
    http::serveContent(w, r, rel, f->modtime, *f->content);
    return true;
  }
  return false;
}

http::Handler handler(std::shared_ptr<FileSet> fs) {
  // A function-local static is built on the first call only, so the content type is registered
  // once however many handlers are made.
  static Registered once;
  auto tags = std::make_shared<Etags>();
  return [fs, tags](http::ResponseWriter& w, http::Request& r) {
    std::string rel = cleanRel(r.path);
    // "index.html" asked for by name goes to the page branch below and so gets the same headers as
    // "/".
    if (!rel.empty() && rel != "index.html") {
      auto f = fs->open(rel);
      if (f && !f->dir) {
        bool asset = rel.starts_with("assets/");
        // 31536000 seconds are 365 days. A browser may keep its copy that long without asking
        // again, so a changed file under assets/ needs a new name; that is also why no ETag is
        // computed for these.
        if (asset) w.header().set("Cache-Control", "public, max-age=31536000, immutable");
        else if (http::extensionOf(rel) == ".js") w.header().set("Cache-Control", "no-cache");
        else w.header().set("Cache-Control", "public, max-age=86400");
        if (servePrecompressed(w, r, *fs, rel, asset ? nullptr : tags.get())) return;
        if (!asset) {
          std::string tag = tags->of(*fs, rel, *f);
          if (!tag.empty()) w.header().set("ETag", tag);
        }
        http::serveContent(w, r, rel, f->modtime, *f->content);
        return;
      }
    }
    // Set before servePrecompressed, which would otherwise derive the type itself. A path such as
    // "/films/12" ends here too, so a reload inside the application gets the page.
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.header().set("Cache-Control", "no-cache");
    if (servePrecompressed(w, r, *fs, "index.html", tags.get())) return;
    auto index = fs->open("index.html");
    if (!index || index->dir || !index->content) {
      // The error must not go out with the page's cache rule.
      w.header().del("Cache-Control");
      http::writeText(w, 500, "web UI missing (npm run build)");
      return;
    }
    std::string tag = tags->of(*fs, "index.html", *index);
    if (!tag.empty()) w.header().set("ETag", tag);
    http::serveContent(w, r, "index.html", index->modtime, *index->content);
  };
}

std::string entryScript(const FileSet& fs) {
  auto index = fs.open("index.html");
  if (!index || !index->content) return "";
  http::Recorder c;
  if (!index->content->send(c, 0, index->content->size())) return "";
  const std::string& html = c.body;
  size_t p = html.find("/assets/index-");
  if (p == std::string::npos) return "";
  // Skips the 8 characters of "/assets/", so "/assets/index-AbC123xy.js" up to its closing quote
  // gives "index-AbC123xy.js". The first match in the page is the one taken.
  size_t start = p + 8;
  size_t end = html.find('"', start);
  if (end == std::string::npos) return "";
  return html.substr(start, end - start);
}

}  // namespace brindel::webapp
