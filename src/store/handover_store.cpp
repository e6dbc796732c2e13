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
#include <vector>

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
bool BandFilesPresent(const bbPlatform::StoreDirectory& directory, uint32_t height, std::string& missing)
{
    if (height == 0)
        return true;
    const unsigned last = (height - 1) / BAND_ROWS;
    for (unsigned band = 0; band <= last; ++band) {
        const std::string file = std::to_string(band * BAND_ROWS);
        if (!directory.HasEntry(file.c_str())) {
            missing = BandFileName(directory.Path(), band * BAND_ROWS);
            return false;
        }
    }
    return true;
}

bool IsHandoverEntry(const std::string& name, uint32_t height)
{
    if (name == bbNames::kDescriptionName || name == bbNames::kPreviewName)
        return true;
    // A band file: the band's first row in decimal, as the store names it,
    // of one of the image's bands.
    if (name.empty() || name.size() > 10 || (name[0] == '0' && name.size() > 1))
        return false;
    unsigned long long row = 0;
    for (char c : name) {
        if (c < '0' || c > '9')
            return false;
        row = row * 10 + unsigned(c - '0');
    }
    return row % BAND_ROWS == 0 && row / BAND_ROWS <= height / BAND_ROWS;
}

bool CheckHandoverEntries(const bbPlatform::StoreDirectory& directory, uint32_t height, std::string& entry,
                          std::string& why)
{
    std::vector<std::string> names;
    if (!directory.Entries(names)) {
        entry = directory.Path();
        why = bbPlatform::SystemErrorText();
        return false;
    }
    for (const std::string& name : names) {
        entry = directory.Path() + "/" + name;
        if (!IsHandoverEntry(name, height)) {
            why = "not an entry of a hand-over";
            return false;
        }
        if (!directory.CheckEntry(name.c_str(), why))
            return false;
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
    // Every reader of a row takes width x bits per pixel from it.
    if ((unsigned long long)d.bytesPerRow * 8 < (unsigned long long)d.width * unsigned(d.bitsPerPixel)) {
        why = "rows too short for their width";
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

bool ReadDescriptionFile(const bbPlatform::StoreDirectory& directory, Description& d)
{
    bbPlatform::File file;
    std::string why;
    if (!directory.HasEntry(bbNames::kDescriptionName)) {
        ReportError("##err_read_temp_file##", bbPlatform::SystemErrorText().c_str());
        return false;
    }
    if (!directory.OpenEntry(bbNames::kDescriptionName, file, why)) {
        ReportError("##err_read_temp_file##", (why + ": " + DescriptionPath(directory.Path())).c_str());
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
    const char* why2 = nullptr;
    if (!PlausibleGeometry(read, why2)) {
        ReportError("##err_read_temp_file##", why2);
        return false;
    }
    d = read;
    return true;
}

bool MoveDirectory(bbPlatform::StoreDirectory& from, const std::string& to)
{
    const std::string& old = from.Path();
    if (from.RenameTo(to))
        return true;
    Trace(("_wrename falied From:" + old + " To:" + to).c_str(), nullptr);
    // The replace-existing move: on one file system a rename again (a
    // directory is never moved by copying, on any system); it can still
    // win where the first attempt lost a race.
    if (from.RenameTo(to))
        return true;
    Trace(("MoveFileExW falied From:" + old + " To:" + to + "trying _wrename again..").c_str(), nullptr);
    if (from.RenameTo(to))
        return true;
    Trace(("_wrename falied From:" + old + " To:" + to + "trying _wrename again..").c_str(), nullptr);
    // A copy is all or nothing: one that could not take every entry is
    // removed again and the source stays whole, so no band is lost.
    std::string why;
    if (!from.CopyInto(to, why)) {
        Trace("copy failed:", why.c_str());
        return false;
    }
    // A move leaves nothing at the old place; only what was copied is removed.
    if (!from.RemoveCopied())
        Trace("copied, but the source could not be removed:", old.c_str());
    return true;
}

bool MoveDirectory(const std::string& from, const std::string& to)
{
    bbPlatform::StoreDirectory directory;
    std::string why;
    if (directory.Open(from, why) != bbPlatform::StoreDirectory::Opened::Ready) {
        Trace(("cannot move From:" + from + " To:" + to).c_str(), why.c_str());
        return false;
    }
    return MoveDirectory(directory, to);
}

}  // namespace bbStore

// ------------------------------------------------------------- TmpFile

namespace {

bool WriteDescription(const std::string& directory, const bbStore::Description& d)
{
    uint8_t bytes[bbStore::kDescriptionBytes];
    bbStore::EncodeDescription(d, bytes);
    bbPlatform::File file;
    bool ok = file.CreateNew(bbStore::DescriptionPath(directory)) && file.WriteAll(bytes, sizeof bytes);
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
    WaitSaves();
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
    if (!name || !*name) {
        ReportError("##err_read_temp_file##", "no hand-over name");
        return false;
    }

    // Everything that can be checked is checked where the directory lies,
    // before anything is moved, through one descriptor of it.
    bbPlatform::StoreDirectory source;
    std::string why;
    const bbPlatform::StoreDirectory::Opened opened = source.Open(name, why);
    const std::string from = source.Path();
    if (opened == bbPlatform::StoreDirectory::Opened::Refused) {
        ReportError("##err_read_temp_file##", (why + ": " + from).c_str());
        return false;
    }
    bbStore::Description d;
    std::string entry;
    if (opened == bbPlatform::StoreDirectory::Opened::Ready) {
        if (!bbStore::ReadDescriptionFile(source, d))
            return false;
        if (!bbStore::CheckHandoverEntries(source, d.height, entry, why)) {
            ReportError("##err_read_temp_file##", (why + ": " + entry).c_str());
            return false;
        }
        if (!bbStore::BandFilesPresent(source, d.height, entry)) {
            ReportError("##err_read_temp_file##", ("missing band file: " + entry).c_str());
            return false;
        }
    }

    // The new store name is made as a directory at once (mkdtemp), so no
    // other process can take it; the rename replaces the empty directory.
    const std::string to = bbPlatform::MakeTempDirectory(prefix);
    if (to.empty()) {
        ReportError("##err_write_temp_file##", bbPlatform::SystemErrorText().c_str());
        return false;
    }
    // A name that is no directory cannot be moved: the move's own report.
    if (opened != bbPlatform::StoreDirectory::Opened::Ready || !bbStore::MoveDirectory(source, to)) {
        ReportError("##err_rename_file##", ("TempFile From:" + from + " To:" + to).c_str());
        bbPlatform::RemoveTree(to);  // our own fresh directory: a partial copy is already gone
        return false;
    }
    source.Close();
    m_path = to;
#if defined(BB_TEST_HOOKS)
    if (bbStore::g_adoptHook)
        bbStore::g_adoptHook(to);
#endif

    // Read again where it now lies: what was checked in place is what is adopted.
    bbStore::Description adopted;
    bbPlatform::StoreDirectory store;
    if (store.Open(m_path, why) != bbPlatform::StoreDirectory::Opened::Ready) {
        ReportError("##err_read_temp_file##", (why + ": " + m_path).c_str());
        ReturnDirectory(from);
        return false;
    }
    if (!bbStore::ReadDescriptionFile(store, adopted)) {
        ReturnDirectory(from);
        return false;
    }
    store.Close();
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
