#pragma once
// How a completion queued on the loop (a timer, a post, an I/O wait) finds out whether what it
// was queued for is still there: the owner holds a Lifeline, each completion a Ticket. The owner
// nulls the shared cell as it goes, and starts a new epoch when the piece of work its
// completions belong to ends (an exchange, a request, a connection's use), so a late completion
// is dropped for one load and one comparison, whichever of the two happened.
#include <cstdint>
#include <memory>

namespace tvcr {

template <class T>
class Lifeline {
  struct Cell {
    T* owner;
    std::uint64_t epoch;
  };

 public:
  explicit Lifeline(T* owner) : cell_(std::make_shared<Cell>(Cell{owner, 0})) {}
  ~Lifeline() { cell_->owner = nullptr; }
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;

  class Ticket {
   public:
    // The owner, while it lives and is still at the work the ticket was taken for.
    T* get() const { return cell_->epoch == epoch_ ? cell_->owner : nullptr; }

   private:
    friend class Lifeline;
    Ticket(std::shared_ptr<Cell> cell, std::uint64_t epoch)
        : cell_(std::move(cell)), epoch_(epoch) {}
    std::shared_ptr<Cell> cell_;
    std::uint64_t epoch_;
  };

  Ticket ticket() const { return Ticket(cell_, cell_->epoch); }
  // Tickets taken before now find nobody.
  void next_epoch() { ++cell_->epoch; }
  // For a check around a call that may end the work: the epoch before and after it differ.
  std::uint64_t epoch() const { return cell_->epoch; }
  // Tickets find nobody from now on, ahead of the owner's members going (a socket whose
  // destruction completes the waits that hold tickets).
  void cut() { cell_->owner = nullptr; }

 private:
  std::shared_ptr<Cell> cell_;
};

}  // namespace tvcr
