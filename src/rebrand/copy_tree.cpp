/*
 * Copies a directory tree in three passes: Lister walks the source, make_dirs() creates the
 * directories, and copy_file() fills in the files one by one. The passes share a Listing in which
 * parents precede their children, so a directory's parent exists by the time it is made. The first
 * error ends the work and is returned; what was copied up to then stays in place.
 */
#include "rebrand/copy_tree.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "rebrand/dir_entries.hpp"
#include "rebrand/kernel_copy.hpp"
#include "rebrand/paths.hpp"

namespace tvcr::rebrand {
namespace {

Error missing(std::string_view path) {
  return Error{
      Error::Kind::NotFound,
      fmt::format("Path \"{}\" does not exist or you don't have access!", utf8::to_lossy(path))};
}

Error not_a_file(std::string_view path) {
  return Error{Error::Kind::InvalidFile,
               fmt::format("Path \"{}\" is not a file!", utf8::to_lossy(path))};
}

// Walks depth first with its own stack instead of recursion, so a deep tree can't exhaust the call
// stack. Good for one run, since run() moves the listing out.
class Lister {
 public:
  Expected<Listing, Error> run(const std::string& root) {
    if (!utf8::is_valid(root)) return Unexpected{invalid_path()};
    if (auto err = visit(root)) return Unexpected{std::move(*err)};
    while (!stack_.empty()) {
      // visit() may push a frame and move the stack's storage, so this reference must not be used
      // after that call.
      Frame& top = stack_.back();
      if (top.next == top.names.size()) {
        stack_.pop_back();
        continue;
      }
      // The index advances before the visit, so the walk resumes at the next entry once the
      // subdirectory's frame is popped.
      const std::string& name = top.names[top.next++].name;
      if (!utf8::is_valid(name)) return Unexpected{invalid_path()};
      if (auto err = visit(join(top.dir, name))) return Unexpected{std::move(*err)};
    }
    return std::move(listing_);
  }

 private:
  struct Frame {
    std::string dir;
    std::vector<DirEntry> names;
    std::size_t next = 0;
  };

  static Error invalid_path() { return Error{Error::Kind::InvalidPath, "Invalid path"}; }

  // Files go to the list at once; a directory is listed and its entries visited later, in turn.
  CopyStatus visit(std::string path) {
    // stat follows links, so a linked directory is walked like a real one and a dangling link
    // fails the listing. Whatever is not a directory counts as a file here; copy_file() refuses
    // FIFOs and devices later.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Error::from_errno(errno);
    if (!S_ISDIR(st.st_mode)) {
      listing_.files.push_back(std::move(path));
      return std::nullopt;
    }
    // Recorded before its entries are visited, which is what puts parents first. Copied, because
    // the path is still needed below.
    listing_.dirs.push_back(path);
    auto names = read_entries(path);
    if (!names) return Error::from_errno(names.error());
    stack_.push_back(Frame{std::move(path), std::move(*names), 0});
    return std::nullopt;
  }

  Listing listing_;
  std::vector<Frame> stack_;
};

CopyStatus make_dirs(const Listing& listing, const std::string& from, const std::string& to) {
  for (const std::string& dir : listing.dirs) {
    const std::string target = rebase(dir, from, to);
    struct stat st {};
    // An existing target is kept with its mode; the listing's first entry is the source root,
    // whose counterpart is expected to exist.
    if (::stat(target.c_str(), &st) == 0) continue;
    // The umask cuts this mode, and the source directory's mode is not carried over.
    if (::mkdir(target.c_str(), 0777) != 0) return Error::from_errno(errno);
  }
  return std::nullopt;
}

}  // namespace

Expected<Listing, Error> list_tree(const std::string& path) {
  return Lister().run(path);
}

CopyStatus copy_file(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return missing(source);
  // Checked before opening: a FIFO or a device must never be opened, it could block.
  if (!S_ISREG(st.st_mode)) return not_a_file(source);
  // The path may have been swapped since the check: O_NONBLOCK keeps the open of a FIFO from
  // waiting for a writer, O_NOCTTY keeps a terminal from becoming the controlling one.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!in) return Error::from_errno(errno);
  // Repeats the check on the file actually opened; the mode set at the end comes from this call
  // too.
  if (::fstat(in.get(), &st) != 0) return Error::from_errno(errno);
  if (!S_ISREG(st.st_mode)) return not_a_file(source);
  // O_EXCL makes "never overwrite" hold even against a file appearing meanwhile.
  UniqueFd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out) {
    if (errno == EEXIST) {
      return Error{Error::Kind::AlreadyExists,
                   fmt::format("Path \"{}\" exists", utf8::to_lossy(target))};
    }
    return Error::from_errno(errno);
  }
  if (const int err = copy_contents(in.get(), out.get())) return Error::from_errno(err);
  // The target starts as 0600, so other users can't open it half written. fchmod ignores the
  // umask: a 0640 source gives exactly 0640, while 04755 loses its set-user-ID bit and gives 0755.
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return Error::from_errno(errno);
  return std::nullopt;
}

CopyStatus copy_tree(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return missing(from);
  if (!S_ISDIR(st.st_mode)) {
    return Error{Error::Kind::InvalidFolder, fmt::format("Path \"{}\" is not a directory!", from)};
  }
  // The listing is complete before anything is created, so an unreadable source leaves the target
  // untouched and the walk can't meet its own copies.
  auto listing = list_tree(from);
  if (!listing) return std::move(listing).error();
  if (auto err = make_dirs(*listing, from, to)) return err;
  for (const std::string& file : listing->files) {
    if (auto err = copy_file(file, rebase(file, from, to))) return err;
  }
  return std::nullopt;
}

}  // namespace tvcr::rebrand
