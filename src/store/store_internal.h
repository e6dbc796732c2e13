// The band store's internal pieces: file names, the hand-over's
// description record and the directory move, shared by the store's own
// sources and reachable by the hand-over and the tests.
#pragma once

#include <cstdint>
#include <string>

#include "platform/names.h"
#include "store/TmpFile.h"

namespace bbStore {

// Little-endian fields of the band and description files.
inline void PutLE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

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
using Description = StoreGeometry;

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
