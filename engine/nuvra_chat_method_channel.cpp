/*
 * Carries method calls from a caller's coroutine to the handler registered under a channel name,
 * and the reply back. The registry looks the handler up, runs it with a reply handle, and suspends
 * on a future until that handle is answered. Handle and coroutine share one state, where the
 * answer leaves a value or an exception before the future finishes. The resumed coroutine then
 * returns the value or throws the exception, so a handler has to answer for its caller to go on.
 */
#include "nuvra_chat_method_channel.h"

#include <QCoreApplication>
#include <QFuture>
#include <QPromise>
#include <QCoro/QCoroFuture>

#include <atomic>

namespace nuvra_chat::engine {

// The base is initialised before the members, so its text is built while code and message are
// still intact; "busy" and "try later" give "busy: try later".
ChannelError::ChannelError(QString code, QString message, QVariant details)
    : std::runtime_error((code + QStringLiteral(": ") + message).toStdString()),
      m_code(std::move(code)), m_message(std::move(message)), m_details(std::move(details))
{
}

NotImplementedError::NotImplementedError(QString channel, QString method)
    : std::runtime_error(
          QStringLiteral("No implementation found for method %1 on channel %2").arg(method, channel).toStdString()),
      m_channel(std::move(channel)), m_method(std::move(method))
{
}

MissingPluginError::MissingPluginError(QString channel, QString method)
    : std::runtime_error(
          QStringLiteral("No handler registered for method %1 on channel %2").arg(method, channel).toStdString()),
      m_channel(std::move(channel)), m_method(std::move(method))
{
}

struct MethodResult::State {
    QString channel;
    QString method;
    // The reply is kept here; the promise only says "answered" (a QFuture
    // carrying an exception reports "cancelled", not "finished", to a watcher
    // that is already waiting).
    QPromise<void> promise;
    QVariant value;
    std::exception_ptr error;
    std::atomic_bool answered = false;

    // Settles on the main thread so the awaiting coroutine always resumes
    // there, whichever thread the handler answered from.
    void settle(std::function<void(State &)> action, const std::shared_ptr<State> &self)
    {
        // The exchange is atomic, so when two threads answer at once one proceeds and the other's
        // reply is dropped.
        if (answered.exchange(true))
            return;
        auto *app = QCoreApplication::instance();
        // Holding self keeps the state alive until the queued call has run, even if the handler
        // has let go of its handle.
        auto run = [self, action = std::move(action)] {
            action(*self);
            // Finishing comes last: it wakes the coroutine, which reads value and error straight
            // away.
            self->promise.finish();
        };
        // Queued even when the handler answers on the main thread, so the reply arrives from the
        // event loop and not inside the handler's call.
        if (app)
            QMetaObject::invokeMethod(app, std::move(run), Qt::QueuedConnection);
        else
            run();
    }
};

MethodResult::MethodResult(std::shared_ptr<State> state) : m_state(std::move(state)) {}

void MethodResult::success(const QVariant &value) const
{
    m_state->settle([value](State &s) { s.value = value; }, m_state);
}

void MethodResult::error(const QString &code, const QString &message, const QVariant &details) const
{
    m_state->settle(
        [code, message, details](State &s) { s.error = std::make_exception_ptr(ChannelError(code, message, details)); },
        m_state);
}

void MethodResult::notImplemented() const
{
    const auto channel = m_state->channel;
    const auto method = m_state->method;
    m_state->settle(
        [channel, method](State &s) { s.error = std::make_exception_ptr(NotImplementedError(channel, method)); },
        m_state);
}

ChannelRegistry &ChannelRegistry::instance()
{
    static ChannelRegistry registry;
    return registry;
}

void ChannelRegistry::setHandler(const QString &channel, MethodHandler handler)
{
    QMutexLocker lock(&m_mutex);
    if (handler)
        m_handlers.insert(channel, std::make_shared<const MethodHandler>(std::move(handler)));
    else
        m_handlers.remove(channel);
}

void ChannelRegistry::removeHandler(const QString &channel)
{
    QMutexLocker lock(&m_mutex);
    m_handlers.remove(channel);
}

bool ChannelRegistry::hasHandler(const QString &channel) const
{
    QMutexLocker lock(&m_mutex);
    return m_handlers.contains(channel);
}

QCoro::Task<QVariant> ChannelRegistry::invoke(QString channel, QString method, QVariant arguments)
{
    // This shared copy keeps the handler alive while it runs, even if it replaces or removes
    // itself. The lock is released first because the mutex is not recursive and the handler may
    // call the registry.
    std::shared_ptr<const MethodHandler> handler;
    {
        QMutexLocker lock(&m_mutex);
        handler = m_handlers.value(channel);
    }
    if (!handler)
        throw MissingPluginError(channel, method);

    auto state = std::make_shared<MethodResult::State>();
    state->channel = channel;
    state->method = method;
    state->promise.start();
    QFuture<void> future = state->promise.future();
    try {
        (*handler)(MethodCall{method, arguments}, MethodResult(state));
    } catch (const std::exception &e) {
        // If the handler had already answered before it threw, that first answer stands and this
        // one is ignored.
        MethodResult(state).error(QStringLiteral("error"), QString::fromUtf8(e.what()));
    }
    co_await future;
    if (state->error)
        std::rethrow_exception(state->error);
    co_return state->value;
}

QCoro::Task<QVariant> invokeMethod(QString channel, QString method, QVariant arguments)
{
    return ChannelRegistry::instance().invoke(std::move(channel), std::move(method), std::move(arguments));
}

} // namespace nuvra_chat::engine
