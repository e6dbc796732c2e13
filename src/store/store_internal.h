// The band store's internal pieces: file names, the hand-over's
// description record and the directory move, shared by the store's own
// sources and reachable by the hand-over and the tests.
#pragma once

#include <cstdint>
#include <string>

#include "platform/names.h"
#include "platform/platform.h"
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
bool BandFilesPresent(const bbPlatform::StoreDirectory& directory, uint32_t height, std::string& missing);

// True when `name` may lie in a hand-over of a `height`-row image: the
// description, the preview or the file of one of its bands.
bool IsHandoverEntry(const std::string& name, uint32_t height);
// True when every entry of `directory` is one IsHandoverEntry allows and a
// regular file of this user with one link; otherwise `entry` names the
// first that is not and `why` says what is wrong with it.
bool CheckHandoverEntries(const bbPlatform::StoreDirectory& directory, uint32_t height, std::string& entry,
                          std::string& why);

// The 24 bytes of a version-1 description.
void EncodeDescription(const Description& d, uint8_t out[kDescriptionBytes]);

// Reads and checks `directory`/definiotion. Reports what is wrong
// ("##err_read_temp_file##": with the system text when the file is
// missing, the fault and its path when it is no regular file of this user
// with one link, none for a version other than 1, a short reason for a
// truncated record or a geometry no store can hold) and returns false.
bool ReadDescriptionFile(const bbPlatform::StoreDirectory& directory, Description& d);

// True when the geometry could belong to a real store: a known format with
// its own bits per pixel, rows that hold width x bits per pixel (rounded up
// to whole bytes), and bands small enough for one LZ4 block. `why` names
// the fault.
bool PlausibleGeometry(const Description& d, const char*& why);

// ---- moving a store's directory ----

// Moves the directory `from` (opened, checked) to the existing empty
// directory `to`: a rename, a second rename (the replace-and-copy move), a
// third rename, then a copy of its files. Each failed attempt writes its
// trace line. A copy is all or nothing: complete, the files copied and
// then the source directory are removed; incomplete, what it made is
// removed again, the source stays whole, and the move fails.
bool MoveDirectory(bbPlatform::StoreDirectory& from, const std::string& to);
// The same for a directory named `from`, which must be this user's, not a
// link and not writable by others.
bool MoveDirectory(const std::string& from, const std::string& to);

#if defined(BB_TEST_HOOKS)
// Test builds only: called by Adopt right after the directory was moved
// to its new store path (null: nothing), so a test can spoil it there.
using AdoptHookForTests = void (*)(const std::string& newPath);
void SetAdoptHookForTests(AdoptHookForTests hook);
#endif

}  // namespace bbStore
