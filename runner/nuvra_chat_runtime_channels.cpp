/*
 * Answers the app library's method calls on two channels by passing them to one shared launcher.
 * Calls that may probe ports, start a process or wait for one to die run on the launcher's thread
 * pool; the exit status and the link are handled within the call itself. Both handlers share
 * ownership of the launcher, and each background run copies it with the result, so neither can go
 * away before the answer is given.
 */
#include "nuvra_chat_runtime_channels.h"

#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_runtime_deep_link_launcher.h"

#include <QUrl>
#include <QVariantMap>

namespace nuvra_chat::runner
{

namespace
{

void handleRuntimeCall(const std::shared_ptr<RuntimeDeepLinkLauncher> &launcher, const engine::MethodCall &call,
                       const engine::MethodResult &result)
{
    if (call.method == QLatin1String("launchedRuntimeStatus")) {
        // Whether the sidecar this app launched has exited, and how.
        const auto exit = launcher->launchedSidecarExit();
        // The exit stays on record until the next successful launch clears it, so repeated calls
        // give the same answer: a child killed by SIGTERM keeps reporting "ended by signal 15".
        result.success(QVariantMap{{QStringLiteral("exited"), exit.has_value()},
                                   {QStringLiteral("description"), exit.value_or(QString())}});
        return;
    }
    if (call.method == QLatin1String("endLaunchedRuntime")) {
        // The app found the sidecar it launched silent: ended, so that a
        // renewal can launch a fresh one.
        launcher->runInBackground([launcher, result] {
            // May wait up to ten seconds for the killed children to go; false means there was none
            // to kill.
            result.success(QVariantMap{{QStringLiteral("ended"), launcher->endLaunchedSidecars()}});
        });
        return;
    }
    // The token is replaced before the search, so a sidecar still holding the old one no longer
    // passes the probe.
    if (call.method == QLatin1String("renewEndpoint")) {
        // The sidecar died or its port is another user's now: a fresh token.
        launcher->runInBackground([launcher, result] { result.success(launcher->renewNativeEndpoint()); });
        return;
    }
    if (call.method != QLatin1String("resolveEndpoint")) {
        result.notImplemented();
        return;
    }
    // The result hands its answer to the main thread itself.
    launcher->runInBackground([launcher, result] { result.success(launcher->resolveNativeEndpoint()); });
}

void handleDeepLinkCall(const std::shared_ptr<RuntimeDeepLinkLauncher> &launcher, const engine::MethodCall &call,
                        const engine::MethodResult &result)
{
    if (call.method != QLatin1String("startRuntimeFromURL")) {
        result.notImplemented();
        return;
    }
    // The type is checked first because a number would convert too: 5 becomes "5", a valid
    // relative URL.
    const bool isText = call.arguments.typeId() == QMetaType::QString;
    const QString text = isText ? call.arguments.toString() : QString();
    if (!isText || text.isEmpty() || !QUrl(text, QUrl::StrictMode).isValid()) {
        result.error(QStringLiteral("invalid_url"), QStringLiteral("Invalid runtime URL."));
        return;
    }
    launcher->handle(text);
    // Success only means the text parsed as a URL: the launcher drops links it does not recognise,
    // and the user may still refuse the start.
    result.success();
}

} // namespace

void registerRuntimeChannels(engine::ChannelRegistry &channels, std::shared_ptr<RuntimeDeepLinkLauncher> launcher)
{
    channels.setHandler(QString::fromLatin1(runtimeDeepLinkChannelName),
                        [launcher](const engine::MethodCall &call, const engine::MethodResult &result) {
                            handleDeepLinkCall(launcher, call, result);
                        });
    channels.setHandler(QString::fromLatin1(runtimeChannelName),
                        [launcher](const engine::MethodCall &call, const engine::MethodResult &result) {
                            handleRuntimeCall(launcher, call, result);
                        });
}

} // namespace nuvra_chat::runner
