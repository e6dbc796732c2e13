/*
 * Checks that failing parallel workers stay silent until serial code makes one report, and that
 * the internal assertion evaluates its condition once and aborts with its text and place. The
 * WorkerError tests run an OpenMP region first, then ask Failed and Report after it and read the
 * result from captured standard error.
 */
#include <omp.h>

#include <string>

#include <gtest/gtest.h>

#include "diagnostics/internal_assert.h"
#include "diagnostics/worker_error.h"
#include "testsupport.h"

namespace {

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

}  // namespace

// Every worker of a region fails; the serial code after it reports once,
// with the key recorded first.
TEST(WorkerError, ManyFailingWorkersGiveOneReportAfterTheRegion)
{
    bbTest::ShortPause();
    const char* keys[] = {"##err_no_memory##", "##err_read_temp_file##"};
    bbDiag::WorkerError error;
    std::string inside;
    {
        bbTest::StderrCapture err;
#pragma omp parallel num_threads(8)
        error.Record(keys[omp_get_thread_num() % 2]);
        inside = err.Text();
    }
    EXPECT_EQ(inside, "") << "a worker reported by itself";
    ASSERT_TRUE(error.Failed());
    bbTest::StderrCapture err;
    EXPECT_TRUE(error.Report());
    const std::string text = err.Text();
    EXPECT_EQ(Count(text, "Error:"), 1u) << text;
    EXPECT_EQ(Count(text, keys[0]) + Count(text, keys[1]), 1u) << text;
}

TEST(WorkerError, NothingRecordedReportsNothing)
{
    bbDiag::WorkerError error;
#pragma omp parallel num_threads(4)
    {
    }
    EXPECT_FALSE(error.Failed());
    bbTest::StderrCapture err;
    EXPECT_FALSE(error.Report());
    EXPECT_EQ(err.Text(), "");
}

TEST(InternalAssert, AHoldingConditionIsEvaluatedOnceAndPasses)
{
    int evaluations = 0;
    BB_ASSERT(++evaluations == 1);
    EXPECT_EQ(evaluations, 1);
}

TEST(InternalAssertDeathTest, ABrokenInvariantAbortsWithTheConditionAndItsPlace)
{
    // "threadsafe" runs the test binary anew for the death test instead of going on in a bare
    // fork, which matters once OpenMP threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int rows = 3;
    EXPECT_DEATH(BB_ASSERT(rows < 2), "internal assertion failed: rows < 2 \\(.*test_internal_errors\\.cpp:[0-9]+\\)");
}
