/*
 * Keeps the variable's earlier value before overwriting it; the destructor writes that back, or
 * unsets a variable that had none.
 */
#include "support/envvar.h"

#include <cstdlib>

namespace brindel::testsupport {

EnvVar::EnvVar(const char* name, const std::string& value) : name_(name) {
  if (const char* v = std::getenv(name)) old_ = v;
  ::setenv(name, value.c_str(), 1);
}

EnvVar::~EnvVar() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace brindel::testsupport
