// Cost of deciding one static answer: the time handle() takes per request, next to the floor
// set by the system calls it cannot avoid (open beneath the root, fstat, close).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "spa/path_decoder.hpp"
#include "spa/static_service.hpp"

namespace tvcr::spa {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;

// A working copy shaped like the console's: an index page and hashed assets in a folder.
class Tree {
 public:
  Tree() {
    std::string pattern = (fs::temp_directory_path() / "spa-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    fs::create_directories(root_ / "assets");
    std::ofstream(root_ / "index.html") << std::string(1024, 'i');
    std::ofstream(root_ / "assets" / "app.3f9a1c.js") << std::string(1024, 'a');
  }
  ~Tree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void run(benchmark::State& state, std::string_view target, http::field name = {},
         std::string_view value = {}, unsigned expected = 200) {
  const Tree tree;
  StaticService service(tree.root().string(), (tree.root() / "index.html").string());
  RequestHead request;
  request.method(http::verb::get);
  request.target(target);
  request.set(http::field::host, "localhost:8080");
  request.set(http::field::accept_encoding, "gzip, deflate, br");
  request.set(http::field::user_agent, "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0");
  if (name != http::field{}) request.set(name, value);
  Reply reply;
  service.handle(request, reply);
  if (reply.status != expected) state.SkipWithError("unexpected status");
  for (auto _ : state) {
    service.handle(request, reply);
    benchmark::DoNotOptimize(reply.fields.data());
  }
}

void BM_Asset1KiB(benchmark::State& state) {
  run(state, "/assets/app.3f9a1c.js");
}
BENCHMARK(BM_Asset1KiB);

void BM_DeepLinkFallback(benchmark::State& state) {
  run(state, "/settings/users/7");
}
BENCHMARK(BM_DeepLinkFallback);

void BM_Revalidation304(benchmark::State& state) {
  const Tree tree;
  StaticService service(tree.root().string(), (tree.root() / "index.html").string());
  RequestHead request;
  request.method(http::verb::get);
  request.target("/assets/app.3f9a1c.js");
  Reply reply;
  service.handle(request, reply);
  const auto start = reply.fields.find("ETag: ") + 6;
  const std::string etag = reply.fields.substr(start, reply.fields.find("\r\n", start) - start);
  request.set(http::field::if_none_match, etag);
  service.handle(request, reply);
  if (reply.status != 304) state.SkipWithError("expected 304");
  for (auto _ : state) {
    service.handle(request, reply);
    benchmark::DoNotOptimize(reply.fields.data());
  }
}
BENCHMARK(BM_Revalidation304);

void BM_Range(benchmark::State& state) {
  run(state, "/assets/app.3f9a1c.js", http::field::range, "bytes=100-199", 206);
}
BENCHMARK(BM_Range);

void BM_ResolvePathOnly(benchmark::State& state) {
  std::string decoded, relative;
  for (auto _ : state) {
    const auto error = resolve_path("/assets/app.3f9a1c.js", decoded, relative);
    benchmark::DoNotOptimize(error);
    benchmark::DoNotOptimize(relative.data());
  }
}
BENCHMARK(BM_ResolvePathOnly);

// The floor: the system calls of one asset answer, nothing else.
void BM_SyscallFloor(benchmark::State& state) {
  const Tree tree;
  const int root = ::open(tree.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  struct stat meta {};
  for (auto _ : state) {
    const int fd =
        static_cast<int>(::syscall(SYS_openat2, root, "assets/app.3f9a1c.js", &how, sizeof how));
    ::fstat(fd, &meta);
    ::close(fd);
  }
  ::close(root);
}
BENCHMARK(BM_SyscallFloor);

}  // namespace
}  // namespace tvcr::spa
