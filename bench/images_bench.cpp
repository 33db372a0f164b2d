// Loading and parsing a 64 MiB package costs next to nothing beside reading
// the file: the parser only walks the area headers, and the package is held
// in one buffer (no second copy, also for a side-car pair).
//
// Counters: peak_MiB is the rise of the process's resident high-water mark
// over the resident size before the run; buffer_MiB the bytes held per image.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "images/fw_id.h"
#include "images/fw_image.h"
#include "images/fw_image_list.h"
#include "images/image_builder.h"
#include "images/image_layout.h"
#include "mp/fw_inventory.h"
#include "platform/memory_usage.h"
#include "platform/platform.h"

namespace {

constexpr size_t kPackageSize = image_layout::kMaxPackageSize;
constexpr double kMiB = 1024.0 * 1024.0;

FwId DeviceId() {
  FwId id{};
  ParseFwId("{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}", id);
  return id;
}

FwId TargetId() {
  FwId id{};
  ParseFwId("{aeec3229-69cc-43d8-bd0e-61dc3406f71b}", id);
  return id;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
  return f && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) == bytes.size();
}

// The package files, made once and removed at exit.
class Packages {
 public:
  Packages() {
    std::random_device random;
    dir_ = platform::JoinPath(platform::TempDirectory(), "quillon-bench-images-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);

    ImageBuildSpec spec;
    spec.deviceId = DeviceId();
    spec.targets = {TargetId()};
    spec.versionText = "2.10 (05/21/2019)";
    spec.instructions.assign(4096, 0x5A);
    spec.payload.assign(kPackageSize - 1184 - 20 - 4 - spec.instructions.size(), 0xA5);
    std::vector<uint8_t> bytes;
    BuildImagePackage(spec, bytes);
    single_ = platform::JoinPath(dir_, "package.bin");
    WriteBytes(single_, bytes);
    bytes = {};

    SideCarFiles files;
    spec.payload.resize(kPackageSize - 1184 - 20 - 4 - spec.instructions.size());
    BuildSideCarPair(spec, files);
    signature_ = platform::JoinPath(dir_, "package.compsig");
    zip_ = platform::JoinPath(dir_, "package.zip");
    WriteBytes(signature_, files.signatureFile);
    WriteBytes(zip_, files.zipFile);

    // The end marker of a fingerprint block is searched through everything.
    std::vector<uint8_t> noEnd(kPackageSize, '-');
    std::vector<uint8_t> block = BuildFingerprintBlock(0, "\r\n");
    std::copy(block.begin(), block.begin() + 42, noEnd.begin());
    noEndMarker_ = platform::JoinPath(dir_, "no-end-marker.bin");
    WriteBytes(noEndMarker_, noEnd);
  }
  ~Packages() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_, single_, signature_, zip_, noEndMarker_;
};

Packages& Files() {
  static Packages packages;
  return packages;
}

class PeakMemory {
 public:
  PeakMemory() {
    platform::ResetPeakMemoryUsage();
    before_ = platform::GetMemoryUsage().residentBytes;
  }
  void Report(benchmark::State& state, size_t bufferBytes) {
    uint64_t peak = platform::GetMemoryUsage().peakResidentBytes;
    state.counters["peak_MiB"] = peak > before_ ? static_cast<double>(peak - before_) / kMiB : 0.0;
    state.counters["buffer_MiB"] = static_cast<double>(bufferBytes) / kMiB;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPackageSize));
  }

 private:
  uint64_t before_ = 0;
};

// The baseline: the file read into a vector with the C library, nothing else.
void BM_PlainRead(benchmark::State& state) {
  const std::string& path = Files().single_;
  PeakMemory memory;
  size_t held = 0;
  for (auto _ : state) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
    std::fseek(f.get(), 0, SEEK_END);
    long length = std::ftell(f.get());
    std::fseek(f.get(), 0, SEEK_SET);
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    size_t got = std::fread(bytes.data(), 1, bytes.size(), f.get());
    benchmark::DoNotOptimize(got);
    held = bytes.capacity();
  }
  memory.Report(state, held);
}

void BM_LoadAndParse(benchmark::State& state) {
  const std::string& path = Files().single_;
  PeakMemory memory;
  size_t held = 0;
  for (auto _ : state) {
    FwImage image;
    bool ok = LoadImageFile(image.buffer, path) &&
              ParseImagePackage(image, image.buffer.data(), static_cast<int32_t>(image.buffer.size() - 2));
    if (!ok) state.SkipWithError("package refused");
    FwVersion v = GetImageVersion(image);
    benchmark::DoNotOptimize(v);
    held = image.buffer.capacity();
  }
  memory.Report(state, held);
}

void BM_LoadSignedPair(benchmark::State& state) {
  PeakMemory memory;
  size_t held = 0;
  for (auto _ : state) {
    FwImage image;
    if (!LoadSignedPair(image, Files().signature_, Files().zip_)) state.SkipWithError("pair refused");
    held = image.buffer.capacity();
  }
  memory.Report(state, held);
}

// What the image list does per file: load, parse, match, judge.
void BM_ImageListLoad(benchmark::State& state) {
  FwInventory inventory;
  FwVersion installed;
  ParseVersionText(installed, "2.09");
  inventory.AddDevice({DeviceId(), installed});
  inventory.AddTargetId(TargetId());
  PeakMemory memory;
  size_t held = 0;
  for (auto _ : state) {
    FwImageList list;
    FwImage* image = list.Load(Files().single_, inventory);
    if (image == nullptr) state.SkipWithError("image not kept");
    held = image != nullptr ? image->buffer.capacity() : 0;
  }
  memory.Report(state, held);
}

// The parse alone, on a buffer already in memory.
void BM_ParseOnly(benchmark::State& state) {
  FwImage image;
  LoadImageFile(image.buffer, Files().single_);
  for (auto _ : state) {
    bool ok = ParseImagePackage(image, image.buffer.data(), static_cast<int32_t>(image.buffer.size() - 2));
    benchmark::DoNotOptimize(ok);
  }
}

// Worst case for the parser: a fingerprint block whose end marker is missing
// makes it search all 64 MiB.
void BM_ParseMissingEndMarker(benchmark::State& state) {
  FwImage image;
  LoadImageFile(image.buffer, Files().noEndMarker_);
  for (auto _ : state) {
    bool ok = ParseImagePackage(image, image.buffer.data(), static_cast<int32_t>(image.buffer.size() - 2));
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPackageSize));
}

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSignedPair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageListLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseMissingEndMarker)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
