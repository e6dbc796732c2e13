// The libFuzzer entry point of one target; BB_FUZZ_ENTRY names its function.
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    bbFuzz::InitOnce();
    return bbFuzz::BB_FUZZ_ENTRY(data, size);
}
