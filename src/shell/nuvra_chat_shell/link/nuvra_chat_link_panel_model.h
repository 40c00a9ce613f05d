#pragma once

#include "auth/nuvra_chat_account_state.h"

#include <QString>

namespace nuvra_chat
{

// What the sign-in panel shows for one state of the link controller.
struct SignInPanelState {
    QString title;
    bool hasQr = false;
    // "Generate QR" is offered only while nothing is on its way.
    bool showGenerate = false;
    // A tap on the code (or the empty square) asks for a fresh code.
    bool qrTapEnabled = false;
    // The empty square turns while a sign-in runs.
    bool showSpinner = false;
    // Empty: no status line.
    QString status;

    bool operator==(const SignInPanelState &) const = default;
};

SignInPanelState signInPanelState(const NuvraChatAuthSnapshot &snapshot, bool busy, const QString &error);

// Whether a freshly shown sign-in panel asks for a code by itself.
bool signInPanelStartsSignIn(const NuvraChatAuthSnapshot &snapshot, bool busy);

// The link's reason as the user reads it: "timeout" (trimmed) is an expired
// code; any other reason is shown as it came.
QString signInReasonDisplay(const QString &reason);

// The side of the panels' code and square for the width they have: the
// width less 24, from 148 to 220 px.
int linkPanelSquareSide(int availableWidth);
inline constexpr int linkPanelMinSide = 148;
inline constexpr int linkPanelMaxSide = 220;

// What the app knows of its own sidecar (NuvraChatLaunchedRuntime).
struct LaunchedRuntimeFacts {
    // How the sidecar the app launched ended ("exited with status 1");
    // empty while it runs or when the app launched none.
    QString exit;
    // It is being launched again (or the runner asked again) by itself.
    bool recovering = false;
    // Programs of another user hold every port the sidecar may use.
    bool portsHeldByAnotherUser = false;
    // The runtime that stopped answering is none the app started: Retry
    // cannot end it, the user must.
    bool foreignSilent = false;

    bool operator==(const LaunchedRuntimeFacts &) const = default;
};

// What the panel shown while the runtime cannot be reached says and offers.
struct RuntimePanelState {
    QString title;
    QString explanation;
    // The controller's failure text, trimmed; empty: not shown.
    QString error;
    bool showSpinner = false;
    bool retryEnabled = false;

    bool operator==(const RuntimePanelState &) const = default;
};

// `notResponding`: the sidecar is there but stopped answering (it hangs).
RuntimePanelState runtimePanelState(bool usesBrowserRuntime, const QString &error, bool busy, bool reconnecting,
                                    const LaunchedRuntimeFacts &launched = {}, bool notResponding = false);

// What the strip above the messages says while the link is down or updates
// have stopped, and whether it offers Retry (only while the runtime cannot be
// reached).
// What the strip says while the sidecar answers but sends no updates.
inline const QString kUpdatesStoppedBannerText =
    QStringLiteral("Updates from the runtime have stopped — new messages may not show");

struct RuntimeBannerState {
    QString text;
    bool retryOffered = false;
    bool retryEnabled = false;

    bool operator==(const RuntimeBannerState &) const = default;
};

// `updatesStopped`: the sidecar answers, but its event stream does not: said
// only while nothing worse is.
RuntimeBannerState runtimeBannerState(bool runtimeConnectionIssue, bool busy, bool reconnecting,
                                      const LaunchedRuntimeFacts &launched = {}, bool notResponding = false,
                                      bool updatesStopped = false);

} // namespace nuvra_chat
