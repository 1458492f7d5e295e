// Sealed writes, reads and key listing of the encrypted store, in a temporary directory with a key
// file keyring (the store key is read from it for every seal and every open, as in the product).

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "platform/keyring.h"
#include "storage/storage.h"

namespace {

namespace fs = std::filesystem;
using namespace veltrano;

fs::path gRoot;

// Closes the store and opens an empty one in its own directory.
void openFreshStore(const std::string& name) {
  (void)storage::CloseBolt();
  ::setenv("VELTRANO_DB_PATH", (gRoot / name).c_str(), 1);
  if (auto opened = storage::InitBoltStorage(); !opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().text().c_str());
    std::exit(1);
  }
}

void fill(long count, std::size_t valueSize) {
  std::string value(valueSize, 'v');
  for (long i = 0; i < count; ++i) {
    if (!storage::SaveBoltString("key:" + std::to_string(i), value)) std::exit(1);
  }
}

void BM_SaveBoltString(benchmark::State& state) {
  openFreshStore("save-" + std::to_string(state.range(0)));
  std::string value(static_cast<std::size_t>(state.range(0)), 'v');
  long i = 0;
  for (auto _ : state) {
    if (!storage::SaveBoltString("key:" + std::to_string(i++), value)) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SaveBoltString)->Arg(64)->Arg(4096);

void BM_LoadBoltString(benchmark::State& state) {
  constexpr long kKeys = 10'000;
  openFreshStore("load-" + std::to_string(state.range(0)));
  fill(kKeys, static_cast<std::size_t>(state.range(0)));
  long i = 0;
  for (auto _ : state) {
    auto value = storage::LoadBoltString("key:" + std::to_string(i++ % kKeys));
    if (!value) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadBoltString)->Arg(64)->Arg(4096);

void BM_GetAllBoltKeys(benchmark::State& state) {
  openFreshStore("keys");
  fill(state.range(0), 64);
  for (auto _ : state) {
    auto keys = storage::GetAllBoltKeys();
    if (!keys || keys->size() != static_cast<std::size_t>(state.range(0))) state.SkipWithError("listing failed");
    benchmark::DoNotOptimize(keys);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetAllBoltKeys)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/veltrano-storage-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  gRoot = tmpl;
  ::setenv("XDG_DATA_HOME", (gRoot / "xdg").c_str(), 1);
  storage::setKeyring(platform::fileKeyring(gRoot / "keys"));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  (void)storage::CloseBolt();
  fs::remove_all(gRoot);
  return 0;
}
