#pragma once
// The payload of a failure to create the working copy: the path concerned and the error.
#include <string>

#include "core/sys_error.hpp"

namespace tvcr::rebrand {

struct PathError {
  std::string path;
  SysError err;

  // err's text, " at path ", then the quoted path.
  std::string text() const;
  // PathError { path: "...", err: Os { ... } }
  std::string debug() const;
  // A system error of err's kind carrying this record's text as its payload.
  SysError into_sys_error() const;
};

}  // namespace tvcr::rebrand
