// The band store's internal pieces: file names, the hand-over's
// description record and the directory move, shared by the store's own
// sources and reachable by the hand-over and the tests.
#pragma once

#include <cstdint>
#include <string>

#include "platform/names.h"
#include "store/TmpFile.h"

namespace bbStore {

// "<directory>/<firstRow>", the band file of the band starting at firstRow.
std::string BandFileName(const std::string& directory, unsigned firstRow);
// "krot_<pid>_" for a process id above 0, else "krot_": the prefix of the
// store directories of the process whose host set that id.
std::string StorePrefix(int pid);
// Removes what a store directory may hold besides its band files (the
// hand-over's description and preview, a band save interrupted half-way,
// files an adopted hand-over brought that no band owns), so that closing a
// store leaves no directory behind.
void RemoveStoreExtras(const std::string& directory);

// ---- the description file "definiotion" ----

constexpr unsigned kDescriptionBytes = 24;
constexpr uint32_t kDescriptionVersion = 1;

// The record after its 4-byte version, as it lies in the file (all
// little-endian, no padding): width, height, bytesPerRow (u32 each),
// bitsPerPixel (i16), format (u32), resolution (u16).
struct Description {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bytesPerRow = 0;
    int16_t bitsPerPixel = 0;
    uint32_t format = 0;
    uint16_t resolution = 0;
};

// "<directory>/definiotion".
std::string DescriptionPath(const std::string& directory);

// True when every band holding rows of a `height`-row image has its file
// in `directory`; otherwise `missing` names the first one that has not.
bool BandFilesPresent(const std::string& directory, uint32_t height, std::string& missing);

// The 24 bytes of a version-1 description.
void EncodeDescription(const Description& d, uint8_t out[kDescriptionBytes]);

// Reads and checks `directory`/definiotion. Reports what is wrong
// ("##err_read_temp_file##": with the system text when the file cannot be
// opened, none for a version other than 1, a short reason for a truncated
// record or a geometry no store can hold) and returns false.
bool ReadDescriptionFile(const std::string& directory, Description& d);

// True when the geometry could belong to a real store: a known format with
// its own bits per pixel, rows of at least one byte when the image has a
// width, and bands small enough for one LZ4 block. `why` names the fault.
bool PlausibleGeometry(const Description& d, const char*& why);

// ---- moving a store's directory ----

// Moves the directory `from` to `to`: a rename, a second rename (the
// replace-and-copy move), a third rename, then a copy of the tree. Each
// failed attempt writes its trace line. When the copy is complete the
// source tree is removed, so a successful move never leaves the old
// directory behind; after a copy that had to skip entries the source stays.
bool MoveDirectory(const std::string& from, const std::string& to);

#if defined(BB_TEST_HOOKS)
// Test builds only: called by Adopt right after the directory was moved
// to its new store path (null: nothing), so a test can spoil it there.
using AdoptHookForTests = void (*)(const std::string& newPath);
void SetAdoptHookForTests(AdoptHookForTests hook);
#endif

}  // namespace bbStore
