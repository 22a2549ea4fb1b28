// Copies a generated tree of 10,000 files (about 200 MB) with copy_tree and with `cp -r`,
// alternating, and rebrands 1,000 HTML files of 50 KB. Prints the median times, the copy ratio
// (copy_tree / cp -r) and the rebranding throughput. `index` times the copy alone against the
// copy followed by the static index of the copy (what start-up adds), and `index-100k` indexes a
// tree of 100,000 small files and prints the index's heap. Data lives under /tmp and is removed.
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "rebrand/copy_tree.hpp"
#include "rebrand/rebrand_html.hpp"
#include "rebrand/remove_tree.hpp"
#include "rebrand/wyrand.hpp"
#include "spa/static_index.hpp"

extern char** environ;

namespace {

using tvcr::rebrand::Wyrand;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10'000;
constexpr int kFilesPerDir = 100;
constexpr std::size_t kMeanFileSize = 20'000;
constexpr int kHtmlFiles = 1'000;
constexpr std::size_t kHtmlSize = 50 * 1024;
constexpr int kRounds = 3;

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
}

void make_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

std::size_t generate_tree(const std::string& root, int files = kFiles,
                          std::size_t mean_size = kMeanFileSize) {
  Wyrand rng(1);
  std::size_t total = 0;
  make_dir(root);
  std::string content;
  for (int i = 0; i < files; ++i) {
    const std::string dir = root + "/d" + std::to_string(i / kFilesPerDir);
    if (i % kFilesPerDir == 0) make_dir(dir);
    const std::size_t size = mean_size / 5 + rng.next() % (mean_size * 8 / 5);
    content.resize(size);
    for (std::size_t k = 0; k + 8 <= size; k += 8) {
      const std::uint64_t v = rng.next();
      std::memcpy(content.data() + k, &v, 8);
    }
    write_file(dir + "/f" + std::to_string(i) + ".bin", content);
    total += size;
  }
  return total;
}

// HTML-like text: tags, words with capitals, a non-ASCII character now and then; with
// `branded` the product name and the title appear once per file.
std::string html_page(Wyrand& rng, bool branded) {
  static const char* words[] = {"<div class=\"card\">",
                                "</div>",
                                "<span>",
                                "</span>",
                                "Table",
                                "Tab",
                                "Vessel",
                                "data",
                                "<a href=\"/x\">",
                                "</a>",
                                "caf\xc3\xa9",
                                "Total",
                                "Console",
                                "<title>",
                                "\n"};
  std::string page = branded ? "<title>Console</title><h1>Tal Vessa</h1>" : "<html>";
  while (page.size() + 32 < kHtmlSize) {
    page += words[rng.next() % (sizeof words / sizeof *words)];
    page += ' ';
  }
  page.resize(kHtmlSize, ' ');
  return page;
}

void generate_html(const std::string& root, bool branded) {
  Wyrand rng(2);
  make_dir(root);
  for (int i = 0; i < kHtmlFiles; ++i) {
    const std::string dir = root + "/p" + std::to_string(i / 100);
    if (i % 100 == 0) make_dir(dir);
    write_file(dir + "/page" + std::to_string(i) + ".html", html_page(rng, branded));
  }
}

double seconds(const std::function<void()>& run) {
  const auto start = Clock::now();
  run();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void cp_r(const std::string& from, const std::string& to) {
  const char* argv[] = {"cp", "-r", from.c_str(), to.c_str(), nullptr};
  pid_t pid;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::perror("cp");
    std::exit(1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::exit(1);
}

void copy_tree_into(const std::string& from, const std::string& to) {
  make_dir(to);
  if (auto err = tvcr::rebrand::copy_tree(from, to)) {
    std::fprintf(stderr, "copy_tree: %s\n", err->debug().c_str());
    std::exit(1);
  }
}

// Removed before the sync, so that neither tool pays for the other's write-back.
void settle(const std::string& copy) {
  tvcr::rebrand::remove_tree(copy);
  ::sync();
}

std::vector<double> rebrand_runs(const std::string& root) {
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    runs.push_back(seconds([&] {
      if (auto err = tvcr::rebrand::rebrand_html(root, "Acme")) std::exit(1);
    }));
  }
  return runs;
}

void bench_copy(const std::string& work) {
  const std::string src = work + "/src";

  const std::size_t bytes = generate_tree(src);
  ::sync();
  std::vector<double> ours, theirs;
  for (int round = 0; round < kRounds; ++round) {
    theirs.push_back(seconds([&] { cp_r(src, work + "/cp"); }));
    settle(work + "/cp");
    ours.push_back(seconds([&] { copy_tree_into(src, work + "/ours"); }));
    settle(work + "/ours");
  }
  const double ours_s = median(ours), cp_s = median(theirs);
  std::printf("tree copy: %d files, %.1f MB, median of %d\n", kFiles, bytes / 1e6, kRounds);
  std::printf("  copy_tree %.1f ms, cp -r %.1f ms, ratio %.2f (target <= 1.2)\n", ours_s * 1e3,
              cp_s * 1e3, ours_s / cp_s);
  tvcr::rebrand::remove_tree(src);
}

std::size_t heap_in_use() {
  const auto info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

tvcr::spa::StaticIndex index_of(const std::string& root) {
  return tvcr::spa::StaticIndex::build(
      {.root = root, .index_file = root + "/index.html", .catalogue = {}, .immutable = {}});
}

void print_index(const tvcr::spa::StaticIndex& index, std::size_t heap) {
  const auto& stats = index.stats();
  std::printf(
      "  index: %zu files, %zu in memory (%.1f MiB), %zu descriptors, %.1f MiB of head "
      "fields; heap %.1f MiB in all\n",
      stats.files, stats.in_memory, stats.memory_bytes / 1048576.0, stats.open_files,
      stats.rendered_bytes / 1048576.0, heap / 1048576.0);
}

// Start-up's copy with and without the index that follows it, alternating.
void bench_index(const std::string& work) {
  const std::string src = work + "/src";
  const std::size_t bytes = generate_tree(src);
  ::sync();
  std::vector<double> copy_only, with_index;
  for (int round = 0; round < kRounds; ++round) {
    copy_only.push_back(seconds([&] { copy_tree_into(src, work + "/plain"); }));
    settle(work + "/plain");
    std::size_t heap = 0;
    with_index.push_back(seconds([&] {
      copy_tree_into(src, work + "/indexed");
      const auto before = heap_in_use();
      const auto index = index_of(work + "/indexed");
      heap = heap_in_use() - before;
      if (round == 0) print_index(index, heap);
    }));
    settle(work + "/indexed");
  }
  const double plain_s = median(copy_only), indexed_s = median(with_index);
  std::printf("copy and index: %d files, %.1f MB, median of %d\n", kFiles, bytes / 1e6, kRounds);
  std::printf("  copy %.1f ms, copy and index %.1f ms, ratio %.3f (target <= 1.10)\n",
              plain_s * 1e3, indexed_s * 1e3, indexed_s / plain_s);
  tvcr::rebrand::remove_tree(src);
}

// A tree of 100,000 files of about 2 KB: how long the index takes and what it holds.
void bench_index_100k(const std::string& work) {
  const std::string src = work + "/many";
  const std::size_t bytes = generate_tree(src, 100'000, 2'000);
  ::sync();
  const auto before = heap_in_use();
  std::size_t heap = 0;
  const double index_s = seconds([&] {
    const auto index = index_of(src);
    heap = heap_in_use() - before;
    print_index(index, heap);
  });
  std::printf("index of 100,000 files (%.1f MB): %.1f ms\n", bytes / 1e6, index_s * 1e3);
  tvcr::rebrand::remove_tree(src);
}

void bench_rebrand(const std::string& work) {
  const double mb = kHtmlFiles * kHtmlSize / 1e6;
  generate_html(work + "/plain", false);
  ::sync();
  const auto plain = rebrand_runs(work + "/plain");
  const double plain_s = median(plain);
  const double best_s = *std::min_element(plain.begin(), plain.end());
  std::printf("rebranding: %d files of %zu KB, 5 runs\n", kHtmlFiles, kHtmlSize / 1024);
  std::printf("  without patterns: median %.1f ms, %.0f MB/s; best %.0f MB/s (target >= 500)\n",
              plain_s * 1e3, mb / plain_s, mb / best_s);
  generate_html(work + "/branded", true);
  ::sync();
  // After the first run the files hold the brand and are no longer rewritten: time one run.
  const double branded_s = seconds([&] {
    if (auto err = tvcr::rebrand::rebrand_html(work + "/branded", "Acme")) std::exit(1);
  });
  std::printf("  with patterns (rewritten) %.1f ms, %.0f MB/s\n", branded_s * 1e3, mb / branded_s);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string only = argc > 1 ? argv[1] : "";
  char pattern[] = "/tmp/tvcr-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string work = pattern;
  if (only.empty() || only == "copy") bench_copy(work);
  if (only.empty() || only == "rebrand") bench_rebrand(work);
  if (only == "index") bench_index(work);
  if (only == "index-100k") bench_index_100k(work);
  tvcr::rebrand::remove_tree(work);
  return 0;
}
