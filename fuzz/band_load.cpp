// ImageBlock::Load of an arbitrary band file.
//
// Input: 2 bytes of bytes-per-row (1 to 512), then the whole band file. A
// load either fails (a damaged band) or holds exactly 128 rows, every byte
// of which must be readable; a band that loaded must survive a save and a
// second load unchanged, since that is what a band switch does.
#include <sys/stat.h>

#include <vector>

#include "store/TmpFile.h"
#include "fuzz_support.h"

namespace bbFuzz {

int FuzzBandLoad(const uint8_t* data, size_t size)
{
    InitOnce();
    Input in(data, size);
    const unsigned bytesPerRow = 1 + in.U16() % 512;
    const std::string dir = ScratchDirectory() + "/band";
    RemoveTree(dir);
    if (::mkdir(dir.c_str(), 0700) != 0)
        return 0;
    if (!WriteFile(dir + "/0", in.Here(), in.Left()))
        Fail("cannot write the band file");
    {
        ImageBlock block(bytesPerRow, 0, dir);
        if (block.Load()) {
            const size_t n = size_t(BAND_ROWS) * bytesPerRow;
            if (!block.Held())
                Fail("a loaded band holds no bytes");
            std::vector<uint8_t> first(block.Data(), block.Data() + n);
            block.MarkDirty();
            if (!block.Save())
                Fail("a loaded band cannot be saved again");
            if (!block.Load())
                Fail("a band just saved does not load");
            if (std::memcmp(first.data(), block.Data(), n) != 0)
                Fail("a band changed across a save and a load");
        } else if (block.Held()) {
            Fail("a failed load holds bytes");
        }
    }  // the block deletes its band file
    RemoveTree(dir);
    return 0;
}

}  // namespace bbFuzz
