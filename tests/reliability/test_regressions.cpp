// Replays every kept fuzz finding (fuzz/regressions/<target>/*) and the
// generated seed corpus through the fuzz targets' own entry functions, in a
// normal build: a target aborts on a broken invariant, so a case passes
// when every input runs to its end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "seeds.h"
#include "testsupport.h"

namespace fs = std::filesystem;

namespace {

using Entry = int (*)(const uint8_t*, size_t);

const std::map<std::string, Entry>& Targets()
{
    static const std::map<std::string, Entry> targets = {
        {"band_load", bbFuzz::FuzzBandLoad}, {"attach", bbFuzz::FuzzAttach},
        {"ini", bbFuzz::FuzzIni},            {"resample", bbFuzz::FuzzResample},
        {"geometry", bbFuzz::FuzzGeometry},  {"imageio", bbFuzz::FuzzImageIo},
    };
    return targets;
}

std::vector<uint8_t> ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs every file under `dir` through `entry`; the count of inputs run.
int ReplayDirectory(const fs::path& dir, Entry entry)
{
    int n = 0;
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return 0;
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir))
        if (e.is_regular_file())
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
        SCOPED_TRACE(file.string());
        const std::vector<uint8_t> bytes = ReadAll(file);
        entry(bytes.data(), bytes.size());
        ++n;
    }
    return n;
}

class FuzzReplay : public bbTest::TempFolderTest, public ::testing::WithParamInterface<std::string> {};

using KeptFindings = bbTest::TempFolderTest;

TEST_F(KeptFindings, EveryKeptInputRunsCleanThroughItsTarget)
{
    int total = 0;
    for (auto& dir : fs::directory_iterator(fs::path(BB_FUZZ_DIR) / "regressions")) {
        const std::string target = dir.path().filename().string();
        // A folder named for no target would never be replayed.
        ASSERT_TRUE(Targets().count(target)) << "fuzz/regressions/" << target << " names no fuzz target";
        const int n = ReplayDirectory(dir.path(), Targets().at(target));
        std::cout << n << " kept inputs of " << target << " replayed\n";
        total += n;
    }
    EXPECT_GT(total, 0) << "no kept fuzz finding was found to replay";
}

TEST_P(FuzzReplay, SeedCorpusRunsClean)
{
    const std::string seeds = m_tmp + "/seeds";
    bbFuzz::WriteSeeds(seeds);
    const int n = ReplayDirectory(fs::path(seeds) / GetParam(), Targets().at(GetParam()));
    // Every target has seeds; an empty corpus means the generator broke.
    EXPECT_GE(n, 5) << "seed corpus of " << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay,
                         ::testing::Values("band_load", "attach", "ini", "resample", "geometry", "imageio"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
