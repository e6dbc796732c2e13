// Shared pieces of the fuzz targets.
//
// Every target is a function `int Fuzz<Name>(const uint8_t*, size_t)` in
// namespace bbFuzz. The libFuzzer driver (entry.cpp, compiled once per
// target) calls it, and the regression test in tests/reliability replays the
// kept inputs through the same function in a normal test binary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace bbFuzz {

int FuzzBandLoad(const uint8_t* data, size_t size);
int FuzzAttach(const uint8_t* data, size_t size);
int FuzzIni(const uint8_t* data, size_t size);
int FuzzResample(const uint8_t* data, size_t size);
int FuzzGeometry(const uint8_t* data, size_t size);
int FuzzImageIo(const uint8_t* data, size_t size);

// Once per process: no 500 ms pause after each error report (thousands of
// inputs report errors), and a temporary folder of this process's own
// ("bbfuzz_<pid>" inside the one the environment names).
void InitOnce();

// A scratch directory of this process inside the temporary folder, made on
// first use; every input works below it and removes what it made.
const std::string& ScratchDirectory();

// Removes `path` and everything below it; no error when it is missing.
void RemoveTree(const std::string& path);

// Writes `size` bytes to a new file at `path`; false when that fails.
bool WriteFile(const std::string& path, const uint8_t* data, size_t size);

// Reads every byte of a block (so a short block is caught by the
// sanitizers) and folds it into a sink the optimiser cannot drop.
void Touch(const unsigned char* data, size_t size);

// Aborts with a message: what a fuzz target does on a broken invariant, so
// libFuzzer keeps the input.
[[noreturn]] void Fail(const char* what);

// Takes fields from the front of the input; past the end it yields zeros.
class Input {
public:
    Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint8_t U8() { return m_pos < m_size ? m_data[m_pos++] : 0; }
    uint16_t U16() { return uint16_t(U8() | unsigned(U8()) << 8); }
    uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
    bool Bool() { return (U8() & 1) != 0; }
    // A value in [lo, hi].
    uint32_t Range(uint32_t lo, uint32_t hi) { return lo + U32() % (hi - lo + 1); }
    size_t Left() const { return m_size - m_pos; }
    const uint8_t* Here() const { return m_data + m_pos; }
    // Up to n bytes from the front.
    size_t Take(uint8_t* out, size_t n)
    {
        size_t k = n < Left() ? n : Left();
        if (k)
            std::memcpy(out, Here(), k);
        m_pos += k;
        return k;
    }
    void Skip(size_t n) { m_pos += n < Left() ? n : Left(); }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

}  // namespace bbFuzz
