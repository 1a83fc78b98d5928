// SPDX-License-Identifier: LGPL-2.1-or-later
// Times the extraction call on every PGM of a folder (default: the shared fingerprint folder)
// and on a few synthesised prints. Output, one tab-separated line per image:
//   file  width  height  minutiae  median_ms  min_ms  [reference_ms  ratio]  [path_ms ...]
// Every other line starts with "#" (the column names first, a mean/median summary last), so
// the image lines can be set beside another detector's in one run.
// Usage: zel_features_bench [folder] [runs] [synthesised prints] [options]
//   --reference-ms MS   another detector's time per image, measured the same way on this
//                       machine; each line and the summary give the ratio of the median to it
//   --reference FILE    the same per image: lines "file ms" (a file missing there falls back
//                       to --reference-ms when given)
//   --paths             also times every kernel path the processor runs (plain, sse2, avx2),
//                       with each path's ratio to the plain one
// The figures of one run compare with each other only: the machine's load moves them all.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "image/features/extraction_context.h"
#include "image/features/feature_extractor.h"
#include "image/features/kernel_path.h"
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
  std::vector<std::string> positional;
  double referenceMs = 0;
  std::map<std::string, double> references;
  bool paths = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reference-ms" && i + 1 < argc) {
      referenceMs = std::atof(argv[++i]);
    } else if (arg == "--reference" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      if (!in) {
        std::fprintf(stderr, "zel_features_bench: cannot read %s\n", argv[i]);
        return 2;
      }
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name;
        double ms = 0;
        if (line.empty() || line[0] == '#' || !(fields >> name >> ms)) continue;
        references[name] = ms;
      }
    } else if (arg == "--paths") {
      paths = true;
    } else {
      positional.push_back(arg);
    }
  }
  std::string folder = positional.size() > 0 ? positional[0] : "";
  if (folder.empty()) {
    const char* env = std::getenv("ZEL_FINGERPRINT_DIR");
    folder = env != nullptr ? env : ZEL_SHARED_DIR "/data/fingerprints";
  }
  const int runs = positional.size() > 1 ? std::max(1, std::atoi(positional[1].c_str())) : 11;
  const int synthesised =
      positional.size() > 2 ? std::max(0, std::atoi(positional[2].c_str())) : 4;
  std::vector<zel::features::KernelPath> pathList;
  if (paths) {
    for (auto path : {zel::features::KernelPath::kPlain, zel::features::KernelPath::kSse2,
                      zel::features::KernelPath::kAvx2}) {
      if (zel::features::kernelPathRuns(path)) pathList.push_back(path);
    }
  }
  const zel::features::KernelPath inForce = zel::features::kernelPath();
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

  // The first extraction builds the tables; keep that out of every figure. Then a second and a
  // half of work on a full-size frame: a processor that idled runs at its lower clock for the
  // first seconds (on this kind of virtual machine the first figures read up to 1.5 times
  // the later ones), and every image should be timed at the clock the later ones get.
  {
    zel::GrayPicture warm;
    warm.width = warm.height = 64;
    warm.pixels.assign(64 * 64, 128);
    timeExtraction(warm, 1);
    warm.width = 448;
    warm.height = 478;
    warm.pixels.resize(static_cast<size_t>(warm.width) * warm.height);
    for (size_t i = 0; i < warm.pixels.size(); ++i) warm.pixels[i] = static_cast<uint8_t>((i * 37 + i / 448 * 11) & 0xFF);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until) timeExtraction(warm, 1);
  }

  std::printf("# file\twidth\theight\tminutiae\tmedian_ms\tmin_ms");
  const bool referenced = referenceMs > 0 || !references.empty();
  if (referenced) std::printf("\treference_ms\tratio");
  for (auto path : pathList) {
    std::printf("\t%s_ms\t%s/plain", zel::features::kernelPathName(path),
                zel::features::kernelPathName(path));
  }
  std::printf("\n");
  std::vector<double> medians;
  double referencedSum = 0;
  double referencedMedians = 0;
  std::vector<double> pathSums(pathList.size(), 0.0);
  auto report = [&](const std::string& name, const zel::GrayPicture& picture) {
    zel::features::forceKernelPath(inForce);
    const Timing t = timeExtraction(picture, runs);
    std::printf("%s\t%d\t%d\t%d\t%.3f\t%.3f", name.c_str(), picture.width, picture.height,
                t.minutiae, t.medianMs, t.minMs);
    if (referenced) {
      const auto found = references.find(name);
      const double reference = found != references.end() ? found->second : referenceMs;
      if (reference > 0) {
        std::printf("\t%.3f\t%.3f", reference, t.medianMs / reference);
        referencedSum += reference;
        referencedMedians += t.medianMs;
      } else {
        std::printf("\t-\t-");
      }
    }
    double plainMs = 0;
    for (size_t p = 0; p < pathList.size(); ++p) {
      zel::features::forceKernelPath(pathList[p]);
      const double ms = timeExtraction(picture, runs).medianMs;
      if (pathList[p] == zel::features::KernelPath::kPlain) plainMs = ms;
      std::printf("\t%.3f\t%.3f", ms, plainMs > 0 ? ms / plainMs : 0.0);
      pathSums[p] += ms;
    }
    zel::features::forceKernelPath(inForce);
    std::printf("\n");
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
    if (referencedSum > 0) {
      std::printf("# mean ratio to the reference: %.3f (%.3f ms against %.3f ms)\n",
                  referencedMedians / referencedSum, referencedMedians / medians.size(),
                  referencedSum / medians.size());
    }
    for (size_t p = 0; p < pathList.size(); ++p) {
      std::printf("# path %s: mean %.3f ms, %.3f of plain\n",
                  zel::features::kernelPathName(pathList[p]), pathSums[p] / medians.size(),
                  pathSums[p] / pathSums[0]);
    }
  }
  return 0;
}
