// Extract on a release-sized archive (a few thousand files, about 200 MB) beside
// GNU tar unpacking the same archive in the same run. Our extraction syncs every
// file to disk and checks every entry; tar does neither, so the ratio shows what
// that costs. BENCH_DIR chooses the file system (default: the temp directory).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "desktopupdate/archive.h"
#include "desktopupdate/tarball.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace du = vesk::desktopupdate;

struct Fixture {
  fs::path dir;
  fs::path archive;
  size_t files = 0;
  size_t bytes = 0;

  Fixture() {
    const char* env = std::getenv("BENCH_DIR");
    dir = fs::path(env ? env : fs::temp_directory_path().string()) / ("vesk-extract-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    archive = dir / "release.tar.gz";
    std::mt19937_64 rng(42);
    std::vector<du::testing::TarEntry> entries = {du::testing::TarEntry::dir("VESK.app/")};
    // Shaped like an app bundle: many small resources, some mid-sized libraries,
    // a few large binaries; half the bytes compress well, half do not.
    const size_t target = 200u << 20;
    for (size_t i = 0; bytes < target; ++i) {
      size_t size = i % 500 == 0 ? (8u << 20) : i % 40 == 0 ? (512u << 10) : 4096 + rng() % 60000;
      std::string data(size, '\0');
      if (i % 2) {
        for (size_t k = 0; k + 8 <= size; k += 8) {
          uint64_t v = rng();
          std::memcpy(&data[k], &v, 8);
        }
      } else {
        for (size_t k = 0; k < size; ++k) data[k] = "resource text line\n"[k % 19];
      }
      std::string name = "VESK.app/Contents/Resources/d" + std::to_string(i % 64) + "/f" + std::to_string(i);
      entries.push_back(du::testing::TarEntry::file(name, std::move(data), i % 10 == 0 ? 0755 : 0644));
      bytes += size;
      ++files;
    }
    du::testing::writeTarGz(archive.string(), entries);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Extract(benchmark::State& state) {
  auto& f = fixture();
  const fs::path dest = f.dir / "extract";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    state.ResumeTiming();
    auto r = du::Extract(f.archive.string(), dest.string(), "macos");
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.counters["files"] = static_cast<double>(f.files);
}

void BM_GnuTar(benchmark::State& state) {
  auto& f = fixture();
  const fs::path dest = f.dir / "tar";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dest);
    fs::create_directories(dest);
    state.ResumeTiming();
    std::string a = f.archive.string(), d = dest.string();
    const char* argv[] = {"/bin/tar", "-xzf", a.c_str(), "-C", d.c_str(), nullptr};
    pid_t pid;
    int status = 0;
    if (posix_spawn(&pid, "/bin/tar", nullptr, nullptr, const_cast<char**>(argv), environ) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("tar failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.counters["files"] = static_cast<double>(f.files);
}

BENCHMARK(BM_Extract)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_GnuTar)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Prints the usual table, then the ratio of the two.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> perIteration;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (!r.error_occurred && r.iterations > 0) {
        perIteration[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  auto& f = fixture();
  std::printf("archive: %zu files, %.1f MB unpacked, %.1f MB compressed, in %s\n", f.files, f.bytes / 1e6,
              fs::file_size(f.archive) / 1e6, f.dir.c_str());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto e = reporter.perIteration.find("BM_Extract/iterations:3/real_time");
  auto t = reporter.perIteration.find("BM_GnuTar/iterations:3/real_time");
  if (e != reporter.perIteration.end() && t != reporter.perIteration.end() && t->second > 0) {
    std::printf("Extract %.3f s, GNU tar %.3f s, ratio Extract/tar %.2f\n", e->second, t->second, e->second / t->second);
  }
  benchmark::Shutdown();
  return 0;
}
