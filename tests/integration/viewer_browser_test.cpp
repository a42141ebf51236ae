// examples/viewer.html in headless Chromium against a running bsk-run; the
// browser work is in viewer_browser_test.py, and for a channel that asks for a
// token in viewer_token_test.py, for its history and resume in
// viewer_resume_test.py, which say what they check. The first's
// screenshot of the page is left in the build folder as
// artifacts/viewer.png.
#include <gtest/gtest.h>

#include <string>

#include "process.h"
#include "test-support.h"

namespace {

using namespace bsktest;

constexpr int SKIPPED = 77;

std::string BuildDir()
{
    std::string run = BSK_RUN_PATH;
    return run.substr(0, run.rfind('/'));
}

TEST(ViewerBrowser, ShowsRecordsPausesFiltersAndReconnects)
{
    TempDir dir;
    const std::string source = BSK_SOURCE_DIR;
    Process script({BSK_PYTHON, source + "/tests/integration/viewer_browser_test.py", BSK_RUN_PATH,
                       source + "/examples/viewer.html", BuildDir() + "/artifacts/viewer.png"},
        dir);
    // The script bounds itself at 150 seconds.
    int status = script.Wait(180s);
    if (status == SKIPPED) GTEST_SKIP() << script.Output();
    EXPECT_EQ(status, 0) << script.Output() << script.Error();
}

TEST(ViewerBrowser, ConnectsOnlyWithTheTokenTypedAndShowsItNowhere)
{
    TempDir dir;
    Process script({BSK_PYTHON,
                       std::string(BSK_SOURCE_DIR) + "/tests/integration/viewer_token_test.py",
                       BSK_RUN_PATH},
        dir);
    int status = script.Wait(180s);
    if (status == SKIPPED) GTEST_SKIP() << script.Output();
    EXPECT_EQ(status, 0) << script.Output() << script.Error();
}

TEST(ViewerBrowser, ShowsTheHistoryAndResumesWithoutGapOrRepeat)
{
    TempDir dir;
    const std::string source = BSK_SOURCE_DIR;
    Process script({BSK_PYTHON, source + "/tests/integration/viewer_resume_test.py", BSK_RUN_PATH,
                       source + "/examples/viewer.html"},
        dir);
    int status = script.Wait(180s);
    if (status == SKIPPED) GTEST_SKIP() << script.Output();
    EXPECT_EQ(status, 0) << script.Output() << script.Error();
}

}  // namespace
