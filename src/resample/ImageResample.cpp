// CImageResample: set-up, dispatch and the carry buffer.
#include <cstring>
#include <new>

#include "platform/platform.h"
#include "resample/resample_internal.h"

using bbResample::kRefused;

// Create uses this to keep its own copy of the set-up, so nothing here holds on to the caller's
// object.
tagRESAMPLEINFO& tagRESAMPLEINFO::operator=(const tagRESAMPLEINFO& other)
{
    method = other.method;
    sourceWidth = other.sourceWidth;
    sourceHeight = other.sourceHeight;
    targetWidth = other.targetWidth;
    targetHeight = other.targetHeight;
    return *this;
}

// A null info makes Apply refuse until Create has succeeded, and a null carry makes a middle or
// last exponent call refuse until a first call has made one.
CImageResample::CImageResample()
    : info(nullptr), carry(nullptr), carryWidth(0), carryRows(0), factor(1), ratioX(1.0), ratioY(1.0),
      rowsOut(0.0), rowsIn(0.0), carryBytes(0)
{
}

CImageResample::~CImageResample()
{
    delete info;
    FreeCarry();
}

// Fails only on a null set-up or a failed allocation. An unknown method still returns 1 here and
// is refused later by Apply. A second call overwrites the existing info and leaves the carry as it
// is.
int CImageResample::Create(tagRESAMPLEINFO* setup)
{
    if (!setup)
        return 0;
    if (!info) {
        info = new (std::nothrow) tagRESAMPLEINFO();
        if (!info)
            return 0;
    }
    *info = *setup;
    switch (info->method) {
    case 2:
        // Target over source, so Custom divides an output index by it to find the source position:
        // 200 to 300 pixels gives 1.5, and output column 3 samples source column 2.
        ratioX = static_cast<double>(info->targetWidth) / static_cast<double>(info->sourceWidth);
        ratioY = static_cast<double>(info->targetHeight) / static_cast<double>(info->sourceHeight);
        break;
    case 1:
    case 3:
    case 4:
        // For these methods targetWidth holds the exponent, not a width: 3 gives a factor of 8.
        // The remainder keeps the shift below the 32 bits of the type, so 35 gives 8 as well.
        factor = 1u << (info->targetWidth % 32);
        break;
    default:
        break;
    }
    return 1;
}

unsigned long CImageResample::Apply(unsigned long sourceWidth, unsigned long sourceHeight,
                                    unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                    unsigned char* destination, IMAGEtagSIZE* size)
{
    if (!info)
        return kRefused;
    switch (info->method) {
    case 0:
        return ApplyTwoThirds(sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
    case 1:
        return ApplyExponent(sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
    case 2:
        return ApplyCustom(sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
    case 3:
        return ApplyExponentH(sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
    case 4:
        return ApplyExponentV(sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
    default:
        return kRefused;
    }
}

unsigned long CImageResample::ApplyTwoThirds(unsigned long sourceWidth, unsigned long sourceHeight,
                                             unsigned int sourceBitsPixel, unsigned char* source,
                                             FilterStage stage, unsigned char* destination, IMAGEtagSIZE* size)
{
    switch (sourceBitsPixel) {
    case 1:
        return ApplyTwoThirdsBW(sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
    case 8:
        return ApplyTwoThirds256(sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
    case 24:
        return ApplyTwoThirdsRGB(sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
    default:
        return kRefused;
    }
}

unsigned long CImageResample::ApplyCustom(unsigned long sourceWidth, unsigned long sourceHeight,
                                          unsigned int sourceBitsPixel, unsigned char* source, FilterStage stage,
                                          unsigned char* destination, IMAGEtagSIZE* size)
{
    // All three variants meet again in Custom, which checks the depth against its own.
    switch (sourceBitsPixel) {
    case 1:
        return ApplyCustomBW(sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
    case 8:
        return ApplyCustom256(sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
    case 24:
        return ApplyCustomRGB(sourceWidth, sourceHeight, sourceBitsPixel, source, stage, destination, size);
    default:
        return kRefused;
    }
}

// Fills rows 1 to F - 1 below `row`, F columns wide, and leaves row 0 alone. Each product is
// truncated before the sum, so results can fall below a single division: with F = 4, j = 1 and
// values 5 and 7 it gives 3 + 1 = 4, not 22 / 4 = 5.
void CImageResample::CreatePixels8bpp(unsigned char* row, unsigned char* nextRow, unsigned long stride)
{
    const uint32_t F = factor;
    for (uint32_t j = 1; j < F; ++j) {
        unsigned char* out = row + static_cast<size_t>(j) * stride;
        for (uint32_t k = 0; k < F; ++k) {
            uint32_t v = row[k] * (F - j) / F;
            if (nextRow)
                v += j * nextRow[k] / F;
            out[k] = static_cast<unsigned char>(v);
        }
    }
}

// Ramps from a towards b without reaching b, dividing once after the sum: F = 4 with 10 and 20
// gives 10, 12, 15, 17.
void CImageResample::CopyPixels8bpp(unsigned char* out, unsigned char a, unsigned char b)
{
    const uint32_t F = factor;
    for (uint32_t i = 0; i < F; ++i)
        out[i] = static_cast<unsigned char>((a * (F - i) + i * b) / F);
}

bool CImageResample::EnsureCarry(unsigned long bytes)
{
    // Only an exact size match is reused, and the old bytes then stay in place.
    if (carry && carryBytes == bytes)
        return true;
    // Zero-filled, so the unused positions of a carry row are defined.
    unsigned char* fresh = static_cast<unsigned char*>(bbPlatform::HeapAlloc(bytes ? bytes : 1, true));
    if (!fresh)
        return false;
    // Freed only once the new buffer exists, so a failed allocation leaves the old carry usable.
    // This also zeroes carryWidth, which is why Exponent sets it after this call.
    FreeCarry();
    carry = fresh;
    carryBytes = bytes;
    return true;
}

void CImageResample::FreeCarry()
{
    bbPlatform::HeapFree(carry);
    // The null pointer makes later middle and last calls refuse until a new first call.
    carry = nullptr;
    carryBytes = 0;
    carryWidth = 0;
}

namespace bbResample {

#if defined(BB_TEST_HOOKS)
void SetVectorsForTests(bool allowed) { bbPlatform::SetVectorKernelsForTests(allowed); }
#endif

void CopyBits(uint8_t* dst, uint64_t to, const uint8_t* src, uint64_t from, uint64_t count)
{
    // With both offsets on byte boundaries whole bytes can be copied; the two ranges must not
    // overlap. For 19 bits, two bytes go at once and bits 16 to 18 singly, so the rest of the last
    // byte is not overwritten.
    if (((to | from) & 7) == 0) {
        std::memcpy(dst + (to >> 3), src + (from >> 3), count >> 3);
        uint64_t done = count & ~uint64_t(7);
        for (uint64_t i = done; i < count; ++i)
            SetBit(dst, to + i, GetBit(src, from + i));
        return;
    }
    // Reached when packed rows start inside a byte, such as 12-bit rows, whose second row starts
    // at bit 12.
    for (uint64_t i = 0; i < count; ++i)
        SetBit(dst, to + i, GetBit(src, from + i));
}

}  // namespace bbResample
