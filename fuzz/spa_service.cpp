// The whole decision on a small tree: any target and any conditional or Range headers give one
// of the answers the service knows, a file part within the file, and no leaked descriptor.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "spa/static_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// Builds a small temporary directory once, serves it through one StaticService and sends that
// service a request made from each input. The first byte picks HEAD or GET, the first line is the
// target, and further lines fill the headers in the order of kFields. The reply is then checked
// for its status, its header text and a file part that fits the open file. Tree owns the directory
// and removes it when destroyed.
class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "fuzz-spa-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "assets" / "img");
    std::ofstream(root_ / "index.html") << "<!doctype html>";
    std::ofstream(root_ / "assets" / "app.js") << std::string(300, 'a');
    std::ofstream(root_ / "assets" / "img" / "caf\xc3\xa9 1.png") << "png";
    std::ofstream(root_ / "empty.txt");
    std::ofstream(root_ / ".env") << "secret";
    fs::create_symlink("/etc", root_ / "etc");
  }
  ~Tree() {
    std::error_code ignored;
    // remove_all deletes the etc link itself and does not follow it, and the error_code overload
    // reports failures without throwing out of the destructor.
    fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

tvcr::spa::StaticService& service() {
  // Declared before the service, so it is built first and destroyed last, and the directory
  // outlasts its user.
  static const Tree tree;
  static tvcr::spa::StaticService service(tree.root().string(),
                                          (tree.root() / "index.html").string());
  return service;
}

std::string_view next_line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const auto line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

int descriptor_probe() {
  // open returns the lowest free number, so a descriptor left open in between shifts the next
  // probe: if the first gave 7 and 7 is then kept, the second gives 8.
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  if (rest.empty()) return 0;
  const bool head = (rest.front() & 1) != 0;
  rest.remove_prefix(1);

  tvcr::spa::RequestHead request;
  request.method(head ? http::verb::head : http::verb::get);
  request.target(next_line(rest));
  constexpr http::field kFields[] = {
      http::field::range,          http::field::if_range,          http::field::if_match,
      http::field::if_none_match,  http::field::if_modified_since, http::field::if_unmodified_since,
      http::field::accept_encoding};
  for (const auto name : kFields) {
    if (rest.empty()) break;
    const auto value = next_line(rest);
    // A line "-" leaves its header out so that later ones can still be set, while an empty line
    // sets an empty value.
    if (value != "-") request.set(name, value);
  }

  auto& statics = service();  // built first: it holds the root open
  const int probe_before = descriptor_probe();
  {
    tvcr::spa::Reply reply;
    statics.handle(request, reply);
    switch (reply.status) {
      case 200:
      case 206:
      case 304:
      case 400:
      case 404:
      case 412:
      case 416:
        break;
      default:
        __builtin_trap();
    }
    if (reply.fields.find("\r\n\r\n") != std::string::npos) __builtin_trap();
    if (!reply.fields.empty() && reply.fields.substr(reply.fields.size() - 2) != "\r\n")
      __builtin_trap();
    if (reply.has_file()) {
      struct stat meta {};
      if (::fstat(reply.file.get(), &meta) != 0 || !S_ISREG(meta.st_mode)) __builtin_trap();
      const auto file_size = static_cast<std::uint64_t>(meta.st_size);
      // The offset is tested first, so the subtraction cannot wrap.
      if (reply.offset > file_size || reply.length > file_size - reply.offset) __builtin_trap();
      // Status 206 must go with a true part: of the 300 bytes of app.js, offset 0 with length 300
      // must not be 206, and offset 0 with length 100 must be.
      if ((reply.status == 206) == (reply.offset == 0 && reply.length == file_size))
        __builtin_trap();
    } else if (reply.status == 200 || reply.status == 206) {
      __builtin_trap();
    }
  }
  if (descriptor_probe() != probe_before) __builtin_trap();
  return 0;
}
