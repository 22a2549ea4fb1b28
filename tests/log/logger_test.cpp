/*
 * Checks the text of log lines, the choice of colour, and how lines reach a descriptor. The layout
 * tests format into a buffer at a fixed time and compare whole lines. The writing tests give the
 * logger the write end of a pipe and read back what arrived. Holding lines is a setting of the
 * thread and not of the logger, so a test that turns it on must turn it off again before it ends.
 */
#include "log/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "log/log.hpp"

namespace tvcr::log {
namespace {

// 2024-06-10T12:34:56Z
constexpr std::time_t kNow = 1718022896;

// Formats one line at the fixed time. The text is taken from the buffer, so no real descriptor is
// needed and -1 is passed.
std::string line(Mode mode, bool colour, Level level, std::string_view target,
                 std::string_view message) {
  Logger logger(Filter::parse("trace", nullptr), mode, colour, -1);
  fmt::memory_buffer out;
  logger.format_line(out, level, target, message, kNow);
  return fmt::to_string(out);
}

TEST(PlainLine, LayoutPerLevel) {
  const struct {
    Level level;
    const char* expected;
  } cases[] = {
      {Level::Error, "[2024-06-10T12:34:56Z ERROR tal_vessa_console_runner] hello\n"},
      {Level::Warn, "[2024-06-10T12:34:56Z WARN  tal_vessa_console_runner] hello\n"},
      {Level::Info, "[2024-06-10T12:34:56Z INFO  tal_vessa_console_runner] hello\n"},
      {Level::Debug, "[2024-06-10T12:34:56Z DEBUG tal_vessa_console_runner] hello\n"},
      {Level::Trace, "[2024-06-10T12:34:56Z TRACE tal_vessa_console_runner] hello\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(line(Mode::Plain, false, c.level, "tal_vessa_console_runner", "hello"), c.expected);
  }
}

TEST(PlainLine, EmptyTargetAndMultiLineMessage) {
  EXPECT_EQ(line(Mode::Plain, false, Level::Info, "", "x"), "[2024-06-10T12:34:56Z INFO ] x\n");
  // Each newline inside the message is followed by four spaces, so a trailing newline gives a last
  // line of blanks before the record's own newline.
  EXPECT_EQ(line(Mode::Plain, false, Level::Warn, "t", "one\ntwo\n"),
            "[2024-06-10T12:34:56Z WARN  t] one\n    two\n    \n");
}

TEST(PlainLine, ColourWrapsBracketsAndPaddedLevel) {
  // The padding blank of "INFO " lies inside the colour codes, so columns line up as they do
  // without colour.
  EXPECT_EQ(line(Mode::Plain, true, Level::Info, "t", "m"),
            "\x1b[90m[\x1b[0m2024-06-10T12:34:56Z \x1b[32mINFO \x1b[0m t\x1b[90m]\x1b[0m m\n");
  EXPECT_NE(line(Mode::Plain, true, Level::Error, "t", "m").find("\x1b[1;31mERROR\x1b[0m"),
            std::string::npos);
}

TEST(SystemdLine, ShortensTargetsAndKeepsMessage) {
  // Colour is requested here, yet this mode writes no escape codes. It also leaves the message's
  // own newline without indentation.
  EXPECT_EQ(line(Mode::Systemd, true, Level::Info, "tal_vessa_console_runner::settings", "a\nb"),
            "[INFO] [settings] a\nb\n");
  EXPECT_EQ(line(Mode::Systemd, false, Level::Warn, "tal_vessa_console_runner", "x"),
            "[WARN] [tal_vessa_console_runner] x\n");
  EXPECT_EQ(line(Mode::Systemd, false, Level::Error, "actix_server::builder", "x"),
            "[ERROR] [actix_server::builder] x\n");
  // Both repeated segments go, which leaves x::y. The bare name two checks above has no "::" after
  // it and stays whole.
  EXPECT_EQ(line(Mode::Systemd, false, Level::Debug,
                 "x::tal_vessa_console_runner::tal_vessa_console_runner::y", "m"),
            "[DEBUG] [x::y] m\n");
}

TEST(ColourChoice, FollowsTheOrderOfTheRules) {
  using O = std::optional<std::string_view>;
  // Rows fill ColourEnv by position, so swapping two fields of the same type would change what a
  // row tests without a compile error. The unknown style "bogus" gives the same result as "auto".
  const struct {
    ColourEnv env;
    bool colour;
  } cases[] = {
      {{O("always"), {}, {}, {}, {}, {}, false}, true},
      {{O("never"), {}, {}, {}, O("xterm"), {}, true}, false},
      {{O("auto"), {}, {}, {}, O("xterm"), {}, true}, true},
      {{O("bogus"), {}, {}, {}, O("xterm"), {}, true}, true},
      {{{}, O("1"), O("1"), {}, O("xterm"), {}, true}, false},  // NO_COLOR first
      {{{}, O(""), O("1"), {}, {}, {}, false}, true},           // empty NO_COLOR ignored
      {{{}, {}, {}, O("0"), O("xterm"), {}, true}, false},      // CLICOLOR=0
      {{{}, {}, {}, {}, O("xterm"), {}, false}, false},         // not a terminal
      {{{}, {}, {}, {}, O("dumb"), {}, true}, false},
      {{{}, {}, {}, {}, O("dumb"), O("true"), true}, true},  // CI set
      {{{}, {}, {}, O("1"), {}, {}, true}, true},            // CLICOLOR set
      {{{}, {}, {}, {}, {}, {}, true}, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The rows have no names, so the index tells which one failed.
    EXPECT_EQ(choose_colour(c.env), c.colour) << "case " << i;
    ++i;
  }
}

TEST(LoggerWrite, FiltersByTargetAndPatternAndWritesWholeLines) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // A line must pass both tests: the level for its target and the pattern "keep". "app" also
  // covers "app::x".
  Logger logger(Filter::parse("warn,app=debug/keep", nullptr), Mode::Systemd, false, fds[1]);
  const auto log = [&](Level level, std::string_view target, std::string_view msg) {
    logger.log(level, target, "{}", fmt::make_format_args(msg));
  };
  log(Level::Debug, "app::x", "keep me");
  // Admitted by level but lacks "keep"; the next line has "keep" but Info is too verbose for
  // "other", which falls under "warn".
  log(Level::Debug, "app::x", "drop me");
  log(Level::Info, "other", "keep not admitted");
  log(Level::Warn, "other", "keep warn");
  ::close(fds[1]);
  // Both short lines are already in the pipe, so one read collects them, and the string is then
  // cut to the number of bytes read.
  std::string got(256, '\0');
  got.resize(static_cast<std::size_t>(::read(fds[0], got.data(), got.size())));
  ::close(fds[0]);
  EXPECT_EQ(got, "[DEBUG] [app::x] keep me\n[WARN] [other] keep warn\n");
}

// Reads until the pipe is empty or closed. The descriptor must be non-blocking: an empty pipe then
// makes read return -1 and ends the loop, where a blocking one would wait while the write end is
// open.
std::string drain(int fd) {
  std::string got;
  char chunk[4096];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
    got.append(chunk, static_cast<std::size_t>(n));
  return got;
}

// A worker holds its access records for one turn of its loop: nothing is written until the
// flush, a warning or error first writes what is held so the order of lines is kept, and the
// flush is scheduled once per batch.
TEST(LoggerWrite, HeldLinesLeaveTogetherAndKeepTheirOrder) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  Logger logger(Filter::parse("trace", nullptr), Mode::Systemd, false, fds[1]);
  const auto log = [&](Level level, std::string_view msg) {
    logger.log(level, "t", "{}", fmt::make_format_args(msg));
  };
  int scheduled = 0;
  // The callback is a plain function without captures, so the counter travels through the pointer
  // and must outlive the holding.
  hold_lines_on_this_thread([](void* count) { ++*static_cast<int*>(count); }, &scheduled);

  log(Level::Info, "a");
  log(Level::Debug, "b");
  EXPECT_EQ(drain(fds[0]), "");
  // Two lines are held, but only the first of a batch asks for a flush.
  EXPECT_EQ(scheduled, 1);
  flush_held_lines();
  EXPECT_EQ(drain(fds[0]), "[INFO] [t] a\n[DEBUG] [t] b\n");

  log(Level::Info, "c");
  // The error pushes out "c" and then itself, in that order. "e" comes after and is held again.
  log(Level::Error, "d");
  log(Level::Info, "e");
  EXPECT_EQ(drain(fds[0]), "[INFO] [t] c\n[ERROR] [t] d\n");
  EXPECT_EQ(scheduled, 2);  // "e" waits for the flush already scheduled

  hold_lines_on_this_thread(nullptr, nullptr);  // stopping also writes what is held
  EXPECT_EQ(drain(fds[0]), "[INFO] [t] e\n");
  // With holding off, a line is written at once and needs no flush.
  log(Level::Info, "f");
  EXPECT_EQ(drain(fds[0]), "[INFO] [t] f\n");
  ::close(fds[0]);
  ::close(fds[1]);
}

// A long turn writes early instead of growing its buffer without bound.
TEST(LoggerWrite, HeldLinesAreBounded) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  // The hundred lines exceed the usual 64 KiB of a Linux pipe, and a full non-blocking pipe
  // refuses data, so more room is requested.
  int size = 1 << 20;
  ::fcntl(fds[1], F_SETPIPE_SZ, size);
  Logger logger(Filter::parse("info", nullptr), Mode::Systemd, false, fds[1]);
  int scheduled = 0;
  hold_lines_on_this_thread([](void* count) { ++*static_cast<int*>(count); }, &scheduled);
  const std::string msg(1000, 'x');
  for (int i = 0; i < 100; ++i) logger.log(Level::Info, "t", "{}", fmt::make_format_args(msg));
  std::string got = drain(fds[0]);
  // No flush was called, so anything read here was written early, because the buffer had grown.
  EXPECT_GT(got.size(), 0u);
  // A line takes 11 + 1000 + 1 = 1012 bytes, 101200 for all hundred. Staying under 101000 shows
  // that at least one line is still held.
  EXPECT_LT(got.size(), 100u * 1010u);
  // An early write ends at a line boundary and does not cut a record in two.
  EXPECT_EQ(got.back(), '\n');
  // Must come before the pipe is closed and the counter goes out of scope, since the held rest is
  // written now.
  hold_lines_on_this_thread(nullptr, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace tvcr::log
