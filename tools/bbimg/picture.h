// A picture as bbimg carries it through its commands: the colour image the
// library transforms, an optional alpha plane, and the ICC profile of the
// file it came from.
//
// The library's transformations take Gray, RGB, BW and palette images; it
// has no transformation that keeps an alpha channel. So a picture read
// from an RGBA or grey + alpha file is split into a colour image (RGB or
// Gray) and an alpha plane (Gray) of the same size, and every step gives
// the plane the same library call as the colour:
//
//   exact copies (turns, flips, crop, nearest-neighbour resize) move both
//   planes' bytes unchanged;
//   filtering steps (resize, the free rotation, up-scaling, resampling)
//   work on colour premultiplied by alpha and divide it out afterwards, so
//   transparent pixels lend no colour to their neighbours;
//   the free rotation leaves the corners outside the turned picture
//   transparent, or, expanded onto a given background, the opaque
//   background blended with the picture's edge by coverage;
//   conversions to BW and to the palette, and files that cannot hold alpha
//   (JPEG, PNM), composite the colour on white and drop the plane, with a
//   note on standard error.
//
// Invariant: a picture with an alpha plane has an RGB or Gray colour image,
// never BW or a palette, and its colour is not premultiplied.
#pragma once

#include <string>
#include <vector>

#include "imageio.h"
#include "ops.h"

namespace bbimg {

struct Picture {
    Image color;                      // Gray, RGB, BW or RGB256 (with its palette)
    Image alpha;                      // Gray, 255 opaque; null when the picture is opaque
    std::vector<unsigned char> icc;   // the ICC profile of the input, or empty

    // RGBA or GrayAlpha when there is an alpha plane, else the colour's format.
    ImageFormat Format() const;
};

// Makes a picture of a library image: RGBA and GrayAlpha images are split
// into colour and alpha, band by band.
Picture PictureOf(Image image, std::vector<unsigned char> icc = {});

// Reads a file into a picture (a step with a spinner); `seconds` receives its time.
Picture LoadPicture(const std::string& path, const std::string& inFormat, double* seconds = nullptr);

// Writes a picture. PNG keeps alpha (the planes are interleaved again band
// by band); formats without alpha get the colour composited on white, with
// a note. The picture may be changed (composited) on the way: it is the
// caller's last use of it.
void SavePicture(Picture& picture, const std::string& path, WriteOptions options, double* seconds = nullptr);

// Runs `op` on the picture following op.alpha (see above), as one step per
// plane within the global range [rangeBegin, rangeEnd]; the source is used up.
Picture RunPictureOp(Picture source, const Op& op, int rangeBegin = 0, int rangeEnd = 100,
                     double* seconds = nullptr);

// The image a thumbnail is made of: the colour itself when it is RGB, Gray
// or BW and opaque, else a copy through RGB (palettes) composited on white
// (alpha, with a note), as a JPEG thumbnail must be whatever the format is.
// `owned` holds a copy made here.
BitmapBuffer& PreviewSource(Picture& picture, Image& owned, const std::string& what);

// "3000x2000 RGBA" of a picture.
std::string Describe(const Picture& picture);

// One line on standard error (not with --quiet): "bbimg: note: <text>".
void Note(const std::string& text);

// ---- pixel work on the planes, in place, band by band ----
// colour <- round(colour * alpha / 255)
void Premultiply(BitmapBuffer& color, const BitmapBuffer& alpha);
// colour <- round(colour * 255 / alpha), at most 255; 0 where alpha is 0
void Unpremultiply(BitmapBuffer& color, const BitmapBuffer& alpha);
// colour <- round((colour * alpha + 255 * (255 - alpha)) / 255)
void CompositeOnWhite(BitmapBuffer& color, const BitmapBuffer& alpha);
// every byte <- 255 - byte
void Invert(BitmapBuffer& image);

}  // namespace bbimg
