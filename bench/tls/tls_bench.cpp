// The per-transfer cost of the client's TLS set-up: Client::create() with the default configuration (what
// each download and upload makes first, whatever its URL), a client with other TLS settings, and, for
// reference, one load of the system's trust anchors (OpenSSL's default verify paths, SSL_CERT_FILE honoured).
#include <benchmark/benchmark.h>
#include <openssl/x509_vfy.h>

#include "http_client/client.hpp"

namespace {

void BM_ClientCreateDefault(benchmark::State& state) {
  for (auto _ : state) {
    http_client::Client client = http_client::Client::create();
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_ClientCreateDefault)->Unit(benchmark::kMicrosecond);

void BM_ClientBuildOtherTlsSettings(benchmark::State& state) {
  for (auto _ : state) {
    auto client = http_client::ClientBuilder().min_tls_version(http_client::TlsVersion::Tls1_2).build();
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_ClientBuildOtherTlsSettings)->Unit(benchmark::kMicrosecond);

void BM_LoadSystemAnchors(benchmark::State& state) {
  for (auto _ : state) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_set_default_paths(store);
    X509_STORE_free(store);
  }
}
BENCHMARK(BM_LoadSystemAnchors)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
