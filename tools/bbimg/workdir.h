// bbimg's private temporary folder: a copy of standard input read as "-",
// and the working folder of the resampler's exponent methods, whose debug
// framework creates "./QMTest.log" in the current folder. Running them
// inside the private folder keeps that file out of the user's folder.
#pragma once

#include <string>

namespace bbimg {

// "<temporary folder>/bbimg_<pid>_XXXXXX" (mode 0700), made on first use;
// throws Failure when it cannot be made.
std::string PrivateFolder();

// The path to read for an input argument: `path` itself, or for "-" a copy
// of standard input in the private folder (made once per process).
std::string InputPath(const std::string& path);

// While alive, the process's working folder is the private folder — unless
// the user's folder holds a "Debug.plist", which asks for the trace file
// there. Paths already resolved stay valid: TMP and TMPDIR are made
// absolute first, so the library's stores do not move.
class InPrivateFolder {
public:
    InPrivateFolder();
    ~InPrivateFolder();
    InPrivateFolder(const InPrivateFolder&) = delete;
    InPrivateFolder& operator=(const InPrivateFolder&) = delete;

private:
    int m_saved = -1;  // the user's working folder
};

// Removes the private folder with the input copy and an empty QMTest.log;
// a log with traces in it is kept, and its place is said on standard error.
void RemovePrivateFolder();

}  // namespace bbimg
