#include "CDownloadWorker.h"
#include "UpdaterTestSupport.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

// One application object for every test; the user's settings and runtime
// folders are scratch folders, set before Qt fixes them.
// Under ThreadSanitizer: Qt's libraries are not instrumented, so what their
// own threads do among themselves is not judged, nor a hand-off through Qt's
// event queue (its futex locking is invisible to the sanitizer); this
// program's code is.
extern "C" const char* __tsan_default_options()
{
    return "ignore_noninstrumented_modules=1 suppressions=" ZV_TSAN_QT_SUPPRESSIONS;
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    const std::string home = MakeTempDir("dialog_home");
    setenv("XDG_CONFIG_HOME", (home).c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    CDownloadWorker::InitLibrary();
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    RemoveTree(home);
    return result;
}
