// Where an output goes, checked before any work and written safely.
//
// A regular file (or a name not yet taken) is written under a temporary
// name beside it and renamed over it only when everything was written, so
// a failure or a cancel never leaves a partial file; an existing file keeps
// its mode. A symbolic link is followed: the temporary file is made beside
// the link's final target and renamed over the target, so the link stays a
// link. A FIFO, a device and "-" (standard output) cannot be replaced and
// are written directly; a failure or a cancel can then leave partial output
// in them, and they are never removed.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace bbimg {

struct OutputTarget {
    enum class Kind { Replace, Direct, StandardOutput };
    Kind kind = Kind::Replace;
    std::string path;  // as the user gave it (for messages)
    std::string file;  // the file written or replaced, links followed
    bool exists = false;
    mode_t mode = 0;   // of the existing file being replaced
};

// Follows links and classifies the target; throws Failure (status 1) when
// it is a folder, its folder does not exist or cannot be written into, or
// a FIFO or device cannot be opened for writing.
OutputTarget ResolveOutput(const std::string& path);

// The file being written. Replace targets get a temporary name beside the
// file, tracked as a partial output until Commit renames it into place.
class OutputFile {
public:
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    FILE* Stream() { return m_file; }
    // Flushes, closes and renames onto the target; throws Failure when
    // anything failed (the temporary file is removed).
    void Commit();
    // Drops the temporary file (a direct target keeps what was written).
    void Discard();

private:
    OutputTarget m_target;
    std::string m_temp;
    FILE* m_file = nullptr;
};

}  // namespace bbimg
