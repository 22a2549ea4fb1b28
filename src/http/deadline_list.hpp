#pragma once
// Deadlines of one fixed duration, kept in arming order so that the earliest is always first:
// re-arming moves an entry to the back in O(1), and one timer serves the whole list.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

namespace tvcr::http {

class DeadlineList;

class DeadlineHook {
 public:
  virtual ~DeadlineHook() = default;
  virtual void on_deadline() = 0;

 private:
  friend class DeadlineList;
  DeadlineHook* prev_ = nullptr;
  DeadlineHook* next_ = nullptr;
  DeadlineList* list_ = nullptr;
  std::chrono::steady_clock::time_point at_{};
};

class DeadlineList {
 public:
  using Clock = std::chrono::steady_clock;

  DeadlineList(boost::asio::io_context& context, Clock::duration duration)
      : timer_(context), duration_(duration) {}
  DeadlineList(const DeadlineList&) = delete;
  DeadlineList& operator=(const DeadlineList&) = delete;

  // (Re)arms the hook to expire one duration from now, taking it off any other list.
  void arm(DeadlineHook& hook) {
    disarm(hook);
    hook.at_ = Clock::now() + duration_;
    hook.list_ = this;
    hook.prev_ = tail_;
    if (tail_) {
      tail_->next_ = &hook;
    } else {
      head_ = &hook;
    }
    tail_ = &hook;
    if (!waiting_) wait_for(hook.at_);
  }

  static void disarm(DeadlineHook& hook) {
    DeadlineList* list = hook.list_;
    if (!list) return;
    (hook.prev_ ? hook.prev_->next_ : list->head_) = hook.next_;
    (hook.next_ ? hook.next_->prev_ : list->tail_) = hook.prev_;
    hook.prev_ = hook.next_ = nullptr;
    hook.list_ = nullptr;
  }

  bool holds(const DeadlineHook& hook) const { return hook.list_ == this; }

  void cancel() { timer_.cancel(); }

 private:
  void wait_for(Clock::time_point at) {
    waiting_ = true;
    timer_.expires_at(at);
    timer_.async_wait([this](boost::system::error_code ec) { on_timer(ec); });
  }

  void on_timer(boost::system::error_code ec) {
    waiting_ = false;
    if (ec) return;
    const auto now = Clock::now();
    while (head_ && head_->at_ <= now) {
      DeadlineHook& expired = *head_;
      disarm(expired);
      try {
        expired.on_deadline();
      } catch (...) {
        // The others keep their deadlines whatever became of this one.
        if (head_ && !waiting_) wait_for(head_->at_);
        throw;
      }
    }
    if (head_ && !waiting_) wait_for(head_->at_);
  }

  boost::asio::steady_timer timer_;
  Clock::duration duration_;
  DeadlineHook* head_ = nullptr;
  DeadlineHook* tail_ = nullptr;
  bool waiting_ = false;
};

}  // namespace tvcr::http
