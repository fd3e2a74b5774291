#include "transfer/progress.h"

#include <gtest/gtest.h>

#include "testkit/capture.h"

#include <unistd.h>

namespace tidelink {
namespace {

// A 300 kB file a little under half-way at about 19200 bit/s, with two rejects.
constexpr ProgressFigures kMidway {300000, 135168, 2, 70.4};

TEST(ProgressStatus, LongestFormThatFits) {
    const struct {
        ProgressFigures figures;
        std::size_t room;
        const char* shown;
    } rows[] = {
        {kMidway, 200, "45%  135.2 of 300.0 kB  1.9 kB/s  1:26 left  2 sent again"},
        {kMidway, 57, "45%  135.2 of 300.0 kB  1.9 kB/s  1:26 left  2 sent again"},
        {kMidway, 56, "45%  1.9 kB/s  1:26 left  2 sent again"},
        {kMidway, 37, "45%  1:26 left  2 sent again"},
        {kMidway, 27, "45%  1:26 left"},
        {kMidway, 14, "45%  1:26 left"},
        {kMidway, 13, "45%"},
        {kMidway, 3, "45%"},
        {kMidway, 2, ""},
        {kMidway, 0, ""},
        // A stall notice stands: the rate and the time left would be stale.
        {{300000, 135168, 2, 70.4, true}, 200, "45%  135.2 of 300.0 kB  stalled  2 sent again"},
        {{300000, 135168, 2, 70.4, true}, 14, "45%  stalled"},
        // Nothing has come yet: no rate, no time left.
        {{300000, 0, 0, 0}, 80, "0%  0.0 of 300.0 kB  0 sent again"},
        // Small files in bytes, large ones in MB; the last block makes 100%.
        {{500, 500, 0, 0.25}, 80, "100%  500 of 500 bytes  2.0 kB/s  0 s left  0 sent again"},
        {{3000000, 1234944, 17, 643.2}, 80, "41%  1.23 of 3.00 MB  1.9 kB/s  15:20 left  17 sent again"},
        {{3000000, 2999999, 0, 10}, 80, "99%  3.00 of 3.00 MB  300.0 kB/s  1 s left  0 sent again"},
        {{0, 0, 0, 0.001}, 80, "100%  0 of 0 bytes  0 sent again"},
        {{2000000000, 1000000, 0, 10}, 80, "0%  1.00 of 2000.00 MB  100.0 kB/s  5:33:10 left  0 sent again"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.room);
        EXPECT_EQ(statusText(row.figures, row.room), row.shown);
    }
}

// Whatever the room, the status fits it and a wider line never shows less.
TEST(ProgressStatus, FitsEveryWidth) {
    const ProgressFigures figures[] = {kMidway, {300000, 0, 0, 0}, {4000000000u, 4000000000u, 123456, 99999}};
    for (const ProgressFigures& f : figures) {
        std::size_t before = 0;
        for (std::size_t room = 0; room < 120; ++room) {
            const std::string text = statusText(f, room);
            EXPECT_LE(text.size(), room) << text;
            EXPECT_GE(text.size(), before) << "room " << room << ": " << text;
            EXPECT_EQ(text.find_first_of("\n\r\033"), std::string::npos) << text;
            before = text.size();
        }
    }
}

TEST(ProgressSummary, SizeTimeRateAndBlocksSentAgain) {
    const struct {
        ProgressFigures figures;
        const char* shown;
    } rows[] = {
        {{300000, 300000, 2, 157.3}, "300000 bytes in 2:37 (1.9 kB/s), 2 blocks sent again"},
        {{300000, 300000, 1, 12.04}, "300000 bytes in 12.0 s (24.9 kB/s), 1 block sent again"},
        {{18, 18, 0, 0.012}, "18 bytes in 0.0 s (1.5 kB/s), no block sent again"},
        {{0, 0, 0, 0.001}, "0 bytes in 0.0 s, no block sent again"},
        {{3000000, 3000000, 0, 3725}, "3000000 bytes in 1:02:05 (805 B/s), no block sent again"},
        {{4000000, 4000000, 0, 1.5}, "4000000 bytes in 1.5 s (2.7 MB/s), no block sent again"},
    };
    for (const auto& row : rows) EXPECT_EQ(summaryText(row.figures), row.shown);
}

// With standard error on no terminal (as in this test, or it is skipped) a file's
// progress writes nothing at all, whatever it is told.
TEST(FileProgress, SilentWithoutATerminal) {
    if (::isatty(STDERR_FILENO)) GTEST_SKIP() << "standard error is a terminal here";
    EXPECT_WRITES(
        STDERR_FILENO,
        {
            {
                FileProgress progress(5000);
                for (int i = 0; i < 5; ++i) progressBlock(i != 2, 1024);
                progress.finish(FileProgress::MarksLine::kEndsNext);
            }
            FileProgress cutShort(100);
            progressBlock(true, 100);
        },
        "");
}

}  // namespace
}  // namespace tidelink
