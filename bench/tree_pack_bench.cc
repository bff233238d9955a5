// Packing a tree (walk, file digests, manifest digest) beside `sha256sum`
// hashing the same files, interleaved so machine drift hits both alike, on
// two generated trees: many small files, and a few large ones. Caches are
// warm for both (each side runs once before the timed runs).
//   tree_pack_bench [runs] [dir]    (default 5 runs; trees under /tmp)
//   RAVO_BENCH_SMALL_FILES, RAVO_BENCH_LARGE_MB, RAVO_BENCH_LARGE_FILES
//   change the sizes (defaults 20000 files; 3 files of 200 MB).
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "resource/tree_pack.h"

using namespace ravo;
using Millis = std::chrono::duration<double, std::milli>;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

long envOr(const char* name, long fallback) {
  const char* v = getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

// 20,000 files of 200 B to 8 KiB in a two-level fan-out, as a source tree is.
void makeSmallTree(const fs::path& root, long files) {
  std::mt19937_64 rng(42);
  std::string buf(8192, '\0');
  for (long i = 0; i < files; ++i) {
    fs::path dir = root / fmt::format("d{:02}", i % 40) / fmt::format("s{:02}", (i / 40) % 25);
    fs::create_directories(dir);
    size_t size = 200 + rng() % 8000;
    for (size_t j = 0; j < size; ++j) buf[j] = char(rng());
    std::ofstream(dir / fmt::format("f{}.txt", i), std::ios::binary).write(buf.data(), std::streamsize(size));
  }
}

void makeLargeTree(const fs::path& root, long files, long mb) {
  fs::create_directories(root);
  std::mt19937_64 rng(7);
  std::string chunk(1 << 20, '\0');
  for (long f = 0; f < files; ++f) {
    std::ofstream out(root / fmt::format("large{}.bin", f), std::ios::binary);
    for (long m = 0; m < mb; ++m) {
      for (size_t j = 0; j < chunk.size(); j += 8) {
        uint64_t r = rng();
        memcpy(&chunk[j], &r, 8);
      }
      out.write(chunk.data(), std::streamsize(chunk.size()));
    }
  }
}

double timePack(const fs::path& root, size_t& entries) {
  auto start = std::chrono::steady_clock::now();
  auto tree = resource::PackTreeWithOptions(root.string(), {});
  double took = Millis(std::chrono::steady_clock::now() - start).count();
  if (!tree) {
    fprintf(stderr, "pack failed: %s\n", tree.error().Message().c_str());
    exit(1);
  }
  entries = tree->Entries.size();
  return took;
}

// `sha256sum` over every regular file, names handed over by find and xargs.
double timeSha256sum(const fs::path& root) {
  std::string cmd = fmt::format("find '{}' -type f -print0 | xargs -0 sha256sum > /dev/null", root.string());
  auto start = std::chrono::steady_clock::now();
  int rc = system(cmd.c_str());
  double took = Millis(std::chrono::steady_clock::now() - start).count();
  if (rc != 0) {
    fprintf(stderr, "sha256sum failed\n");
    exit(1);
  }
  return took;
}

void compare(const char* label, const fs::path& root, int runs) {
  size_t entries = 0;
  timePack(root, entries);  // warm-up, both sides
  timeSha256sum(root);
  std::vector<double> pack, sum;
  for (int i = 0; i < runs; ++i) {
    pack.push_back(timePack(root, entries));
    sum.push_back(timeSha256sum(root));
  }
  double p = median(pack), s = median(sum);
  printf("%-28s entries %-6zu pack %9.1f ms   sha256sum %9.1f ms   ratio %.2fx\n", label, entries, p, s, p / s);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "ravo-tree-pack-bench";
  long smallFiles = envOr("RAVO_BENCH_SMALL_FILES", 20000);
  long largeFiles = envOr("RAVO_BENCH_LARGE_FILES", 3), largeMB = envOr("RAVO_BENCH_LARGE_MB", 200);
  fs::path small = base / fmt::format("small-{}", smallFiles);
  fs::path large = base / fmt::format("large-{}x{}", largeFiles, largeMB);
  if (!fs::exists(small)) makeSmallTree(small, smallFiles);
  if (!fs::exists(large)) makeLargeTree(large, largeFiles, largeMB);
  printf("%d runs each, medians; %u cores\n", runs, std::thread::hardware_concurrency());
  compare(fmt::format("{} small files", smallFiles).c_str(), small, runs);
  compare(fmt::format("{} files of {} MB", largeFiles, largeMB).c_str(), large, runs);
  if (!getenv("RAVO_BENCH_KEEP")) fs::remove_all(base);
  return 0;
}
