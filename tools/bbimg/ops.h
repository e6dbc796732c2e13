// Image operations shared by the single-step commands, the `run` pipeline
// and the demo: each wraps one library call that makes a new image from a
// source, with its progress record.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host.h"

namespace bbimg {

// How a step treats a picture's alpha plane (see picture.h).
enum class AlphaRule {
    Filter,        // premultiplied colour and the plane through the same call, then divided out
    Copy,          // both planes through the same call, bytes unchanged
    FreeRotation,  // as Filter, with the corners outside the turned picture transparent
    KeepAlpha,     // the colour is converted, the plane is kept as it is
    Flatten,       // the result cannot hold alpha: composited on white first
};

struct Op {
    std::string caption;   // shown beside the bar or spinner, and in reports
    bool reportsProgress;  // the library call reports progress (else a spinner)
    // Makes the result, or null (the library has reported why).
    std::function<BitmapBuffer*(const BitmapBuffer* source, progress_callback* progress)> apply;
    // Bytes the call must hold in memory at once for `source`, where that
    // is more than a band (the rotation by any angle reads its whole
    // source); named in the message when the call fails.
    std::function<unsigned long long(const BitmapBuffer& source)> memoryNeed = nullptr;
    AlphaRule alpha = AlphaRule::Filter;
    // The call takes only Gray and RGB: palettes go through RGB, BW through Gray.
    bool onlyGrayOrRGB = false;
    // AlphaRule::FreeRotation: the calls for the inverted premultiplied
    // colour and the inverted plane, where they differ from `apply` (an
    // expanded rotation on a background: the colour's canvas takes the
    // inverted background, the plane's an opaque one). Null: `apply`.
    std::function<BitmapBuffer*(const BitmapBuffer* source, progress_callback* progress)> applyInvertedColour = nullptr;
    std::function<BitmapBuffer*(const BitmapBuffer* source, progress_callback* progress)> applyInvertedAlpha = nullptr;
    // The caption for `source`, where it depends on the source (a method
    // chosen by the source's size); `caption` otherwise.
    std::function<std::string(const BitmapBuffer& source)> captionFor = nullptr;
    // The result is the source's grey view, byte for byte (CreateGray): a
    // writer that takes the grey view (WritesGrayView) writes it straight
    // from the source, with no image in between.
    bool grayView = false;
    // For Gray and RGB sources, each row of `apply`'s result is this of the
    // same source row, byte for byte (the mirror left to right): a writer
    // that takes row steps (TakesRowOp) then writes the result as the
    // source is read, band by band, with no whole result in between.
    RowOp rowwise = nullptr;
};

// Makes an operation from its argument text (the part after "--resize " in
// `run`, e.g. "50%:bilinear"); throws Failure for a bad argument.
using OpMaker = std::function<Op(const std::string& argument)>;

// Registers the maker of one operation kind ("gray", "resize", ...). Each
// operation file registers its kinds at start-up.
bool RegisterOp(const std::string& kind, OpMaker maker);
// The maker of a kind, or null when this build has none.
const OpMaker* FindOp(const std::string& kind);
Op MakeOp(const std::string& kind, const std::string& argument);

// Runs `op` on `source` as one step with the global range [begin, end];
// throws Cancelled or Failure. `seconds` receives the step's time.
Image RunOp(const BitmapBuffer& source, const Op& op, int rangeBegin = 0, int rangeEnd = 100,
            double* seconds = nullptr);

}  // namespace bbimg
