// Loading and parsing a 64 MiB package costs next to nothing beside reading
// the file: the parser only walks the area headers, and the package is held
// in one buffer (no second copy, also for a side-car pair).
//
// Counters: peak_MiB is the rise of the process's resident high-water mark
// over the resident size before the run; buffer_MiB the bytes held per image.
//
// Every set-up is checked: packages that cannot be made stop the program
// (exit status 1), and a benchmark whose load or parse does not give what it
// measures stops with an error, which also makes the exit status 1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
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
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) Fail(ec.message());
    created_ = true;

    ImageBuildSpec spec;
    spec.deviceId = DeviceId();
    spec.targets = {TargetId()};
    spec.versionText = "2.10 (05/21/2019)";
    spec.instructions.assign(4096, 0x5A);
    spec.payload.assign(kPackageSize - 1184 - 20 - 4 - spec.instructions.size(), 0xA5);
    std::vector<uint8_t> bytes;
    std::string error;
    if (!BuildImagePackage(spec, bytes, &error)) Fail("package: " + error);
    single_ = platform::JoinPath(dir_, "package.bin");
    if (!WriteBytes(single_, bytes)) Fail("cannot write " + single_);
    bytes = {};

    SideCarFiles files;
    spec.payload.resize(kPackageSize - 1184 - 20 - 4 - spec.instructions.size());
    if (!BuildSideCarPair(spec, files)) Fail("side-car pair");
    signature_ = platform::JoinPath(dir_, "package.compsig");
    zip_ = platform::JoinPath(dir_, "package.zip");
    if (!WriteBytes(signature_, files.signatureFile) || !WriteBytes(zip_, files.zipFile)) {
      Fail("cannot write " + signature_ + " and " + zip_);
    }

    // The end marker of a fingerprint block is searched through everything.
    std::vector<uint8_t> noEnd(kPackageSize, '-');
    std::vector<uint8_t> block = BuildFingerprintBlock(0, "\r\n");
    std::copy(block.begin(), block.begin() + 42, noEnd.begin());
    noEndMarker_ = platform::JoinPath(dir_, "no-end-marker.bin");
    if (!WriteBytes(noEndMarker_, noEnd)) Fail("cannot write " + noEndMarker_);
  }
  ~Packages() { Remove(); }

  std::string dir_, single_, signature_, zip_, noEndMarker_;

 private:
  void Remove() {
    if (!created_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Nothing can be measured without the packages.
  [[noreturn]] void Fail(const std::string& why) {
    std::fprintf(stderr, "images_bench: cannot make the test packages in %s: %s\n", dir_.c_str(), why.c_str());
    Remove();
    std::exit(1);
  }

  bool created_ = false;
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
    long length = -1;
    if (f && std::fseek(f.get(), 0, SEEK_END) == 0) length = std::ftell(f.get());
    if (length < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) {
      state.SkipWithError("cannot open or measure the package");
      break;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    size_t got = std::fread(bytes.data(), 1, bytes.size(), f.get());
    if (got != bytes.size()) {
      state.SkipWithError("short read");
      break;
    }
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
    if (!ok) {
      state.SkipWithError("package refused");
      break;
    }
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
    if (!LoadSignedPair(image, Files().signature_, Files().zip_)) {
      state.SkipWithError("pair refused");
      break;
    }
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
    if (image == nullptr) {
      state.SkipWithError("image not kept");
      break;
    }
    held = image->buffer.capacity();
  }
  memory.Report(state, held);
}

// The parse alone, on a buffer already in memory.
void BM_ParseOnly(benchmark::State& state) {
  FwImage image;
  if (!LoadImageFile(image.buffer, Files().single_)) {
    state.SkipWithError("cannot load the package");
    return;
  }
  for (auto _ : state) {
    bool ok = ParseImagePackage(image, image.buffer.data(), static_cast<int32_t>(image.buffer.size() - 2));
    if (!ok) {
      state.SkipWithError("package refused");
      break;
    }
  }
}

// Worst case for the parser: a fingerprint block whose end marker is missing
// makes it search all 64 MiB, and the package is refused.
void BM_ParseMissingEndMarker(benchmark::State& state) {
  FwImage image;
  if (!LoadImageFile(image.buffer, Files().noEndMarker_)) {
    state.SkipWithError("cannot load the package");
    return;
  }
  for (auto _ : state) {
    bool ok = ParseImagePackage(image, image.buffer.data(), static_cast<int32_t>(image.buffer.size() - 2));
    if (ok) {
      state.SkipWithError("a package without an end marker was accepted");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kPackageSize));
}

// Reports as the console reporter does and remembers whether a benchmark
// stopped with an error, for the exit status.
class CheckedReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) failed_ = failed_ || run.error_occurred;
    ConsoleReporter::ReportRuns(runs);
  }
  bool Failed() const { return failed_; }

 private:
  bool failed_ = false;
};

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadAndParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadSignedPair)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageListLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseMissingEndMarker)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  CheckedReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.Failed() ? 1 : 0;
}
