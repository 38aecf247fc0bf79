// A remote encode worker for the tests: speaks the worker protocol to a server on loopback
// with the testkit's libcurl client and wproto's records, and can encode a claimed chunk with
// the chunk runner, reading its source through the signed link as a real worker does.
// One TestWorker per thread (its client is not shared).
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json.h"
#include "http/testkit.h"
#include "worker/chunk.h"
#include "wproto/messages.h"

namespace brindel::testing {

class TestWorker {
 public:
  using Reply = http::testkit::Reply;

  TestWorker(std::string base, std::string token) : base_(std::move(base)), token_(std::move(token)) {}

  // A request with the worker's bearer token (none when the token is empty) and no X-Brindel.
  Reply call(std::string method, std::string path, std::optional<std::string> body = std::nullopt,
             std::vector<std::string> headers = {}, long timeoutMs = 60000) {
    http::testkit::Call c;
    c.method = std::move(method);
    c.path = std::move(path);
    c.body = std::move(body);
    c.headers = std::move(headers);
    if (!token_.empty()) c.headers.push_back("Authorization: Bearer " + token_);
    c.timeoutMs = timeoutMs;
    return client_->call(base_, c);
  }

  Reply hello(const wproto::Hello& h) { return call("POST", "/api/worker/hello", wproto::marshal(h)); }
  // The plain claim, or the long poll with its `wait` text.
  Reply claim(std::optional<std::string> wait = std::nullopt, long timeoutMs = 40000) {
    return call("POST", wait ? "/api/worker/claim?wait=" + *wait : "/api/worker/claim", std::string(), {}, timeoutMs);
  }
  // The task of a long poll's answer; none when it gave none.
  std::optional<wproto::Task> claimTask(const std::string& wait = "0") {
    auto r = claim(wait);
    if (r.status != 200) return std::nullopt;
    auto c = wproto::unmarshal<wproto::Claim>(r.body);
    if (!c) return std::nullopt;
    return c->task;
  }
  Reply source(const std::string& link, std::vector<std::string> headers = {}) {
    http::testkit::Call c;
    c.path = link;
    c.headers = std::move(headers);
    return client_->call(base_, c);
  }
  Reply progress(int64_t chunk, double fraction, double speed = 1) {
    return call("POST", fmt::format("/api/worker/chunk/{}/progress", chunk), wproto::marshal(wproto::Progress{fraction, speed}));
  }
  Reply upload(int64_t chunk, const std::string& name, std::string bytes) {
    return call("PUT", fmt::format("/api/worker/chunk/{}/file?name={}", chunk, name), std::move(bytes));
  }
  Reply done(int64_t chunk, std::vector<std::string> files) {
    return call("POST", fmt::format("/api/worker/chunk/{}/done", chunk), wproto::marshal(wproto::Done{std::move(files)}));
  }
  Reply fail(int64_t chunk, std::string error) {
    return call("POST", fmt::format("/api/worker/chunk/{}/fail", chunk), wproto::marshal(wproto::Fail{std::move(error)}));
  }

  // Encodes a claimed task as a worker would: the chunk runner reads the source through the
  // task's signed link, each output file (relative to the folder) is uploaded, then done.
  // The first refusal or failure, as text; empty when the chunk was done.
  std::string encode(const wproto::Task& task, const norm::Capabilities& caps, const std::filesystem::path& work) {
    namespace fs = std::filesystem;
    const fs::path out = work / fmt::format("chunk-{}", task.chunkID);
    fs::remove_all(out);
    auto ran = worker::runChunk(base::background(), task, base_ + task.source, {}, &caps, (work / "luts").string(),
                                out.string(), [this, id = task.chunkID, n = 0](double f, double speed) mutable {
                                  if (n++ % 20 == 0) (void)progress(id, f, speed);
                                });
    if (!ran) return "encode: " + ran.error().message();
    if (auto r = progress(task.chunkID, 1); r.status != 200) return "progress: " + r.body;
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(out)) {
      if (!e.is_regular_file()) continue;
      std::string rel = fs::relative(e.path(), out).generic_string();
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream bytes;
      bytes << in.rdbuf();
      auto r = upload(task.chunkID, rel, bytes.str());
      if (r.status != 200) return "upload " + rel + ": " + r.body;
      files.push_back(rel);
    }
    auto r = done(task.chunkID, files);
    return r.status == 200 ? "" : "done: " + r.body;
  }

 private:
  std::string base_, token_;
  std::unique_ptr<http::testkit::Client> client_ = std::make_unique<http::testkit::Client>();  // movable
};

}  // namespace brindel::testing
