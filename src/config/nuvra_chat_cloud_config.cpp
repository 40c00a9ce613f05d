/*
 * Answers which backend and which AI models to use, from values built into the program and, for
 * the backend alone, an override from the environment. The address and the key both consult one
 * cached override, so they come from the same source and are never mixed. That override is settled
 * on first use, so its variables must be set before then.
 */
#include "nuvra_chat_cloud_config.h"

#include "core/nuvra_chat_strings.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QUrl>

#include <optional>

namespace nuvra_chat
{

namespace
{

Q_LOGGING_CATEGORY(logCloudConfig, "nuvra_chat.cloud.config")

const QString kBuiltInAiModel = QStringLiteral("qwen3.7-plus");

// Takes the first setting that is not empty: with an empty specific model and "x" as the shared
// one the result is "x", and with both empty it is the built-in model.
QString modelFrom(std::initializer_list<QString> settings)
{
    const QString chosen = firstNonEmptyString(settings);
    return chosen.isEmpty() ? kBuiltInAiModel : chosen;
}

// The run's loopback backend, when both variables are set and the address
// is one; read once.
struct LoopbackBackend {
    QString url;
    QString key;
};

const std::optional<LoopbackBackend> &loopbackBackend()
{
    // The static initialiser runs once, even with several threads calling, so later changes to the
    // variables have no effect and the log line appears at most once.
    static const std::optional<LoopbackBackend> backend = []() -> std::optional<LoopbackBackend> {
        const QString text = trimWs(qEnvironmentVariable(kNuvraChatLoopbackBackendUrlVariable));
        const QString key = trimWs(qEnvironmentVariable(kNuvraChatLoopbackBackendKeyVariable));
        // Without an address the override is off and a lone key is passed over silently; an
        // address without a key is ignored with a warning.
        if (text.isEmpty())
            return std::nullopt;
        const QString url = detail::loopbackBackendUrl(text);
        if (url.isEmpty() || key.isEmpty()) {
            qCWarning(logCloudConfig).noquote()
                << "Ignored" << kNuvraChatLoopbackBackendUrlVariable
                << "(it needs an http address of a loopback IP, and the key beside it)";
            return std::nullopt;
        }
        qCInfo(logCloudConfig).noquote() << "Using the backend on this machine at" << url;
        return LoopbackBackend{url, key};
    }();
    return backend;
}

} // namespace

namespace detail
{

QString loopbackBackendUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) ||
        !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return {};
    const QHostAddress host(url.host());
    if (host.isNull() || !host.isLoopback())
        return {};
    return url.toString();
}

} // namespace detail

QString NuvraChatCloudConfig::supabaseUrl()
{
    if (const auto &loopback = loopbackBackend())
        return loopback->url;
    return trimWs(QStringLiteral(NUVRA_CHAT_BACKEND_URL));
}

QString NuvraChatCloudConfig::supabasePublishableKey()
{
    if (const auto &loopback = loopbackBackend())
        return loopback->key;
    return trimWs(QStringLiteral(NUVRA_CHAT_BACKEND_PUBLISHABLE_KEY));
}

bool NuvraChatCloudConfig::isSupabaseConfigured()
{
    return !supabaseUrl().isEmpty() && !supabasePublishableKey().isEmpty();
}

QString NuvraChatCloudConfig::defaultAiModel()
{
    return modelFrom({QStringLiteral(NUVRA_CHAT_AI_DEFAULT_MODEL), QStringLiteral(NUVRA_CHAT_AI_MODEL)});
}

QString NuvraChatCloudConfig::tableAiModel()
{
    return modelFrom({QStringLiteral(NUVRA_CHAT_AI_TABLE_MODEL), QStringLiteral(NUVRA_CHAT_AI_MODEL)});
}

} // namespace nuvra_chat
