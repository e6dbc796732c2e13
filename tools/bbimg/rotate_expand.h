// The rotation that shows the whole picture (`rotate --expand`): the
// library's rotation keeps its frame, so the source is first placed at the
// centre of a canvas of the background colour large enough for the turned
// picture, and the canvas is turned.
#pragma once

#include "arguments.h"
#include "host.h"

namespace bbimg {

// The size of the box around `width` x `height` turned by `angle` degrees.
void ExpandedSize(unsigned width, unsigned height, double angle, unsigned& boxWidth, unsigned& boxHeight);

// The source turned clockwise by `angle` on a canvas that holds all of it,
// the uncovered corners in `background`. Null when a library call failed
// (it reported why) or was cancelled through `progress`.
BitmapBuffer* CreateRotatedExpanded(const BitmapBuffer& source, double angle, const Colour& background,
                                    progress_callback* progress);

// Raw bytes of the canvas the expanded rotation turns (it is read whole).
unsigned long long ExpandedCanvasBytes(const BitmapBuffer& source, double angle);

}  // namespace bbimg
