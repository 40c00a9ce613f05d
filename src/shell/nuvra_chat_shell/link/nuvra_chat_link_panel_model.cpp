/*
 * Turns the facts about the sign-in link and the local runtime into the texts and flags that the
 * panels and the banner show. The functions keep no state and touch no widget, so the result
 * depends on the arguments alone. Several conditions can hold at once, so the order of the
 * branches decides which message wins, and the panel and the banner do not use the same order.
 * Both trim the runtime's exit text first, so one of spaces alone counts as no exit.
 */
#include "nuvra_chat_link_panel_model.h"

#include "core/nuvra_chat_strings.h"

#include <algorithm>

namespace nuvra_chat
{

SignInPanelState signInPanelState(const NuvraChatAuthSnapshot &snapshot, bool busy, const QString &error)
{
    SignInPanelState state;
    state.hasQr = !snapshot.qrCode.isEmpty();
    state.title = state.hasQr ? QStringLiteral("Waiting for scan") : QStringLiteral("Scan to sign in");
    // Work reported by the caller or by the snapshot is enough to block both ways of asking for a
    // code. Once idle, a code on show hides the generate button but can still be tapped.
    const bool working = busy || snapshot.isBusy();
    state.showGenerate = !state.hasQr && !working;
    state.qrTapEnabled = !working;
    state.showSpinner = working;
    // The caller's error wins over the snapshot's reason; with both empty the status stays empty.
    if (!error.isEmpty())
        state.status = error;
    else if (!snapshot.reason.isEmpty())
        state.status = signInReasonDisplay(snapshot.reason);
    return state;
}

bool signInPanelStartsSignIn(const NuvraChatAuthSnapshot &snapshot, bool busy)
{
    // Work under way holds the automatic start back, so showing the panel again during a sign-in
    // does not ask for a second one.
    return snapshot.canAutoStartSignIn() && !busy && !snapshot.isBusy();
}

QString signInReasonDisplay(const QString &reason)
{
    // Trimming serves the comparison only: any other reason keeps its outer spaces. Case matters,
    // so "Timeout" is returned as it came.
    if (trimWs(reason) == QLatin1String("timeout"))
        return QStringLiteral("QR code expired.");
    return reason;
}

int linkPanelSquareSide(int availableWidth)
{
    // A width of 200 gives 176; 150 gives 126, raised to 148; 300 gives 276, cut to 220.
    return std::clamp(availableWidth - 24, linkPanelMinSide, linkPanelMaxSide);
}

RuntimePanelState runtimePanelState(bool usesBrowserRuntime, const QString &error, bool busy, bool reconnecting,
                                    const LaunchedRuntimeFacts &launched, bool notResponding)
{
    RuntimePanelState state;
    const QString trimmed = trimWs(error);
    const QString exit = trimWs(launched.exit);
    // Set only in the branch for an ended runtime, so `recovering` does not turn the spinner under
    // another message.
    bool relaunching = false;
    if (usesBrowserRuntime) {
        state.title = QStringLiteral("Browser runtime not connected");
        state.explanation = QStringLiteral("Connect the Nuvra Chat browser runtime for this site, then retry.");
    } else if (trimmed.toLower().contains(QLatin1String("http 401"))) {
        // Found anywhere in the error and in any case, so "Request failed: HTTP 401" matches too.
        state.title = QStringLiteral("Runtime token mismatch");
        state.explanation =
            QStringLiteral("Open Nuvra Chat Runtime to restart the local service with this browser session.");
    } else if (launched.portsHeldByAnotherUser) {
        // Comes before the silent and the ended runtime, so held ports win over both in the panel.
        state.title = QStringLiteral("Runtime ports in use");
        state.explanation =
            QStringLiteral("Programs of another user on this device hold every port of Nuvra Chat's local runtime. "
                           "Your cached chats stay readable, and Nuvra Chat tries again by itself.");
    } else if (notResponding && exit.isEmpty() && launched.foreignSilent) {
        // An exit text rules out this branch and the next: a runtime that has ended is reported as
        // stopped, not as silent.
        state.title = QStringLiteral("Local runtime not responding");
        state.explanation = QStringLiteral("A runtime on this device that Nuvra Chat did not start has stopped "
                                           "answering, and Nuvra Chat cannot end it. End that program yourself, then "
                                           "Retry. Your chats stay readable.");
    } else if (notResponding && exit.isEmpty()) {
        state.title = QStringLiteral("Local runtime not responding");
        state.explanation = QStringLiteral("Nuvra Chat's runtime on this device has stopped answering. Your chats "
                                           "stay readable; Retry starts the runtime again.");
    } else if (!exit.isEmpty()) {
        relaunching = launched.recovering;
        state.title = QStringLiteral("Local runtime stopped");
        // Both values go in with one arg() call, so a percent sign in the exit text is not taken
        // for a placeholder. "exited with status 1" reads "has exited with status 1. Retry starts
        // it again."
        state.explanation = QStringLiteral("The runtime Nuvra Chat started on this device has %1. %2")
                                .arg(exit, relaunching ? QStringLiteral("Nuvra Chat is starting it again.")
                                                       : QStringLiteral("Retry starts it again."));
    } else {
        state.title = QStringLiteral("Starting local runtime…");
        state.explanation =
            QStringLiteral("Nuvra Chat is launching its built-in runtime on this device. It reconnects automatically.");
    }
    // Set whichever branch was taken, so the raw failure stands beside the explanation.
    state.error = trimmed;
    state.showSpinner = busy || relaunching;
    // A running reconnect already retries; a second one would only race it.
    state.retryEnabled = !busy && !reconnecting;
    return state;
}

RuntimeBannerState runtimeBannerState(bool runtimeConnectionIssue, bool busy, bool reconnecting,
                                      const LaunchedRuntimeFacts &launched, bool notResponding, bool updatesStopped)
{
    // Here a silent runtime is tested before held ports, the reverse of the panel. Every branch
    // sets a text, so the text cannot tell the caller whether a banner is needed.
    RuntimeBannerState state;
    if (runtimeConnectionIssue && notResponding && trimWs(launched.exit).isEmpty() && launched.foreignSilent)
        state.text = QStringLiteral("A runtime not started by Nuvra Chat is not answering — end it, then Retry");
    else if (runtimeConnectionIssue && notResponding && trimWs(launched.exit).isEmpty())
        state.text = QStringLiteral("Runtime not responding — sending is unavailable");
    else if (runtimeConnectionIssue && launched.portsHeldByAnotherUser)
        state.text = QStringLiteral("Another user's programs hold the runtime's ports — sending is unavailable");
    else if (runtimeConnectionIssue && !trimWs(launched.exit).isEmpty())
        state.text = launched.recovering ? QStringLiteral("Local runtime stopped — starting it again")
                                         : QStringLiteral("Local runtime stopped — sending is unavailable");
    else if (!runtimeConnectionIssue && updatesStopped)
        state.text = kUpdatesStoppedBannerText;
    else
        state.text = QStringLiteral("Runtime not connected — sending is unavailable");
    state.retryOffered = runtimeConnectionIssue;
    // Worked out apart from retryOffered, so it can be true while no Retry is offered; read both.
    state.retryEnabled = !busy && !reconnecting;
    return state;
}

} // namespace nuvra_chat
