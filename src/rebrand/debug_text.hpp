#pragma once
// Debug renderings shared by the module's error records.
#include <string>
#include <string_view>

#include "core/sys_error.hpp"

namespace tvcr::rebrand {

// The bytes between double quotes, with quotes, backslashes and control characters escaped and
// bytes that are not UTF-8 shown as \xNN, so that any path fits on one report line.
std::string debug_quote(std::string_view bytes);

// The error kind as an identifier, e.g. "NotFound".
std::string_view kind_ident(ErrorKind kind);

// Os { code: 2, kind: NotFound, message: "No such file or directory" } for an error number,
// Custom { kind: AlreadyExists, error: "..." } for an error with its own payload.
std::string debug_form(const SysError& error);

}  // namespace tvcr::rebrand
