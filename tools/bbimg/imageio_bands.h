// The band walkers and the output file every bbimg reader and writer
// shares: images are filled and read 128 rows at a time through the row
// locks, and a file is written under a temporary name beside its target
// (output.h).
// Private to the image-file code (imageio.cpp, io_tiff.cpp, io_webp.cpp).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "imageio.h"
#include "output.h"

namespace bbimg {
namespace io {

enum class View { Raw, Gray, RGB };

inline const unsigned char* LockView(const BitmapBuffer& image, View view, unsigned y, unsigned n)
{
    switch (view) {
    case View::Gray: return image.LockGray(y, n);
    case View::RGB: return image.LockRGB(y, n);
    case View::Raw: break;
    }
    return image.Lock(y, n);
}

// The bands of an image being filled from a file, top to bottom. The lock
// of the next band and the unlock of the finished one run on helper
// threads while the decoder works on the current band, so the copies the
// row locks make (and the compression of store-mode bands) overlap the
// decoding instead of adding to it. Take() hands out bands in order;
// Finish() must end every pass (it also runs on failure paths).
struct WriteBand {
    BitmapBuffer* image = nullptr;
    unsigned char* rows = nullptr;  // the band being filled
    unsigned height = 0;
    std::future<unsigned char*> ahead;  // the lock of the next band
    unsigned aheadY = 0, aheadN = 0;
    std::future<void> unlocking;        // the unlock of the previous band
    unsigned step = kBandRows;          // rows per band taken (ChunkRows)
    unsigned rowsEnd = 0;               // the end of the band being filled
    // A writer following this read: the image and each band's rows, once unlocked.
    RowsReady* ready = nullptr;

    // `rowsPerTake` 0: ChunkRows(*target).
    void Begin(BitmapBuffer* target, unsigned rowsInImage, unsigned rowsPerTake = 0)
    {
        image = target;
        height = rowsInImage;
        step = rowsPerTake ? rowsPerTake : ChunkRows(*target);
        if (ready)
            ready->Publish(target, rowsInImage);
        Prefetch(0);
    }
    unsigned Step() const { return step; }
    void Prefetch(unsigned y)
    {
        if (y >= height)
            return;
        aheadY = y;
        aheadN = std::min(step, height - y);
        BitmapBuffer* target = image;
        unsigned n = aheadN;
        ahead = std::async(std::launch::async, [target, y, n] { return target->Lock(y, n); });
    }
    // Rows y .. y + n - 1 for writing, or null when they cannot be locked.
    unsigned char* Take(unsigned y, unsigned n)
    {
        Release();
        if (ahead.valid() && aheadY == y && aheadN == n)
            rows = ahead.get();
        else
            rows = image->Lock(y, n);
        rowsEnd = y + n;
        Prefetch(y + n);
        return rows;
    }
    // Hands the current band back; its unlock runs while the next band is decoded.
    void Release()
    {
        if (!rows)
            return;
        if (unlocking.valid())
            unlocking.get();
        BitmapBuffer* target = image;
        unsigned char* done = rows;
        rows = nullptr;
        RowsReady* follower = ready;
        const unsigned end = rowsEnd;
        unlocking = std::async(std::launch::async, [target, done, follower, end] {
            target->Unlock(done);
            if (follower)
                follower->Advance(end);
        });
    }
    // Waits for the helpers; a band locked ahead and never filled is given back.
    void Finish()
    {
        Release();
        if (ahead.valid()) {
            if (unsigned char* unused = ahead.get())
                image->Unlock(unused);
        }
        if (unlocking.valid())
            unlocking.get();
    }
};

// The bands of an image being written to a file: the next band's copy or
// view is made on a helper thread while the encoder works on the current one.
// With a row step (WriteOptions::rowOp) that helper also runs the step on
// every row of the band, and the rows taken are the step's.
struct ReadBand {
    const BitmapBuffer* image = nullptr;
    const unsigned char* rows = nullptr;
    View view = View::Raw;
    unsigned height = 0;
    // Rows taken: the image's copy or view, or the rows the step made of it
    // (then `made` holds them and the image's rows are given back already).
    struct Taken {
        const unsigned char* rows = nullptr;
        std::vector<unsigned char> made;
    };
    std::future<Taken> ahead;
    unsigned aheadY = 0, aheadN = 0;
    unsigned step = kBandRows;  // rows per band taken (ChunkRows)
    // The reader this writer follows: no row is locked before it is there.
    RowsReady* ready = nullptr;
    RowOp rowOp;                      // null: the image's rows as they are
    std::vector<unsigned char> made;  // the current rows, when the step made them

    // `rowsPerTake` 0: ChunkRows(*source).
    void Begin(const BitmapBuffer* source, View how, unsigned rowsInImage, unsigned rowsPerTake = 0)
    {
        image = source;
        view = how;
        height = rowsInImage;
        step = rowsPerTake ? rowsPerTake : ChunkRows(*source);
        Prefetch(0);
    }
    unsigned Step() const { return step; }
    void Prefetch(unsigned y)
    {
        if (y >= height)
            return;
        aheadY = y;
        aheadN = std::min(step, height - y);
        const BitmapBuffer* source = image;
        View how = view;
        unsigned n = aheadN;
        RowsReady* reader = ready;
        const RowOp* through = rowOp ? &rowOp : nullptr;
        ahead = std::async(std::launch::async, [source, how, y, n, reader, through] {
            return LockWhenThere(*source, how, y, n, reader, through);
        });
    }
    static Taken LockWhenThere(const BitmapBuffer& source, View how, unsigned y, unsigned n, RowsReady* reader,
                               const RowOp* through)
    {
        Taken taken;
        if (reader && !reader->WaitRows(y + n))
            return taken;
        taken.rows = LockView(source, how, y, n);
        if (!through || !taken.rows)
            return taken;
        // The view's rows: the image's own (Raw), or `width` grey or RGB pixels.
        const unsigned bpp = how == View::Gray ? 1 : how == View::RGB ? 3 : source.Format() == RGB ? 3 : 1;
        const size_t stride = how == View::Raw ? source.BytesPerRow() : size_t(source.Width()) * bpp;
        taken.made.resize(stride * n);
        for (unsigned i = 0; i < n; ++i)
            (*through)(taken.rows + i * stride, taken.made.data() + i * stride, source.Width(), bpp);
        source.Unlock(taken.rows);
        taken.rows = taken.made.data();
        return taken;
    }
    const unsigned char* Take(unsigned y, unsigned n)
    {
        Release();
        Taken taken = ahead.valid() && aheadY == y && aheadN == n
                          ? ahead.get()
                          : LockWhenThere(*image, view, y, n, ready, rowOp ? &rowOp : nullptr);
        made = std::move(taken.made);
        rows = taken.rows;
        Prefetch(y + n);
        return rows;
    }
    void Release()
    {
        if (rows && made.empty())
            image->Unlock(rows);
        rows = nullptr;
        made.clear();
    }
    void Finish()
    {
        Release();
        if (ahead.valid()) {
            Taken unused = ahead.get();
            if (unused.rows && unused.made.empty())
                image->Unlock(unused.rows);
        }
    }
};

// The output file (output.h): a temporary name beside the target, renamed
// at the end; FIFOs, devices and standard output written directly.
using bbimg::OutputFile;

// Commits a written file; a writer following a read (RowsReady) first
// waits for the read to end, and drops the file when it failed.
inline void CommitAfterRead(OutputFile& out, RowsReady* ready, const std::string& path)
{
    if (ready && !ready->WaitEnd())
        throw Failure(path + ": not written, as its input could not be read");
    out.Commit();
}

// Walks rows [0, height) band by band (band.Step() rows at a time) through
// `band` (begun by the caller), calling rows(y, n) while rows y .. y + n - 1 are taken, for
// codecs that report errors by return values. Throws Failure(why()) when a
// band cannot be taken and Cancelled on Ctrl-C; the band walker is
// finished (every band given back) however the walk ends.
template <class Band, class Why, class Rows>
void EachBand(Band& band, unsigned height, Why&& why, Rows&& rows)
{
    struct Finisher {
        Band& band;
        ~Finisher() { band.Finish(); }
    } finisher{band};
    const unsigned step = band.Step();
    for (unsigned y = 0; y < height; y += step) {
        const unsigned n = std::min(step, height - y);
        if (!band.Take(y, n))
            throw Failure(why());
        rows(y, n);
        band.Release();
        ThrowIfCancelled();
    }
}

// Walks rows [0, height) band by band through `band` (begun by the caller),
// handing each taken band's row count to `rows`. False with ctx.error set to
// `lockError` when a band cannot be taken, or with ctx.cancelled when the
// user cancels. The codecs longjmp out of `rows` on damaged data, so no
// frame between it and the caller's setjmp may own anything to destroy.
template <class Context, class Band, class Rows>
bool WalkBands(Context& ctx, Band& band, unsigned height, const char* lockError, Rows&& rows)
{
    const unsigned step = band.Step();
    for (unsigned y = 0; y < height; y += step) {
        unsigned n = std::min(step, height - y);
        if (!band.Take(y, n)) {
            ctx.error = lockError;
            ctx.cannotHold = true;
            return false;
        }
        rows(n);
        band.Release();
        if (CancelRequested()) {
            ctx.cancelled = true;
            return false;
        }
    }
    return true;
}

inline constexpr const char* kCannotLock = "cannot lock rows of the image (see the error above)";
inline constexpr const char* kCannotRead = "cannot read rows of the image (see the error above)";

}  // namespace io
}  // namespace bbimg
