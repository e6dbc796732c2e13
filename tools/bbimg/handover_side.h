// What a picture carries beside its pixels through a hand-over.
//
// The library hands over band files and the image's geometry; an adopting
// image keeps its own palette. bbimg therefore writes the picture's palette
// and ICC profile to a side file "<hand-over>.bbimg" next to the hand-over
// directory in the temporary folder (never inside it: the directory holds
// only the library's files), and `attach` reads it into the receiving
// image before adopting the hand-over, then removes it.
//
// Layout (little-endian): "BBIMGHO1", int32 palette entries in use, 256 x
// 3 palette bytes (red, green, blue), uint32 profile length, the profile.
#pragma once

#include <string>
#include <vector>

#include "bitmapbuffer/bitmapbuffer.h"

namespace bbimg {

struct HandoverSide {
    bool present = false;  // false: no side file (a hand-over of another host)
    kro_palette palette{};
    std::vector<unsigned char> icc;
};

// The side file of a hand-over name, or "" when the name is not a hand-over
// directory (kro_file_...) of the temporary folder.
std::string SidePath(const std::string& handover);

// Writes the side file of `handover` (created anew, mode 0600); throws Failure.
void WriteSide(const std::string& handover, const kro_palette& palette, const std::vector<unsigned char>& icc);

// Reads a side file with the checks of store files: no link is followed,
// and it must be a regular file of this user with one link. Absent: not
// present. Throws Failure for a file that fails a check or is damaged.
HandoverSide ReadSide(const std::string& path);

// Side files whose hand-over directory is gone (or is in `removing`, the
// hand-overs a sweep is removing), in the temporary folder.
struct SideEntry {
    std::string path;
    unsigned long long bytes = 0;
    bool removed = false;  // removed, or would be in a dry run
    std::string reason;
};
std::vector<SideEntry> SweepSides(bool dryRun, const std::vector<std::string>& removing);

}  // namespace bbimg
