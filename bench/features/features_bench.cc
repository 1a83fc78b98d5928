// Times the extraction call on every PGM of a folder (default: the shared fingerprint folder)
// and on a few synthesised prints. Output, one tab-separated line per image:
//   file  width  height  minutiae  median_ms  min_ms
// Every other line starts with "#" (the column names first, a mean/median summary last), so
// the image lines can be set beside another detector's in one run.
// Usage: zel_features_bench [folder] [runs] [synthesised prints]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "image/features/extraction_context.h"
#include "image/features/feature_extractor.h"
#include "image/pgm_file.h"
#include "simulator/fingerprint_synthesiser.h"

namespace {

struct Timing {
  int minutiae = 0;
  double medianMs = 0;
  double minMs = 0;
};

Timing timeExtraction(const zel::GrayPicture& picture, int runs) {
  zel::features::ExtractionContext context;
  auto result = std::make_unique<zel::features::ExtractionResult>();
  std::vector<uint8_t> work(picture.pixels.size());
  std::vector<uint8_t*> rows(picture.height);
  for (int y = 0; y < picture.height; ++y) rows[y] = work.data() + static_cast<size_t>(y) * picture.width;
  std::vector<double> ms;
  Timing timing;
  for (int run = 0; run < runs; ++run) {
    work = picture.pixels;  // outside the clock
    const auto start = std::chrono::steady_clock::now();
    zel::features::extract(picture.width, picture.height, rows.data(), result.get(), context);
    const auto stop = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    timing.minutiae = result->minutiaeCount;
  }
  std::sort(ms.begin(), ms.end());
  timing.medianMs = ms[ms.size() / 2];
  timing.minMs = ms.front();
  return timing;
}

}  // namespace

int main(int argc, char** argv) {
  std::string folder = argc > 1 ? argv[1] : "";
  if (folder.empty()) {
    const char* env = std::getenv("ZEL_FINGERPRINT_DIR");
    folder = env != nullptr ? env : ZEL_SHARED_DIR "/data/fingerprints";
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 11;
  const int synthesised = argc > 3 ? std::max(0, std::atoi(argv[3])) : 4;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  if (std::filesystem::is_directory(folder, ec)) {
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      if (entry.path().extension() == ".pgm") files.push_back(entry.path());
    }
  } else {
    std::fprintf(stderr, "zel_features_bench: no folder %s; synthesised prints only\n",
                 folder.c_str());
  }
  std::sort(files.begin(), files.end());

  // The first extraction builds the tables; keep that out of every figure.
  {
    zel::GrayPicture warm;
    warm.width = warm.height = 64;
    warm.pixels.assign(64 * 64, 128);
    timeExtraction(warm, 1);
  }

  std::printf("# file\twidth\theight\tminutiae\tmedian_ms\tmin_ms\n");
  std::vector<double> medians;
  auto report = [&](const std::string& name, const zel::GrayPicture& picture) {
    const Timing t = timeExtraction(picture, runs);
    std::printf("%s\t%d\t%d\t%d\t%.3f\t%.3f\n", name.c_str(), picture.width, picture.height,
                t.minutiae, t.medianMs, t.minMs);
    std::fflush(stdout);
    medians.push_back(t.medianMs);
  };
  for (const auto& path : files) {
    zel::GrayPicture picture;
    std::string error;
    if (!zel::readPgm(path.string(), &picture, &error)) {
      std::fprintf(stderr, "zel_features_bench: %s: %s\n", path.string().c_str(), error.c_str());
      continue;
    }
    if (picture.width < 16 || picture.height < 16 || picture.width > 2048 || picture.height > 2048) {
      std::fprintf(stderr, "zel_features_bench: %s: size out of range\n", path.string().c_str());
      continue;
    }
    report(path.filename().string(), picture);
  }
  // Synthesised prints (made outside the clock) keep the figures comparable on machines
  // without the real ones.
  for (int i = 1; i <= synthesised; ++i) {
    zel::sim::SynthesisOptions options;
    options.seed = static_cast<uint32_t>(i);
    report("synthesised_" + std::to_string(i), zel::sim::synthesiseFingerprint(options));
  }
  if (!medians.empty()) {
    double sum = 0;
    for (double m : medians) sum += m;
    std::vector<double> sorted = medians;
    std::sort(sorted.begin(), sorted.end());
    std::printf("# mean %.3f ms, median %.3f ms over %zu images, %d runs each\n",
                sum / medians.size(), sorted[sorted.size() / 2], medians.size(), runs);
  }
  return 0;
}
