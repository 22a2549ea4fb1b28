#pragma once
// A worker's few threads for work that may block (reading cold file data). Threads start on
// first use, so a worker that never meets a cold file never owns one.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tvcr::http {

class BlockingPool {
 public:
  BlockingPool(std::string name, std::size_t max_threads);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Runs the jobs already taken, drops the others, joins the threads.
  ~BlockingPool();

  void submit(std::function<void()> job);

 private:
  void run();

  std::string name_;
  std::size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tvcr::http
