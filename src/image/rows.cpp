// The row readers and writers of the transformations, over the row locks:
// every Rows call is one lock of a private copy, every Commit its Unlock.
#include "image/rows.h"

#include <atomic>

#include "image/image_internal.h"

namespace bbImage {

// ------------------------------------------------------------------ source

struct SourceRows::State {
    const BitmapBuffer& image;
    RowView view;
    std::atomic<bool> failed{false};
};

SourceRows::SourceRows(const BitmapBuffer& image, unsigned, RowView view)
    : m_state(new State{image, view})
{
}

SourceRows::~SourceRows() = default;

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

struct RowReader::State {
    SourceRows::State& source;
    const unsigned char* held = nullptr;

    void Release()
    {
        if (held)
            source.image.Unlock(held);
        held = nullptr;
    }
};

RowReader::RowReader(SourceRows& source) : m_state(new State{*source.m_state}) {}

RowReader::~RowReader() { m_state->Release(); }

const uint8_t* RowReader::Rows(unsigned y, unsigned n)
{
    State& s = *m_state;
    s.Release();
    const BitmapBuffer& image = s.source.image;
    switch (s.source.view) {
    case RowView::Stored: s.held = LockRowsConst(image, y, n); break;
    case RowView::Gray: s.held = LockGrayRows(image, y, n); break;
    case RowView::RGB: s.held = LockRGBRows(image, y, n); break;
    }
    if (!s.held)
        s.source.failed = true;
    return s.held;
}

void RowReader::Ahead(unsigned y, unsigned n) { PrefetchRows(m_state->source.image, y, n); }

// ------------------------------------------------------------------ result

struct ResultRows::State {
    BitmapBuffer& image;
    std::atomic<bool> failed{false};
};

ResultRows::ResultRows(BitmapBuffer& image, unsigned) : m_state(new State{image}) {}

ResultRows::~ResultRows() = default;

BitmapBuffer& ResultRows::Image() const { return m_state->image; }

bool ResultRows::Finish() { return !m_state->failed.load(); }

bool ResultRows::Failed() const { return m_state->failed.load(); }

struct RowWriter::State {
    ResultRows::State& result;
    unsigned char* part = nullptr;
};

RowWriter::RowWriter(ResultRows& result) : m_state(new State{*result.m_state}) {}

RowWriter::~RowWriter()
{
    // An uncommitted part leaves its rows as they were: its copy is freed
    // without being written back.
    if (m_state->part)
        DiscardRows(m_state->result.image, m_state->part);
}

uint8_t* RowWriter::Rows(unsigned y, unsigned n)
{
    State& s = *m_state;
    if (s.part)
        DiscardRows(s.result.image, s.part);
    s.part = LockRows(s.result.image, y, n);
    return s.part;
}

uint8_t* RowWriter::RowsForOverwrite(unsigned y, unsigned n)
{
    State& s = *m_state;
    if (s.part)
        DiscardRows(s.result.image, s.part);
    s.part = LockRowsForOverwrite(s.result.image, y, n);
    return s.part;
}

bool RowWriter::Commit()
{
    State& s = *m_state;
    if (!s.part)
        return false;
    BitmapBuffer& image = s.result.image;
    UnlockRows(image, s.part);
    s.part = nullptr;
    // The unlock closes the store when it cannot write the rows back.
    if (!image.InMemory() && !HasPixels(image)) {
        s.result.failed = true;
        return false;
    }
    return true;
}

}  // namespace bbImage
