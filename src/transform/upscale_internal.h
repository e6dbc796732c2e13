// The up-scaling engine's state and what its files share: the engine
// (upscale_engine.cpp: mapping, plain rows, windows, feeding), the contrast
// filter (upscale_filter.cpp) and the entry (upscale.cpp) that drives it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "platform/cpu.h"
#include "platform/platform.h"
#include "transform/upscale_engine.h"

namespace bbUpscale {

// Whether the AVX2 forms may run: the processor-feature module's answer.
inline bool UseAvx2() { return bbPlatform::VectorKernels(bbPlatform::CpuFeature::Avx2); }

struct UpScaleEngine {
    int B = 1;
    uint32_t W = 0, H = 0, W2 = 0, H2 = 0;
    bool edge = false;
    long long maxFeed = 0;
    size_t inRow = 0, outRow = 0;

    bbPlatform::HeapBytes store;   // four source rows, slot = row & 3
    uint32_t rowsIn = 0;           // complete source rows received
    size_t partial = 0;            // bytes of the row being received
    int64_t lastWindow = -1;       // source row k of the last window formed
    uint32_t nextOut = 0;          // next output row to compute

    bbPlatform::HeapBytes mapBytes;  // W2 ColumnMap
    bbPlatform::HeapBytes intervalBytes;  // W + 1 uint32, MapIntervals
    bbPlatform::HeapBytes mulBytes;       // W2 uint32, map[x].mul

    // The AVX2 form of the plain rows (see PlainRowAvx2), when it applies.
    bool fastPlain = false;
    bbPlatform::HeapBytes fastIdx;   // outRow bytes
    bbPlatform::HeapBytes fastMul;   // outRow uint32
    bbPlatform::HeapBytes fastBase;  // one uint32 per 16 output bytes; kNoBlock: scalar
    bbPlatform::HeapBytes fastV;     // inRow + 32 bytes
    // The AVX2 form of the edge-directed rows (see EdgeRowAvx2), which
    // shares the block tables above.
    bool fastEdge = false;
    bbPlatform::HeapBytes edgeR, edgeQR, edgeQWr;  // outRow uint16 each
    bbPlatform::HeapBytes edgeE;                   // outRow bytes
    bbPlatform::HeapBytes middle;                         // 4 W (RGB)
    bbPlatform::HeapBytes classBytes, svBytes;     // inRow + 32 each
    EdgeFastTables edgeFast{};
    bbPlatform::HeapBytes scratch;   // W x B int32
    bbPlatform::HeapBytes classes;   // W
    bbPlatform::HeapBytes work1, work2;  // W2 x B each, class-0 splines of R1, R2
    EdgeTables tables{};

    int ax = 0, ay = 0;
    uint32_t ringRows = 0;
    bbPlatform::HeapBytes ring;      // ringRows x outRow
    bbPlatform::HeapBytes colMin, colMax, winMin, winMax, flags;  // outRow each
    uint32_t nextFiltered = 0;

    bbPlatform::HeapBytes out;       // outCap x outRow
    size_t outCap = 0;               // rows
    size_t outRows = 0;              // rows completed in the current feed
    // Where the caller gave one (SetUpScaleEngineOutput): the whole target,
    // H2 rows of outRow bytes, written in place of the output buffer.
    uint8_t* target = nullptr;
    size_t emitted = 0;              // rows completed before the current feed

    // Where the next completed row goes.
    uint8_t* NextOut()
    {
        return target ? target + (emitted + outRows) * outRow : out.get() + outRows * outRow;
    }

    const ColumnMap* Map() const { return reinterpret_cast<const ColumnMap*>(mapBytes.get()); }
    const uint32_t* Intervals() const { return reinterpret_cast<const uint32_t*>(intervalBytes.get()); }
    const uint32_t* Muls() const { return reinterpret_cast<const uint32_t*>(mulBytes.get()); }
    const uint8_t* Source(int64_t row) const
    {
        row = std::max<int64_t>(0, std::min<int64_t>(row, int64_t(H) - 1));
        return store.get() + size_t(row & 3) * inRow;
    }
    uint8_t* RingRow(uint32_t y) { return ring.get() + size_t(y % ringRows) * outRow; }
};

// The contrast filter's tables, made once (the first call builds them).
void PrepareFilterTables();

// Filters ring row k in place and emits it as the next output row.
void FilterAndEmit(UpScaleEngine& e, uint32_t k);

}  // namespace bbUpscale
