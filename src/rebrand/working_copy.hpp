#pragma once
// The private directory that holds the copy of the static tree while the server runs.
#include <cstdint>
#include <functional>
#include <string>

#include "core/expected.hpp"
#include "core/sys_error.hpp"

namespace tvcr::rebrand {

class WorkingCopy {
 public:
  // A new directory ".tmp" + 6 random letters or digits under TMPDIR (when set, even empty) or
  // "/tmp", with mode 0777 less the umask.
  static Expected<WorkingCopy, SysError> create();

  WorkingCopy(WorkingCopy&& other) noexcept;
  WorkingCopy& operator=(WorkingCopy&& other) noexcept;
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;
  // Removes the directory tree; failures are ignored.
  ~WorkingCopy();

  // Absolute, as bytes (not necessarily UTF-8).
  const std::string& path() const { return path_; }
  // The path with bytes that are not UTF-8 replaced by U+FFFD.
  std::string display() const;

 private:
  friend Expected<WorkingCopy, SysError> create_working_copy_in(
      const std::string&, std::uint64_t, const std::function<std::string()>&);
  explicit WorkingCopy(std::string path) : path_(std::move(path)) {}

  std::string path_;  // empty once moved from
};

inline constexpr std::uint64_t kCreateAttempts = std::uint64_t{1} << 31;

// The base directory: TMPDIR or "/tmp", made absolute against the current directory.
Expected<std::string, SysError> temp_base();

// Creation in an absolute base with up to `attempts` names drawn from `next_name`.
Expected<WorkingCopy, SysError> create_working_copy_in(
    const std::string& base, std::uint64_t attempts, const std::function<std::string()>& next_name);

}  // namespace tvcr::rebrand
