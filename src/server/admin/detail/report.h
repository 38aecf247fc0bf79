// The diagnostic report's masking: what a log line can hold of a secret, taken out before the
// report is handed on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindel::server {

class App;

// Masks play tokens in /hls/, /s/ and /dl/ paths, invitation tokens in their paths, the values
// of api_key, key, token, password (and the other secret-bearing query names), Authorization
// and Cookie values, bearer tokens, the session cookie, secret members of JSON, and each of the
// given texts (the service keys of the settings) wherever it stands. Each is replaced by "…".
class SecretMask {
 public:
  explicit SecretMask(std::vector<std::string> secrets);
  ~SecretMask();
  std::string line(std::string_view s) const;
  // Whole lines, each ending in a line feed, masked as line() masks each: the lines no rule and
  // no secret touches are found in one scan and copied as they are.
  std::string lines(std::string_view text) const;

 private:
  struct Rules;
  std::vector<std::string> secrets_;
  std::unique_ptr<Rules> rules_;
};

// The service keys, tokens and passwords the settings and the indexers hold, and the usage
// reports' id and salt (texts of 6 bytes or more), for SecretMask.
std::vector<std::string> storedSecrets(App& app);

// Bytes out, masked line by line: a line cut between two pieces is masked once it is whole.
class MaskedSink {
 public:
  using Out = std::function<base::Result<void>(std::string_view)>;
  MaskedSink(const SecretMask& mask, Out out) : mask_(mask), out_(std::move(out)) {}
  base::Result<void> write(std::string_view piece);
  // The last line when it has no line feed.
  base::Result<void> finish();

 private:
  const SecretMask& mask_;
  Out out_;
  std::string pending_;
};

}  // namespace brindel::server
