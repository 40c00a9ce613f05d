#pragma once

#include <QCoro/QCoroTask>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QVariant>

#include <functional>
#include <memory>
#include <stdexcept>

namespace nuvra_chat::engine {

// A channel reply that reports a failure: {code, message, details}.
class ChannelError : public std::runtime_error {
public:
    ChannelError(QString code, QString message, QVariant details = {});
    const QString &code() const { return m_code; }
    const QString &message() const { return m_message; }
    const QVariant &details() const { return m_details; }

private:
    QString m_code;
    QString m_message;
    QVariant m_details;
};

// The handler answered that it does not know the method.
class NotImplementedError : public std::runtime_error {
public:
    NotImplementedError(QString channel, QString method);
    const QString &channel() const { return m_channel; }
    const QString &method() const { return m_method; }

private:
    QString m_channel;
    QString m_method;
};

// No handler is registered for the channel (the plug-in is missing).
class MissingPluginError : public std::runtime_error {
public:
    MissingPluginError(QString channel, QString method);
    const QString &channel() const { return m_channel; }
    const QString &method() const { return m_method; }

private:
    QString m_channel;
    QString m_method;
};

struct MethodCall {
    QString method;
    QVariant arguments;
};

// The one-shot reply handle given to a handler. It may be copied, kept and
// answered later from any thread; the caller always receives the reply on the
// main thread. Only the first answer counts.
class MethodResult {
public:
    struct State;
    explicit MethodResult(std::shared_ptr<State> state);

    void success(const QVariant &value = {}) const;
    void error(const QString &code, const QString &message, const QVariant &details = {}) const;
    void notImplemented() const;

private:
    std::shared_ptr<State> m_state;
};

using MethodHandler = std::function<void(const MethodCall &, const MethodResult &)>;

// The process-wide registry of method channels. Handlers run on the main
// thread; invoke() must be called from the main thread.
class ChannelRegistry {
public:
    static ChannelRegistry &instance();

    void setHandler(const QString &channel, MethodHandler handler);
    void removeHandler(const QString &channel);
    bool hasHandler(const QString &channel) const;

    // Yields the reply value, or throws ChannelError, NotImplementedError or
    // MissingPluginError.
    QCoro::Task<QVariant> invoke(QString channel, QString method, QVariant arguments = {});

private:
    ChannelRegistry() = default;
    mutable QMutex m_mutex;
    QHash<QString, std::shared_ptr<const MethodHandler>> m_handlers;
};

// Shorthand for ChannelRegistry::instance().invoke(...).
QCoro::Task<QVariant> invokeMethod(QString channel, QString method, QVariant arguments = {});

} // namespace nuvra_chat::engine
