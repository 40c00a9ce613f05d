/*
 * Keeps the calling thread's event loop turning while a test waits. Each wait looks at its
 * condition, processes pending events for a short slice and looks again, so conditions run on the
 * caller's thread, between deliveries. The barrier for posted events is built on the plain wait
 * and takes its default timeout.
 */
#include "nuvra_chat_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <gtest/gtest.h>

#include <string>

namespace nuvra_chat::testing {

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        // Looked at only after the condition has failed, so a condition that already holds passes
        // even with a timeout of 0.
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        // processEvents returns at once when nothing is pending; without the sleep the loop would
        // spin.
        QThread::msleep(1);
    }
    return true;
}

::testing::AssertionResult waitUntilWhileProgressing(const QString &awaited, const std::function<bool()> &condition,
                                                     const std::function<qint64()> &progress, int stillMs,
                                                     int longestMs)
{
    qint64 last = progress();
    const qint64 first = last;
    QElapsedTimer waited;
    waited.start();
    QDeadlineTimer still(stillMs);
    const QDeadlineTimer longest(longestMs);
    while (!condition()) {
        if (const qint64 now = progress(); now != last) {
            last = now;
            still.setRemainingTime(stillMs);
        }
        // With the defaults, a count that rises every 60 s keeps restarting the 90 s still limit
        // and is ended by the 480 s bound.
        if (still.hasExpired() || longest.hasExpired()) {
            return ::testing::AssertionFailure()
                   << "waited " << waited.elapsed() / 1000 << " s for " << awaited.toStdString() << ": progress went from "
                   << first << " to " << last << ", then "
                   << (still.hasExpired() ? "stood still for " + std::to_string(stillMs / 1000) + " s"
                                          : "was still moving at the bound of " + std::to_string(longestMs / 1000) +
                                                " s");
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult deliverPostedEvents(int turns)
{
    for (int turn = 0; turn < turns; ++turn) {
        bool reached = false;
        // Declared after reached, so it is destroyed first and takes an undelivered call with it;
        // the lambda cannot run later on a dead reference.
        QObject marker;
        QMetaObject::invokeMethod(
            &marker, [&reached] { reached = true; }, Qt::QueuedConnection);
        if (!waitUntil([&reached] { return reached; }))
            return ::testing::AssertionFailure() << "the events posted before turn " << turn << " were not delivered";
    }
    return ::testing::AssertionSuccess();
}

void drainEvents(int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    // The events are processed at least once, even for 0 milliseconds.
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } while (!deadline.hasExpired());
}

QString screenFilePath(const QString &name)
{
    QString root = qEnvironmentVariable("NUVRA_CHAT_BUILD_DIR");
    if (root.isEmpty())
        root = QCoreApplication::applicationDirPath();
    QDir dir(root);
    dir.mkpath(QStringLiteral("screens"));
    return dir.filePath(QStringLiteral("screens/") + name + QStringLiteral(".png"));
}

} // namespace nuvra_chat::testing
