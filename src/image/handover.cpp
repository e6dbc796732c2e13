// Handing an image to another process by name: Detach turns the band store
// into a self-describing directory under a fresh name in the temporary
// folder; Attach adopts such a directory as an image's store.
//
// The hand-over itself is a rename, so no pixel is copied on one file
// system; across file systems the tree is copied and the source removed.
// Attach checks a directory where it lies before moving anything, so a
// wrong name never moves somebody's directory into the temporary folder,
// and moves it back if the adoption fails after the move.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <system_error>

#include <lz4.h>

#include "bitmapbuffer/BitmapBuffer.h"
#include "bitmapbuffer/errors.h"
#include "image/handover_internal.h"
#include "image/image_internal.h"
#include "platform/platform.h"
#include "store/store_internal.h"

namespace fs = std::filesystem;

namespace bbHandover {

namespace {

void PutLE16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void PutLE32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

uint16_t GetLE16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

uint32_t GetLE32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}


// One line on standard error for a filesystem failure; the copy goes on or
// stops as its caller decides.
void PrintFsError(const char* what, const fs::path& a, const fs::path& b, const std::error_code& ec)
{
    const fs::filesystem_error error(what, a, b, ec);
    std::fprintf(stderr, "%s\n", error.what());
    std::fflush(stderr);
}

}  // namespace

std::string DescriptionPath(const std::string& directory) { return directory + "/" + kDescriptionName; }

// Every band that holds rows of a `height`-row image must have its file:
// Detach writes every row, so a missing one means a damaged hand-over.
bool BandFilesPresent(const std::string& directory, uint32_t height, std::string& missing)
{
    if (height == 0)
        return true;
    const unsigned last = (height - 1) / BAND_ROWS;
    for (unsigned band = 0; band <= last; ++band) {
        const std::string file = bbStore::BandFileName(directory, band * BAND_ROWS);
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

std::string NewUuid()
{
    // A fresh generator for every name, seeded with a full block of entropy
    // rather than one 32-bit word.
    std::random_device entropy;
    std::seed_seq seed{entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy(), entropy()};
    std::mt19937 generator(seed);
    uint8_t bytes[16];
    for (int i = 0; i < 16; i += 4) {
        const uint32_t word = generator();
        for (int k = 0; k < 4; ++k)
            bytes[i + k] = uint8_t(word >> (8 * k));
    }
    bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);  // variant 1 0
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 15]);
    }
    return text;
}

bool CopyDirectoryTree(const std::string& from, const std::string& to, bool& complete)
{
    std::error_code ec;
    if (!fs::is_directory(from, ec)) {
        if (ec)
            PrintFsError("is_directory", from, to, ec);
        return false;
    }
    if (!fs::exists(to, ec)) {
        if (ec || !fs::create_directory(to, ec)) {
            PrintFsError("create_directory", from, to, ec);
            return false;
        }
    } else if (ec) {
        PrintFsError("exists", from, to, ec);
        return false;
    }
    fs::directory_iterator it(from, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const fs::path source = it->path();
        const fs::path target = fs::path(to) / source.filename();
        std::error_code entry;
        // A link is copied as a file (its target's bytes), never walked into.
        const bool directory = fs::is_directory(it->symlink_status(entry));
        if (entry) {
            PrintFsError("status", source, target, entry);
            complete = false;
            continue;
        }
        if (directory) {
            if (!CopyDirectoryTree(source.string(), target.string(), complete))
                return false;
        } else if (!fs::copy_file(source, target, fs::copy_options::none, entry)) {
            PrintFsError("copy_file", source, target, entry);
            complete = false;
        }
    }
    if (ec) {
        PrintFsError("directory_iterator", from, to, ec);
        return false;
    }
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
    if (!CopyDirectoryTree(from, to, complete))
        return false;
    // A move leaves nothing at the old place; a copy that had to skip an
    // entry keeps the source, so nothing is lost.
    if (complete) {
        std::error_code ec;
        fs::remove_all(from, ec);
    }
    return true;
}

#if defined(BB_TEST_HOOKS)
namespace {
AdoptHookForTests g_adoptHook = nullptr;
}
void SetAdoptHookForTests(AdoptHookForTests hook) { g_adoptHook = hook; }
#endif

}  // namespace bbHandover

// ------------------------------------------------------------- TmpFile

bool TmpFile::WriteDescription()
{
    bbHandover::Description d;
    d.width = m_width;
    d.height = m_height;
    d.bytesPerRow = m_bytesPerRow;
    d.bitsPerPixel = m_bitsPerPixel;
    d.format = uint32_t(m_format);
    d.resolution = m_resolution;
    uint8_t bytes[bbHandover::kDescriptionBytes];
    bbHandover::EncodeDescription(d, bytes);
    bbPlatform::File file;
    bool ok = file.CreateForWrite(bbHandover::DescriptionPath(m_path)) && file.WriteAll(bytes, sizeof bytes);
    ok = file.Close() && ok;
    if (!ok) {
        ReportError("##err_write_temp_file##", bbPlatform::SystemErrorText().c_str());
        return false;
    }
    return true;
}

bool TmpFile::ReadDescription()
{
    bbHandover::Description d;
    if (!bbHandover::ReadDescriptionFile(m_path, d))
        return false;
    m_width = d.width;
    m_height = d.height;
    m_bytesPerRow = d.bytesPerRow;
    m_bitsPerPixel = d.bitsPerPixel;
    m_format = ImageFormat(d.format);
    m_resolution = d.resolution;
    return true;
}

std::string TmpFile::ReleaseDirectory()
{
    WriteDescription();  // reported by itself; the receiving Attach will refuse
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

namespace {

// Gives an adopted directory back to the name it came from after an
// adoption that failed past the move, and leaves the store without one.
void ReturnDirectory(TmpFile& store, const std::string& name)
{
    for (auto& block : store.m_blocks)
        if (block)
            block->Disown();
    store.m_blocks.clear();
    store.m_open = false;
    store.m_current = -1;
    if (store.m_path.empty())
        return;
    std::error_code ec;
    if (fs::exists(name, ec)) {
        // A copy that skipped an entry left the original in place: the
        // copy is the one to go.
        fs::remove_all(store.m_path, ec);
    } else {
        bbHandover::MoveDirectory(store.m_path, name);
    }
    store.m_path.clear();
}

}  // namespace

bool TmpFile::AdoptDirectory(const char* name)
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
    bbHandover::Description d;
    if (!bbHandover::ReadDescriptionFile(from, d))
        return false;
    std::string missing;
    if (!bbHandover::BandFilesPresent(from, d.height, missing)) {
        ReportError("##err_read_temp_file##", ("missing band file: " + missing).c_str());
        return false;
    }

    // The new store name is made as a directory at once (mkdtemp), so no
    // other process can take it; the rename replaces the empty directory.
    const std::string to = bbPlatform::MakeTempDirectory(bbStore::StorePrefix());
    if (to.empty()) {
        ReportError("##err_write_temp_file##", bbPlatform::SystemErrorText().c_str());
        return false;
    }
    if (!bbHandover::MoveDirectory(from, to)) {
        ReportError("##err_rename_file##", ("TempFile From:" + from + " To:" + to).c_str());
        std::error_code ec;
        fs::remove_all(to, ec);  // our own fresh directory, or a partial copy
        return false;
    }
    m_path = to;
#if defined(BB_TEST_HOOKS)
    if (bbHandover::g_adoptHook)
        bbHandover::g_adoptHook(to);
#endif

    // Read again where it now lies: what was checked in place is what is adopted.
    if (!ReadDescription()) {
        ReturnDirectory(*this, from);
        return false;
    }
    if (!MakeBlocks(0, size_t(m_height) / BAND_ROWS + 1)) {
        ReportError("##err_no_memory##", nullptr);
        ReturnDirectory(*this, from);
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

// ------------------------------------------------------------- BitmapBuffer

const char* BitmapBuffer::Detach()
{
    try {
        std::lock_guard<std::mutex> call(m_callMutex);
        Trace("@ BitmapBuffer::Detach start", nullptr);
        UpdatePreview();

        // An in-memory image moves into a store first. After a Detach its
        // block is gone and it has no open store, so a second Detach ends
        // below without touching the freed block.
        if (m_inMemory && m_memory) {
            if (!m_tmpFile.Create(m_height, m_bytesPerRow, m_width, short(BitsPerPixel(m_format)), m_format,
                                  short(m_resolution)))
                return nullptr;
            m_rowsWritten.assign(m_height, false);
            FillZeroRows();
            for (unsigned row = 0; row < m_height; ++row) {
                if (!m_tmpFile.WriteRow(row, m_memory + size_t(row) * m_bytesPerRow)) {
                    m_tmpFile.Close();
                    return nullptr;
                }
                m_rowsWritten[row] = true;
            }
            bbPlatform::GlobalFree(m_memory);
            m_memory = nullptr;
            m_zeroRows.clear();
        }

        if (!m_tmpFile.IsOpen()) {
            ReportError("##err_read_temp_file##", nullptr);
            Trace("@ BitmapBuffer::Detach done", nullptr);
            return nullptr;
        }

        // Rows never written travel as the white they read as.
        bbPlatform::HeapBytes white;
        for (unsigned row = 0; row < m_height; ++row) {
            if (m_rowsWritten[row])
                continue;
            if (!white) {
                white = bbPlatform::AllocBytes(m_bytesPerRow ? m_bytesPerRow : 1);
                if (!white) {
                    ReportError("##err_no_memory##", nullptr);
                    m_tmpFile.Close();
                    return nullptr;
                }
                std::memset(white.get(), 0xFF, m_bytesPerRow);
            }
            if (!m_tmpFile.WriteRow(row, white.get())) {
                m_tmpFile.Close();
                return nullptr;
            }
            m_rowsWritten[row] = true;
        }
        white.reset();

        const std::string storePath = m_tmpFile.ReleaseDirectory();

        // The hand-over directory is made at once, so no other process can
        // take the name between choosing and moving; the rename replaces it.
        std::string handover, candidate;
        for (int attempt = 0; attempt < 8 && handover.empty(); ++attempt) {
            candidate = bbPlatform::TempPath() + "kro_file_" + bbHandover::NewUuid();
            if (bbPlatform::CreateDirectory(candidate))
                handover = candidate;
        }
        // The caller's text (freed with bbPlatform::FreeText), had before
        // the move so that nothing can fail once the directory is there.
        char* result = handover.empty() ? nullptr : strdup(handover.c_str());
        if (!handover.empty() && !result) {
            bbPlatform::RemoveDirectory(handover);
            ReportError("##err_no_memory##", nullptr);
            Trace("@ BitmapBuffer::Detach done", nullptr);
            return nullptr;
        }
        if (!result || !bbHandover::MoveDirectory(storePath, handover)) {
            std::free(result);
            if (!handover.empty()) {
                std::error_code ec;
                fs::remove_all(handover, ec);  // our own fresh directory, or a partial copy
            }
            ReportError("##err_rename_file##", ("From:" + storePath + " To:" + candidate).c_str());
            Trace("@ BitmapBuffer::Detach done", nullptr);
            return nullptr;
        }
        // The files now belong to whoever holds the name. Nothing is left
        // at the old path (a copy removes its source once complete), and
        // forgetting it means the destructor never deletes in a directory
        // that another store may come to have the same name.
        if (!bbPlatform::FileExists(storePath)) {
            for (auto& block : m_tmpFile.m_blocks)
                if (block)
                    block->Disown();
            m_tmpFile.m_path.clear();
        }

        WritePreviewFile((handover + "/" + bbHandover::kPreviewName).c_str());
        Trace("Temp file renamed to:", result);
        Trace("@ BitmapBuffer::Detach done", nullptr);
        return result;
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return nullptr;
    }
}

bool BitmapBuffer::Attach(const char* name)
{
    try {
        std::lock_guard<std::mutex> call(m_callMutex);
        Trace("@ BitmapBuffer::Attach start", nullptr);
        std::vector<bool> written;
        {
            std::lock_guard<std::mutex> rows(m_rowMutex);
            if (!m_tmpFile.AdoptDirectory(name))
                return false;
            try {
                written.assign(m_tmpFile.Height(), true);
            } catch (const std::bad_alloc&) {
                ReportError("##err_no_memory##", nullptr);
                ReturnDirectory(m_tmpFile, name);
                return false;
            }
            // An in-memory image becomes a store-mode one: its block would
            // not fit the new geometry, and the store is where the pixels are.
            if (m_inMemory) {
                bbPlatform::GlobalFree(m_memory);
                m_memory = nullptr;
                m_zeroRows.clear();
                m_inMemory = false;
            }
            m_width = m_tmpFile.Width();
            m_height = m_tmpFile.Height();
            m_bytesPerRow = m_tmpFile.BytesPerRow();
            m_format = m_tmpFile.Format();
            m_resolution = int32_t(m_tmpFile.Resolution());
            m_rowsWritten.swap(written);
        }
        m_previewValid = false;
        Trace("@ BitmapBuffer::Attach done", nullptr);
        return true;
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
}
