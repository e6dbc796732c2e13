// The temporary-file band store.
//
// Band files are written to "<name>.part" beside their final name and then
// renamed over it, so a process killed half-way through a save leaves the
// previous content of the band whole; the on-disk format is unchanged.
#include "store/TmpFile.h"

#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "bitmapbuffer/errors.h"
#include "platform/platform.h"
#include "store/helpers.h"
#include "store/store_internal.h"

namespace {

#if defined(BB_TEST_HOOKS)
std::atomic<size_t> g_onHelpers{0}, g_mostOnHelpers{0}, g_mostInFlight{0};
std::atomic<unsigned> g_saveDelay{0};

void Raise(std::atomic<size_t>& most, size_t now)
{
    size_t seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
}
#endif

// A failure of a band read or write: reported now, or kept in `error` for
// a caller that reports later.
void Fail(BandError* error, const char* key, const char* detail)
{
    if (error)
        error->Set(key, detail);
    else
        ReportError(key, detail);
}

// What opening a band's file found.
enum class BandFile { Missing, Damaged, Ready };

// Opens a band's file and reads its length field. A damaged file (short,
// garbage, a length that cannot be real for a band of n bytes) is reported
// and fails like a band that does not decompress, before anything the
// length field claims is allocated.
BandFile OpenBandFile(bbPlatform::File& file, const std::string& fileName, size_t n, uint32_t& length,
                      BandError* error)
{
    // A band file is never followed or trusted: a link, a named pipe or a
    // file of another user in its place is a damaged band, not a missing one.
    std::string why;
    bool opened = file.OpenStoreFile(fileName, why);
    // A save renamed the band's new file over the name while it was being
    // opened (a host writes rows of a band a transformation reads): the
    // name holds the band's newer bytes, which are read instead. Saves of
    // small bands can follow each other faster than one open takes, so
    // many tries are allowed; each costs microseconds, and the loop still
    // ends should saves never stop.
    for (int again = 0; !opened && again < 1000 && bbPlatform::GetLastError() == EAGAIN; ++again)
        opened = file.OpenStoreFile(fileName, why);
    if (!opened) {
        if (bbPlatform::GetLastError() == ENOENT)
            return BandFile::Missing;
        Fail(error, "##err_read_temp_file##", (why + ": " + fileName).c_str());
        return BandFile::Damaged;
    }
    uint8_t header[4];
    const long long fileSize = file.Size();
    if (file.ReadUpTo(header, 4) != 4 || fileSize < 4) {
        Fail(error, "##err_no_memory##", nullptr);
        return BandFile::Damaged;
    }
    length = bbStore::GetLE32(header);
    const unsigned long long bound = n <= size_t(LZ4_MAX_INPUT_SIZE) ? unsigned(LZ4_compressBound(int(n))) : 0;
    if (length == 0 || length > bound || length > (unsigned long long)(fileSize - 4)) {
        Fail(error, "##err_no_memory##", nullptr);
        return BandFile::Damaged;
    }
    return BandFile::Ready;
}

// Reads the packed bytes after the length field into `packed` (null when
// no buffer could be had) and closes the file.
bool ReadPacked(bbPlatform::File& file, uint8_t* packed, uint32_t length, BandError* error)
{
    if (!packed || file.ReadUpTo(packed, length) != (long long)length) {
        Fail(error, "##err_no_memory##", nullptr);
        return false;
    }
    file.Close();
    return true;
}

// Decompresses a band of n bytes; anything but exactly n bytes out fails.
bool Unpack(const uint8_t* packed, uint32_t length, uint8_t* band, size_t n, BandError* error)
{
    const int got = LZ4_decompress_safe(reinterpret_cast<const char*>(packed), reinterpret_cast<char*>(band),
                                        int(length), int(n));
    if (got != int(n)) {
        Fail(error, "##err_no_memory##", nullptr);
        return false;
    }
    return true;
}

// Threads that compress or decompress whole bands at once. Each holds one
// compressed band while it works, so reads, which may run beside a write
// of another image, take fewer.
constexpr size_t kWriteWorkers = 4;
constexpr size_t kReadWorkers = 2;

// One scratch buffer per worker of a whole-band read or write, allocated
// on the calling thread so the helper threads allocate nothing (each would
// keep a heap of its own). False, with the report, when one cannot be had.
bool WorkerBuffers(bbPlatform::HeapBytes* buffers, size_t workers, size_t bytes)
{
    for (size_t w = 0; w < workers; ++w) {
        buffers[w] = bbPlatform::AllocBytes(bytes);
        if (!buffers[w]) {
            ReportError("##err_no_memory##", nullptr);
            return false;
        }
    }
    return true;
}

// Runs work(w, workers) for w = 0 .. workers - 1, workers = min(items,
// most), on helper threads and this one; a share whose thread cannot be
// started is done here.
template <class Work>
void RunShared(size_t items, size_t most, Work& work)
{
    const size_t workers = std::min<size_t>(items, most);
    std::vector<std::thread> helpers;
    for (size_t w = 1; w < workers; ++w) {
        try {
            helpers.emplace_back([&work, w, workers] { work(w, workers); });
        } catch (const std::exception&) {
            work(w, workers);
        }
    }
    work(0, workers);
    for (std::thread& t : helpers)
        t.join();
}

// bandWork(k, buffer) for bands k = 0 .. whole - 1, shared among up to
// Workers threads, each with its own scratch buffer of scratchBytes. A
// failed band stops the others at their next band; false when one failed
// or the buffers could not be had.
template <size_t Workers, class BandWork>
bool EachWholeBand(size_t whole, size_t scratchBytes, BandWork&& bandWork)
{
    bbPlatform::HeapBytes buffers[Workers];
    if (!WorkerBuffers(buffers, std::min(whole, Workers), scratchBytes))
        return false;
    std::atomic<bool> ok{true};
    auto work = [&](size_t from, size_t step) {
        for (size_t k = from; k < whole && ok.load(); k += step)
            if (!bandWork(k, buffers[from].get()))
                ok = false;
    };
    RunShared(whole, Workers, work);
    return ok;
}

}  // namespace

namespace bbStore {

std::string BandFileName(const std::string& directory, unsigned firstRow)
{
    return directory + "/" + std::to_string(firstRow);
}

#if defined(BB_TEST_HOOKS)
SavesInFlightForTests MostSavesInFlight() { return {g_mostOnHelpers.load(), g_mostInFlight.load()}; }

void ResetSavesInFlightForTests()
{
    g_mostOnHelpers = 0;
    g_mostInFlight = 0;
}

void SetSaveDelayForTests(unsigned microseconds) { g_saveDelay = microseconds; }
#endif

std::string StorePrefix(int pid)
{
    if (pid > 0)
        return bbNames::kStorePrefix + std::to_string(pid) + "_";
    return bbNames::kStorePrefix;
}

}  // namespace bbStore

// ---------------------------------------------------------------- ImageBlock

ImageBlock::ImageBlock(unsigned bytesPerRow, unsigned firstRow, const std::string& directory)
    : m_firstRow(firstRow),
      m_bytesPerRow(bytesPerRow),
      m_fileName(bbStore::BandFileName(directory, firstRow))
{
}

ImageBlock::~ImageBlock()
{
    if (m_fileName.empty())
        return;
    // A band goes quietly: its removal must not change the error a caller
    // is about to report.
    const int error = bbPlatform::GetLastError();
    bbPlatform::RemoveFile(m_fileName);
    bbPlatform::SetLastError(error);
}

bool ImageBlock::Save()
{
    if (!m_dirty) {
        m_data.reset();
        return true;
    }
    return SaveBytes(m_data.get(), nullptr);
}

size_t ImageBlock::ScratchBytes() const
{
    // The length field, then LZ4's worst case for n input bytes, which is
    // below n + n/255 + 16.
    const size_t n = BandBytes();
    return 4 + n + n / 255 + 16;
}

bool ImageBlock::SaveBytes(const uint8_t* bytes, uint8_t* buffer)
{
    if (!WriteFile(bytes, buffer, nullptr))
        return false;  // the band stays held and dirty
    m_dirty = false;
    m_data.reset();
    return true;
}

bool ImageBlock::ReserveFile(bbPlatform::File& file) const
{
    const std::string partName = m_fileName + bbNames::kBandPartSuffix;
    // Never through a planted link; a stale ".part" is replaced.
    if (!file.CreateNew(partName))
        return false;
    if (file.Reserve(ScratchBytes()))
        return true;
    DropReserved(file);
    return false;
}

void ImageBlock::DropReserved(bbPlatform::File& file) const
{
    const int errorNumber = bbPlatform::GetLastError();
    file.Close();
    bbPlatform::RemoveFile(m_fileName + bbNames::kBandPartSuffix);
    bbPlatform::SetLastError(errorNumber);
}

bool ImageBlock::WriteFile(const uint8_t* bytes, uint8_t* buffer, BandError* error, bbPlatform::File* reserved)
{
    const size_t n = BandBytes();
    const size_t scratchBytes = ScratchBytes() - 4;
    bbPlatform::HeapBytes own;
    if (!buffer) {
        own = bbPlatform::AllocBytes(scratchBytes + 4);
        buffer = own.get();
    }
    uint8_t* const scratch = buffer;
    int packed = 0;
    if (scratch && n <= size_t(LZ4_MAX_INPUT_SIZE))
        packed = LZ4_compress_default(reinterpret_cast<const char*>(bytes),
                                      reinterpret_cast<char*>(scratch + 4), int(n),
                                      int(scratchBytes));
    if (packed <= 0) {
        if (reserved)
            DropReserved(*reserved);
        Fail(error, "##err_no_memory##", nullptr);
        return false;
    }
    bbStore::PutLE32(scratch, uint32_t(packed));

    const std::string partName = m_fileName + bbNames::kBandPartSuffix;
    bbPlatform::File ownFile;
    bbPlatform::File& file = reserved ? *reserved : ownFile;
    // Never through a planted link; a stale ".part" is replaced. A reserved
    // file is longer than the band: it is cut to the band's bytes.
    bool written = (reserved || file.CreateNew(partName)) && file.WriteAll(scratch, size_t(packed) + 4) &&
                   (!reserved || file.Truncate(size_t(packed) + 4));
    written = file.Close() && written;
    if (written)
        written = bbPlatform::RenameFile(partName, m_fileName);
    if (!written) {
        int errorNumber = bbPlatform::GetLastError();
        bbPlatform::RemoveFile(partName);
        bbPlatform::SetLastError(errorNumber);
        Fail(error, "##err_write_temp_file##", bbPlatform::SystemErrorText().c_str());
        return false;
    }
    m_saved = true;
    return true;
}

bool ImageBlock::Load()
{
    m_dirty = false;
    const size_t n = BandBytes();
    bbPlatform::File file;
    uint32_t length = 0;
    switch (OpenBandFile(file, m_fileName, n, length, nullptr)) {
    case BandFile::Missing:
        if (m_saved) {
            // The file of a saved band is gone (deleted under a live
            // image): its rows must not come back as zeros.
            ReportError("##err_no_memory##", nullptr);
            return false;
        }
        // Never saved: the band reads as zero bytes.
        m_data = bbPlatform::AllocShared(n, true);
        if (!m_data) {
            ReportError("##err_no_memory##", nullptr);
            return false;
        }
        return true;
    case BandFile::Damaged:
        return false;
    case BandFile::Ready:
        break;
    }
    bbPlatform::HeapBytes packed = bbPlatform::AllocBytes(length);
    if (!ReadPacked(file, packed.get(), length, nullptr))
        return false;
    std::shared_ptr<uint8_t[]> band = bbPlatform::AllocShared(n, false);
    if (!band) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
    if (!Unpack(packed.get(), length, band.get(), n, nullptr))
        return false;
    m_data = std::move(band);
    return true;
}

// Load's reading into the caller's buffer, for bands read whole: the same
// checks and reports, and nothing held afterwards.
bool ImageBlock::LoadInto(uint8_t* destination, uint8_t* buffer) const
{
    return ReadFileInto(m_fileName, m_saved, BandBytes(), destination, buffer, nullptr);
}

bool ImageBlock::ReadFile(const std::string& fileName, bool saved, size_t n, uint8_t* destination, BandError* error)
{
    return ReadFileInto(fileName, saved, n, destination, nullptr, error);
}

bool ImageBlock::ReadFileInto(const std::string& fileName, bool saved, size_t n, uint8_t* destination,
                              uint8_t* buffer, BandError* error)
{
    bbPlatform::File file;
    uint32_t length = 0;
    switch (OpenBandFile(file, fileName, n, length, error)) {
    case BandFile::Missing:
        if (saved) {
            Fail(error, "##err_no_memory##", nullptr);
            return false;
        }
        std::memset(destination, 0, n);
        return true;
    case BandFile::Damaged:
        return false;
    case BandFile::Ready:
        break;
    }
    if (buffer)
        return ReadPacked(file, buffer, length, error) && Unpack(buffer, length, destination, n, error);
    // The packed bytes of a read outside the owner's mutex, for this read
    // only: the platform's block cache hands the last freed ones out again,
    // so the helpers and readers do not each keep a band's worth for good.
    bbPlatform::HeapBytes packed = bbPlatform::AllocBytes(length);
    if (!packed) {
        Fail(error, "##err_no_memory##", nullptr);
        return false;
    }
    return ReadPacked(file, packed.get(), length, error) && Unpack(packed.get(), length, destination, n, error);
}

// ------------------------------------------------------------------ TmpFile

TmpFile::~TmpFile() { Close(); }

bool TmpFile::MakeBlocks(size_t from, size_t to)
{
    try {
        m_blocks.resize(to);
        for (size_t i = from; i < to; ++i)
            m_blocks[i] = std::make_shared<ImageBlock>(m_geometry.bytesPerRow, unsigned(i * BAND_ROWS), m_path);
        return true;
    } catch (const std::bad_alloc&) {
        m_blocks.resize(from);
        return false;
    }
}

bool TmpFile::Create(const std::string& prefix, unsigned height, unsigned bytesPerRow, unsigned width,
                     short bitsPerPixel, ImageFormat format, short resolution)
{
    m_geometry.width = width;
    m_geometry.height = height;
    m_geometry.bytesPerRow = bytesPerRow;
    m_geometry.bitsPerPixel = bitsPerPixel;
    m_geometry.format = uint32_t(format);
    m_geometry.resolution = uint16_t(resolution);
    m_current = -1;

    // mkdtemp makes the unique name and the directory in one step, so no
    // other process can take the name between the two.
    std::string path = bbPlatform::MakeTempDirectory(prefix);
    if (path.empty()) {
        // A missing, unwritable or full temporary folder: said here, once,
        // since every caller only passes the failure on.
        ReportError("##err_write_temp_file##", bbPlatform::SystemErrorText().c_str());
        return false;
    }
    m_path = path;
    if (!MakeBlocks(0, size_t(height) / BAND_ROWS + 1)) {
        Close();
        return false;
    }
    try {
        m_written.assign(height, false);
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        Close();
        return false;
    }
    m_open = true;
    return true;
}

bool TmpFile::SwitchTo(unsigned band)
{
    if (!m_open || band >= m_blocks.size())
        return false;
    if (int32_t(band) == m_current)
        return true;
    if (!LetGoOfCurrent())
        return false;
    // A band whose save is under way reads as the bytes being saved (its
    // file may not be written yet); its copy is held.
    if (std::shared_ptr<const uint8_t[]> pending = PendingBytes(band)) {
        const size_t n = size_t(BAND_ROWS) * m_geometry.bytesPerRow;
        std::shared_ptr<uint8_t[]> copy = bbPlatform::AllocShared(n, false);
        if (!copy) {
            ReportError("##err_no_memory##", nullptr);
            return false;
        }
        std::memcpy(copy.get(), pending.get(), n);
        m_blocks[band]->Hold(std::move(copy));
    } else if (!m_blocks[band]->Load()) {
        return false;
    }
    m_current = int32_t(band);
    return true;
}

bool TmpFile::LetGoOfCurrent()
{
    if (m_current == -1)
        return true;
    // The held band is saved here, as always (a failure keeps it held and
    // dirty); a save of it behind an earlier Unlock ends first, or the two
    // would race to its file.
    WaitSaveOf(size_t(m_current));
    if (!m_blocks[size_t(m_current)]->Save())
        return false;  // the held band stays held and dirty
    m_current = -1;
    return true;
}

void TmpFile::WaitSaveOf(size_t band)
{
    std::unique_lock<std::mutex> lock(m_saves.mutex);
    m_saves.changed.wait(lock, [&] { return m_saves.pending.count(band) == 0; });
}

// ------------------------------------------------------------ saves behind

namespace {

// How many saves of one store an Unlock may have in flight: one per
// helper. A band to save beyond that waits for one of them to end, or is
// saved by the caller (back-pressure). A transformation's result bounds its
// saves by the call's own workers instead (ReplaceBand).
size_t MostQueuedSaves() { return bbStore::HelperCount(); }


}  // namespace

void BandError::Set(const char* errorKey, const char* errorDetail)
{
    if (set)
        return;
    set = true;
    key = errorKey;
    hasDetail = errorDetail != nullptr;
    if (hasDetail) {
        try {
            detail = errorDetail;
        } catch (const std::bad_alloc&) {
            hasDetail = false;
        }
    }
}

void BandError::Report() const
{
    if (set)
        ReportError(key, hasDetail ? detail.c_str() : nullptr);
}

bool BandSnapshot::AnyWritten() const
{
    for (unsigned i = 0; i < rows; ++i)
        if (written[i])
            return true;
    return false;
}

bool BandSnapshot::AllWritten() const
{
    for (unsigned i = 0; i < rows; ++i)
        if (!written[i])
            return false;
    return true;
}

std::shared_ptr<const uint8_t[]> TmpFile::PendingBytes(size_t band) const
{
    std::lock_guard<std::mutex> lock(m_saves.mutex);
    auto it = m_saves.pending.find(band);
    return it == m_saves.pending.end() ? nullptr : it->second.bytes;
}

void TmpFile::QueueSave(size_t band, std::shared_ptr<const uint8_t[]> bytes, bool mayDefer, bool firstHere,
                        std::function<void()>& runHere, size_t most)
{
    std::shared_ptr<ImageBlock> block = m_blocks[band];
    Saves* saves = &m_saves;
    uint64_t id;
    bool queue;
    bool first;
    {
        std::unique_lock<std::mutex> lock(saves->mutex);
        saves->changed.wait(lock, [&] { return saves->pending.count(band) == 0; });
        id = ++saves->lastId;
        try {
            saves->pending[band] = Saves::Pending{bytes, id};
        } catch (const std::bad_alloc&) {
            // No room to note it: saved here and now, as before.
            lock.unlock();
            BandError error;
            const bool ok = block->WriteFile(bytes.get(), nullptr, &error);
            lock.lock();
            if (!ok && !saves->failed) {
                saves->failed = true;
                saves->error = error;
            }
            return;
        }
        ++saves->running;
#if defined(BB_TEST_HOOKS)
        Raise(g_mostInFlight, saves->running);
#endif
        queue = saves->running <= most;
        first = firstHere && !saves->anySaved;
        if (firstHere)
            saves->anySaved = true;
    }
    // A temporary folder that cannot take one band must say so where the
    // host fills, in the Unlock that hands over the store's first band: that
    // band's file is made here with room for it, and only its compression
    // and write run behind. Where the room cannot be had (a full folder, a
    // file size limit, a file system that cannot reserve), the Unlock saves
    // the band itself, as before saves ran behind, and reports what failed.
    std::shared_ptr<bbPlatform::File> reserved;
    if (first) {
        try {
            reserved = std::make_shared<bbPlatform::File>();
        } catch (const std::bad_alloc&) {
        }
        if (!reserved || !block->ReserveFile(*reserved)) {
            reserved = nullptr;
            queue = false;
        }
    }
    // The compression buffer comes from the platform's block cache for the
    // save alone, on a helper as on the caller.
    auto save = [saves, block, band, bytes, id, reserved](bool onHelper) mutable {
#if defined(BB_TEST_HOOKS)
        if (onHelper)
            Raise(g_mostOnHelpers, g_onHelpers.fetch_add(1) + 1);
        if (const unsigned delay = g_saveDelay.load())
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
#else
        (void)onHelper;
#endif
        bool skip;
        {
            std::lock_guard<std::mutex> lock(saves->mutex);
            // After a failure the store is closed at its next use: the
            // bands still queued are not worth writing.
            skip = saves->failed;
        }
        if (skip && reserved)
            block->DropReserved(*reserved);
        BandError error;
        const bool ok = skip || block->WriteFile(bytes.get(), nullptr, &error, reserved.get());
        reserved = nullptr;
        // The bytes (often the caller's whole row copy) and the band go
        // before the save counts as ended, so that a store waiting for its
        // saves finds nothing of them left.
        bytes = nullptr;
        block = nullptr;
        std::lock_guard<std::mutex> lock(saves->mutex);
        // The first failure is kept, to be reported by the row operation
        // that learns of it (CheckSaves), on its own thread.
        if (!ok && !saves->failed) {
            saves->failed = true;
            saves->error = error;
        }
        auto it = saves->pending.find(band);
        if (it != saves->pending.end() && it->second.id == id)
            saves->pending.erase(it);
#if defined(BB_TEST_HOOKS)
        if (onHelper)
            g_onHelpers.fetch_sub(1);
#endif
        --saves->running;
        saves->changed.notify_all();
    };
    std::function<void()> job;
    std::shared_ptr<decltype(save)> once;
    try {
        if (queue) {
            job = [save]() mutable { save(true); };
            const bool queued = bbStore::RunOnHelper(job);
            job = nullptr;
            if (queued)
                return;
        }
        if (firstHere && mayDefer && (reserved || !first) && bbStore::HelperCount() > 1) {
            // An Unlock's band the helpers cannot take now: the host thread
            // waits, outside its locks, until one of this store's saves ends
            // and then hands the band over, rather than compress it itself,
            // which would stop the filling for a whole save while the
            // helpers run dry. The store still has no more saves in flight.
            // The save is one object whichever thread runs it, so what it
            // lets go of is gone when it ends.
            // Saves that wait like this one do not count: one Unlock may
            // leave many of them, run one after the other on its thread, so
            // each waits for the saves handed over only.
            once = std::make_shared<decltype(save)>(std::move(save));
            job = [saves, once, most] {
                {
                    std::unique_lock<std::mutex> lock(saves->mutex);
                    saves->changed.wait(lock, [saves, most] { return saves->running - saves->waiting < most; });
                    --saves->waiting;
                }
                bool queued = false;
                try {
                    queued = bbStore::RunOnHelper([once] { (*once)(true); });
                } catch (const std::bad_alloc&) {
                }
                if (!queued)
                    (*once)(false);
            };
            std::lock_guard<std::mutex> lock(saves->mutex);
            ++saves->waiting;
        } else {
            job = std::bind(save, false);
        }
    } catch (const std::bad_alloc&) {
        if (once)
            (*once)(false);
        else
            save(false);
        return;
    }
    if (mayDefer)
        runHere = std::move(job);
    else
        job();
}

void TmpFile::WaitSaves()
{
    std::unique_lock<std::mutex> lock(m_saves.mutex);
    m_saves.changed.wait(lock, [this] { return m_saves.running == 0; });
}

bool TmpFile::SaveFailed() const
{
    std::lock_guard<std::mutex> lock(m_saves.mutex);
    return m_saves.failed;
}

bool TmpFile::CheckSaves()
{
    if (m_open && SaveFailed())
        Close();  // reports the failure
    return m_open;
}

void TmpFile::ReportFailedSave()
{
    BandError error;
    {
        std::lock_guard<std::mutex> lock(m_saves.mutex);
        if (!m_saves.failed || m_saves.reported)
            return;
        m_saves.reported = true;
        error = m_saves.error;
    }
    error.Report();
}

bool TmpFile::Snapshot(size_t band, BandSnapshot& snapshot, BandError& error) const
{
    if (!m_open || band >= m_blocks.size())
        return false;
    const ImageBlock& block = *m_blocks[band];
    try {
        snapshot.fileName = block.FileName();
    } catch (const std::bad_alloc&) {
        error.Set("##err_no_memory##", nullptr);
        return false;
    }
    snapshot.saved = block.Saved();
    snapshot.firstRow = unsigned(band * BAND_ROWS);
    snapshot.rows = snapshot.firstRow >= m_geometry.height
                        ? 0
                        : std::min<unsigned>(BAND_ROWS, m_geometry.height - snapshot.firstRow);
    for (unsigned i = 0; i < snapshot.rows; ++i)
        snapshot.written[i] = m_written[snapshot.firstRow + i];
    snapshot.bytes = nullptr;
    const size_t n = size_t(BAND_ROWS) * m_geometry.bytesPerRow;
    if (int32_t(band) == m_current) {
        // The held band may change after the mutex is let go: a copy.
        std::shared_ptr<uint8_t[]> copy = bbPlatform::AllocShared(n, false);
        if (!copy) {
            error.Set("##err_no_memory##", nullptr);
            return false;
        }
        std::memcpy(copy.get(), m_blocks[band]->Data(), n);
        snapshot.bytes = std::move(copy);
    } else {
        snapshot.bytes = PendingBytes(band);
    }
    return true;
}

bool TmpFile::ReadSnapshot(const BandSnapshot& snapshot, size_t bandBytes, uint8_t* destination, BandError& error)
{
    if (snapshot.bytes) {
        std::memcpy(destination, snapshot.bytes.get(), bandBytes);
        return true;
    }
    return ImageBlock::ReadFile(snapshot.fileName, snapshot.saved, bandBytes, destination, &error);
}

bool TmpFile::FileToRead(size_t band, std::string& fileName) const
{
    if (!m_open || band >= m_blocks.size() || int32_t(band) == m_current || !m_blocks[band]->Saved() ||
        PendingBytes(band))
        return false;
    try {
        fileName = m_blocks[band]->FileName();
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void TmpFile::ReadFileAhead(const std::string& fileName)
{
    bbPlatform::File file;
    std::string why;
    if (file.OpenStoreFile(fileName, why))
        file.ReadAhead();
}

bool TmpFile::ReplaceBand(size_t band, std::shared_ptr<const uint8_t[]> bytes, std::function<void()>& runHere,
                          size_t mostBehind)
{
    if (!m_open || band >= m_blocks.size())
        return false;
    if (int32_t(band) == m_current) {
        m_blocks[band]->Drop();
        m_current = -1;
    }
    const unsigned first = unsigned(band * BAND_ROWS);
    if (first < m_geometry.height)
        MarkWritten(first, std::min<unsigned>(BAND_ROWS, m_geometry.height - first));
    QueueSave(band, std::move(bytes), true, false, runHere, std::max<size_t>(1, mostBehind));
    return true;
}

bool TmpFile::ReadStoredRow(unsigned row, void* destination)
{
    if (!SwitchTo(row / BAND_ROWS))
        return false;
    const uint8_t* band = m_blocks[size_t(m_current)]->Data();
    const size_t bpr = m_geometry.bytesPerRow;
    std::memcpy(destination, band + size_t(row % BAND_ROWS) * bpr, bpr);
    return true;
}

bool TmpFile::WriteStoredRow(unsigned row, const void* source)
{
    if (!SwitchTo(row / BAND_ROWS))
        return false;
    ImageBlock& block = *m_blocks[size_t(m_current)];
    const size_t bpr = m_geometry.bytesPerRow;
    std::memcpy(block.Data() + size_t(row % BAND_ROWS) * bpr, source, bpr);
    block.MarkDirty();
    return true;
}

void TmpFile::MarkWritten(unsigned firstRow, unsigned count)
{
    for (unsigned i = 0; i < count; ++i)
        m_written[firstRow + i] = true;
}

bool TmpFile::ReadRow(unsigned row, void* destination) { return ReadRows(row, 1, static_cast<uint8_t*>(destination)); }

bool TmpFile::WriteRow(unsigned row, const void* source)
{
    if (!WriteStoredRow(row, source))
        return false;
    MarkWritten(row, 1);
    return true;
}

bool TmpFile::ReadRows(unsigned firstRow, unsigned count, uint8_t* destination)
{
    const size_t bpr = m_geometry.bytesPerRow;
    for (unsigned i = 0; i < count;) {
        const unsigned row = firstRow + i;
        uint8_t* dst = destination + size_t(i) * bpr;
        if (!m_written[row]) {
            std::memset(dst, 0xFF, bpr);
            ++i;
            continue;
        }
        // A run of written rows is read in one call, which takes the bands
        // it covers whole straight from their files.
        unsigned run = 1;
        while (i + run < count && m_written[row + run])
            ++run;
        if (!ReadStoredRows(row, run, dst))
            return false;
        i += run;
    }
    return true;
}

bool TmpFile::FillUnwrittenRows()
{
    const size_t bpr = m_geometry.bytesPerRow;
    bbPlatform::HeapBytes white;
    for (unsigned row = 0; row < m_geometry.height; ++row) {
        if (m_written[row])
            continue;
        if (!white) {
            white = bbPlatform::AllocBytes(bpr ? bpr : 1);
            if (!white) {
                ReportError("##err_no_memory##", nullptr);
                Close();
                return false;
            }
            std::memset(white.get(), 0xFF, bpr);
        }
        if (!WriteRow(row, white.get())) {
            Close();
            return false;
        }
    }
    // The bands saved behind: a failed one fails the fill, as a write does.
    WaitSaves();
    if (SaveFailed()) {
        Close();
        return false;
    }
    return true;
}

size_t TmpFile::WholeBandsAt(unsigned row, unsigned rows) const
{
    // The bands that rows [row, row + rows) cover whole, from `row` on.
    size_t whole = 0;
    const size_t band = row / BAND_ROWS;
    if (row % BAND_ROWS == 0)
        while (band + whole < m_blocks.size() && rows >= (whole + 1) * BAND_ROWS)
            ++whole;
    return whole;
}

bool TmpFile::WriteRows(unsigned firstRow, unsigned count, const uint8_t* source)
{
    const size_t bpr = m_geometry.bytesPerRow;
    unsigned i = 0;
    while (i < count) {
        const unsigned row = firstRow + i;
        const size_t band = row / BAND_ROWS;
        const size_t whole = WholeBandsAt(row, count - i);
        if (!m_open || whole == 0) {
            if (!WriteStoredRow(row, source + size_t(i) * bpr))
                return false;
            ++i;
            continue;
        }
        // The held band, if among them, is replaced whole: its bytes go.
        if (m_current >= 0 && size_t(m_current) >= band && size_t(m_current) < band + whole) {
            m_blocks[size_t(m_current)]->Drop();
            m_current = -1;
        }
        // A save of one of them behind the caller would race these to the file.
        WaitSaves();
        // Each band has its own file and is compressed from its own rows, so
        // a few can be done at once; each worker holds one compression buffer.
        const uint8_t* first = source + size_t(i) * bpr;
        const size_t bandBytes = size_t(BAND_ROWS) * bpr;
        const bool ok = EachWholeBand<kWriteWorkers>(whole, m_blocks[band]->ScratchBytes(),
                                                     [&](size_t k, uint8_t* buffer) {
            return m_blocks[band + k]->SaveBytes(first + k * bandBytes, buffer);
        });
        if (!ok)
            return false;
        i += unsigned(whole * BAND_ROWS);
    }
    MarkWritten(firstRow, count);
    return true;
}

bool TmpFile::WriteRowsBehind(unsigned firstRow, unsigned count, const uint8_t* source,
                              const std::shared_ptr<uint8_t[]>& owner, std::vector<std::function<void()>>& runHere)
{
    // On failure the caller closes the store, which waits for every save:
    // its own must have run by then.
    auto fail = [&runHere] {
        for (std::function<void()>& job : runHere)
            job();
        runHere.clear();
        return false;
    };
    const size_t bpr = m_geometry.bytesPerRow;
    unsigned i = 0;
    while (i < count) {
        const unsigned row = firstRow + i;
        const size_t band = row / BAND_ROWS;
        const size_t whole = WholeBandsAt(row, count - i);
        if (!m_open || whole == 0) {
            if (!WriteStoredRow(row, source + size_t(i) * bpr))
                return fail();
            ++i;
            continue;
        }
        // The held band, if among them, is replaced whole: its bytes go.
        if (m_current >= 0 && size_t(m_current) >= band && size_t(m_current) < band + whole) {
            m_blocks[size_t(m_current)]->Drop();
            m_current = -1;
        }
        // Each whole band is saved from the caller's rows themselves, which
        // the saves keep until the last of them is done.
        const size_t bandBytes = size_t(BAND_ROWS) * bpr;
        for (size_t k = 0; k < whole; ++k) {
            std::shared_ptr<const uint8_t[]> bytes(owner, source + size_t(i) * bpr + k * bandBytes);
            std::function<void()> job;
            QueueSave(band + k, std::move(bytes), true, true, job, MostQueuedSaves());
            if (job) {
                try {
                    runHere.push_back(std::move(job));
                } catch (const std::bad_alloc&) {
                    job();
                }
            }
        }
        i += unsigned(whole * BAND_ROWS);
    }
    MarkWritten(firstRow, count);
    return true;
}

bool TmpFile::ReadStoredRows(unsigned firstRow, unsigned count, uint8_t* destination)
{
    const size_t bpr = m_geometry.bytesPerRow;
    unsigned i = 0;
    while (i < count) {
        const unsigned row = firstRow + i;
        const size_t band = row / BAND_ROWS;
        const size_t whole = WholeBandsAt(row, count - i);
        if (!m_open || whole < 2) {
            if (!ReadStoredRow(row, destination + size_t(i) * bpr))
                return false;
            ++i;
            continue;
        }
        uint8_t* first = destination + size_t(i) * bpr;
        const size_t bandBytes = size_t(BAND_ROWS) * bpr;
        const bool ok = EachWholeBand<kReadWorkers>(whole, m_blocks[band]->ScratchBytes(),
                                                    [&](size_t k, uint8_t* buffer) {
            if (int32_t(band + k) != m_current) {
                if (std::shared_ptr<const uint8_t[]> pending = PendingBytes(band + k)) {
                    std::memcpy(first + k * bandBytes, pending.get(), bandBytes);
                    return true;
                }
                return m_blocks[band + k]->LoadInto(first + k * bandBytes, buffer);
            }
            std::memcpy(first + k * bandBytes, m_blocks[band + k]->Data(), bandBytes);
            return true;
        });
        if (!ok)
            return false;
        i += unsigned(whole * BAND_ROWS);
    }
    return true;
}

bool TmpFile::SaveCurrent()
{
    if (m_current == -1)
        return true;
    if (!m_blocks[size_t(m_current)]->Save())
        return false;
    m_current = -1;
    return true;
}

bool TmpFile::Grow(unsigned newHeight)
{
    try {
        m_written.resize(newHeight, false);
    } catch (const std::bad_alloc&) {
        ReportError("##err_no_memory##", nullptr);
        return false;
    }
    m_geometry.height = newHeight;
    const size_t bands = size_t(newHeight) / BAND_ROWS + 1;
    if (bands > m_blocks.size())
        MakeBlocks(m_blocks.size(), bands);
    return true;
}

void TmpFile::Close()
{
    // Closing is quiet: it must not change the error a caller is about to report.
    const int error = bbPlatform::GetLastError();
    // No save may still write into the directory about to go. One that
    // failed is reported now if nobody learnt of it before.
    WaitSaves();
    ReportFailedSave();
    {
        std::lock_guard<std::mutex> lock(m_saves.mutex);
        m_saves.failed = false;
        m_saves.reported = false;
        m_saves.anySaved = false;
        m_saves.error = BandError();
    }
    m_open = false;
    m_current = -1;
    m_blocks.clear();  // each block deletes its band file; a held band is dropped
    m_written.clear();
    if (!m_path.empty()) {
        bbStore::RemoveStoreExtras(m_path);
        bbPlatform::RemoveDirectory(m_path);
        m_path.clear();
    }
    bbPlatform::SetLastError(error);
}

namespace bbStore {

void RemoveStoreExtras(const std::string& directory)
{
    for (const char* name : {bbNames::kDescriptionName, bbNames::kPreviewName})
        bbPlatform::RemoveFile(directory + "/" + name);
    // An adopted hand-over may hold files that no band of this store owns
    // (a band file past its height, a stray file): the directory is the
    // store's alone, so they go too, or the directory would be left in the
    // temporary folder. The removal never follows a symbolic link.
    bbPlatform::RemoveDirectoryContents(directory);
}

}  // namespace bbStore
