// The relay API in process: check_progress, the JSON extractor and both together (what POST "/progress"
// does past the connection), against a registry pre-filled with 100,000 entries through the registry's own
// interface. No logger is installed, so the "Unknown" path costs no log line here.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "src/actions/progress.hpp"
#include "src/model/app_state.hpp"
#include "src/model/wire.hpp"

namespace {

using portwick::model::AppState;

constexpr std::size_t entries = 100'000;

std::string id_of(std::size_t i) {
  return "transfer-" + std::to_string(i);
}

// The shared state, filled once: a mix of queued, active and complete transfers.
const std::shared_ptr<AppState>& filled_state() {
  static const std::shared_ptr<AppState> state = [] {
    auto s = std::make_shared<AppState>();
    for (std::size_t i = 0; i < entries; ++i) {
      const std::uint64_t total = 1'000'000 + i;
      const std::uint64_t bytes = (i % 3 == 0) ? 0 : (i % 3 == 1) ? total / 2 : total;
      (void)s->registry.set(id_of(i), bytes,
                            (i % 5 == 0) ? std::nullopt : std::optional<std::uint64_t>(total));
    }
    return s;
  }();
  return state;
}

// Identifiers to look up, spread over the map; each thread starts at its own offset.
const std::vector<portwick::model::ProgressRequestBody>& lookups() {
  static const std::vector<portwick::model::ProgressRequestBody> ids = [] {
    std::vector<portwick::model::ProgressRequestBody> v;
    for (std::size_t i = 0; i < 4096; ++i) {
      v.push_back({id_of((i * 7919) % entries)});
    }
    return v;
  }();
  return ids;
}

web::Request progress_request(const std::string& id) {
  web::Request r;
  r.method = web::http::verb::post;
  r.target = r.path = "/progress";
  r.headers.set(web::http::field::content_type, "application/json");
  r.body = R"({"id":")" + id + R"("})";
  return r;
}

void BM_CheckProgress(benchmark::State& st) {
  const auto& state = filled_state();
  const auto& ids = lookups();
  std::size_t i = static_cast<std::size_t>(st.thread_index()) * 977;
  for (auto _ : st) {
    web::Response reply = portwick::actions::check_progress(state, ids[i++ % ids.size()]);
    benchmark::DoNotOptimize(reply.body.data());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CheckProgress)->Threads(1)->Threads(2)->UseRealTime();

void BM_CheckProgressUnknown(benchmark::State& st) {
  const auto& state = filled_state();
  const portwick::model::ProgressRequestBody unknown{"no-such-transfer"};
  for (auto _ : st) {
    web::Response reply = portwick::actions::check_progress(state, unknown);
    benchmark::DoNotOptimize(reply.body.data());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_CheckProgressUnknown)->Threads(1)->Threads(2)->UseRealTime();

void BM_ExtractProgressBody(benchmark::State& st) {
  const web::Request request = progress_request(id_of(4242));
  for (auto _ : st) {
    auto body = portwick::model::read_progress_request_body(request);
    benchmark::DoNotOptimize(body);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ExtractProgressBody)->Threads(1)->Threads(2)->UseRealTime();

void BM_ExtractRequestBody(benchmark::State& st) {
  web::Request request = progress_request("");
  request.target = request.path = "/request";
  // An upload's body: presigned fields of about 1 KiB as an escaped JSON string.
  std::string fields = R"({\"key\":\"uploads/)" + std::string(900, 'k') + R"(\",\"policy\":\"eyJ...\"})";
  request.body = R"({"id":"transfer-1","url":"https://storage.example/bucket","body":")" + fields +
                 R"(","path":"~/Documents/file.bin","action":2})";
  for (auto _ : st) {
    auto body = portwick::model::read_request_body(request);
    benchmark::DoNotOptimize(body);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(request.body.size()));
}
BENCHMARK(BM_ExtractRequestBody)->Threads(1)->Threads(2)->UseRealTime();

// Extractor and handler together, as the "/progress" route runs them for each request.
void BM_ProgressRoute(benchmark::State& st) {
  const auto& state = filled_state();
  std::vector<web::Request> requests;
  for (const auto& id : lookups()) {
    requests.push_back(progress_request(id.id));
  }
  std::size_t i = static_cast<std::size_t>(st.thread_index()) * 977;
  for (auto _ : st) {
    const web::Request& request = requests[i++ % requests.size()];
    auto body = portwick::model::read_progress_request_body(request);
    web::Response reply = body ? portwick::actions::check_progress(state, *body) : body.error().reply();
    benchmark::DoNotOptimize(reply.body.data());
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ProgressRoute)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
