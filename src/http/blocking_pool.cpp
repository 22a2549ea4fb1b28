/*
 * Runs submitted jobs in order of arrival on threads added only when none is idle, up to
 * max_threads_. The mutex guards the queue, the idle count and the stop flag.
 */
#include "http/blocking_pool.hpp"

#include "core/fatal.hpp"

namespace tvcr::http {

BlockingPool::BlockingPool(std::string name, std::size_t max_threads)
    : name_(std::move(name)), max_threads_(max_threads) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < max_threads_) {
      // The new thread blocks on mutex_ until submit unlocks, then finds the job without needing
      // the notification.
      threads_.emplace_back([this] { run(); });
    }
  }
  ready_.notify_one();
}

void BlockingPool::run() {
  set_thread_name(name_);
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked so that other threads can submit and take jobs meanwhile.
    lock.unlock();
    job();
    lock.lock();
  }
}

}  // namespace tvcr::http
