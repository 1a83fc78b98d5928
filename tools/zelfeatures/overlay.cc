// SPDX-License-Identifier: LGPL-2.1-or-later
#include "overlay.h"

#include <cmath>
#include <cstdlib>

namespace zel::tools {
namespace {

// Turns a grey picture into a colour one and draws feature markers over it. drawOverlay first
// spreads each grey value over three channels, tinting the pixels marked unusable, and then draws
// through a Canvas on the same buffer. The shapes all end in Canvas::set, which drops points
// outside the picture, so a marker near an edge is clipped. Markers are drawn in list order, and a
// later one covers an earlier one where they cross.
struct Rgb {
  uint8_t r, g, b;
};

// Borrows the picture: it must outlive the canvas, and its rgb must already hold width x height x
// 3 bytes.
class Canvas {
 public:
  explicit Canvas(ColourPicture* picture) : m_picture(picture) {}

  void set(int x, int y, Rgb c) {
    if (x < 0 || y < 0 || x >= m_picture->width || y >= m_picture->height) return;
    uint8_t* p = &m_picture->rgb[(static_cast<size_t>(y) * m_picture->width + x) * 3];
    p[0] = c.r;
    p[1] = c.g;
    p[2] = c.b;
  }

  void line(int x0, int y0, int x1, int y1, Rgb c) {
    // One step per pixel of the longer axis leaves no gaps. From (0,0) to (4,2) there are 4 steps
    // and 5 points, with y at 0, 1, 1, 2, 2 after rounding.
    const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    for (int i = 0; i <= steps; ++i) {
      // A line whose ends coincide has no steps; this avoids dividing by zero and draws the single
      // point.
      const double t = steps == 0 ? 0.0 : static_cast<double>(i) / steps;
      set(static_cast<int>(std::lround(x0 + (x1 - x0) * t)),
          static_cast<int>(std::lround(y0 + (y1 - y0) * t)), c);
    }
  }

  void circle(int cx, int cy, int r, Rgb c) {
    // The circumference is about 6.28 r, so 8 r points lie less than a pixel apart. A radius of 0
    // draws nothing.
    for (int i = 0; i < 8 * r; ++i) {
      const double a = 2 * M_PI * i / (8 * r);
      set(static_cast<int>(std::lround(cx + r * std::cos(a))),
          static_cast<int>(std::lround(cy + r * std::sin(a))), c);
    }
  }

  void square(int cx, int cy, int r, Rgb c) {
    line(cx - r, cy - r, cx + r, cy - r, c);
    line(cx + r, cy - r, cx + r, cy + r, c);
    line(cx + r, cy + r, cx - r, cy + r, c);
    line(cx - r, cy + r, cx - r, cy - r, c);
  }

  void triangle(int cx, int cy, int r, Rgb c) {
    line(cx, cy - r, cx + r, cy + r, c);
    line(cx + r, cy + r, cx - r, cy + r, c);
    line(cx - r, cy + r, cx, cy - r, c);
  }

  // A stroke of the given length from the centre along a direction in 1.5-degree units.
  void stroke(int cx, int cy, int direction, int length, Rgb c) {
    // Direction 60 is 90 degrees, which points down the picture because y grows downwards.
    const double a = direction * 1.5 * M_PI / 180.0;
    line(cx, cy, static_cast<int>(std::lround(cx + length * std::cos(a))),
         static_cast<int>(std::lround(cy + length * std::sin(a))), c);
  }

 private:
  ColourPicture* m_picture;
};

constexpr Rgb kEnding = {230, 30, 30};
constexpr Rgb kBifurcation = {20, 190, 40};
constexpr Rgb kCore = {220, 0, 220};
constexpr Rgb kDelta = {240, 200, 0};

}  // namespace

ColourPicture drawOverlay(const GrayPicture& grey, const std::vector<uint8_t>& usable,
                          const std::vector<Marker>& markers) {
  ColourPicture out;
  out.width = grey.width;
  out.height = grey.height;
  // Sized from the pixel count, which must equal width x height for the canvas to index it
  // correctly.
  out.rgb.resize(grey.pixels.size() * 3);
  for (size_t i = 0; i < grey.pixels.size(); ++i) {
    const uint8_t v = grey.pixels[i];
    // A usable list that is not empty needs one entry per pixel.
    const bool outside = !usable.empty() && usable[i] == 0;
    // Unusable area: the grey kept readable, pushed towards blue.
    out.rgb[i * 3 + 0] = outside ? static_cast<uint8_t>(v * 3 / 5) : v;
    out.rgb[i * 3 + 1] = outside ? static_cast<uint8_t>(v * 3 / 5) : v;
    // Grey 200 becomes (120, 120, 221), black (0, 0, 100) and white (153, 153, 255), so the sum
    // stays within a byte.
    out.rgb[i * 3 + 2] = outside ? static_cast<uint8_t>(100 + v * 155 / 255) : v;
  }
  Canvas canvas(&out);
  for (const Marker& m : markers) {
    switch (m.kind) {
      case Marker::Ending:
        canvas.circle(m.x, m.y, 4, kEnding);
        canvas.stroke(m.x, m.y, m.direction, 12, kEnding);
        break;
      case Marker::Bifurcation:
        canvas.square(m.x, m.y, 3, kBifurcation);
        canvas.stroke(m.x, m.y, m.direction, 12, kBifurcation);
        break;
      case Marker::Core:
        // Two outlines one pixel apart make a thicker ring; with the longer stroke it sets
        // singular points apart from minutiae.
        canvas.circle(m.x, m.y, 8, kCore);
        canvas.circle(m.x, m.y, 7, kCore);
        canvas.stroke(m.x, m.y, m.direction, 24, kCore);
        break;
      case Marker::Delta:
        canvas.triangle(m.x, m.y, 8, kDelta);
        canvas.triangle(m.x, m.y, 7, kDelta);
        canvas.stroke(m.x, m.y, m.direction, 24, kDelta);
        break;
    }
  }
  return out;
}

}  // namespace zel::tools
