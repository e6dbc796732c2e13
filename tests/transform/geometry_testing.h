// Helpers shared by the geometry tests: images filled with random pixels,
// plain pixel access, byte comparisons that name the first differing pixel,
// and a Lua state that records the progress texts.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <lua.hpp>

#include "bitmapbuffer/bitmapbuffer.h"
#include "image/image_internal.h"
#include "testsupport.h"

namespace geoTest {

struct ImageDeleter {
    void operator()(BitmapBuffer* b) const { bbPlatform::ReleaseImage(b); }
};
using Image = std::unique_ptr<BitmapBuffer, ImageDeleter>;

// Plain pixels of an image: rows of `stride` bytes, top row first.
struct Pixels {
    uint32_t width = 0, height = 0;
    size_t stride = 0;
    ImageFormat format = Gray;
    std::vector<uint8_t> bytes;

    const uint8_t* Row(uint32_t y) const { return bytes.data() + size_t(y) * stride; }
    uint8_t* Row(uint32_t y) { return bytes.data() + size_t(y) * stride; }
    unsigned Bit(uint32_t x, uint32_t y) const { return (Row(y)[x >> 3] >> (7 - (x & 7))) & 1; }
};

inline size_t PackedStride(uint32_t width, ImageFormat format)
{
    return (size_t(width) * unsigned(BitsPerPixel(format)) + 7) / 8;
}

inline kro_palette RandomPalette(uint32_t seed)
{
    kro_palette p{};
    p.count = 256;
    std::vector<uint8_t> b = bbTest::RandomBytes(768, seed);
    for (int i = 0; i < 256; ++i)
        for (int c = 0; c < 3; ++c)
            p.colors[i][c] = b[size_t(i) * 3 + c];
    return p;
}

// An image of random pixels (packed rows unless `stride` is given). BW rows
// get their spare bits cleared, as the library's own images have them.
inline Image RandomImage(uint32_t width, uint32_t height, ImageFormat format, bool inMemory, uint32_t seed,
                         size_t stride = 0, int resolution = 300)
{
    if (!stride)
        stride = PackedStride(width, format);
    kro_palette palette = RandomPalette(seed ^ 0x5a5a);
    Image image(bbImage::NewImage(width, height, unsigned(stride), format, resolution,
                                  format == RGB256 ? 256 : 0, format == RGB256 ? &palette : nullptr, inMemory));
    if (!image || height == 0 || stride == 0)
        return image;
    std::vector<uint8_t> bytes = bbTest::RandomBytes(size_t(height) * stride, seed);
    if (format == BW && width % 8) {
        const uint8_t keep = uint8_t(0xFF << (8 - width % 8));
        for (uint32_t y = 0; y < height; ++y)
            bytes[size_t(y) * stride + (width - 1) / 8] &= keep;
    }
    unsigned char* rows = image->Lock(0, height);
    EXPECT_NE(rows, nullptr);
    if (rows) {
        std::copy(bytes.begin(), bytes.end(), rows);
        image->Unlock(rows);
    }
    return image;
}

inline Pixels Read(const BitmapBuffer& image)
{
    Pixels p;
    p.width = image.Width();
    p.height = image.Height();
    p.stride = image.BytesPerRow();
    p.format = image.Format();
    p.bytes.assign(size_t(p.height) * p.stride, 0);
    if (p.height && p.stride) {
        const unsigned char* rows = image.Lock(0, p.height);
        EXPECT_NE(rows, nullptr);
        if (rows) {
            std::copy(rows, rows + p.bytes.size(), p.bytes.begin());
            image.Unlock(rows);
        }
    }
    return p;
}

// Compares the pixels of two images of one format; the message names the
// first differing pixel (x, y) and channel (for BW the bit).
inline ::testing::AssertionResult SamePixels(const Pixels& expected, const Pixels& actual)
{
    if (expected.width != actual.width || expected.height != actual.height || expected.stride != actual.stride)
        return ::testing::AssertionFailure()
               << "size " << actual.width << "x" << actual.height << " stride " << actual.stride << ", expected "
               << expected.width << "x" << expected.height << " stride " << expected.stride;
    const int bits = BitsPerPixel(expected.format);
    for (uint32_t y = 0; y < expected.height; ++y) {
        const long long d = bbTest::FirstDifference(expected.Row(y), actual.Row(y), expected.stride);
        if (d < 0)
            continue;
        if (bits == 1) {
            for (uint32_t x = uint32_t(d) * 8; x < expected.width && x < uint32_t(d) * 8 + 8; ++x)
                if (expected.Bit(x, y) != actual.Bit(x, y))
                    return ::testing::AssertionFailure() << "first difference at pixel (" << x << ", " << y
                                                         << "): bit " << actual.Bit(x, y) << ", expected "
                                                         << expected.Bit(x, y);
            return ::testing::AssertionFailure()
                   << "spare bits differ in row " << y << " byte " << d << ": " << int(actual.Row(y)[d])
                   << ", expected " << int(expected.Row(y)[d]);
        }
        const unsigned bpp = bits >= 8 ? unsigned(bits / 8) : 1;
        return ::testing::AssertionFailure()
               << "first difference at pixel (" << d / bpp << ", " << y << ") channel " << d % bpp << ": "
               << int(actual.Row(y)[d]) << ", expected " << int(expected.Row(y)[d]);
    }
    return ::testing::AssertionSuccess();
}

// A Lua state whose CallBack appends every progress text to a list.
class ProgressRecorder {
public:
    ProgressRecorder()
    {
        m_state = luaL_newstate();
        luaL_openlibs(m_state);
        luaL_dostring(m_state, "texts = {} function CallBack(t) texts[#texts + 1] = t end");
        m_record.lua_state = m_state;
        m_record.caption = "geo";
        m_record.last_reported = 0;
        m_record.last_polled = 0;
        m_record.range_begin = 0;
        m_record.range_end = 100;
        m_record.keep_going = true;
    }
    ~ProgressRecorder() { lua_close(m_state); }
    progress_callback* Record() { return &m_record; }
    std::vector<std::string> Texts()
    {
        std::vector<std::string> out;
        lua_getglobal(m_state, "texts");
        const int n = int(luaL_len(m_state, -1));
        for (int i = 1; i <= n; ++i) {
            lua_rawgeti(m_state, -1, i);
            out.emplace_back(lua_tostring(m_state, -1));
            lua_pop(m_state, 1);
        }
        lua_pop(m_state, 1);
        return out;
    }

private:
    lua_State* m_state;
    progress_callback m_record{};
};

// A record that polls the cancel event at its first step, with the event
// set: the transformation stops there.
struct PendingCancel {
    progress_callback record{nullptr, "geo", 0, -1, 0, 100, true};
    bbPlatform::HANDLE event;
    PendingCancel()
    {
        event = bbPlatform::CreateEventA(bbPlatform::CancelEventName(getpid()).c_str());
        EXPECT_NE(event, nullptr);
        bbPlatform::SetEvent(event);
    }
    ~PendingCancel() { bbPlatform::CloseHandle(event); }
    bool StillSet() { return bbPlatform::WaitForSingleObject(event, 0) == bbPlatform::WAIT_OBJECT_0; }
};

}  // namespace geoTest
