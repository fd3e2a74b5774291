// The scratch folder and the checks the kit adds to GoogleTest: what the tests beside
// the code rely on to run in a folder of their own and to pin a fatal error's text.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "link/fatal.h"
#include "testkit/fatal.h"
#include "testkit/files.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

// enter() makes the folder current for its scope only, and the folder goes with
// everything in it.
TEST(ScratchDir, IsCurrentWhileEnteredAndGoesWithItsFiles) {
    const fs::path before = fs::current_path();
    fs::path made;
    {
        const ScratchDir dir;
        made = dir.path();
        {
            const ScratchDir::Entered inside = dir.enter();
            EXPECT_EQ(fs::current_path(), fs::canonical(dir.path()));
            writeFile("relative.txt", "here");
        }
        EXPECT_EQ(fs::current_path(), before);
        EXPECT_EQ(dir.entries(), std::vector<std::string> {"relative.txt"});
    }
    EXPECT_FALSE(fs::exists(made));
}

// The three ways EXPECT_FATAL must fail, each on its own: gtest's failure catcher
// around EXPECT_FATAL's own lambda nests deeper than a function may.
void fatalWithOtherText() { EXPECT_FATAL(throw tidelink::Fatal("line lost\n"), "line lost"); }
void noFatal() { EXPECT_FATAL((void)0, "line lost\n"); }
void otherException() { EXPECT_FATAL(throw std::runtime_error("line lost\n"), "line lost\n"); }

// EXPECT_FATAL passes for the program's fatal error with exactly the text given, and
// for nothing else.
TEST(ExpectFatal, PassesOnlyForTheFatalErrorWithItsText) {
    EXPECT_FATAL(throw tidelink::Fatal("line lost\n"), "line lost\n");
    EXPECT_NONFATAL_FAILURE(fatalWithOtherText(), "instead of");
    EXPECT_NONFATAL_FAILURE(noFatal(), "without a fatal error");
    EXPECT_NONFATAL_FAILURE(otherException(), "another exception");
}

}  // namespace
}  // namespace testkit
