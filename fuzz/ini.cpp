// The INI reader behind the debug settings ("./Debug.plist").
//
// Input: a section name and a key name (each a length byte and its bytes),
// a default value, then the file's content. The reader must give the same
// answer twice, and the default whenever the key is absent from the file.
#include <cctype>
#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "platform/platform.h"

namespace bbFuzz {

int FuzzIni(const uint8_t* data, size_t size)
{
    InitOnce();
    Input in(data, size);
    std::string names[2];
    for (std::string& name : names) {
        const size_t n = in.U8() % 24;
        name.resize(n);
        in.Take(reinterpret_cast<uint8_t*>(&name[0]), n);
        name.resize(std::strlen(name.c_str()));  // the reader takes C texts
    }
    const int fallback = int(in.U32());
    const std::string path = ScratchDirectory() + "/settings.plist";
    if (!WriteFile(path, in.Here(), in.Left()))
        Fail("cannot write the settings file");
    const std::string content(reinterpret_cast<const char*>(in.Here()), in.Left());

    const unsigned first = bbPlatform::GetPrivateProfileIntA(names[0].c_str(), names[1].c_str(), fallback,
                                                             path.c_str());
    const unsigned second = bbPlatform::GetPrivateProfileIntA(names[0].c_str(), names[1].c_str(), fallback,
                                                              path.c_str());
    if (first != second)
        Fail("the same file gave two answers");
    // Keys compare without regard to case, so only a key that is nowhere in
    // the file, in any case, is known to be absent.
    auto lower = [](std::string s) {
        for (char& c : s)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    if (!names[1].empty() && lower(content).find(lower(names[1])) == std::string::npos &&
        first != unsigned(fallback))
        Fail("a key that is not in the file gave a value");
    std::remove(path.c_str());
    return 0;
}

}  // namespace bbFuzz
