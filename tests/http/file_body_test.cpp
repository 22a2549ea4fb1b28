#include "http/file_body.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/worker.hpp"

namespace tvcr::http {
namespace {

// A file of known bytes, unlinked at once so that only its descriptor keeps it.
UniqueFd file_of(const std::string& bytes) {
  char name[] = "/tmp/tvcr-file-body-XXXXXX";
  UniqueFd fd(::mkstemp(name));
  EXPECT_TRUE(fd.valid());
  ::unlink(name);
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  return fd;
}

std::string pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// The sending end is non-blocking, as the connection's is; the other end is drained by the test.
struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void drain(std::string& into) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds[1], buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<std::size_t>(n));
    }
  }
};

enum class Path { Sendfile, Cached, Cold };

// Every chunk may take any of the three ways out; the receiver must see each byte of the range
// once and in order, and the body must end exactly at the range's end.
TEST(FileBody, EveryByteOfTheRangeLeavesOnceWhicheverWayEachChunkTakes) {
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    std::vector<Path> paths;  // cycled, one per step
    std::size_t budget;
  };
  const std::string bytes = pattern(3 * kFileChunk + 4321);
  const Case cases[] = {
      {0, bytes.size(), {Path::Sendfile}, kFileTurn},
      {100, bytes.size() - 100, {Path::Sendfile}, 1000},  // many short turns
      {7, 2 * kFileChunk + 5, {Path::Cold}, kFileTurn},
      {5, 2 * kFileChunk + 3, {Path::Sendfile}, kFileTurn},  // a range that ends before the file
      {0, kInlineFile, {Path::Cached}, kFileTurn},
      {3, bytes.size() - 10, {Path::Cached, Path::Cold, Path::Sendfile}, 5000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    FileBody body;
    body.start(file_of(bytes), c.offset, c.length);
    Pipe pipe;
    std::string received;
    std::uint64_t counted = 0;
    char scratch[kFileChunk];
    auto write_all = [&](const char* data, std::size_t n) {
      while (n > 0) {
        const ssize_t w = ::write(pipe.fds[0], data, n);
        if (w < 0) {
          ASSERT_EQ(errno, EAGAIN);
          pipe.drain(received);
          continue;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
      }
    };
    auto read_cold = [&](std::size_t len) {
      int err = -1;
      const FileBody::ColdRead read = body.cold_read(len);
      const ssize_t n = read.run(err);
      ASSERT_EQ(err, 0);
      ASSERT_GT(n, 0);
      const std::size_t size = static_cast<std::size_t>(n);
      write_all(body.take_cold(size), size);
      counted += size;
    };
    bool cold_used = false;
    for (std::size_t step = 0; body.left() > 0; ++step) {
      ASSERT_LT(step, 10000u);
      const std::size_t len = body.next_chunk();
      ASSERT_GT(len, 0u);
      switch (c.paths[step % c.paths.size()]) {
        case Path::Cached: {
          const ssize_t n = body.read_cached(scratch, len);
          ASSERT_GT(n, 0);
          write_all(scratch, static_cast<std::size_t>(n));
          counted += static_cast<std::uint64_t>(n);
          break;
        }
        case Path::Cold:
          cold_used = true;
          read_cold(len);
          break;
        case Path::Sendfile: {
          const FileBody::Turn turn = body.send_turn(pipe.fds[0], c.budget);
          counted += turn.sent;
          ASSERT_NE(turn.step, FileBody::Step::Failed);
          // A turn stops at the first chunk that reaches its budget.
          EXPECT_LT(turn.sent, c.budget + kFileChunk);
          if (turn.step == FileBody::Step::Done) {
            EXPECT_EQ(body.left(), 0u);
          } else if (turn.step == FileBody::Step::TurnOver) {
            EXPECT_GE(turn.sent, c.budget);
          }
          if (turn.step == FileBody::Step::Blocked) pipe.drain(received);
          // Data the page cache has dropped goes the blocking pool's way, as in the server.
          if (turn.step == FileBody::Step::Cold) {
            cold_used = true;
            read_cold(turn.cold_len);
          }
          break;
        }
      }
    }
    pipe.drain(received);
    EXPECT_EQ(counted, c.length);
    EXPECT_EQ(received, bytes.substr(c.offset, c.length));
    EXPECT_EQ(body.send_turn(pipe.fds[0], c.budget).step, FileBody::Step::Done);
    // Only a body that needed the cold buffer has memory to give back.
    EXPECT_EQ(body.clear(), cold_used);
  }
}

}  // namespace
}  // namespace tvcr::http
