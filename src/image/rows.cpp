// The row readers and writers of the transformations.
//
// In memory a source is read in place (the call holds a reader count the
// writers of the block wait for) and a result written in place. In a
// store, a source's bands are taken from the store under its row mutex (a
// snapshot: the file name, the rows-written flags, a copy of the held band)
// and read, decompressed and converted outside it, by the worker that
// first needs each, into a small set of decompressed bands the call's
// readers share; the file of the band a worker comes to next is read
// ahead by the system meanwhile. A result's bands are filled by
// its writers in shared buffers and, once every row of one is committed,
// handed to the store whole, whose helpers compress and save it behind the
// kernel.
#include "image/rows.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "bitmapbuffer/errors.h"
#include "image/image_internal.h"
#include "platform/platform.h"
#include "store/helpers.h"

// ------------------------------------------------------------ the image's side

const unsigned char* BitmapBuffer::Impl::BeginInPlaceRead() const
{
    std::lock_guard<std::mutex> lock(m_rowMutex);
    if (!m_memory)
        return nullptr;
    // Rows never written read as zero: the block is made to hold them so.
    if (!m_zeroRows.empty())
        const_cast<Impl*>(this)->FillZeroRows();
    ++m_inPlaceReaders;
    return m_memory;
}

void BitmapBuffer::Impl::EndInPlaceRead() const
{
    std::lock_guard<std::mutex> lock(m_rowMutex);
    if (--m_inPlaceReaders == 0)
        m_readersGone.notify_all();
}

unsigned char* BitmapBuffer::Impl::BeginInPlaceWrite(unsigned y, unsigned n, bool fill)
{
    std::lock_guard<std::mutex> lock(m_rowMutex);
    if (!m_memory || (unsigned long long)y + n > m_image.m_height)
        return nullptr;
    const size_t bpr = m_image.m_bytesPerRow;
    if (fill && !m_zeroRows.empty())
        for (unsigned i = 0; i < n; ++i)
            if (m_zeroRows[y + i])
                std::memset(m_memory + size_t(y + i) * bpr, 0, bpr);
    return m_memory + size_t(y) * bpr;
}

void BitmapBuffer::Impl::EndInPlaceWrite(unsigned y, unsigned n)
{
    std::lock_guard<std::mutex> lock(m_rowMutex);
    m_previewValid = false;
    if (!m_zeroRows.empty())
        for (unsigned i = 0; i < n && y + i < m_zeroRows.size(); ++i)
            m_zeroRows[y + i] = false;
}

bool BitmapBuffer::Impl::SnapshotBand(size_t band, BandSnapshot& snapshot, BandError& error, bool& closed) const
{
    std::lock_guard<std::mutex> lock(m_rowMutex);
    closed = !m_store.CheckSaves();
    return !closed && m_store.Snapshot(band, snapshot, error);
}

void BitmapBuffer::Impl::ReadBandAhead(size_t band) const
{
    std::string fileName;
    {
        std::lock_guard<std::mutex> lock(m_rowMutex);
        if (!m_store.FileToRead(band, fileName))
            return;
    }
    TmpFile::ReadFileAhead(fileName);
}

bool BitmapBuffer::Impl::ReplaceBand(size_t band, std::shared_ptr<const uint8_t[]> bytes, size_t mostBehind)
{
    std::function<void()> runHere;
    {
        std::lock_guard<std::mutex> lock(m_rowMutex);
        m_previewValid = false;
        if (!m_store.CheckSaves() || !m_store.ReplaceBand(band, std::move(bytes), runHere, mostBehind))
            return false;
    }
    if (runHere)
        runHere();
    return true;
}

bool BitmapBuffer::Impl::WriteStoreRows(unsigned y, unsigned n, const uint8_t* rows)
{
    std::lock_guard<std::mutex> lock(m_rowMutex);
    m_previewValid = false;
    if (!m_store.CheckSaves())
        return false;
    if (!m_store.WriteRows(y, n, rows)) {
        m_store.Close();
        return false;
    }
    return true;
}

bool BitmapBuffer::Impl::FinishSaves()
{
    m_store.WaitSaves();
    std::lock_guard<std::mutex> lock(m_rowMutex);
    return m_store.CheckSaves();
}

void BitmapBuffer::Impl::CloseStore()
{
    std::lock_guard<std::mutex> lock(m_rowMutex);
    m_store.Close();
}

namespace bbImage {

namespace {

// Bands a store-mode source keeps decompressed, for the order the workers
// come to them in (rows.h): spread, per worker the band it reads and the
// one it goes on to (a part's rows often end in the next band, which a
// neighbouring worker also reads), and one more, so that a band a worker
// is done with need not go before the next worker takes it; in order, per
// worker the band its job starts in (the job before reads its first rows
// while it is held), and two that finished jobs let go, for a job before
// them still to end in.
size_t MostSourceBands(unsigned workers, BandOrder order)
{
    return order == BandOrder::InOrder ? size_t(workers) + 2 : 2 * size_t(workers) + 1;
}

#if defined(BB_TEST_HOOKS)
std::atomic<size_t> g_bandsRead{0}, g_bandWaits{0};
#endif

// A buffer of the calling thread, grown as needed and kept.
uint8_t* ThreadBuffer(size_t bytes)
{
    thread_local bbPlatform::HeapBytes buffer;
    thread_local size_t have = 0;
    if (have < bytes) {
        buffer = bbPlatform::AllocBytes(bytes);
        have = buffer ? bytes : 0;
    }
    return buffer.get();
}

// One decompressed band of a store-mode source, in the delivered view.
struct SourceBand {
    enum class Phase { Loading, Ready, Failed };
    Phase phase = Phase::Loading;
    bbPlatform::HeapBytes bytes;  // BAND_ROWS rows of the delivered view
    BandSnapshot snapshot;
    BandError error;
    bool closed = false;  // the store was closed when it was taken
    unsigned users = 0;
    uint64_t lastUse = 0;
    // The first of its rows asked for so far and the end of the last.
    unsigned top = BAND_ROWS, bottom = 0;
};

// What a source's band readers share.
struct SourceCore {
    // What a band is converted with.
    BitmapBuffer::Impl* impl = nullptr;
    RowView view = RowView::Stored;
    size_t bpr = 0, rowBytes = 0, bandBytes = 0;
    unsigned height = 0;
    size_t most = 0;
    unsigned workers = 1;
    RowLayout layout{};  // for ConvertRows

    std::mutex mutex;
    std::condition_variable changed;
    std::map<size_t, std::shared_ptr<SourceBand>> bands;
    std::vector<bbPlatform::HeapBytes> spare;  // buffers of bands let go
    uint64_t clock = 0;

    // Decompresses (and converts) the band from its snapshot into its
    // buffer, outside every lock. Rows never written read 0xFF; a band
    // that cannot be read keeps them so and fails.
    // Returns the band's phase to set, under `mutex`, by the caller.
    SourceBand::Phase Load(SourceBand& band)
    {
        if (!band.bytes) {
            band.error.Set("##err_no_memory##", nullptr);
            return SourceBand::Phase::Failed;
        }
        uint8_t* stored = view == RowView::Stored ? band.bytes.get() : ThreadBuffer(bandBytes);
        if (!stored) {
            band.error.Set("##err_no_memory##", nullptr);
            std::memset(band.bytes.get(), 0xFF, size_t(BAND_ROWS) * rowBytes);
            return SourceBand::Phase::Failed;
        }
        const BandSnapshot& s = band.snapshot;
        // Only a band with a row written is read, as the row locks read.
        bool ok = !s.AnyWritten() || TmpFile::ReadSnapshot(s, bandBytes, stored, band.error);
        if (!ok)
            std::memset(stored, 0xFF, bandBytes);
        for (unsigned i = 0; i < s.rows; ++i)
            if (!s.written[i])
                std::memset(stored + i * bpr, 0xFF, bpr);
        if (view != RowView::Stored) {
            if (!ViewFillsRows(layout, view == RowView::RGB))
                std::memset(band.bytes.get(), 0, size_t(BAND_ROWS) * rowBytes);
            ConvertRows(layout, stored, s.rows, view == RowView::RGB, band.bytes.get());
        }
        return ok ? SourceBand::Phase::Ready : SourceBand::Phase::Failed;
    }

    // Under `mutex`: a spare buffer for a new band, or null (the loader
    // allocates one then, outside the mutex).
    bbPlatform::HeapBytes SpareBuffer()
    {
        if (spare.empty())
            return nullptr;
        bbPlatform::HeapBytes b = std::move(spare.back());
        spare.pop_back();
        return b;
    }

    // A band whose rows were asked for from below its top on only, or
    // down to above its bottom only, is likely wanted again: workers go
    // down the rows in parts, and a band where one part ends and the next
    // starts is read by two workers, not always at once.
    bool WantedAgain(size_t index, const SourceBand& b) const
    {
        const unsigned rows = unsigned(std::min<size_t>(BAND_ROWS, height - index * BAND_ROWS));
        return b.top >= kEdgeRows || b.bottom + kEdgeRows <= rows;
    }
    static constexpr unsigned kEdgeRows = 16;

    // Under `mutex`: lets unused bands go until a new one fits in `most`,
    // those not likely wanted again first, each kind least recently used
    // first.
    void MakeRoom()
    {
        while (bands.size() >= most) {
            auto victim = bands.end();
            for (auto it = bands.begin(); it != bands.end(); ++it) {
                const SourceBand& b = *it->second;
                if (b.users != 0 || b.phase == SourceBand::Phase::Loading)
                    continue;
                if (victim == bands.end()) {
                    victim = it;
                    continue;
                }
                const SourceBand& v = *victim->second;
                const bool again = WantedAgain(it->first, b), victimAgain = WantedAgain(victim->first, v);
                if (again != victimAgain ? !again : b.lastUse < v.lastUse)
                    victim = it;
            }
            if (victim == bands.end())
                return;  // every band is in use: one more for now
            if (spare.size() < most)
                spare.push_back(std::move(victim->second->bytes));
            bands.erase(victim);
        }
    }
};

}  // namespace

// ------------------------------------------------------------------ source

struct SourceRows::State {
    const BitmapBuffer& image;
    RowView view;
    unsigned workers;
    BandOrder order = BandOrder::Spread;
    size_t rowBytes;
    std::atomic<bool> failed{false};
    std::atomic<bool> reported{false};
    // In memory.
    const BitmapBuffer::Impl* impl = nullptr;
    const unsigned char* memory = nullptr;  // read in place (a reader count held)
    bool inPlace = false;                   // rows delivered straight from the block
    bool views = true;                      // the format has the views
    // In a store.
    std::shared_ptr<SourceCore> core;

    State(const BitmapBuffer& i, RowView v, unsigned w) : image(i), view(v), workers(w ? w : 1), rowBytes(0) {}

    // Reports a failed read once for the call.
    template <class Report>
    void Fail(Report&& report)
    {
        failed = true;
        if (!reported.exchange(true))
            report();
    }
};

SourceRows::SourceRows(const BitmapBuffer& image, unsigned workers, RowView view, BandOrder order)
    : m_state(new State(image, view, workers))
{
    State& s = *m_state;
    s.order = order;
    s.rowBytes = RowBytes();
    s.impl = Core(image);
    s.views = view == RowView::Stored || HasViews(image);
    if (!s.impl)
        return;
    if (image.InMemory()) {
        s.memory = s.impl->BeginInPlaceRead();
        s.inPlace = view == RowView::Stored || (view == RowView::Gray && image.Format() == Gray &&
                                                 image.BytesPerRow() == image.Width()) ||
                    (view == RowView::RGB && image.Format() == RGB && image.BytesPerRow() == size_t(image.Width()) * 3);
        return;
    }
    try {
        auto core = std::make_shared<SourceCore>();
        core->impl = const_cast<BitmapBuffer::Impl*>(s.impl);
        core->view = view;
        core->bpr = image.BytesPerRow();
        core->rowBytes = s.rowBytes;
        core->bandBytes = size_t(BAND_ROWS) * image.BytesPerRow();
        core->height = image.Height();
        core->workers = s.workers;
        core->most = MostSourceBands(s.workers, order);
        core->layout = LayoutOf(image);
        s.core = std::move(core);
    } catch (const std::bad_alloc&) {
        s.core = nullptr;
    }
}

SourceRows::~SourceRows()
{
    State& s = *m_state;
    if (s.memory)
        s.impl->EndInPlaceRead();
}

const BitmapBuffer& SourceRows::Image() const { return m_state->image; }
RowView SourceRows::View() const { return m_state->view; }

size_t SourceRows::RowBytes() const
{
    switch (m_state->view) {
    case RowView::Gray: return m_state->image.Width();
    case RowView::RGB: return size_t(m_state->image.Width()) * 3;
    case RowView::Stored: break;
    }
    return m_state->image.BytesPerRow();
}

bool SourceRows::Failed() const { return m_state->failed.load(); }

unsigned SourceRows::RowsInBandAt(unsigned y) const
{
    const unsigned height = m_state->image.Height();
    if (y >= height)
        return 0;
    if (m_state->image.InMemory())
        return height - y;
    return std::min(height - y, BAND_ROWS - y % BAND_ROWS);
}

size_t SourceRows::MostHeldBands() const
{
    return m_state->core ? m_state->core->most : MostSourceBands(m_state->workers, m_state->order);
}

void SourceRows::LimitHeldBands(size_t bands)
{
    if (m_state->core)
        m_state->core->most = std::max<size_t>(size_t(m_state->workers) + 1, std::min(bands, m_state->core->most));
}

#if defined(BB_TEST_HOOKS)
SourceBandCounts SourceBandCountsForTests()
{
    SourceBandCounts counts;
    counts.read = g_bandsRead.load();
    counts.waits = g_bandWaits.load();
    return counts;
}
#endif

struct RowReader::State {
    explicit State(SourceRows::State& s) : source(s) {}
    SourceRows::State& source;
    std::shared_ptr<SourceBand> held;  // the band the last rows lie in
    size_t heldIndex = 0;
    size_t hinted = SIZE_MAX;  // the band last read ahead
    // Rows of `held` asked for since it was taken (merged into it when let go).
    unsigned heldTop = BAND_ROWS, heldBottom = 0;
    bbPlatform::HeapBytes buffer;               // rows assembled or converted
    size_t bufferBytes = 0;

    uint8_t* Buffer(size_t bytes)
    {
        if (bufferBytes < bytes) {
            buffer = bbPlatform::AllocBytes(bytes);
            bufferBytes = buffer ? bytes : 0;
        }
        return buffer.get();
    }

    void Release()
    {
        if (!held)
            return;
        SourceCore& core = *source.core;
        std::lock_guard<std::mutex> lock(core.mutex);
        held->top = std::min(held->top, heldTop);
        held->bottom = std::max(held->bottom, heldBottom);
        --held->users;
        held = nullptr;
    }

    // Takes a snapshot of `band` for a read (false: the store is closed
    // or no copy could be had, kept in `band`).
    bool TakeSnapshot(size_t index, SourceBand& band)
    {
        band.snapshot = BandSnapshot();
        return source.core->impl->SnapshotBand(index, band.snapshot, band.error, band.closed);
    }

    // Has the file of band `index` read ahead by the system (once for the
    // band while this reader comes to it): the bytes are then in memory
    // when a worker decompresses the band, which costs the worker less
    // than waiting for another thread to decompress it ahead.
    void ReadAhead(size_t index)
    {
        if (index == hinted || (held && index == heldIndex))
            return;
        hinted = index;
        SourceCore& core = *source.core;
        if (index * BAND_ROWS >= core.height)
            return;
        {
            std::lock_guard<std::mutex> lock(core.mutex);
            if (core.bands.count(index))
                return;
        }
        core.impl->ReadBandAhead(index);
    }

    // The band `index`, read (by this thread if nobody reads it yet),
    // with this reader counted as its user.
    // Rows [first, first + n) of it are asked for.
    std::shared_ptr<SourceBand> Acquire(size_t index, unsigned first, unsigned n)
    {
        SourceCore& core = *source.core;
        std::unique_lock<std::mutex> lock(core.mutex);
        auto it = core.bands.find(index);
        std::shared_ptr<SourceBand> band;
        bool load = false;
        if (it != core.bands.end()) {
            band = it->second;
        } else {
            core.MakeRoom();
            try {
                band = std::make_shared<SourceBand>();
                band->bytes = core.SpareBuffer();
                core.bands[index] = band;
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
            load = true;
        }
        ++band->users;
        band->lastUse = ++core.clock;
        band->top = std::min(band->top, first);
        band->bottom = std::max(band->bottom, first + n);
        if (load) {
#if defined(BB_TEST_HOOKS)
            ++g_bandsRead;
#endif
            // Nobody else touches the band until it is no longer loading.
            lock.unlock();
            if (!band->bytes)
                band->bytes = bbPlatform::AllocBytes(size_t(BAND_ROWS) * core.rowBytes);
            SourceBand::Phase phase = SourceBand::Phase::Failed;
            if (TakeSnapshot(index, *band))
                phase = core.Load(*band);
            else if (band->bytes)  // nothing to read: failed as the snapshot said
                std::memset(band->bytes.get(), 0xFF, size_t(BAND_ROWS) * core.rowBytes);
            lock.lock();
            band->phase = phase;
            core.changed.notify_all();
        } else {
#if defined(BB_TEST_HOOKS)
            if (band->phase == SourceBand::Phase::Loading)
                ++g_bandWaits;
#endif
            core.changed.wait(lock, [&] {
                return band->phase == SourceBand::Phase::Ready ||
                       band->phase == SourceBand::Phase::Failed;
            });
        }
        return band;
    }

    // True when rows [first, first + n) of a failed band can be had all
    // the same (none of them was ever written, so none is read); reports
    // the failure otherwise.
    bool Usable(const SourceBand& band, unsigned first, unsigned n)
    {
        if (band.phase == SourceBand::Phase::Ready)
            return true;
        if (band.bytes && !band.closed && band.snapshot.rows > 0) {
            bool written = false;
            for (unsigned i = first; i < first + n && i < band.snapshot.rows; ++i)
                written = written || band.snapshot.written[i];
            if (!written)
                return true;
        }
        const RowView view = source.view;
        source.Fail([&] {
            if (band.closed) {
                if (view == RowView::Stored)
                    LogClosedStoreLock(false);
                else
                    ReportError("##err_read_temp_file##", nullptr);
                return;
            }
            band.error.Report();
            ReportError("##err_read_temp_file##", nullptr);
        });
        return false;
    }
};

RowReader::RowReader(SourceRows& source) : m_state(new State(*source.m_state)) {}

RowReader::~RowReader() { m_state->Release(); }

const uint8_t* RowReader::Rows(unsigned y, unsigned n)
{
    State& s = *m_state;
    SourceRows::State& src = s.source;
    const BitmapBuffer& image = src.image;
    const unsigned height = image.Height();
    // More rows of the band this reader holds: no lock at all.
    if (s.held && y / BAND_ROWS == s.heldIndex && (unsigned long long)(y % BAND_ROWS) + n <= BAND_ROWS &&
        (unsigned long long)y + n <= height && s.held->phase == SourceBand::Phase::Ready) {
        s.heldTop = std::min(s.heldTop, y % BAND_ROWS);
        s.heldBottom = std::max(s.heldBottom, y % BAND_ROWS + n);
        return s.held->bytes.get() + size_t(y % BAND_ROWS) * src.rowBytes;
    }
    s.Release();
    if (!src.views) {
        src.Fail([] { ReportError("##err_unsupported_image_format##", nullptr); });
        return nullptr;
    }
    // Rows past the bottom: the stored rows read as zero there, as the
    // const Lock gives them; the views refuse them, as theirs do.
    if (y >= height || (src.view != RowView::Stored && (unsigned long long)y + n > height))
        return nullptr;
    const unsigned inside = (unsigned long long)y + n > height ? height - y : n;
    if (image.InMemory()) {
        if (!src.memory)
            return nullptr;
        const size_t bpr = image.BytesPerRow();
        const uint8_t* from = src.memory + size_t(y) * bpr;
        if (src.inPlace && inside == n)
            return from;
        uint8_t* out = s.Buffer(size_t(n) * src.rowBytes);
        if (!out) {
            src.Fail([] { ReportError("##err_no_memory##", nullptr); });
            return nullptr;
        }
        if (src.view == RowView::Stored) {
            std::memcpy(out, from, size_t(inside) * bpr);
            std::memset(out + size_t(inside) * bpr, 0, size_t(n - inside) * bpr);
            return out;
        }
        const RowLayout layout = LayoutOf(image);
        if (!ViewFillsRows(layout, src.view == RowView::RGB))
            std::memset(out, 0, size_t(n) * src.rowBytes);
        ConvertRows(layout, from, n, src.view == RowView::RGB, out);
        return out;
    }
    if (!src.impl)
        return nullptr;
    if (!src.core) {
        src.Fail([] { ReportError("##err_no_memory##", nullptr); });
        return nullptr;
    }
    const size_t rowBytes = src.rowBytes;
    const size_t firstBand = y / BAND_ROWS, lastBand = (y + inside - 1) / BAND_ROWS;
    if (firstBand == lastBand && inside == n) {
        std::shared_ptr<SourceBand> band = s.Acquire(firstBand, y % BAND_ROWS, n);
        if (!band) {
            src.Fail([] { ReportError("##err_no_memory##", nullptr); });
            return nullptr;
        }
        s.held = band;
        s.heldIndex = firstBand;
        s.heldTop = BAND_ROWS;
        s.heldBottom = 0;
        if (!s.Usable(*band, y % BAND_ROWS, n))
            return nullptr;
        s.ReadAhead(firstBand + 1);
        return band->bytes.get() + size_t(y % BAND_ROWS) * rowBytes;
    }
    // Rows across bands, or past the bottom: assembled in the reader's buffer.
    uint8_t* out = s.Buffer(size_t(n) * rowBytes);
    if (!out) {
        src.Fail([] { ReportError("##err_no_memory##", nullptr); });
        return nullptr;
    }
    for (size_t b = firstBand; b <= lastBand; ++b) {
        const unsigned from = std::max<unsigned>(y, unsigned(b * BAND_ROWS));
        const unsigned to = std::min<unsigned>(y + inside, unsigned((b + 1) * BAND_ROWS));
        std::shared_ptr<SourceBand> band = s.Acquire(b, from % BAND_ROWS, to - from);
        if (!band) {
            src.Fail([] { ReportError("##err_no_memory##", nullptr); });
            return nullptr;
        }
        s.held = band;
        s.heldTop = BAND_ROWS;
        s.heldBottom = 0;
        if (!s.Usable(*band, from % BAND_ROWS, to - from)) {
            s.Release();
            return nullptr;
        }
        std::memcpy(out + size_t(from - y) * rowBytes, band->bytes.get() + size_t(from % BAND_ROWS) * rowBytes,
                    size_t(to - from) * rowBytes);
        s.Release();
    }
    std::memset(out + size_t(inside) * rowBytes, 0, size_t(n - inside) * rowBytes);
    s.ReadAhead(lastBand + 1);
    return out;
}

void RowReader::Ahead(unsigned y, unsigned n)
{
    State& s = *m_state;
    const BitmapBuffer& image = s.source.image;
    if (image.InMemory()) {
        PrefetchRows(image, y, n);
        return;
    }
    if (!s.source.core || y >= image.Height() || n == 0)
        return;
    const unsigned end = std::min<unsigned long long>((unsigned long long)y + n, image.Height());
    for (size_t b = y / BAND_ROWS; b <= (end - 1) / BAND_ROWS; ++b)
        s.ReadAhead(b);
}

// ------------------------------------------------------------------ result

namespace {

// One band of a store-mode result, filled by the writers in place.
struct ResultBand {
    enum class Phase { Loading, Ready, Failed };
    Phase phase = Phase::Loading;
    std::shared_ptr<uint8_t[]> bytes;  // the band as stored, rows written over it
    BandSnapshot snapshot;             // what the band held before the call
    bool committed[BAND_ROWS] = {};
    unsigned committedRows = 0;
};

}  // namespace

struct ResultRows::State {
    BitmapBuffer& image;
    BitmapBuffer::Impl* impl;
    std::atomic<bool> failed{false};
    std::atomic<bool> reported{false};
    bool finished = false;
    size_t bpr;
    unsigned height;
    // The result's saves the helpers may hold at once: bounded by the
    // call's workers, each of which otherwise saves the band it finished.
    size_t savesBehind;
    // In a store.
    std::mutex mutex;
    std::condition_variable changed;
    std::map<size_t, std::shared_ptr<ResultBand>> bands;

    State(BitmapBuffer& i, size_t savesBehind)
        : image(i), impl(Core(i)), bpr(i.BytesPerRow()), height(i.Height()), savesBehind(std::max<size_t>(1, savesBehind))
    {
    }

    template <class Report>
    void Fail(Report&& report)
    {
        failed = true;
        if (!reported.exchange(true))
            report();
    }

    // The band `index`, its bytes read as they lie in the store (by this
    // thread when it is the first to need it); null when they cannot be
    // had (reported as a failed writable lock is, the store closed).
    std::shared_ptr<ResultBand> Band(size_t index)
    {
        std::unique_lock<std::mutex> lock(mutex);
        auto it = bands.find(index);
        std::shared_ptr<ResultBand> band;
        if (it != bands.end()) {
            band = it->second;
            changed.wait(lock, [&] { return band->phase != ResultBand::Phase::Loading; });
            return band->phase == ResultBand::Phase::Ready ? band : nullptr;
        }
        try {
            band = std::make_shared<ResultBand>();
            bands[index] = band;
        } catch (const std::bad_alloc&) {
            Fail([] { ReportError("##err_no_memory##", nullptr); });
            return nullptr;
        }
        lock.unlock();
        BandError error;
        bool closed = false;
        const size_t bandBytes = size_t(BAND_ROWS) * bpr;
        bool ok = impl->SnapshotBand(index, band->snapshot, error, closed);
        if (ok) {
            band->bytes = bbPlatform::AllocShared(bandBytes, !band->snapshot.saved && !band->snapshot.bytes);
            if (!band->bytes)
                error.Set("##err_no_memory##", nullptr);
            // A band never saved, neither held nor being saved, is zero bytes.
            ok = band->bytes && ((!band->snapshot.saved && !band->snapshot.bytes) ||
                                 TmpFile::ReadSnapshot(band->snapshot, bandBytes, band->bytes.get(), error));
        }
        if (!ok) {
            Fail([&] {
                if (closed) {
                    LogClosedStoreLock(true);
                    return;
                }
                error.Report();
                ReportError("##err_read_temp_file##", nullptr);
            });
            if (!closed)
                impl->CloseStore();
        }
        lock.lock();
        band->phase = ok ? ResultBand::Phase::Ready : ResultBand::Phase::Failed;
        changed.notify_all();
        return ok ? band : nullptr;
    }
};

ResultRows::ResultRows(BitmapBuffer& image, unsigned workers)
    : m_state(new State(image, bbStore::SavesBehind(workers)))
{
}

ResultRows::ResultRows(BitmapBuffer& image, unsigned, size_t savesBehind) : m_state(new State(image, savesBehind)) {}

ResultRows::~ResultRows()
{
    if (!m_state->finished)
        Finish();
}

BitmapBuffer& ResultRows::Image() const { return m_state->image; }

bool ResultRows::Finish()
{
    State& s = *m_state;
    if (s.finished)
        return !s.failed.load();
    s.finished = true;
    if (!s.impl || s.image.InMemory())
        return !s.failed.load();
    // Bands not every row of which was committed: their committed rows go
    // through the store's row writing, as an Unlock of each would.
    std::map<size_t, std::shared_ptr<ResultBand>> left;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        left.swap(s.bands);
    }
    for (auto& entry : left) {
        const ResultBand& band = *entry.second;
        if (band.phase != ResultBand::Phase::Ready || band.committedRows == 0 || s.failed)
            continue;
        const unsigned first = unsigned(entry.first * BAND_ROWS);
        for (unsigned i = 0; i < BAND_ROWS;) {
            if (!band.committed[i]) {
                ++i;
                continue;
            }
            unsigned run = 1;
            while (i + run < BAND_ROWS && band.committed[i + run])
                ++run;
            if (!s.impl->WriteStoreRows(first + i, run, band.bytes.get() + size_t(i) * s.bpr)) {
                s.failed = true;
                break;
            }
            i += run;
        }
    }
    // Every band saved behind the kernel is in its file, or the store closed.
    if (!s.impl->FinishSaves())
        s.failed = true;
    return !s.failed.load();
}

bool ResultRows::Failed() const { return m_state->failed.load(); }

unsigned ResultRows::RowsInBandAt(unsigned y) const
{
    const unsigned height = m_state->image.Height();
    if (y >= height)
        return 0;
    if (m_state->image.InMemory())
        return height - y;
    return std::min(height - y, BAND_ROWS - y % BAND_ROWS);
}

struct RowWriter::State {
    explicit State(ResultRows::State& r) : result(r) {}
    ResultRows::State& result;
    // The part handed out last.
    bool out = false;
    unsigned y = 0, n = 0;
    uint8_t* rows = nullptr;         // where the kernel writes
    bool own = false;                // rows are the writer's buffer (across bands)
    bbPlatform::HeapBytes buffer;
    size_t bufferBytes = 0;

    uint8_t* Buffer(size_t bytes)
    {
        if (bufferBytes < bytes) {
            buffer = bbPlatform::AllocBytes(bytes);
            bufferBytes = buffer ? bytes : 0;
        }
        return buffer.get();
    }

    uint8_t* Part(unsigned first, unsigned count, bool fill)
    {
        out = false;
        ResultRows::State& r = result;
        if (!r.impl || count == 0 || (unsigned long long)first + count > r.height)
            return nullptr;
        if (r.image.InMemory()) {
            rows = r.impl->BeginInPlaceWrite(first, count, fill);
            if (!rows)
                return nullptr;
            own = false;
        } else {
            const size_t firstBand = first / BAND_ROWS, lastBand = (first + count - 1) / BAND_ROWS;
            own = firstBand != lastBand;
            if (own) {
                rows = Buffer(size_t(count) * r.bpr);
                if (!rows) {
                    r.Fail([] { ReportError("##err_no_memory##", nullptr); });
                    return nullptr;
                }
            }
            for (size_t b = firstBand; b <= lastBand; ++b) {
                std::shared_ptr<ResultBand> band = r.Band(b);
                if (!band)
                    return nullptr;
                const unsigned from = std::max<unsigned>(first, unsigned(b * BAND_ROWS));
                const unsigned to = std::min<unsigned>(first + count, unsigned((b + 1) * BAND_ROWS));
                uint8_t* in = band->bytes.get() + size_t(from % BAND_ROWS) * r.bpr;
                if (!own)
                    rows = in;
                if (!fill)
                    continue;
                // The rows as they read now: committed in this call, written
                // before it, or never written (0xFF).
                uint8_t* to_ = own ? rows + size_t(from - first) * r.bpr : in;
                for (unsigned row = from; row < to; ++row) {
                    const unsigned i = row % BAND_ROWS;
                    uint8_t* dst = to_ + size_t(row - from) * r.bpr;
                    bool committed;
                    {
                        std::lock_guard<std::mutex> lock(r.mutex);
                        committed = band->committed[i];
                    }
                    if (!committed && !band->snapshot.written[i])
                        std::memset(dst, 0xFF, r.bpr);
                    else if (own)
                        std::memcpy(dst, band->bytes.get() + size_t(i) * r.bpr, r.bpr);
                }
            }
        }
        out = true;
        y = first;
        n = count;
        return rows;
    }
};

RowWriter::RowWriter(ResultRows& result) : m_state(new State(*result.m_state)) {}

RowWriter::~RowWriter() = default;

uint8_t* RowWriter::Rows(unsigned y, unsigned n) { return m_state->Part(y, n, true); }

uint8_t* RowWriter::RowsForOverwrite(unsigned y, unsigned n) { return m_state->Part(y, n, false); }

bool RowWriter::Commit()
{
    State& s = *m_state;
    if (!s.out)
        return false;
    s.out = false;
    ResultRows::State& r = s.result;
    if (r.image.InMemory()) {
        r.impl->EndInPlaceWrite(s.y, s.n);
        return true;
    }
    const size_t firstBand = s.y / BAND_ROWS, lastBand = (s.y + s.n - 1) / BAND_ROWS;
    for (size_t b = firstBand; b <= lastBand; ++b) {
        std::shared_ptr<ResultBand> band;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            auto it = r.bands.find(b);
            if (it != r.bands.end())
                band = it->second;
        }
        if (!band)
            return false;  // a band that failed (reported)
        const unsigned from = std::max<unsigned>(s.y, unsigned(b * BAND_ROWS));
        const unsigned to = std::min<unsigned>(s.y + s.n, unsigned((b + 1) * BAND_ROWS));
        if (s.own)
            std::memcpy(band->bytes.get() + size_t(from % BAND_ROWS) * r.bpr, s.rows + size_t(from - s.y) * r.bpr,
                        size_t(to - from) * r.bpr);
        bool done;
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            for (unsigned row = from; row < to; ++row) {
                bool& c = band->committed[row % BAND_ROWS];
                if (!c) {
                    c = true;
                    ++band->committedRows;
                }
            }
            // Every row of the band inside the image is written: it goes to
            // the store whole, saved behind the kernel.
            done = band->committedRows == band->snapshot.rows;
            if (done)
                r.bands.erase(b);
        }
        if (done && !r.impl->ReplaceBand(b, band->bytes, r.savesBehind)) {
            r.failed = true;
            return false;
        }
    }
    return !r.failed.load();
}

}  // namespace bbImage
