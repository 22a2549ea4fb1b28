#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <csignal>
#include <cstdio>
#include <exception>

#include "app/app_opts.hpp"
#include "app/startup.hpp"
#include "core/fatal.hpp"
#include "http/server.hpp"

int main(int argc, char** argv) {
  // A write to a connection the peer closed must fail for the writer, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Stop signals wait until someone is ready for them: start-up looks for them between its
  // steps, and the server's accept thread takes them once it runs. Every thread started from
  // here on inherits the mask, so no other thread is ever picked to take one.
  const sigset_t stop = tvcr::http::stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  tvcr::set_thread_name("main");

  const auto args = tvcr::app::parse_args(argc, argv);
  if (!args.opts) return args.exit_status;

  std::optional<boost::asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& e) {
    tvcr::fatal("Failed building the Runtime", e.what());
  }

  tvcr::Status result;
  boost::asio::post(*runtime, [&] { result = tvcr::app::run_startup(*args.opts); });
  runtime->run();
  runtime.reset();

  if (result) {
    std::fprintf(stderr, "Error: %s\n", result->describe().c_str());
    return 1;
  }
  return 0;
}
