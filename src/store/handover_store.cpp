// The band store's side of a hand-over: the description file that makes a
// store directory self-describing, releasing a store's directory to whoever
// takes its name, and adopting such a directory as a store.
//
// Adopt checks a directory where it lies before moving anything, so a wrong
// name never moves somebody's directory into the temporary folder, and
// moves it back if the adoption fails after the move.
#include <cstdint>
#include <new>
#include <string>

#include <lz4.h>

#include "bitmapbuffer/errors.h"
#include "platform/platform.h"
#include "store/store_internal.h"

namespace bbStore {

#if defined(BB_TEST_HOOKS)
namespace {
AdoptHookForTests g_adoptHook = nullptr;
}
void SetAdoptHookForTests(AdoptHookForTests hook) { g_adoptHook = hook; }
#endif

std::string DescriptionPath(const std::string& directory) { return directory + "/" + bbNames::kDescriptionName; }

// Every band that holds rows of a `height`-row image must have its file:
// Detach writes every row, so a missing one means a damaged hand-over.
bool BandFilesPresent(const std::string& directory, uint32_t height, std::string& missing)
{
    if (height == 0)
        return true;
    const unsigned last = (height - 1) / BAND_ROWS;
    for (unsigned band = 0; band <= last; ++band) {
        const std::string file = BandFileName(directory, band * BAND_ROWS);
        if (!bbPlatform::FileExists(file)) {
            missing = file;
            return false;
        }
    }
    return true;
}

void EncodeDescription(const Description& d, uint8_t out[kDescriptionBytes])
{
    PutLE32(out + 0, kDescriptionVersion);
    PutLE32(out + 4, d.width);
    PutLE32(out + 8, d.height);
    PutLE32(out + 12, d.bytesPerRow);
    PutLE16(out + 16, uint16_t(d.bitsPerPixel));
    PutLE32(out + 18, d.format);
    PutLE16(out + 22, d.resolution);
}

bool PlausibleGeometry(const Description& d, const char*& why)
{
    if (d.format > uint32_t(GrayAlpha)) {
        why = "unknown pixel format";
        return false;
    }
    if (d.bitsPerPixel != BitsPerPixel(ImageFormat(d.format))) {
        why = "bits per pixel do not match the format";
        return false;
    }
    if (d.bytesPerRow == 0 && d.width != 0) {
        why = "rows of 0 bytes for a width above 0";
        return false;
    }
    // One band is one LZ4 block: beyond LZ4's input limit it could never
    // have been stored.
    if ((unsigned long long)d.bytesPerRow * BAND_ROWS > (unsigned long long)LZ4_MAX_INPUT_SIZE) {
        why = "bands too large to be stored";
        return false;
    }
    return true;
}

bool ReadDescriptionFile(const std::string& directory, Description& d)
{
    bbPlatform::File file;
    if (!file.OpenForRead(DescriptionPath(directory))) {
        ReportError("##err_read_temp_file##", bbPlatform::SystemErrorText().c_str());
        return false;
    }
    uint8_t bytes[kDescriptionBytes];
    const long long got = file.ReadUpTo(bytes, sizeof bytes);
    if (got < 4) {
        ReportError("##err_read_temp_file##", got < 0 ? bbPlatform::SystemErrorText().c_str()
                                                      : "truncated description");
        return false;
    }
    const uint32_t version = GetLE32(bytes);
    if (version != kDescriptionVersion) {
        ReportError("##err_read_temp_file##", nullptr);
        return false;
    }
    if (got < (long long)kDescriptionBytes) {
        ReportError("##err_read_temp_file##", "truncated description");
        return false;
    }
    Description read;
    read.width = GetLE32(bytes + 4);
    read.height = GetLE32(bytes + 8);
    read.bytesPerRow = GetLE32(bytes + 12);
    read.bitsPerPixel = int16_t(GetLE16(bytes + 16));
    read.format = GetLE32(bytes + 18);
    read.resolution = GetLE16(bytes + 22);
    const char* why = nullptr;
    if (!PlausibleGeometry(read, why)) {
        ReportError("##err_read_temp_file##", why);
        return false;
    }
    d = read;
    return true;
}

bool MoveDirectory(const std::string& from, const std::string& to)
{
    if (bbPlatform::RenameFile(from, to))
        return true;
    Trace(("_wrename falied From:" + from + " To:" + to).c_str(), nullptr);
    // The replace-existing move: on one file system a rename again (a
    // directory is never moved by copying, on any system); it can still
    // win where the first attempt lost a race.
    if (bbPlatform::RenameFile(from, to))
        return true;
    Trace(("MoveFileExW falied From:" + from + " To:" + to + "trying _wrename again..").c_str(), nullptr);
    if (bbPlatform::RenameFile(from, to))
        return true;
    Trace(("_wrename falied From:" + from + " To:" + to + "trying _wrename again..").c_str(), nullptr);
    bool complete = true;
    if (!bbPlatform::CopyTree(from, to, complete))
        return false;
    // A move leaves nothing at the old place; a copy that had to skip an
    // entry keeps the source, so nothing is lost.
    if (complete)
        bbPlatform::RemoveTree(from);
    return true;
}

}  // namespace bbStore

// ------------------------------------------------------------- TmpFile

namespace {

bool WriteDescription(const std::string& directory, const bbStore::Description& d)
{
    uint8_t bytes[bbStore::kDescriptionBytes];
    bbStore::EncodeDescription(d, bytes);
    bbPlatform::File file;
    bool ok = file.CreateForWrite(bbStore::DescriptionPath(directory)) && file.WriteAll(bytes, sizeof bytes);
    ok = file.Close() && ok;
    if (!ok) {
        ReportError("##err_write_temp_file##", bbPlatform::SystemErrorText().c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string TmpFile::Release()
{
    WriteDescription(m_path, m_geometry);  // reported by itself; the receiving Attach will refuse
    m_current = -1;
    m_open = false;
    // Every band that changed goes to its file; a failure is reported by
    // Save and the hand-over goes on without that band.
    for (auto& block : m_blocks) {
        // A band whose new bytes cannot be written must not travel with
        // the bytes of an earlier save: without its file the receiving
        // Attach refuses the hand-over instead of adopting stale pixels.
        if (block && !block->Save())
            bbPlatform::RemoveFile(block->FileName());
    }
    return m_path;
}

void TmpFile::Forget()
{
    for (auto& block : m_blocks)
        if (block)
            block->Disown();
    m_path.clear();
}

void TmpFile::ReturnDirectory(const std::string& name)
{
    const std::string path = m_path;
    Forget();
    m_blocks.clear();
    m_written.clear();
    m_open = false;
    m_current = -1;
    if (path.empty())
        return;
    if (bbPlatform::PathExists(name)) {
        // A copy that skipped an entry left the original in place: the
        // copy is the one to go.
        bbPlatform::RemoveTree(path);
    } else {
        bbStore::MoveDirectory(path, name);
    }
}

bool TmpFile::Adopt(const char* name, const std::string& prefix)
{
    Close();
    const std::string from = name ? name : "";

    // Everything that can be checked is checked where the directory lies,
    // before anything is moved.
    if (from.empty()) {
        ReportError("##err_read_temp_file##", "no hand-over name");
        return false;
    }
    if (!bbPlatform::IsOwnDirectory(from)) {
        ReportError("##err_read_temp_file##", ("not a directory of this user: " + from).c_str());
        return false;
    }
    bbStore::Description d;
    if (!bbStore::ReadDescriptionFile(from, d))
        return false;
    std::string missing;
    if (!bbStore::BandFilesPresent(from, d.height, missing)) {
        ReportError("##err_read_temp_file##", ("missing band file: " + missing).c_str());
        return false;
    }

    // The new store name is made as a directory at once (mkdtemp), so no
    // other process can take it; the rename replaces the empty directory.
    const std::string to = bbPlatform::MakeTempDirectory(prefix);
    if (to.empty()) {
        ReportError("##err_write_temp_file##", bbPlatform::SystemErrorText().c_str());
        return false;
    }
    if (!bbStore::MoveDirectory(from, to)) {
        ReportError("##err_rename_file##", ("TempFile From:" + from + " To:" + to).c_str());
        bbPlatform::RemoveTree(to);  // our own fresh directory, or a partial copy
        return false;
    }
    m_path = to;
#if defined(BB_TEST_HOOKS)
    if (bbStore::g_adoptHook)
        bbStore::g_adoptHook(to);
#endif

    // Read again where it now lies: what was checked in place is what is adopted.
    bbStore::Description adopted;
    if (!bbStore::ReadDescriptionFile(m_path, adopted)) {
        ReturnDirectory(from);
        return false;
    }
    m_geometry = adopted;
    if (!MakeBlocks(0, size_t(m_geometry.height) / BAND_ROWS + 1)) {
        ReportError("##err_no_memory##", nullptr);
        ReturnDirectory(from);
        return false;
    }
    // Every row the hand-over brought was written by the giving side.
    try {
        m_written.assign(m_geometry.height, true);
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        ReturnDirectory(from);
        return false;
    }
    // Every band file the hand-over brought is a saved band: if it vanishes
    // later, reading it is an error, not a white band.
    for (auto& block : m_blocks)
        if (bbPlatform::FileExists(block->FileName()))
            block->MarkSaved();
    m_current = -1;
    m_open = true;
    return true;
}
