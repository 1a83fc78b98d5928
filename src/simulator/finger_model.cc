// SPDX-License-Identifier: LGPL-2.1-or-later
#include "simulator/finger_model.h"

#include <algorithm>
#include <cmath>

namespace zel::sim {

namespace {

// Turns an 8-bit print into the contact map that a line sensor sees. The picture is first brought
// to 500 dpi, then ridge texture is measured as local deviation to find the finger, and the
// finger's centroid places the output window. Grey levels are stretched from finger pixels inside
// that window, so mask and window must both exist before the gain is worked out. The tip row is
// searched last, in the finished model mask. Each stage works on planes of doubles of the same
// size, indexed row by row.
struct Plane {
  int w = 0;
  int h = 0;
  std::vector<double> v;
  double& at(int x, int y) { return v[static_cast<size_t>(y) * w + x]; }
  double at(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
};

// Maps pixel centres, not corners, so the picture does not shift when scaled. At scale 0.5, output
// column 0 reads source position 0.5 / 0.5 - 0.5 = 0.5, the average of columns 0 and 1. Positions
// beyond the border are clamped to the edge pixel.
Plane resampleBilinear(const GrayPicture& src, double scale) {
  Plane out;
  out.w = std::max(1, static_cast<int>(std::lround(src.width * scale)));
  out.h = std::max(1, static_cast<int>(std::lround(src.height * scale)));
  out.v.resize(static_cast<size_t>(out.w) * out.h);
  for (int y = 0; y < out.h; ++y) {
    const double sy = std::clamp((y + 0.5) / scale - 0.5, 0.0, src.height - 1.0);
    const int y0 = static_cast<int>(sy);
    const int y1 = std::min(y0 + 1, src.height - 1);
    const double fy = sy - y0;
    for (int x = 0; x < out.w; ++x) {
      const double sx = std::clamp((x + 0.5) / scale - 0.5, 0.0, src.width - 1.0);
      const int x0 = static_cast<int>(sx);
      const int x1 = std::min(x0 + 1, src.width - 1);
      const double fx = sx - x0;
      const double top = src.at(x0, y0) * (1 - fx) + src.at(x1, y0) * fx;
      const double bottom = src.at(x0, y1) * (1 - fx) + src.at(x1, y1) * fx;
      out.at(x, y) = top * (1 - fy) + bottom * fy;
    }
  }
  return out;
}

// Mean over a (2r+1) x (2r+1) window, clipped at the borders.
Plane boxMean(const Plane& in, int r) {
  const int w = in.w;
  const int h = in.h;
  // One extra row and column of zeros lets windows that touch the top or left border use the same
  // four lookups as the others.
  std::vector<double> integral(static_cast<size_t>(w + 1) * (h + 1), 0.0);
  for (int y = 0; y < h; ++y) {
    double row = 0;
    for (int x = 0; x < w; ++x) {
      row += in.at(x, y);
      integral[static_cast<size_t>(y + 1) * (w + 1) + x + 1] =
          integral[static_cast<size_t>(y) * (w + 1) + x + 1] + row;
    }
  }
  Plane out{w, h, std::vector<double>(static_cast<size_t>(w) * h)};
  for (int y = 0; y < h; ++y) {
    const int y0 = std::max(0, y - r);
    const int y1 = std::min(h, y + r + 1);
    for (int x = 0; x < w; ++x) {
      const int x0 = std::max(0, x - r);
      const int x1 = std::min(w, x + r + 1);
      const double s = integral[static_cast<size_t>(y1) * (w + 1) + x1] -
                       integral[static_cast<size_t>(y0) * (w + 1) + x1] -
                       integral[static_cast<size_t>(y1) * (w + 1) + x0] +
                       integral[static_cast<size_t>(y0) * (w + 1) + x0];
      // Divides by the clipped area, so borders are not darkened: with r = 7 a corner pixel
      // averages 8 x 8 = 64 values, an inner one 225.
      out.at(x, y) = s / ((x1 - x0) * (y1 - y0));
    }
  }
  return out;
}

// Takes the values by copy because nth_element reorders them. The rank is rounded to the nearest:
// with five values, p = 0.9 gives 0.9 * 4 + 0.5 = 4.1, so index 4, the largest.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0.0;
  const size_t k = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
  return values[k];
}

}  // namespace

// The model is first written after a finger has been found, so a false return leaves the caller's
// model as it was.
bool buildFingerModel(const GrayPicture& source, const FingerModelOptions& options,
                      FingerModel* model, std::string* error) {
  if (source.width <= 0 || source.height <= 0 ||
      source.pixels.size() != static_cast<size_t>(source.width) * source.height) {
    if (error) *error = "empty or malformed picture";
    return false;
  }
  // A resolution of zero or less is taken as 500 dpi already; 1000 dpi gives a scale of 0.5.
  const double scale = options.dpi > 0 ? 500.0 / options.dpi : 1.0;
  Plane image;
  if (std::fabs(scale - 1.0) < 1e-9) {
    image.w = source.width;
    image.h = source.height;
    image.v.assign(source.pixels.begin(), source.pixels.end());
  } else {
    image = resampleBilinear(source, scale);
  }

  // Finger area: local standard deviation over 15 x 15 above a share of its 90th percentile,
  // smoothed with a 21 x 21 mean.
  Plane squares = image;
  // Variance is the mean of the squares minus the square of the mean; rounding can make it
  // slightly negative, hence the floor at 0 before the square root.
  for (double& v : squares.v) v = v * v;
  const Plane mean = boxMean(image, 7);
  const Plane meanSquares = boxMean(squares, 7);
  Plane deviation{image.w, image.h, std::vector<double>(image.v.size())};
  for (size_t i = 0; i < image.v.size(); ++i)
    deviation.v[i] = std::sqrt(std::max(0.0, meanSquares.v[i] - mean.v[i] * mean.v[i]));
  // The floor of 6 grey levels keeps a blank picture from passing as finger: its deviation is 0
  // everywhere, so no pixel exceeds the limit. A 90th percentile of 60 gives a limit of 21.
  const double limit = std::max(6.0, 0.35 * percentile(deviation.v, 0.90));
  Plane raw{image.w, image.h, std::vector<double>(image.v.size())};
  for (size_t i = 0; i < image.v.size(); ++i) raw.v[i] = deviation.v[i] > limit ? 1.0 : 0.0;
  const Plane smooth = boxMean(raw, 10);

  std::vector<uint8_t> mask(image.v.size());
  double sumX = 0;
  size_t count = 0;
  for (int y = 0; y < image.h; ++y)
    for (int x = 0; x < image.w; ++x) {
      // Away from the borders this needs at least 199 textured pixels out of 441, which closes
      // small holes and drops isolated specks.
      const bool in = smooth.at(x, y) > 0.45;
      mask[static_cast<size_t>(y) * image.w + x] = in ? 1 : 0;
      if (in) {
        sumX += x;
        ++count;
      }
    }
  if (count == 0) {
    if (error) *error = "no finger area found in the picture";
    return false;
  }

  // The window the image line sees: 240 columns (or options.columns) around the finger's
  // column centroid.
  const int columns = std::max(1, options.columns);
  const int centre = static_cast<int>(std::lround(sumX / count));
  // May be negative when the finger lies near the left border. With a centroid at 160, 240 columns
  // and an offset of 10, the window starts at 30 and the centroid lands in model column 130.
  const int x0 = centre - columns / 2 - options.sidewaysOffset;
  const int xBegin = std::max(0, x0);
  const int xEnd = std::min(image.w, x0 + columns);

  // Gain: 3rd and 97th percentile of the finger pixels inside that window to 30 and 235. The
  // sensor's gain control never sees the source beyond it: white frame bands there would raise
  // the 97th percentile to 255 and model the skin between ridges as grey.
  double gainLo = 0;
  double gainHi = 255;
  if (options.normaliseGain) {
    std::vector<double> finger;
    finger.reserve(count);
    for (int y = 0; y < image.h; ++y)
      for (int x = xBegin; x < xEnd; ++x) {
        const size_t i = static_cast<size_t>(y) * image.w + x;
        if (mask[i]) finger.push_back(image.v[i]);
      }
    if (!finger.empty()) {
      gainLo = percentile(finger, 0.03);
      gainHi = percentile(finger, 0.97);
    }
    // Keeps the divisor of the gain at 1 or more when the finger pixels are nearly uniform.
    if (gainHi - gainLo < 1.0) gainHi = gainLo + 1.0;
  }

  // Soft 3-pixel edge outside the mask.
  Plane maskPlane{image.w, image.h, std::vector<double>(image.v.size())};
  for (size_t i = 0; i < mask.size(); ++i) maskPlane.v[i] = mask[i];
  const Plane edge = boxMean(maskPlane, 3);

  model->width = columns;
  model->height = image.h;
  model->G.assign(static_cast<size_t>(columns) * image.h, 255.0f);
  model->mask.assign(static_cast<size_t>(columns) * image.h, 0);
  for (int y = 0; y < image.h; ++y)
    for (int j = 0; j < columns; ++j) {
      const int x = x0 + j;
      // Window columns outside the picture keep the 255 and mask 0 assigned above.
      if (x < 0 || x >= image.w) continue;
      const size_t i = static_cast<size_t>(y) * image.w + x;
      double v = image.v[i];
      // With percentiles of 80 and 180, a grey of 130 becomes 30 + 50 * 205 / 100 = 132.5.
      if (options.normaliseGain) v = 30.0 + (v - gainLo) * 205.0 / (gainHi - gainLo);
      v = std::clamp(v, 0.0, 255.0);
      // Beside a straight edge the first three pixels outside have 3/7, 2/7 and 1/7 of their
      // window in the mask, so their weights are about 0.86, 0.57 and 0.29, then 0.
      const double weight = mask[i] ? 1.0 : std::min(1.0, 2.0 * edge.v[i]);
      model->G[static_cast<size_t>(y) * columns + j] = static_cast<float>(255.0 - weight * (255.0 - v));
      model->mask[static_cast<size_t>(y) * columns + j] = mask[i];
    }

  // The tip: the first row where the finger covers half of the middle 40 columns.
  model->yTip = 0;
  const int middle = columns / 2;
  for (int y = 0; y < image.h; ++y) {
    int covered = 0;
    for (int j = std::max(0, middle - 20); j < std::min(columns, middle + 20); ++j)
      covered += model->mask[static_cast<size_t>(y) * columns + j];
    // If no row reaches 20 covered columns, yTip stays 0.
    if (covered >= 20) {
      model->yTip = y;
      break;
    }
  }
  return true;
}

}  // namespace zel::sim
