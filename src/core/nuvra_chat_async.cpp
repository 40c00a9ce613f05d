#include "nuvra_chat_async.h"

#include "nuvra_chat_exceptions.h"
#include "nuvra_chat_log.h"

#include <QCoro/QCoroTimer>
#include <QPointer>
#include <QTimer>

namespace nuvra_chat {

namespace {

QCoro::Task<> runDetached(QCoro::Task<> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &e) {
        qCWarning(logCore).noquote() << (what.isEmpty() ? QStringLiteral("Background task failed") : what) << ":"
                                     << redactUrl(userFacingMessage(e));
    } catch (...) {
        qCWarning(logCore).noquote() << (what.isEmpty() ? QStringLiteral("Background task failed") : what);
    }
}

} // namespace

void detach(QCoro::Task<> task, const QString &what)
{
    // The wrapper's own task is dropped at once; QCoro lets it run to its end.
    runDetached(std::move(task), what);
}

QCoro::Task<> delay(int milliseconds)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(std::max(0, milliseconds));
    co_await timer;
}

QCoro::Task<> delayUnlessGone(QObject *owner, std::chrono::milliseconds duration)
{
    QPointer<QTimer> timer = new QTimer(owner);
    timer->setSingleShot(true);
    timer->start(std::max(duration, std::chrono::milliseconds(0)));
    co_await signalOrEnd(timer.data(), &QTimer::timeout);
    // Woken by its own signal: the timer goes once that delivery is over.
    if (timer)
        timer->deleteLater();
}

} // namespace nuvra_chat
