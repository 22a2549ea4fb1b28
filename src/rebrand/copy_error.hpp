#pragma once
// How the tree copy fails.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/sys_error.hpp"

namespace tvcr::rebrand {

struct Error {
  enum class Kind {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    Interrupted,
    InvalidFolder,
    InvalidFile,
    InvalidPath,
    Io,
    Other,
  };

  Error(Kind kind, std::string message, std::optional<SysError> io = std::nullopt)
      : kind(kind), message(std::move(message)), io(std::move(io)) {}

  Kind kind;
  std::string message;
  std::optional<SysError> io;  // kept for Io only

  // Error numbers EPERM/EACCES, ENOENT, EINTR and EEXIST, and payload errors of the matching
  // kinds, keep the kind and only the error's text; everything else becomes Io.
  static Error from_sys_error(const SysError& error);
  static Error from_errno(int code) { return from_sys_error(SysError::from_errno(code)); }

  // Error { kind: NotFound, message: "..." }, with Io(<system error>) as the kind for Io.
  std::string debug() const;
};

std::string_view kind_name(Error::Kind kind);

// Nothing on success.
using CopyStatus = std::optional<Error>;

}  // namespace tvcr::rebrand
