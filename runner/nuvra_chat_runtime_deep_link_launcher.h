#pragma once

#include "nuvra_chat_runtime_urls.h"
#include "nuvra_chat_sidecar_process.h"
#include "nuvra_chat_system_log.h"

#include <QHostAddress>
#include <QList>
#include <QString>
#include <QVariantMap>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QThreadPool;

namespace nuvra_chat::runner
{

// Asks the user whether a runtime-start link may go ahead; `returnHost` is the
// web host that would receive the runtime's address and token, if any. The
// answer may come later but must come on the main thread.
using RuntimeStartConfirmation =
    std::function<void(const std::optional<QString> &returnHost, std::function<void(bool accepted)> answer)>;

// Everything the launcher reads from outside, so that tests can point it at
// their own ports, programs and folders.
struct LauncherSettings {
    PortRange ports;
    // A probe's request time-out and the wait for its answer; the shorter wins.
    std::chrono::milliseconds probeTimeout{2000};
    std::chrono::milliseconds probeWaitLimit{2500};
    int readinessPolls = 50;
    std::chrono::milliseconds readinessInterval{200};
    std::function<QString(const char *name)> environment;
    std::function<QString()> executableDir;
    std::function<QString()> currentDir;
    // The user's application data folder, created when missing; empty when
    // it cannot be found or created.
    std::function<QString()> applicationSupportDir;
    SystemLog systemLog;
    SecureRandomSource secureRandom;
    // Opens a return address in the default browser (main thread).
    std::function<void(const QString &address)> openUrl;
    RuntimeStartConfirmation confirmStart;
    QString allowedReturnHost;
    // Where the slow work runs; the global pool when null.
    QThreadPool *pool = nullptr;
    // Who listens on a loopback port (any loopback address); the kernel's
    // answer (loopbackPortOwner) when empty.
    std::function<PortOwner(quint16 port)> portOwner;
};

// The runner's settings: real environment, folders, syslog and browser. The
// confirmation is left empty (the window layer supplies its dialog).
LauncherSettings systemLauncherSettings();
// Test seams read from the environment (the whole-app tests run the app on
// ports and with a patience of their own): NUVRA_CHAT_SIDECAR_PORTS
// ("first-last") and NUVRA_CHAT_SIDECAR_READY_WAIT_MS (how long a launched
// sidecar is waited for). Values that do not parse change nothing.
void applyLauncherTestSettings(LauncherSettings &settings, const std::function<QString(const char *name)> &environment);

// What a find-or-launch run came to.
struct SidecarSearch {
    // Where a sidecar of the token answers or was launched (one still
    // starting when the wait for it ended counts); when none was, the
    // address asked for (as a place to look at later, never a sidecar). A
    // launched sidecar that exited without answering is no sidecar: the
    // search ends with its address and not found, and the launcher reports
    // its end (launchedSidecarExit).
    QString baseURL;
    bool found = false;
    // None was found, and programs of another user hold at least one of the
    // ports that were passed over: the user's sidecar has nowhere to go.
    bool portsHeldByAnotherUser = false;
};

// Finds a running sidecar or starts one, owns the runner's bearer token and
// the sidecars it started, and handles runtime-start links.
class RuntimeDeepLinkLauncher : public std::enable_shared_from_this<RuntimeDeepLinkLauncher>
{
public:
    explicit RuntimeDeepLinkLauncher(LauncherSettings settings);
    ~RuntimeDeepLinkLauncher();
    RuntimeDeepLinkLauncher(const RuntimeDeepLinkLauncher &) = delete;
    RuntimeDeepLinkLauncher &operator=(const RuntimeDeepLinkLauncher &) = delete;

    // The process's one launcher, made at first use with systemLauncherSettings().
    static std::shared_ptr<RuntimeDeepLinkLauncher> shared();

    const LauncherSettings &settings() const { return m_settings; }
    // Main thread only, before any link arrives.
    void setConfirmation(RuntimeStartConfirmation confirm);

    // The runner's own token, made at the first read.
    QString nativeRuntimeToken();

    // Background threads only: each blocks for probes, a launch and polls.
    // The reply says beside the address and token whether a sidecar answers
    // there ("found"), and if not, whether another user's programs hold the
    // ports ("portsHeldByAnotherUser").
    QVariantMap resolveNativeEndpoint();
    // For a sidecar that died or whose port another user's program took:
    // a fresh token first, then find-or-launch as resolveNativeEndpoint does
    // (a port held by another user is passed over, so the sidecar comes up
    // on the next one). Whatever listens where the old one was never
    // learns the new token.
    QVariantMap renewNativeEndpoint();
    // Find-or-launch over the candidate ports. A port is passed over when
    // another user's program listens there, when something answers
    // "/health" but not the token, and when a program of this user listens
    // there and answers neither (one that hangs holds its port all the same).
    SidecarSearch ensureSidecar(const QString &runtimeURL, const QString &token);

    // A probe. A token goes only to a port that no other user listens on:
    // with one it gives none without connecting.
    std::optional<int> requestStatus(const QString &baseURL, const QString &path,
                                     const std::optional<QString> &token) const;
    bool launchSidecar(const QString &baseURL, const QString &token);
    // The base URL once the sidecar answers or the polls run out; none when
    // another user's program took the port meanwhile.
    std::optional<QString> waitForSidecar(const QString &baseURL, const QString &token);
    // Whether a program of another user listens on the base URL's port.
    bool heldByAnotherUser(const QString &baseURL) const;
    // Who listens on the address's port (`None` for an address without one).
    PortOwner portOwner(const QString &baseURL) const;
    // Who would take a connection to the loopback address and port: the
    // settings' `portOwner` when set, else the kernel's answer.
    PortOwner portOwner(const QHostAddress &destination, quint16 port) const;
    // Who owns the other end of a connection to a loopback port: the
    // settings' `portOwner` for the port it reached when set, else the
    // kernel's answer for that connection. Any thread.
    PortOwner connectionOwner(const ConnectionEnds &ends) const;
    // Why the kernel does not answer looks at connections; empty when it
    // does, or when the settings' `portOwner` answers instead.
    QString connectionLooksFailure() const;
    std::optional<QString> sidecarBinaryPath() const;
    // The runtime folder, or the description of why there is none.
    struct RuntimeDirectory {
        QString path;
        QString error;
    };
    RuntimeDirectory runtimeDirectory() const;

    // A runtime-start link: checked at once on the main thread, the rest
    // runs in the background. Never fails. While one link waits for the
    // user's answer, later ones are ignored (one question at a time).
    void handle(const QString &urlText);

    // Quit: SIGTERM to every sidecar this launcher started, then forgets
    // them; a launch that completes later is ended at once.
    void terminateLaunchedProcesses();
    QList<pid_t> launchedProcessIds() const;
    // Collects the sidecars this launcher started that have exited since
    // (they are forgotten then) and tells how the last of them ended; none
    // while every one runs, and none again after a later launch.
    std::optional<QString> launchedSidecarExit();
    // Background threads only. The app found the sidecar it asked for
    // silent (stopped or hung): every sidecar this launcher started and that
    // still runs is killed (a hung one may never take SIGTERM) and collected,
    // so that its port is free for the next launch. False when none ran.
    bool endLaunchedSidecars();

    // Runs `work` on the launcher's background pool.
    void runInBackground(std::function<void()> work) const;

private:
    // How the wait for a launched sidecar ended.
    enum class ReadyWait {
        Answered,     // "/account" answered 200 with the token
        AnotherUser,  // another user's program took the port
        Exited,       // the launched process ended without answering
        StillRunning, // the polls ran out while it runs
    };
    std::optional<pid_t> launchSidecarProcess(const QString &baseURL, const QString &token);
    ReadyWait waitForLaunchedSidecar(const QString &baseURL, const QString &token, std::optional<pid_t> launched);
    // Ends and collects a launched sidecar that lost its port to another
    // user's program, and forgets it.
    void endUnansweredLaunch(pid_t pid);
    void log(const QString &line) const;
    void startConfirmed(const QString &runtime, const QString &token, const QString &returnText);

    LauncherSettings m_settings;
    // A link's question waits for the user's answer (main thread only).
    bool m_confirming = false;
    // Guards the token and the launched processes.
    mutable std::mutex m_mutex;
    std::optional<QString> m_token;
    QList<pid_t> m_launched;
    std::optional<QString> m_lastExit;
    bool m_quit = false;
    // Held for a whole find-or-launch run, so that two runs never both find a
    // port empty and both start a sidecar there.
    std::mutex m_findOrLaunchMutex;
};

} // namespace nuvra_chat::runner
