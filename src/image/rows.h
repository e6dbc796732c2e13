// The band-aware row access of the library's own transformations.
//
// A transformation reads its source through one SourceRows (shared by its
// workers) and a RowReader per worker, and writes its result through one
// ResultRows and a RowWriter per worker. Kernels ask for rows [y, y + n)
// and get a pointer to them back to back; they never see the band height
// or the image's mode. Behind the pointers:
//
//  - an in-memory source is read in place (the source holds a reader count
//    that its writable Unlock and IncreaseInBottom wait for); an in-memory
//    result is written in place;
//  - a store-mode source's bands are decompressed outside the image's row
//    mutex, each by the worker that first needs it, into a bounded set of
//    bands the call's workers share (each band decompressed once while it
//    is held); the band files the workers come to next are read ahead by
//    the system; a store-mode result's finished bands are compressed
//    behind the kernel on a small helper pool.
//
// What a host sees stays what the row locks give: rows read as Lock reads
// them (0xFF for rows a store never had written, zero in memory), band
// files are what WriteRows would have made, and a failed read or write is
// reported with the keys the locks report.
//
// A thread holding a SourceRows of an in-memory image must not Unlock a
// writable part of that image itself, nor grow, detach or attach it: those
// wait until the SourceRows is gone. Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bitmapbuffer/BitmapBuffer.h"

namespace bbImage {

// What a reader delivers for each row.
enum class RowView {
    Stored,  // the row's bytes, BytesPerRow() of them
    Gray,    // one grey byte per pixel, as LockGray gives them
    RGB,     // red, green, blue per pixel, as LockRGB gives them
};

class RowReader;
class RowWriter;

// How a call's workers come to a store-mode source's bands, which sets how
// many bands it keeps decompressed (MostHeldBands):
enum class BandOrder {
    // Each worker goes down its own part of the source, the parts far
    // apart: per worker the band it reads and the one its part ends in
    // (the next part's first band, which a neighbouring worker reads
    // too), and one more: 2 x workers + 1.
    Spread,
    // The workers take the bands in order, each job starting in a band of
    // its own and reading at most the first rows of the next (where the
    // job that starts there reads too): per worker its band, and two more
    // that finished jobs let go, so that a job still ending in one finds it
    // decompressed: workers + 2.
    InOrder,
};

// The source of one call, shared by its workers (up to `workers` readers
// at once). Make it before the workers start and let it go after they end.
class SourceRows {
public:
    SourceRows(const BitmapBuffer& image, unsigned workers, RowView view = RowView::Stored,
               BandOrder order = BandOrder::Spread);
    ~SourceRows();
    SourceRows(const SourceRows&) = delete;
    SourceRows& operator=(const SourceRows&) = delete;

    const BitmapBuffer& Image() const;
    RowView View() const;
    // Bytes of one delivered row.
    size_t RowBytes() const;
    // True once a read failed (reported once for the call).
    bool Failed() const;
    // How many rows from y on lie in y's band (to the bottom at most), for
    // a kernel that reads in band-sized steps: asking for no more than that
    // gets the rows without a copy. An in-memory source is one band.
    unsigned RowsInBandAt(unsigned y) const;
    // The bands a store-mode source holds decompressed at most (besides
    // bands its readers hold while many of them wait for one being read).
    size_t MostHeldBands() const;
    // Keeps at most `bands` bands decompressed (no fewer than one per
    // worker and one more), for a call whose workers each read one band at
    // a time and rarely come back to one. Call before the readers start.
    void LimitHeldBands(size_t bands);

    struct State;

private:
    friend class RowReader;
    std::unique_ptr<State> m_state;
};

#if defined(BB_TEST_HOOKS)
// Test and benchmark builds only: in this process so far, the bands of
// store-mode sources decompressed by readers, and the times a reader
// waited for a band another reader was decompressing.
struct SourceBandCounts {
    size_t read = 0, waits = 0;
};
SourceBandCounts SourceBandCountsForTests();
#endif

// One worker's reading of a SourceRows.
class RowReader {
public:
    explicit RowReader(SourceRows& source);
    ~RowReader();
    RowReader(const RowReader&) = delete;
    RowReader& operator=(const RowReader&) = delete;

    // Rows [y, y + n) back to back, RowBytes() each; y + n must not pass the
    // bottom. The pointer stays valid until the next Rows call or the
    // reader's end. Null when the rows cannot be had: reported the way a
    // failed const Lock is ("##err_read_temp_file##" after what the band
    // itself reported), once for the whole call.
    const uint8_t* Rows(unsigned y, unsigned n);
    // A hint: the rows this worker will ask for next (their band files
    // read ahead by the system when the source is in the store, fetched
    // into the cache in memory).
    void Ahead(unsigned y, unsigned n);

    struct State;

private:
    std::unique_ptr<State> m_state;
};

// The result of one call, shared by its workers; every row is written by
// exactly one worker. Call Finish after the workers are done.
class ResultRows {
public:
    // `workers`: the threads that commit its rows. A store-mode result
    // has at most bbStore::SavesBehind(workers) of its finished bands
    // saved on the store's helpers at once; a worker that finishes a band
    // beyond that saves it itself.
    ResultRows(BitmapBuffer& image, unsigned workers);
    // The same with at most `savesBehind` bands on the helpers at once, for
    // a call whose rows are committed by fewer threads than compute them.
    ResultRows(BitmapBuffer& image, unsigned workers, size_t savesBehind);
    // Waits for pending saves (as Finish does) if Finish was not called.
    ~ResultRows();
    ResultRows(const ResultRows&) = delete;
    ResultRows& operator=(const ResultRows&) = delete;

    BitmapBuffer& Image() const;
    // Waits until every committed row is in the image. False when a row
    // could not be written (reported once, as a failed Unlock reports it;
    // the store is closed then, like after a failed write).
    bool Finish();
    // True once a write failed.
    bool Failed() const;
    // As SourceRows::RowsInBandAt: parts within one band are written
    // straight into it.
    unsigned RowsInBandAt(unsigned y) const;

    struct State;

private:
    friend class RowWriter;
    std::unique_ptr<State> m_state;
};

// One worker's writing of a ResultRows.
class RowWriter {
public:
    explicit RowWriter(ResultRows& result);
    // A part handed out but never committed is dropped: in a store its
    // rows stay as they were; in memory, where parts are the block itself,
    // rows never written before keep reading as zero, others keep what the
    // kernel wrote.
    ~RowWriter();
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    // Room for rows [y, y + n) (BytesPerRow() each, back to back) holding
    // the rows as they read now, for a kernel that writes only some of
    // their bytes; then Commit. Null when it cannot be had (reported as a
    // failed Lock is).
    uint8_t* Rows(unsigned y, unsigned n);
    // The same room for a kernel that writes every byte of it before the
    // Commit: its bytes are not filled first.
    uint8_t* RowsForOverwrite(unsigned y, unsigned n);
    // The rows last handed out are written. False when that failed
    // (reported once for the call).
    bool Commit();

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace bbImage
