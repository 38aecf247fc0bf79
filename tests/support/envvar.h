// Sets an environment variable for the life of the object, and puts back what was there.
#pragma once

#include <optional>
#include <string>

namespace brindel::testsupport {

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace brindel::testsupport
