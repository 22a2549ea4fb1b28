/*
 * Creates a uniquely named directory and ties its lifetime to an object. create() finds the base
 * directory, then tries random names until mkdir() succeeds. A non-empty path_ means ownership:
 * moves hand it over, and the destructor removes the tree.
 */
#include "rebrand/working_copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/env.hpp"
#include "core/utf8.hpp"
#include "rebrand/path_error.hpp"
#include "rebrand/paths.hpp"
#include "rebrand/remove_tree.hpp"
#include "rebrand/temp_name.hpp"

namespace tvcr::rebrand {

Expected<std::string, SysError> temp_base() {
  const std::string base(env::raw("TMPDIR").value_or("/tmp"));
  if (!base.empty() && base.front() == '/') return base;
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return Unexpected{SysError::last()};
  // An empty TMPDIR ends up here and gives the current directory itself.
  return join(cwd.get(), base);
}

Expected<WorkingCopy, SysError> create_working_copy_in(
    const std::string& base, std::uint64_t attempts,
    const std::function<std::string()>& next_name) {
  for (std::uint64_t i = 0; i < attempts; ++i) {
    std::string candidate = join(base, next_name());
    // mkdir() tests and claims the name in one step, so two processes cannot both get it.
    if (::mkdir(candidate.c_str(), 0777) == 0) return WorkingCopy(std::move(candidate));
    const int err = errno;
    // Only a name already in use is worth another draw; other errors end the loop.
    if (err == EEXIST || err == EADDRINUSE) continue;
    return Unexpected{PathError{std::move(candidate), SysError::from_errno(err)}.into_sys_error()};
  }
  const SysError exhausted =
      SysError::with_payload(ErrorKind::AlreadyExists, "too many temporary files exist");
  return Unexpected{PathError{base, exhausted}.into_sys_error()};
}

Expected<WorkingCopy, SysError> WorkingCopy::create() {
  auto base = temp_base();
  if (!base) return Unexpected{std::move(base).error()};
  return create_working_copy_in(*base, kCreateAttempts, temp_name);
}

WorkingCopy::WorkingCopy(WorkingCopy&& other) noexcept : path_(std::move(other.path_)) {
  // A moved-from string has unspecified content; left non-empty, it would make the destructor
  // delete the new owner's tree.
  other.path_.clear();
}

WorkingCopy& WorkingCopy::operator=(WorkingCopy&& other) noexcept {
  // Without this check, self-assignment would delete the object's own tree.
  if (this != &other) {
    if (!path_.empty()) remove_tree(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

WorkingCopy::~WorkingCopy() {
  if (!path_.empty()) remove_tree(path_);
}

std::string WorkingCopy::display() const {
  return utf8::to_lossy(path_);
}

}  // namespace tvcr::rebrand
