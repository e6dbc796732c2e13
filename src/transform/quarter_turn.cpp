// The quarter turns by bands of the result: in place from an in-memory
// source, through a scratch file of transposed blocks from a store one.
#include "transform/quarter_turn.h"

#include <sys/uio.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "bitmapbuffer/errors.h"
#include "image/rows.h"
#include "platform/platform.h"
#include "store/TmpFile.h"
#include "transform/progress.h"
#include "transform/rotate_tiles.h"
#include "transform/row_parts.h"

namespace bbGeometry {

namespace {

#if defined(BB_TEST_HOOKS)
std::atomic<TurnPathForTests> g_testPath{TurnPathForTests::Rule};
#endif

using bbRowParts::BandRowsAt;
using bbRowParts::Cuts;

// A store-mode source of up to this size is held in memory between the
// passes instead of its turned bytes in the scratch files: the files'
// round trip through the system's page cache costs more than the rest of
// the turn, and the tiled copy held as much (a row of 2,000-row tiles and
// its stash). Holding the source rather than the result lets pass 1 copy
// whole bands and pass 2 write each result band once, in place.
constexpr unsigned long long kHeldBytes = 96ull << 20;

// A block's result columns are source rows: as many as a source band has,
// so that a block of a byte format lies in one source band, as its result
// rows lie in one result band.
constexpr uint32_t kBlockColumns = BAND_ROWS;
static_assert(bbRowParts::kPartRows == BAND_ROWS, "a block's result rows are one band of the result");

// Where the blocks of a turn lie: result columns cut into block columns,
// result rows into the result's bands. The scratch is one file per worker
// of pass 1, since writes to one file wait for each other: block column k
// goes to file k's worker's (pass 1 hands them out in turn). In a file,
// band j's blocks lie together where the band's rows would lie in rows of
// the file's block columns side by side, block column k's rows back to
// back after those of the file's block columns left of it; so a band is
// read from one stretch of each file.
struct Layout {
    TiledOp op = TiledOp::Rotate90;
    ImageFormat format = Gray;
    uint32_t W = 0, H = 0;  // the source's
    int bits = 8;
    size_t resultStride = 0;
    Cuts columns;
    Cuts bands;
    unsigned files = 1;
    std::vector<unsigned> fileOf;    // per block column
    std::vector<size_t> byteInFile;  // per block column: its first byte in a row of its file's
    std::vector<size_t> fileRow;     // per file: the bytes of a row of its block columns

    size_t ByteOf(uint32_t x) const { return bits == 1 ? x / 8 : size_t(x) * unsigned(bits / 8); }
    size_t ColumnBytes(size_t k) const { return RowBytes(columns[k].second - columns[k].first, bits); }
    uint32_t BandRows(size_t j) const { return bands[j].second - bands[j].first; }
    // The source rows [first, end) of block column k.
    void SourceRowsOf(size_t k, uint32_t& first, uint32_t& end) const
    {
        const uint32_t x0 = columns[k].first, x1 = columns[k].second;
        first = op == TiledOp::Rotate90 ? H - x1 : x0;
        end = op == TiledOp::Rotate90 ? H - x0 : x1;
    }
    // Block column k goes to file `worker`, the worker of pass 1 that copies it.
    void Place(unsigned workers, const std::vector<unsigned>& worker)
    {
        files = workers;
        fileOf = worker;
        fileRow.assign(files, 0);
        byteInFile.resize(columns.size());
        for (size_t k = 0; k < columns.size(); ++k) {
            byteInFile[k] = fileRow[fileOf[k]];
            fileRow[fileOf[k]] += ColumnBytes(k);
        }
    }
    // Band j's stretch of file f, and block (j, k) in its file.
    unsigned long long BandAt(size_t j, unsigned f) const { return (unsigned long long)bands[j].first * fileRow[f]; }
    unsigned long long BlockAt(size_t j, size_t k) const
    {
        return BandAt(j, fileOf[k]) + (unsigned long long)BandRows(j) * byteInFile[k];
    }
};

// The pieces of block column k's source rows that each lie in one band of
// the source, which the reader then gives without a copy.
size_t PiecesOf(const Layout& l, const bbImage::SourceRows& rows, size_t k)
{
    uint32_t first, end;
    l.SourceRowsOf(k, first, end);
    size_t pieces = 0;
    for (uint32_t sy = first; sy < end; sy += std::min(end - sy, BandRowsAt(rows, sy)))
        ++pieces;
    return pieces;
}

// Where CopyBlocks takes source rows from: the reader, in pieces that each
// lie in one band of the source (which it gives without a copy), or the
// source held in memory, whole.
struct ReaderRows {
    const bbImage::SourceRows& rows;
    bbImage::RowReader& reader;
    size_t Stride() const { return rows.RowBytes(); }
    // Rows from sy on, at most to `end`: `m` of them; null when the read
    // failed (reported by the reader).
    const unsigned char* Rows(uint32_t sy, uint32_t end, uint32_t& m) const
    {
        m = std::min(end - sy, BandRowsAt(rows, sy));
        return reader.Rows(sy, m);
    }
};

struct HeldRows {
    const unsigned char* bytes;
    size_t stride;
    size_t Stride() const { return stride; }
    const unsigned char* Rows(uint32_t sy, uint32_t end, uint32_t& m) const
    {
        m = end - sy;
        return bytes + size_t(sy) * stride;
    }
};

// Result bands [j0, j1) of block column k: band j's block at blockAt(j),
// its first byte that of result column outX0, rows `outStride` apart.
// False when a read failed.
template <class Source, class BlockAt>
bool CopyBlocks(const Layout& l, const Source& source, size_t k, size_t j0, size_t j1, const BlockAt& blockAt,
                size_t outStride, uint32_t outX0)
{
    uint32_t first, end;
    l.SourceRowsOf(k, first, end);
    for (uint32_t sy = first, m = 0; sy < end; sy += m) {
        const unsigned char* in = source.Rows(sy, end, m);
        if (!in)
            return false;
        // The result columns of these source rows.
        const uint32_t xa = l.op == TiledOp::Rotate90 ? l.H - sy - m : sy;
        for (size_t j = j0; j < j1; ++j)
            CopyTurnedBlock(l.op, l.format, l.W, l.H, in, source.Stride(), sy, m, blockAt(j), outStride, outX0,
                            l.bands[j].first, l.BandRows(j), xa, xa + m);
    }
    return true;
}

using bbProgress::Percent;

// The progress of the result bands as they are written: on the calling
// thread, every tile of the rows of tiles whose bands are all written, in
// walk order, from the first not stepped yet.
class BandProgress {
public:
    BandProgress(const Layout& l, const TurnSteps& steps, progress_callback* progress, std::atomic<bool>& stop)
        : m_layout(l), m_steps(steps), m_progress(progress), m_stop(stop), m_written(new std::atomic<bool>[l.bands.size()])
    {
        for (size_t j = 0; j < l.bands.size(); ++j)
            m_written[j] = false;
    }
    // Any worker: band j is written.
    void Written(size_t j) { m_written[j].store(true); }
    // The calling thread only.
    void Step()
    {
        while (m_bands < m_layout.bands.size() && m_written[m_bands].load())
            ++m_bands;
        const uint32_t done = m_bands ? m_layout.bands[m_bands - 1].second : 0;
        for (; m_rows < m_steps.rowEnds.size() && m_steps.rowEnds[m_rows] <= done; ++m_rows)
            for (size_t i = 0; i < m_steps.tiles[m_rows] && !m_stop; ++i)
                if (m_progress && !bbProgress::ProgressStep(*m_progress, Percent(m_k++, m_steps.total)))
                    m_stop = true;
    }

private:
    const Layout& m_layout;
    const TurnSteps& m_steps;
    progress_callback* m_progress;
    std::atomic<bool>& m_stop;
    std::unique_ptr<std::atomic<bool>[]> m_written;
    size_t m_bands = 0, m_rows = 0;
    uint64_t m_k = 1;
};

// The first failure of a call is reported; later ones only stop.
void ReportOnce(std::atomic<bool>& reported, const char* key)
{
    if (!reported.exchange(true))
        ReportError(key, bbPlatform::SystemErrorText().c_str());
}

}  // namespace

#if defined(BB_TEST_HOOKS)
void SetTurnPathForTests(TurnPathForTests path) { g_testPath.store(path); }
#endif

TurnOutcome TurnByBands(const BitmapBuffer& source, BitmapBuffer& result, TiledOp op, const TurnSteps& steps,
                        progress_callback* progress)
{
    const unsigned long long heldBytes = (unsigned long long)source.Height() * source.BytesPerRow();
    bool files = !source.InMemory(), reserve = true;
    bool held = files && heldBytes <= kHeldBytes;
#if defined(BB_TEST_HOOKS)
    switch (g_testPath.load()) {
    case TurnPathForTests::Rule: break;
    case TurnPathForTests::Tiles: return TurnOutcome::NotTried;
    case TurnPathForTests::Direct: files = held = false; break;
    case TurnPathForTests::Held: files = false, held = true; break;
    case TurnPathForTests::Scratch: files = true, held = false; break;
    case TurnPathForTests::ScratchUnreserved: files = true, held = reserve = false; break;
    }
#endif
    Layout l;
    l.op = op;
    l.format = source.Format();
    l.W = source.Width(), l.H = source.Height();
    l.bits = BitsPerPixel(l.format);
    l.resultStride = result.BytesPerRow();
    if (l.W == 0 || l.H == 0)
        return TurnOutcome::NotTried;
    // The held source, rows of its bytes per row; without the memory for
    // it, the scratch files instead.
    const size_t heldStride = source.BytesPerRow();
    bbPlatform::HeapBytes whole;
    if (held) {
        whole = bbPlatform::AllocBytes(size_t(heldBytes));
        held = bool(whole);
        files = !held;
    }
    // The turn by 90 reads the source rows of result columns [x0, x1) from
    // H - x1 up: for a store-mode source of a byte format its block
    // columns are moved to where those rows begin a band, so each block
    // lies in one. BW keeps whole result bytes per block column, whose
    // source rows then lie in two bands.
    CutAtMultiples(0, l.H, kBlockColumns, held ? 0 : BandStartShift(op, source, kBlockColumns), l.columns);
    for (uint32_t y = 0; y < l.W; y += bbRowParts::kPartRows)
        l.bands.emplace_back(y, std::min(l.W, y + bbRowParts::kPartRows));
    const size_t K = l.columns.size(), J = l.bands.size();
    const bool padded = l.resultStride * 8 != uint64_t(l.H) * unsigned(l.bits);
    const int most = std::max(1, omp_get_max_threads());
    std::atomic<bool> stop{false};
    std::atomic<bool> reported{false};

    if (held) {
        // Pass 1, held: the source's bands in order (whichever worker is
        // free takes the next), each decompressed once and copied whole;
        // the reader keeps one band besides those being read.
        bbImage::SourceRows rows(source, unsigned(most), bbImage::RowView::Stored, bbImage::BandOrder::InOrder);
        std::vector<std::pair<uint32_t, uint32_t>> bands;  // first row, rows
        for (uint32_t y = 0; y < l.H; y += bands.back().second)
            bands.emplace_back(y, BandRowsAt(rows, y));
        rows.LimitHeldBands(0);
        const int threads = int(std::min<size_t>(size_t(most), bands.size()));
        std::vector<std::unique_ptr<bbImage::RowReader>> readers;
        for (int t = 0; t < threads; ++t)
            readers.emplace_back(new bbImage::RowReader(rows));
        std::atomic<size_t> next{0};
#pragma omp parallel num_threads(threads)
        {
            const int me = omp_get_thread_num();
            bbImage::RowReader& reader = *readers[size_t(me)];
            for (size_t i = next++; i < bands.size() && !stop; i = next++) {
                const unsigned char* in = reader.Rows(bands[i].first, bands[i].second);
                if (!in) {
                    stop = true;
                    break;
                }
                // Read again only in pass 2, after every other band: past
                // the caches by then.
                bbPlatform::StreamCopy(whole.get() + size_t(bands[i].first) * heldStride, in,
                                       size_t(bands[i].second) * heldStride);
                // Nothing to report yet, but a cancel is heeded as the
                // progress steps heed it.
                if (me == 0 && progress && !stop && bbProgress::Canceled())
                    progress->keep_going = false, stop = true;
            }
        }
        readers.clear();
        if (rows.Failed() || stop)
            return TurnOutcome::Failed;
    }

    ScratchFile file;
    if (files) {
        // Pass 1: the block columns in turn, each one source band (the
        // source read from the top down), every result band's block of it
        // transposed into the worker's buffer and written to its place.
        const int threads = int(std::min<size_t>(size_t(most), K));
        std::vector<unsigned> worker(K);
        for (size_t i = 0; i < K; ++i)
            worker[op == TiledOp::Rotate90 ? K - 1 - i : i] = unsigned(i % size_t(threads));
        l.Place(unsigned(threads), worker);
        // The files' room first: a temporary folder without it (or a file
        // size limit below it) leaves the turn to the tiled copy before
        // anything is read.
        if (!file.Create(l.files))
            return TurnOutcome::NotTried;
        for (unsigned f = 0; f < l.files; ++f)
            if (reserve && !file.File(f).Reserve((unsigned long long)l.W * l.fileRow[f]) &&
                bbPlatform::GetLastError() != EOPNOTSUPP)
                return TurnOutcome::NotTried;
        bbImage::SourceRows rows(source, unsigned(threads));
        size_t blockRoom = 0;
        std::vector<size_t> group(K);   // result bands copied at once, per block column
        for (size_t k = 0; k < K; ++k) {
            // A block column whose source rows lie in two source bands
            // (BW only, and small) is copied whole, piece by piece, so
            // each band is asked for once.
            group[k] = PiecesOf(l, rows, k) > 1 ? J : 1;
            blockRoom = std::max(blockRoom, group[k] * bbRowParts::kPartRows * l.ColumnBytes(k));
        }
        std::vector<std::unique_ptr<bbImage::RowReader>> readers;
        std::vector<bbPlatform::HeapBytes> buffers;
        for (int t = 0; t < threads; ++t) {
            readers.emplace_back(new bbImage::RowReader(rows));
            buffers.push_back(bbPlatform::AllocBytes(blockRoom));
            if (!buffers.back()) {
                ReportError("##err_no_memory##", nullptr);
                return TurnOutcome::Failed;
            }
        }
        std::atomic<bool> unwritable{false};
#pragma omp parallel num_threads(threads)
        {
            const int me = omp_get_thread_num();
            const ReaderRows from{rows, *readers[size_t(me)]};
            unsigned char* const buffer = buffers[size_t(me)].get();
            // In turn: iteration i goes to worker i % threads, as placed.
#pragma omp for schedule(static, 1)
            for (size_t i = 0; i < K; ++i) {
                if (stop)
                    continue;
                const size_t k = op == TiledOp::Rotate90 ? K - 1 - i : i;
                const size_t cb = l.ColumnBytes(k), bandStep = size_t(bbRowParts::kPartRows) * cb;
                for (size_t j0 = 0; j0 < J && !stop; j0 += group[k]) {
                    const size_t j1 = std::min(J, j0 + group[k]);
                    // BW: the bits past the last column are clear in the file.
                    if (l.bits == 1)
                        std::memset(buffer, 0, (j1 - j0) * bandStep);
                    const auto inBuffer = [&](size_t j) { return buffer + (j - j0) * bandStep; };
                    if (!CopyBlocks(l, from, k, j0, j1, inBuffer, cb, l.columns[k].first)) {
                        stop = true;
                        break;
                    }
                    for (size_t j = j0; j < j1 && !stop; ++j)
                        if (!file.File(l.fileOf[k]).WriteAllAt(buffer + (j - j0) * bandStep, l.BandRows(j) * cb,
                                                               l.BlockAt(j, k)))
                            unwritable = stop = true;
                }
                // Nothing to report yet, but a cancel is heeded as the
                // progress steps heed it.
                if (me == 0 && progress && !stop && bbProgress::Canceled())
                    progress->keep_going = false, stop = true;
            }
        }
        readers.clear();
        if (rows.Failed() || (stop && !unwritable))
            return TurnOutcome::Failed;
        if (unwritable)
            return TurnOutcome::NotTried;
    }

    // Pass 2 (or the whole turn from an in-memory source): the result
    // bands in turn, each written once by one worker, from the files, the
    // held source or the source itself.
    const int threads = int(std::min<size_t>(size_t(most), J));
    std::unique_ptr<bbImage::SourceRows> rows;
    std::vector<std::unique_ptr<bbImage::RowReader>> readers;
    std::vector<std::vector<struct iovec>> pieces;
    if (!files && !held)
        rows.reset(new bbImage::SourceRows(source, unsigned(threads)));
    bbImage::ResultRows resultRows(result, unsigned(threads));
    std::vector<std::unique_ptr<bbImage::RowWriter>> writers;
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back(new bbImage::RowWriter(resultRows));
        if (files)
            pieces.emplace_back(K * bbRowParts::kPartRows);
        else if (!held)
            readers.emplace_back(new bbImage::RowReader(*rows));
    }
    const HeldRows heldRows{whole.get(), heldStride};
    BandProgress stepper(l, steps, progress, stop);
#pragma omp parallel num_threads(threads)
    {
        const int me = omp_get_thread_num();
        bbImage::RowWriter& writer = *writers[size_t(me)];
#pragma omp for schedule(dynamic, 1)
        for (size_t j = 0; j < J; ++j) {
            if (stop)
                continue;
            const uint32_t y = l.bands[j].first, n = l.BandRows(j);
            unsigned char* out = writer.RowsForOverwrite(y, n);
            bool done = out != nullptr;
            if (done && files) {
                // Each row of each block straight into its place, file by
                // file: the file's blocks in order, each row by row.
                struct iovec* to = pieces[size_t(me)].data();
                for (unsigned f = 0; f < l.files && done; ++f) {
                    size_t count = 0;
                    for (size_t k = 0; k < K; ++k) {
                        if (l.fileOf[k] != f)
                            continue;
                        const size_t at = l.ByteOf(l.columns[k].first), cb = l.ColumnBytes(k);
                        for (uint32_t r = 0; r < n; ++r)
                            to[count++] = {out + size_t(r) * l.resultStride + at, cb};
                    }
                    if (!file.File(f).ReadScatteredAt(to, count, l.BandAt(j, f))) {
                        ReportOnce(reported, "##err_read_temp_file##");
                        done = false;
                    } else {
                        // Its room goes back to the folder as the result's
                        // bands take theirs, so the call needs little more
                        // room than the tiled copy does (a hint: nothing
                        // fails).
                        const int error = bbPlatform::GetLastError();
                        file.File(f).Discard(l.BandAt(j, f), (unsigned long long)n * l.fileRow[f]);
                        bbPlatform::SetLastError(error);
                    }
                }
            } else if (done) {
                // Bytes past the last pixel are cleared, as in the library's other images.
                if (padded)
                    std::memset(out, 0, size_t(n) * l.resultStride);
                const auto inBand = [out](size_t) { return out; };
                for (size_t k = 0; k < K && done; ++k)
                    done = held ? CopyBlocks(l, heldRows, k, j, j + 1, inBand, l.resultStride, 0)
                                : CopyBlocks(l, ReaderRows{*rows, *readers[size_t(me)]}, k, j, j + 1, inBand,
                                             l.resultStride, 0);
            }
            if (done && writer.Commit())
                stepper.Written(j);
            else
                stop = true;
            if (me == 0)
                stepper.Step();
        }
        // The omp for's barrier: every band is written.
#pragma omp master
        stepper.Step();
    }
    readers.clear();
    writers.clear();
    const bool written = resultRows.Finish();
    if (stop || !written || (rows && rows->Failed()))
        return TurnOutcome::Failed;
    return TurnOutcome::Done;
}

}  // namespace bbGeometry
