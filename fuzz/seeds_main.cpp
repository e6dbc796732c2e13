// fuzz_seeds <directory>: writes the seed corpus of every fuzz target.
#include <cstdio>

#include "seeds.h"

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seeds <directory>\n");
        return 2;
    }
    bbFuzz::WriteSeeds(argv[1]);
    return 0;
}
