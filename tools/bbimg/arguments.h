// Argument texts a user of ImageMagick would type: geometries ("800x600",
// "800x600!", "800", "x600", "50%"), angles in plain decimal degrees and
// colours ("white", "#336699"). Every parser throws UsageError with a line
// that says what is wrong with the text, so a bad argument stops bbimg
// with status 2 before any work.
#pragma once

#include <cstdint>
#include <string>

namespace bbimg {

// A target size as ImageMagick reads it:
//   W       width W, height keeping the aspect
//   xH      height H, width keeping the aspect
//   WxH     the largest size inside W x H that keeps the aspect
//   WxH!    exactly W x H
//   N%      N per cent of both sides (N may have a fraction)
struct Geometry {
    enum class Kind { Width, Height, Fit, Exact, Percent };
    Kind kind = Kind::Exact;
    unsigned width = 0, height = 0;
    double percent = 100;
    std::string text;  // as given, for captions and messages

    // Throws UsageError naming `option` (e.g. "--size") and the fault.
    static Geometry Parse(const std::string& text, const std::string& option = "--size");
    // A geometry that is always exactly width x height.
    static Geometry Exactly(unsigned width, unsigned height);
    // The size for a source of sourceWidth x sourceHeight; each side at
    // least 1. Throws Failure when the result does not fit 32 bits.
    void For(unsigned sourceWidth, unsigned sourceHeight, unsigned& width, unsigned& height) const;
};

// The help text of a --size option.
extern const char* const kGeometryHelp;

// The target of resize and upscale: "--size GEOMETRY" or "--scale PCT"
// (50 or 50%), exactly one of them. Throws UsageError.
Geometry SizeOrScale(const std::string& size, const std::string& scale, const std::string& command);

// A plain decimal number: digits, at most one point, an optional sign and
// exponent ("90", "-12.5", "1e2"); no hexadecimal, "inf" or "nan".
// Throws UsageError naming `what`.
double ParseDecimal(const std::string& text, const std::string& what);

// An opaque colour: a name (white, black, gray/grey, red, green, blue,
// yellow, cyan, magenta) or #RGB / #RRGGBB. Throws UsageError.
struct Colour {
    uint8_t red = 255, green = 255, blue = 255;
    static Colour Parse(const std::string& text);
    // The grey level of the colour (ITU-R BT.601 weights, rounded).
    uint8_t Grey() const;
};

}  // namespace bbimg
