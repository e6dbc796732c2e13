// The demo's caption font: 5 x 7 glyphs, drawn into packed RGB rows.
#pragma once

#include <string>

namespace bbimg {

constexpr int kGlyphAdvance = 6;  // pixels per character at scale 1
constexpr int kGlyphHeight = 8;   // pixels per line at scale 1

int TextWidth(const std::string& text, int scale);
// Draws `text` with its top-left corner at (x, y) into a width x height RGB
// picture (3 bytes per pixel, rows packed); pixels outside are skipped.
void DrawText(unsigned char* rgb, int width, int height, int x, int y, const std::string& text, int scale,
              const unsigned char color[3]);

}  // namespace bbimg
