#pragma once
// The body of an answer that comes from a file: sent with sendfile while its data is in the page
// cache, read on the worker's blocking pool where it is not (so that the loop never waits for the
// disk), and read at once into the first send when the file is small.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/unique_fd.hpp"

namespace tvcr::http {

class FileBody {
 public:
  // A read of data not in the page cache, to run on the blocking pool. It carries copies of what
  // it needs: the connection may be gone by the time it runs, never its buffer.
  struct ColdRead {
    int fd = -1;
    std::uint64_t offset = 0;
    std::size_t len = 0;
    char* into = nullptr;
    // Bytes read, or -1 with the error number in `err`.
    ssize_t run(int& err) const;
  };

  // How a turn of sending ended.
  enum class Step : std::uint8_t {
    Done,      // the whole file is sent
    TurnOver,  // the turn's budget is spent; the rest waits behind other work
    Cold,      // the next chunk is not in the page cache: read it with `cold_read`
    Blocked,   // the socket takes no more for now
    Failed,    // the peer is gone or the file cannot be read
  };
  struct Turn {
    Step step = Step::Done;
    std::size_t cold_len = 0;  // with Cold
    std::uint64_t sent = 0;    // bytes that left in this turn
  };

  void start(UniqueFd file, std::uint64_t offset, std::uint64_t length);
  // A descriptor its owner keeps open for longer than the answer lasts.
  void start_borrowed(int file, std::uint64_t offset, std::uint64_t length);
  std::uint64_t left() const { return left_; }
  // The size of the next piece to send or read.
  std::size_t next_chunk() const;
  bool chunk_is_cached(std::size_t len);

  // Reads from the page cache only (-1 with EAGAIN where the disk would be needed); what was
  // read counts as sent.
  ssize_t read_cached(char* into, std::size_t len);
  // sendfile until the file is sent, the socket is full, data is cold or `budget` is spent.
  Turn send_turn(int socket, std::size_t budget);
  ColdRead cold_read(std::size_t len);
  // After a cold read of `n` bytes: they wait in `cold_data` and count as sent.
  const char* take_cold(std::size_t n);

  // Chunk boundaries must not become short packets, and the head shares the first one.
  void cork(int socket) { set_cork(socket, true); }
  void uncork(int socket) {
    if (corked_) set_cork(socket, false);
  }

  // The connection closed: the descriptor goes, the buffer stays for a read still under way.
  void close_file() {
    file_.reset();
    fd_ = -1;
  }
  // The answer will not carry the file.
  void drop() {
    close_file();
    left_ = 0;
  }
  // Ready for the next request. True when a buffer worth returning to the system was freed.
  bool clear();

 private:
  void begin(int file, std::uint64_t offset, std::uint64_t length);
  void set_cork(int socket, bool on);
  void advance(std::uint64_t n) {
    offset_ += n;
    left_ -= n;
  }

  UniqueFd file_;  // owned, unless the descriptor is borrowed
  int fd_ = -1;    // the file's descriptor, owned or borrowed
  std::uint64_t offset_ = 0;
  std::uint64_t left_ = 0;
  std::uint64_t cached_until_ = 0;  // file bytes before this offset were found in the page cache
  std::unique_ptr<char[]> cold_chunk_;
  bool corked_ = false;
};

}  // namespace tvcr::http
