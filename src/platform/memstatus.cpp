// Available physical memory, the figure GlobalMemoryStatus gives as
// dwAvailPhys: what can be had without swapping.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace bbPlatform {

unsigned long long AvailablePhysicalMemory()
{
    // MemAvailable is the kernel's own estimate of memory that can be
    // allocated without swapping (free pages plus reclaimable cache); it
    // is in kB.
    if (std::FILE* f = std::fopen("/proc/meminfo", "re")) {
        char line[256];
        unsigned long long kb = 0;
        bool found = false;
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "MemAvailable:", 13) == 0) {
                found = std::sscanf(line + 13, "%llu", &kb) == 1;
                break;
            }
        }
        std::fclose(f);
        if (found)
            return kb * 1024ull;
    }
    // Kernels before 3.14 have no MemAvailable; free pages are a low but
    // safe estimate.
    const long pages = ::sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0)
        return 0;
    return (unsigned long long)pages * (unsigned long long)pageSize;
}

}  // namespace bbPlatform
