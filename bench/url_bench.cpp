// Parse cost over the WPT inputs and typical API URLs, and the forwarder's per-request work.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "url/url.hpp"

namespace {

using tvcr::url::Url;

struct Case {
  std::string input;
  std::optional<Url> base;
};

std::vector<Case> wpt_cases() {
  std::vector<Case> cases;
  const auto data = tvcr::test::Json::load(std::string(TVCR_TEST_DATA) + "/wpt/urltestdata.json");
  if (!data) return cases;
  for (const auto& item : data->array()) {
    if (!item.is_object()) continue;
    Case c{item.find("input")->str(), std::nullopt};
    const auto* base = item.find("base");
    if (base && base->is_string()) {
      auto parsed = tvcr::url::parse(base->str());
      if (parsed) c.base = std::move(*parsed);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

std::vector<Case> api_cases() {
  const char* urls[] = {
      "https://api.talvessa.com/",
      "https://api.talvessa.com/v1/projects?page=2&per_page=50",
      "https://api.example.com/v1/users/8f14e45f-ceea-467f-a8f2-0b1c7a3d9e21/sessions",
      "http://127.0.0.1:8080/v1/health",
      "http://localhost:3000/api/v1/items?sort=-created_at&filter%5Bstate%5D=open",
      "https://eu-west-1.api.example.net:8443/v2/accounts/42/invoices/2024-11.pdf",
      "https://API.Example.COM:443/v1/search?q=tal+vessa&lang=en#results",
      "http://[::1]:9000/metrics",
      "https://user:secret@internal.example.org/v1/admin/audit?since=2026-01-01T00:00:00Z",
      "https://cdn.example.com/static/js/app.3f2a1b.min.js",
      "https://api.example.com/v1/a/b/../c/./d/%2e%2e/e?x=1&y=2&z=3",
      "https://b\xC3\xBC"
      "cher.example/v1/katalog",
      "wss://stream.example.com/v1/events?token=abc.def.ghi",
      "https://api.github.com/repos/owner/name/pulls?state=open&per_page=100",
      "https://www.googleapis.com/storage/v1/b/bucket/o/path%2Fto%2Fobject?alt=media",
      "http://10.0.0.12:5000/v1/jobs/12345/logs?follow=true&tail=200",
  };
  std::vector<Case> cases;
  for (const char* url : urls) cases.push_back({url, std::nullopt});
  return cases;
}

void run_parse(benchmark::State& state, const std::vector<Case>& cases) {
  std::size_t bytes = 0;
  for (const auto& c : cases) bytes += c.input.size();
  for (auto _ : state) {
    for (const auto& c : cases) {
      auto url = tvcr::url::parse(c.input, c.base ? &*c.base : nullptr);
      benchmark::DoNotOptimize(url);
    }
  }
  const auto per_iteration = static_cast<std::int64_t>(cases.size());
  state.SetItemsProcessed(state.iterations() * per_iteration);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
  // CPU time per URL, shown with its SI prefix ("245n" is 245 ns).
  state.counters["time_per_url"] = benchmark::Counter(
      static_cast<double>(per_iteration),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ParseWptInputs(benchmark::State& state) {
  static const std::vector<Case> cases = wpt_cases();
  run_parse(state, cases);
}
BENCHMARK(BM_ParseWptInputs);

void BM_ParseApiUrls(benchmark::State& state) {
  static const std::vector<Case> cases = api_cases();
  run_parse(state, cases);
}
BENCHMARK(BM_ParseApiUrls);

// Copy the upstream URL, set the request's path and query, read the serialisation.
void BM_RequestPath(benchmark::State& state) {
  const Url upstream = *tvcr::url::parse("https://api.talvessa.com/");
  for (auto _ : state) {
    Url copy = upstream;
    copy.set_pathname("/v1/projects/42/members");
    copy.set_query("page=2&per_page=50");
    benchmark::DoNotOptimize(copy.href().data());
  }
}
BENCHMARK(BM_RequestPath);

void BM_CopyOnly(benchmark::State& state) {
  const Url upstream = *tvcr::url::parse("https://api.talvessa.com/");
  for (auto _ : state) {
    Url copy = upstream;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_CopyOnly);

}  // namespace
