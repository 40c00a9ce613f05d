/*
 * Asks the runner over a method channel where the runtime is and turns its untyped replies into
 * endpoint values. Each method of the default bridge first looks at the sidecar override: with a
 * base URL there, the channel is never called. Otherwise the reply goes through the parsers, which
 * replace missing or mistyped entries with defaults. A failed call ends in a fallback value
 * instead of an exception, so callers can await these methods without a handler of their own.
 */
#include "nuvra_chat_runtime_endpoint.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_strings.h"
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_startup_log.h"

#include <QLoggingCategory>
#include <QVariantMap>

#ifndef NUVRA_CHAT_SIDECAR_BASE_URL
#define NUVRA_CHAT_SIDECAR_BASE_URL ""
#endif

namespace nuvra_chat
{

namespace
{

const QString runtimeChannel = QStringLiteral("com.nuvrad.chat/runtime");

// Nothing is converted: a number or a map gives an empty string, just as a missing key does. One
// isEmpty() check therefore covers absent, mistyped and blank entries.
QString trimmedText(const QVariant &value)
{
    return value.typeId() == QMetaType::QString ? trimWs(value.toString()) : QString();
}

} // namespace

NuvraChatRuntimeEndpoint NuvraChatRuntimeEndpoint::defaultEndpoint()
{
    return {QStringLiteral("http://127.0.0.1:8791"), QString(), QString::fromLatin1(localhostSidecarMode)};
}

NuvraChatRuntimeEndpoint NuvraChatRuntimeEndpoint::fromNative(const QVariant &reply)
{
    if (reply.typeId() != QMetaType::QVariantMap)
        return defaultEndpoint();
    const QVariantMap map = reply.toMap();
    const QString baseURL = trimmedText(map.value(QStringLiteral("baseURL")));
    if (baseURL.isEmpty())
        return defaultEndpoint();
    const QString mode = trimmedText(map.value(QStringLiteral("mode")));
    // A reply that holds only a base URL gets an empty token and the mode "native_runtime_bridge".
    // A mode that is present is taken as it stands, without a check against the known ones.
    return {baseURL, trimmedText(map.value(QStringLiteral("apiToken"))),
            mode.isEmpty() ? QString::fromLatin1(nativeRuntimeBridgeMode) : mode};
}

bool NuvraChatRuntimeEndpoint::isBrowserHosted() const
{
    return mode == QLatin1String(browserRuntimeMode);
}

bool NuvraChatRuntimeEndpoint::sameRuntimeAs(const NuvraChatRuntimeEndpoint &other) const
{
    return baseURL == other.baseURL && apiToken == other.apiToken;
}

NuvraChatRenewedEndpoint NuvraChatRenewedEndpoint::fromNative(const QVariant &reply)
{
    const QVariantMap map = reply.toMap();
    const QVariant found = map.value(QStringLiteral("found"));
    // Only a real bool can say that nothing was found: a missing key, or the text "false", still
    // counts as found. The ports flag works the other way round, where a missing key means false.
    return {NuvraChatRuntimeEndpoint::fromNative(reply), found.typeId() != QMetaType::Bool || found.toBool(),
            map.value(QStringLiteral("portsHeldByAnotherUser")).toBool()};
}

// The environment is read on each call, and the bridge keeps the result in a const member, so a
// later change of the variable does not reach a bridge that already exists.
NuvraChatSidecarOverride NuvraChatSidecarOverride::fromBuildAndEnvironment()
{
    return {trimWs(QString::fromUtf8(NUVRA_CHAT_SIDECAR_BASE_URL)),
            trimWs(qEnvironmentVariable("NUVRA_CHAT_SIDECAR_TOKEN"))};
}

DefaultNuvraChatRuntimeBridge::DefaultNuvraChatRuntimeBridge(NuvraChatSidecarOverride sidecarOverride)
    : m_override(std::move(sidecarOverride))
{
}

QCoro::Task<NuvraChatRuntimeEndpoint> DefaultNuvraChatRuntimeBridge::resolveEndpoint()
{
    // Trimmed again because the constructor accepts any override, not only one that
    // fromBuildAndEnvironment() has already trimmed.
    if (const QString baseURL = trimWs(m_override.baseURL); !baseURL.isEmpty())
        co_return NuvraChatRuntimeEndpoint{baseURL, trimWs(m_override.apiToken),
                                           QString::fromLatin1(NuvraChatRuntimeEndpoint::buildDefineMode)};
    try {
        const QVariant reply = co_await engine::invokeMethod(runtimeChannel, QStringLiteral("resolveEndpoint"));
        co_return NuvraChatRuntimeEndpoint::fromNative(reply);
    } catch (const engine::MissingPluginError &) {
        qCInfo(logStartup) << "No runtime channel: using the default sidecar endpoint";
    } catch (...) {
        // A channel error, or any other failure: the app still starts,
        // against the sidecar's default address, instead of waiting forever.
        qCWarning(logStartup).noquote() << "Resolving the runtime endpoint failed:"
                                        << redactUrl(userFacingMessage(std::current_exception()));
    }
    co_return NuvraChatRuntimeEndpoint::defaultEndpoint();
}

QCoro::Task<std::optional<QString>> NuvraChatRuntimeBridge::launchedRuntimeExit()
{
    co_return std::nullopt;
}

QCoro::Task<NuvraChatRenewedEndpoint> NuvraChatRuntimeBridge::renewEndpoint()
{
    // The call is virtual, so a bridge that overrides only resolveEndpoint() renews through its
    // own lookup.
    const NuvraChatRuntimeEndpoint endpoint = co_await resolveEndpoint();
    co_return NuvraChatRenewedEndpoint{endpoint};
}

QCoro::Task<bool> NuvraChatRuntimeBridge::endLaunchedRuntime()
{
    co_return false;
}

QCoro::Task<bool> DefaultNuvraChatRuntimeBridge::endLaunchedRuntime()
{
    // A sidecar fixed for this installation is none the runner launched.
    if (!trimWs(m_override.baseURL).isEmpty())
        co_return false;
    try {
        const QVariant reply = co_await engine::invokeMethod(runtimeChannel, QStringLiteral("endLaunchedRuntime"));
        // A reply that is no map, or lacks "ended", reads as false, the same answer as a failed
        // call.
        co_return reply.toMap().value(QStringLiteral("ended")).toBool();
    } catch (...) {
        // A runner without the method, or no runner: nothing was ended.
    }
    co_return false;
}

QCoro::Task<NuvraChatRenewedEndpoint> DefaultNuvraChatRuntimeBridge::renewEndpoint()
{
    // A sidecar fixed for this installation has the token it was given.
    if (!trimWs(m_override.baseURL).isEmpty()) {
        // With an override this takes the first branch of resolveEndpoint(), so the result is the
        // fixed address and token again.
        const NuvraChatRuntimeEndpoint endpoint = co_await resolveEndpoint();
        co_return NuvraChatRenewedEndpoint{endpoint};
    }
    // C++ does not allow co_await inside a catch handler. The handler therefore only leaves this
    // flag false, and the fallback is awaited after the try block.
    bool renewed = false;
    QVariant reply;
    try {
        reply = co_await engine::invokeMethod(runtimeChannel, QStringLiteral("renewEndpoint"));
        renewed = true;
    } catch (...) {
        // A runner without the method, or a failure: resolved as at the start.
    }
    if (renewed)
        co_return NuvraChatRenewedEndpoint::fromNative(reply);
    const NuvraChatRuntimeEndpoint endpoint = co_await resolveEndpoint();
    co_return NuvraChatRenewedEndpoint{endpoint};
}

QCoro::Task<std::optional<QString>> DefaultNuvraChatRuntimeBridge::launchedRuntimeExit()
{
    // A sidecar fixed for this installation is none the runner launched.
    if (!trimWs(m_override.baseURL).isEmpty())
        co_return std::nullopt;
    try {
        const QVariant reply = co_await engine::invokeMethod(runtimeChannel, QStringLiteral("launchedRuntimeStatus"));
        const QVariantMap map = reply.toMap();
        if (!map.value(QStringLiteral("exited")).toBool())
            co_return std::nullopt;
        const QString description = trimmedText(map.value(QStringLiteral("description")));
        // The caller learns of the exit from the optional having a value; the substitute text
        // keeps that value from being blank.
        co_return description.isEmpty() ? QStringLiteral("exited") : description;
    } catch (...) {
        // A runner without the method, or no runner: nothing is known.
    }
    co_return std::nullopt;
}

} // namespace nuvra_chat
