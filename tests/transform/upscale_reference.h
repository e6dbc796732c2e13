// A plain reference of the up-scaling method: the whole image at once, no
// streaming, no caching, every formula written out as it reads, with 64-bit
// intermediates. The tests compare the library's engine with it byte for
// byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace upscaleRef {

struct Image {
    int B = 1;  // bytes per pixel: 1 Gray, 3 RGB
    int W = 0, H = 0;
    std::vector<uint8_t> px;  // W x H x B, rows from the top
    uint8_t& at(int x, int y, int ch) { return px[(size_t(y) * W + x) * B + ch]; }
    uint8_t at(int x, int y, int ch) const { return px[(size_t(y) * W + x) * B + ch]; }
};

// The fixed-point spline S(p0, p1, p2, p3, n, d), unclamped.
int S(int p0, int p1, int p2, int p3, int n, int d);

// Classes of source columns 0 .. W - 1 for the window of source row sy.
std::vector<int> Classes(const Image& src, int sy);

// The interpolated W2 x H2 image before the contrast filter.
Image InterpolateRows(const Image& src, int W2, int H2, bool edgeDirected);

// Radii by the formula (0, 0 when the image grows in neither direction),
// without any cut to the target size.
void Radii(int W, int H, int W2, int H2, int* ax, int* ay);

// The contrast filter, in place, in output order, with the window clamped
// to the image.
void Filter(Image& img, int ax, int ay);

// The whole method: rows, then the filter when both radii are positive.
Image UpScale(const Image& src, int W2, int H2, bool edgeDirected);

}  // namespace upscaleRef
