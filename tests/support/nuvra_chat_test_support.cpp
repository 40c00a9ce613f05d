#include "nuvra_chat_test_support.h"

#include <QEventLoop>
#include <QThread>

namespace nuvra_chat::testing {

bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

bool waitUntilWhileProgressing(const std::function<bool()> &condition, const std::function<qint64()> &progress,
                               int stillMs)
{
    qint64 last = progress();
    QDeadlineTimer deadline(stillMs);
    while (!condition()) {
        if (const qint64 now = progress(); now != last) {
            last = now;
            deadline.setRemainingTime(stillMs);
        }
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void drainEvents(int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } while (!deadline.hasExpired());
}

} // namespace nuvra_chat::testing
