// Cost of a record the facade drops, and of a plain-mode line written to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "log/logger.hpp"

namespace tvcr::log {
namespace {

void BM_RecordAboveMaxLevel(benchmark::State& state) {
  detail::max_level.store(static_cast<std::uint8_t>(Level::Info));
  int n = 0;
  for (auto _ : state) {
    debug(target::root, "never formatted {} {}", n, "text");
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_RecordAboveMaxLevel);

void BM_PlainLineToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Logger logger(Filter::parse("info", nullptr), Mode::Plain, false, fd);
  int n = 0;
  for (auto _ : state) {
    const std::string_view peer = "127.0.0.1";
    logger.log(Level::Info, target::root, "request {} from {}", fmt::make_format_args(n, peer));
    ++n;
  }
  ::close(fd);
}
BENCHMARK(BM_PlainLineToDevNull);

void BM_SystemdLineFilteredByTarget(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  Logger logger(Filter::parse("warn,tvcr_http::access=off", nullptr), Mode::Systemd, false, fd);
  for (auto _ : state) {
    logger.log(Level::Warn, "tvcr_http::access", "x", fmt::format_args());
  }
  ::close(fd);
}
BENCHMARK(BM_SystemdLineFilteredByTarget);

// The floor under a log line: the one write(2) every line needs.
void BM_BareWriteToDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const char line[] =
      "[2024-06-10T12:34:56Z INFO  tal_vessa_console_runner] request 1 from 127.0.0.1\n";
  for (auto _ : state) benchmark::DoNotOptimize(::write(fd, line, sizeof line - 1));
  ::close(fd);
}
BENCHMARK(BM_BareWriteToDevNull);

}  // namespace
}  // namespace tvcr::log
