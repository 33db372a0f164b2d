// VUZA exchanges and SMBIOS lookups. The "allocs" counter is heap
// allocations per iteration: an exchange must make none.
#include <benchmark/benchmark.h>

// The counting operator new below is a replacement of the global one; g++
// takes its malloc/free pairing for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mp/smbios.h"
#include "mp/vuza.h"
#include "support/bytes.h"

namespace {

std::atomic<uint64_t> g_allocations{0};

// Answers every request at once with a success reply of the buffer's size.
class InstantChannel final : public VUZA::ChannelApi {
 public:
  uint32_t Initialize() override { return 0; }
  uint32_t Terminate() override { return 0; }
  uint32_t Create(HCHANNEL* channel, uint32_t) override {
    *channel = Handle();
    return 0;
  }
  uint32_t Close(HCHANNEL) override { return 0; }
  uint32_t PacketExchange(HCHANNEL, const void* request, void* response, int32_t length, int32_t) override {
    auto* out = static_cast<uint8_t*>(response);
    std::memcpy(out, request, 8);
    StoreU16(out, static_cast<uint16_t>(length));
    if (length >= 33) out[32] = 1;
    return 0;
  }
  uint32_t ResetAndVerify(HCHANNEL) override { return 0; }
  HCHANNEL Handle() { return reinterpret_cast<HCHANNEL>(&token_); }

 private:
  char token_ = 0;
};

template <typename Command>
void BM_Execute(benchmark::State& state) {
  InstantChannel channel;
  VUZA::ChannelApi* previous = VUZA::SetChannelApiForTesting(&channel);
  ChannelHolder holder{channel.Handle(), 0};
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    Command cmd;
    benchmark::DoNotOptimize(cmd.Execute(&holder));
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
  VUZA::SetChannelApiForTesting(previous);
}
BENCHMARK(BM_Execute<VUZA::CMD::GetStatus>);
BENCHMARK(BM_Execute<VUZA::CMD::QuillonInventory>);
BENCHMARK(BM_Execute<VUZA::CMD::APML>);

// A table of 2000 structures with strings, walked whole and searched.
std::vector<uint8_t> LargeTable() {
  std::vector<uint8_t> table;
  for (int i = 0; i < 2000; ++i) {
    uint8_t type = static_cast<uint8_t>(i % 2 ? 216 : 17);
    uint8_t record[12] = {type, 12, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 8, 0, 1, 2};
    table.insert(table.end(), record, record + sizeof record);
    const char strings[] = "Name of the device\0v1.50 01/01/2020\0";
    table.insert(table.end(), strings, strings + sizeof strings);
  }
  return table;
}

void BM_SmbiosIndex(benchmark::State& state) {
  const std::vector<uint8_t> bytes = LargeTable();
  uint64_t before = g_allocations.load();
  for (auto _ : state) {
    SmbiosTable table(bytes);  // one copy of the table: 1 alloc, which shows the counter counts
    benchmark::DoNotOptimize(table.StructureCount());
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_SmbiosIndex);

void BM_SmbiosFindOem(benchmark::State& state) {
  SmbiosTable table(LargeTable());
  for (auto _ : state) {
    SmbiosStructure s = table.FindOem(8, 5);
    benchmark::DoNotOptimize(s.String(1));
  }
}
BENCHMARK(BM_SmbiosFindOem);

}  // namespace

void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
