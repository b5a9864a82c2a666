// An environment variable set (or, with a null value, unset) for the life of the object, then put
// back as it was (unset when it was not set).
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace testsupport {

class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : EnvVar(name, value.c_str()) {}
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace testsupport
