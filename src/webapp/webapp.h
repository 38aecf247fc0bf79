// Serving the web client: the built single-page application carried inside the program
// (or a development folder in its place), one cache rule per kind of path, the page for
// every path that is not a file, precompressed siblings and content-hash ETags. (The
// security headers of every answer are http::securityHeaders.)
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/embed.h"
#include "http/files.h"
#include "http/server.h"

namespace brindel::webapp {

// A read-only tree of files looked up by slash-separated relative paths.
class FileSet {
 public:
  struct File {
    std::unique_ptr<http::ContentSource> content;
    base::SysTime modtime{};
    bool dir = false;
    int fd = -1;  // owned when a file of a folder
    File() = default;
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    ~File();
  };
  virtual ~FileSet() = default;
  // The entry, or none when missing; a folder gives dir set and no content.
  virtual std::optional<File> open(std::string_view rel) const = 0;
};

// The files built into the program (all with the zero modification time).
std::shared_ptr<FileSet> embeddedFiles(const base::EmbeddedFS& fs);
// The client build carried by this program.
std::shared_ptr<FileSet> builtIn();
// The files of a folder on disk (the DevWeb folder).
std::shared_ptr<FileSet> folderFiles(std::string dir);

// The ETag cache of one handler: tags from content hashes, redone when a file changes.
class Etags {
 public:
  // The tag ("\"" + 24 hex digits + "\""), or empty text when the file cannot be read.
  std::string of(const FileSet& fs, const std::string& rel, const FileSet::File& info);

 private:
  struct Etag {
    base::SysTime mod;
    std::string tag;
  };
  std::mutex mu_;
  std::map<std::string, Etag> tags_;
};

// The HTTP handler that serves the file set as a single-page application.
http::Handler handler(std::shared_ptr<FileSet> fs);

// True when a ".br" or ".gz" sibling of rel was served.
bool servePrecompressed(http::ResponseWriter& w, http::Request& r, const FileSet& fs, const std::string& rel,
                        Etags* tags);

// The entry script's name of the built client ("index-AbC123xy.js"), or empty text.
std::string entryScript(const FileSet& fs);

}  // namespace brindel::webapp
