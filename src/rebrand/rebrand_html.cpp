/*
 * Pulls paths from the walk one at a time and reads, checks, rebrands and writes back each file
 * before asking for the next. An error therefore leaves earlier files already rewritten.
 */
#include "rebrand/rebrand_html.hpp"

#include "core/fatal.hpp"
#include "core/utf8.hpp"
#include "log/log.hpp"
#include "rebrand/html_walk.hpp"
#include "rebrand/text_rebrand.hpp"
#include "rebrand/whole_file.hpp"

namespace tvcr::rebrand {

Status rebrand_html(const std::string& root, std::string_view brand) {
  HtmlWalk walk(root, kHtmlMaxDepth);
  Rebrander rebrander(brand);
  // Both buffers live outside the loop so that their capacity is reused between files.
  std::string content;
  std::string rewritten;
  while (auto path = walk.next()) {
    if (auto err = read_whole_file(*path, content)) return err;
    if (auto bad = check_utf8(content)) fatal("Failed utf8 parsing file", utf8::describe(*bad));
    if (!rebrander.apply(content, rewritten)) continue;
    if (auto err = write_whole_file(*path, rewritten)) return err;
    if (log::enabled(log::Level::Debug)) {
      log::debug(log::target::rebrand, "Rebranded {}", utf8::to_lossy(*path));
    }
  }
  return std::nullopt;
}

}  // namespace tvcr::rebrand
