#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>

// Every test runs with a QApplication (offscreen platform, set by ctest) so
// that widgets, event loops and queued deliveries work as in the app.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A cache folder of the process's own: what one test process downloads
    // (the image loader's disk cache) is never found by another, and the
    // user's own cache folder is left alone.
    const QTemporaryDir cacheHome;
    if (cacheHome.isValid())
        qputenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome.path()));
    // A runtime folder of its own too (mode 0700, as a session's): the
    // private copies handed to other programs live there, and a test (or an
    // app it starts) that empties them never takes another process's.
    const QTemporaryDir runtimeHome;
    if (runtimeHome.isValid())
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeHome.path()));
    QApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    const int status = RUN_ALL_TESTS();
    // What the last test left to the event loop runs before the application
    // goes, as it would have during the next test: a coroutine answered
    // through it (a dialog dismissed as its window went) ends and frees its
    // frames, and objects deleted later are deleted. Leaks are looked for
    // once the process ends.
    for (int pass = 0; pass < 3; ++pass) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return status;
}
