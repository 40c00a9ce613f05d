#include "nuvra_chat_runtime_deep_link_launcher.h"

#include "nuvra_chat_single_instance.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThreadPool>
#include <QUrl>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#ifndef NUVRA_CHAT_ALLOWED_RETURN_HOST
#define NUVRA_CHAT_ALLOWED_RETURN_HOST "chat.nuvrad.com"
#endif

namespace nuvra_chat::runner
{

namespace
{

const QString sidecarExecutableName = QStringLiteral("nuvra_chat-whatsmeow");
const QString logRelativePath = QStringLiteral("logs/desktop_sidecar.log");

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

QString fromDirectory(const QString &base, const QString &path)
{
    return QDir::isAbsolutePath(path) ? QDir::cleanPath(path) : QDir::cleanPath(QDir(base).filePath(path));
}

// Runs `work` on the main thread's event loop.
void onMainThread(std::function<void()> work)
{
    auto *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

} // namespace

LauncherSettings systemLauncherSettings()
{
    LauncherSettings settings;
    settings.environment = [](const char *name) { return qEnvironmentVariable(name); };
    settings.executableDir = [] { return QCoreApplication::applicationDirPath(); };
    settings.currentDir = [] { return QDir::currentPath(); };
    settings.applicationSupportDir = [] {
        // The user-wide data folder (not the app's own), as the runtime
        // folder sits beside other programs' folders there.
        const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
        if (dir.isEmpty() || !QDir().mkpath(dir))
            return QString();
        return dir;
    };
    settings.systemLog = systemLogSink();
    settings.secureRandom = kernelRandomBytes;
    settings.openUrl = [](const QString &address) {
        QDesktopServices::openUrl(QUrl::fromEncoded(address.toUtf8(), QUrl::StrictMode));
    };
    settings.allowedReturnHost = QStringLiteral(NUVRA_CHAT_ALLOWED_RETURN_HOST);
    applyLauncherTestSettings(settings, settings.environment);
    return settings;
}

void applyLauncherTestSettings(LauncherSettings &settings, const std::function<QString(const char *name)> &environment)
{
    if (!environment)
        return;
    // "first-last", both loopback ports above the privileged ones.
    const QStringList range = environment("NUVRA_CHAT_SIDECAR_PORTS").split(QLatin1Char('-'));
    if (range.size() == 2) {
        bool firstOk = false;
        bool lastOk = false;
        const int first = range[0].trimmed().toInt(&firstOk);
        const int last = range[1].trimmed().toInt(&lastOk);
        if (firstOk && lastOk && first >= 1024 && first <= last && last <= 65535)
            settings.ports = PortRange{first, last};
    }
    bool waitOk = false;
    const int waitMs = environment("NUVRA_CHAT_SIDECAR_READY_WAIT_MS").toInt(&waitOk);
    if (waitOk && waitMs >= 0) {
        const auto interval = std::max<qint64>(settings.readinessInterval.count(), 1);
        settings.readinessPolls = int(std::max<qint64>(1, (waitMs + interval - 1) / interval));
    }
}

RuntimeDeepLinkLauncher::RuntimeDeepLinkLauncher(LauncherSettings settings) : m_settings(std::move(settings)) {}

RuntimeDeepLinkLauncher::~RuntimeDeepLinkLauncher() = default;

std::shared_ptr<RuntimeDeepLinkLauncher> RuntimeDeepLinkLauncher::shared()
{
    static const std::shared_ptr<RuntimeDeepLinkLauncher> launcher =
        std::make_shared<RuntimeDeepLinkLauncher>(systemLauncherSettings());
    return launcher;
}

void RuntimeDeepLinkLauncher::setConfirmation(RuntimeStartConfirmation confirm)
{
    m_settings.confirmStart = std::move(confirm);
}

void RuntimeDeepLinkLauncher::log(const QString &line) const
{
    if (m_settings.systemLog)
        m_settings.systemLog(line);
}

void RuntimeDeepLinkLauncher::runInBackground(std::function<void()> work) const
{
    QThreadPool *pool = m_settings.pool ? m_settings.pool : QThreadPool::globalInstance();
    pool->start(std::move(work));
}

QString RuntimeDeepLinkLauncher::nativeRuntimeToken()
{
    std::lock_guard lock(m_mutex);
    if (!m_token)
        m_token = generateRuntimeToken(m_settings.secureRandom);
    return *m_token;
}

QVariantMap RuntimeDeepLinkLauncher::resolveNativeEndpoint()
{
    const QString token = nativeRuntimeToken();
    const SidecarSearch search = ensureSidecar(baseURLOfPort(m_settings.ports.first), token);
    return QVariantMap{{QStringLiteral("baseURL"), search.baseURL},
                       {QStringLiteral("apiToken"), token},
                       {QStringLiteral("mode"), QStringLiteral("native_runtime_bridge")},
                       {QStringLiteral("platform"), QStringLiteral("linux")},
                       {QStringLiteral("found"), search.found},
                       {QStringLiteral("portsHeldByAnotherUser"), search.portsHeldByAnotherUser}};
}

QVariantMap RuntimeDeepLinkLauncher::renewNativeEndpoint()
{
    {
        std::lock_guard lock(m_mutex);
        m_token = generateRuntimeToken(m_settings.secureRandom);
    }
    return resolveNativeEndpoint();
}

SidecarSearch RuntimeDeepLinkLauncher::ensureSidecar(const QString &runtimeURL, const QString &token)
{
    std::lock_guard serial(m_findOrLaunchMutex);
    const QString normalized = normalizedRuntimeURL(runtimeURL, m_settings.ports);
    bool anotherUserSeen = false;
    const auto skipForAnotherUser = [&](const QString &candidate) {
        anotherUserSeen = true;
        log(QStringLiteral("Nuvra Chat runtime start skipped %1: another user listens there").arg(candidate));
    };
    for (const QString &candidate : candidateBaseURLs(normalized, m_settings.ports)) {
        // Whoever answers with the token gets the user's chats: a port that
        // another user's program holds is occupied, whatever it answers.
        if (heldByAnotherUser(candidate)) {
            skipForAnotherUser(candidate);
            continue;
        }
        if (requestStatus(candidate, QStringLiteral("/account"), token) == 200)
            return {candidate, true, false};
        // Something else answers there, for example a sidecar of another token.
        if (requestStatus(candidate, QStringLiteral("/health"), std::nullopt) == 200)
            continue;
        // A program of this user listens there and answers neither probe (a
        // sidecar that hangs or was stopped, say): the port is taken, and a
        // sidecar launched there could not listen.
        if (portOwner(candidate) == PortOwner::Self) {
            log(QStringLiteral("Nuvra Chat runtime start skipped %1: a program there does not answer").arg(candidate));
            continue;
        }
        const auto pid = launchSidecarProcess(candidate, token);
        if (!pid)
            continue;
        switch (waitForLaunchedSidecar(candidate, token, *pid)) {
        case ReadyWait::Answered:
            return {candidate, true, false};
        case ReadyWait::StillRunning:
            // Still starting (a sidecar loading a large session may take
            // longer than the wait): the app connects once it answers.
            return {candidate, true, false};
        case ReadyWait::AnotherUser:
            endUnansweredLaunch(*pid);
            skipForAnotherUser(candidate);
            continue;
        case ReadyWait::Exited:
            // No sidecar to hand out. Its end is left for
            // launchedSidecarExit to tell (the app shows how it ended and
            // relaunches it a few times): a sidecar that fails at its start
            // would fail the same on every other port.
            log(QStringLiteral("Nuvra Chat runtime start failed: the runtime launched for %1 exited without "
                               "answering")
                    .arg(candidate));
            return {candidate, false, false};
        }
    }
    // Nowhere to go. The caller must not take this address for a sidecar:
    // with every port held by other users, adopting it would only be refused
    // again.
    if (anotherUserSeen)
        log(QStringLiteral("Nuvra Chat runtime start failed: another user's programs hold the runtime's ports"));
    return {normalized, false, anotherUserSeen};
}

bool RuntimeDeepLinkLauncher::heldByAnotherUser(const QString &baseURL) const
{
    return portOwner(baseURL) == PortOwner::OtherUser;
}

PortOwner RuntimeDeepLinkLauncher::portOwner(const QString &baseURL) const
{
    const RawUrl url = splitUrl(baseURL).value_or(RawUrl{});
    const auto port = url.port();
    if (!port || *port <= 0 || *port > 65535)
        return PortOwner::None;
    // The launcher's addresses name a loopback IP; anything else is asked as 127.0.0.1.
    QHostAddress destination;
    if (!destination.setAddress(url.host().value_or(QString())) || !destination.isLoopback())
        destination = QHostAddress(QHostAddress::LocalHost);
    return portOwner(destination, quint16(*port));
}

PortOwner RuntimeDeepLinkLauncher::portOwner(const QHostAddress &destination, quint16 port) const
{
    return m_settings.portOwner ? m_settings.portOwner(port) : loopbackPortOwner(destination, port);
}

PortOwner RuntimeDeepLinkLauncher::connectionOwner(const ConnectionEnds &ends) const
{
    return m_settings.portOwner ? m_settings.portOwner(ends.peerPort) : connectionPeerOwner(ends);
}

QString RuntimeDeepLinkLauncher::connectionLooksFailure() const
{
    return m_settings.portOwner ? QString() : runner::connectionLooksFailure();
}

std::optional<int> RuntimeDeepLinkLauncher::requestStatus(const QString &baseURL, const QString &path,
                                                          const std::optional<QString> &token) const
{
    if (token && !token->isEmpty() && heldByAnotherUser(baseURL))
        return std::nullopt;
    return runner::requestStatus(baseURL, path, token, std::min(m_settings.probeTimeout, m_settings.probeWaitLimit));
}

bool RuntimeDeepLinkLauncher::launchSidecar(const QString &baseURL, const QString &token)
{
    return launchSidecarProcess(baseURL, token).has_value();
}

std::optional<pid_t> RuntimeDeepLinkLauncher::launchSidecarProcess(const QString &baseURL, const QString &token)
{
    const auto binary = sidecarBinaryPath();
    if (!binary) {
        log(QStringLiteral("Nuvra Chat runtime start failed: sidecar binary not found"));
        return std::nullopt;
    }
    const RuntimeDirectory runtime = runtimeDirectory();
    if (!runtime.error.isEmpty()) {
        log(QStringLiteral("Nuvra Chat runtime start failed: ") + runtime.error);
        return std::nullopt;
    }
    // The sidecar keeps the WhatsApp session in its runtime folder and
    // writes its log beside it: both folders are this user's alone (one an
    // earlier start made open to others is closed again).
    const QString logsDir = QDir(runtime.path).filePath(QStringLiteral("logs"));
    std::error_code error;
    std::filesystem::create_directories(QFileInfo(runtime.path).absolutePath().toStdString(), error);
    for (const QString &folder : {runtime.path, logsDir}) {
        if (error || !ensurePrivateFolder(folder)) {
            log(QStringLiteral("Nuvra Chat runtime start failed: could not make the private folder %1%2")
                    .arg(folder, error ? QStringLiteral(": ") + QString::fromStdString(error.message()) : QString()));
            return std::nullopt;
        }
    }
    const QStringList arguments{QStringLiteral("--addr"),        listenAddress(baseURL, m_settings.ports),
                                QStringLiteral("--runtime-dir"), runtime.path,
                                QStringLiteral("--log-level"),   QStringLiteral("OFF"),
                                QStringLiteral("--api-token"),   token};
    const SpawnResult started = spawnDetached(*binary, arguments, QDir(runtime.path).filePath(logRelativePath));
    if (!started.error.isEmpty()) {
        log(QStringLiteral("Nuvra Chat runtime start failed: ") + started.error);
        return std::nullopt;
    }
    std::lock_guard lock(m_mutex);
    if (m_quit) {
        // Quit came while this run was launching: the sidecar would outlive
        // the runner with nobody to end it.
        ::kill(started.pid, SIGTERM);
        return std::nullopt;
    }
    m_launched.append(started.pid);
    m_lastExit.reset();
    return started.pid;
}

std::optional<QString> RuntimeDeepLinkLauncher::waitForSidecar(const QString &baseURL, const QString &token)
{
    if (waitForLaunchedSidecar(baseURL, token, std::nullopt) == ReadyWait::AnotherUser)
        return std::nullopt;
    return baseURL;
}

RuntimeDeepLinkLauncher::ReadyWait RuntimeDeepLinkLauncher::waitForLaunchedSidecar(const QString &baseURL,
                                                                                   const QString &token,
                                                                                   std::optional<pid_t> launched)
{
    for (int poll = 0; poll < m_settings.readinessPolls; ++poll) {
        // Another user's program may bind the port before the sidecar does;
        // the runner's own sidecar then cannot start there.
        if (heldByAnotherUser(baseURL))
            return ReadyWait::AnotherUser;
        if (requestStatus(baseURL, QStringLiteral("/account"), token) == 200)
            return ReadyWait::Answered;
        // Looked at without collecting it: whoever collects a launched
        // child forgets it under the lock (endUnansweredLaunch,
        // launchedSidecarExit), so its id is never taken for another's.
        if (launched) {
            siginfo_t info = {};
            if (::waitid(P_PID, id_t(*launched), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == *launched)
                return ReadyWait::Exited;
        }
        std::this_thread::sleep_for(m_settings.readinessInterval);
    }
    return ReadyWait::StillRunning;
}

void RuntimeDeepLinkLauncher::endUnansweredLaunch(pid_t pid)
{
    {
        std::lock_guard lock(m_mutex);
        // Gone from the list, it was collected already (its id may be
        // another process's by now) or ended by quit.
        if (!m_launched.removeOne(pid))
            return;
        // Not collected yet, so the id is still this child's.
        ::kill(pid, SIGKILL);
    }
    // A killed child goes at once (an exited one is gone already).
    ::waitpid(pid, nullptr, 0);
}

std::optional<QString> RuntimeDeepLinkLauncher::sidecarBinaryPath() const
{
    const QString currentDir = m_settings.currentDir ? m_settings.currentDir() : QDir::currentPath();
    const QString fromEnvironment =
        m_settings.environment ? m_settings.environment("NUVRA_CHAT_SIDECAR_BIN") : QString();
    if (!fromEnvironment.isEmpty()) {
        const QString path = fromDirectory(currentDir, fromEnvironment);
        if (isExecutableFile(path))
            return path;
    }
    QStringList candidates;
    if (m_settings.executableDir)
        candidates.append(QDir(m_settings.executableDir()).filePath(sidecarExecutableName));
    candidates.append(
        QDir(currentDir).filePath(QStringLiteral("build/sidecars/linux-x86_64/") + sidecarExecutableName));
    candidates.append(
        QDir(currentDir).filePath(QStringLiteral("build/sidecars/linux-aarch64/") + sidecarExecutableName));
    for (const QString &candidate : candidates) {
        if (isExecutableFile(candidate))
            return QDir::cleanPath(candidate);
    }
    return std::nullopt;
}

RuntimeDeepLinkLauncher::RuntimeDirectory RuntimeDeepLinkLauncher::runtimeDirectory() const
{
    const QString fromEnvironment =
        m_settings.environment ? m_settings.environment("NUVRA_CHAT_RUNTIME_DIR") : QString();
    if (!fromEnvironment.isEmpty()) {
        const QString currentDir = m_settings.currentDir ? m_settings.currentDir() : QDir::currentPath();
        return {fromDirectory(currentDir, fromEnvironment), {}};
    }
    const QString support = m_settings.applicationSupportDir ? m_settings.applicationSupportDir() : QString();
    if (support.isEmpty())
        return {{}, QStringLiteral("the application data folder could not be found or created")};
    return {QDir(support).filePath(QStringLiteral("NuvraChat")), {}};
}

void RuntimeDeepLinkLauncher::handle(const QString &urlText)
{
    const auto url = splitUrl(urlText);
    if (!url || url->scheme != QStringLiteral("nuvrachat") || url->host() != QStringLiteral("runtime") ||
        QUrl::fromPercentEncoding(url->path.toUtf8()) != QStringLiteral("/start"))
        return;
    log(QStringLiteral("Nuvra Chat runtime start requested"));
    const auto params = queryItems(*url);
    const QString token = params.value(QStringLiteral("token")).trimmed();
    if (graphemeCount(token) < 24) {
        log(QStringLiteral("Nuvra Chat runtime start ignored: missing strong token"));
        return;
    }
    const QString runtime = params.value(QStringLiteral("runtime"), baseURLOfPort(m_settings.ports.first));
    const QString returnText = params.value(QStringLiteral("return"));

    // Whoever holds the link's token can read the user's messages through the
    // sidecar, and nothing tells who sent the link: the user decides.
    // Only a return address that will be opened receives the token.
    std::optional<QString> returnHost;
    if (const auto returnURL = splitUrl(returnText);
        returnURL && isAllowedReturnURL(*returnURL, m_settings.allowedReturnHost))
        returnHost = returnURL->host();
    if (!m_settings.confirmStart) {
        log(QStringLiteral("Nuvra Chat runtime start ignored: not confirmed"));
        return;
    }
    // A flood of links would stack a question per link over the window.
    if (m_confirming) {
        log(QStringLiteral("Nuvra Chat runtime start ignored: another start waits for the user's answer"));
        return;
    }
    m_confirming = true;
    const std::weak_ptr<RuntimeDeepLinkLauncher> weak = weak_from_this();
    m_settings.confirmStart(returnHost, [weak, runtime, token, returnText](bool accepted) {
        const auto self = weak.lock();
        if (!self)
            return;
        self->m_confirming = false;
        if (!accepted) {
            self->log(QStringLiteral("Nuvra Chat runtime start ignored: not confirmed"));
            return;
        }
        self->startConfirmed(runtime, token, returnText);
    });
}

void RuntimeDeepLinkLauncher::startConfirmed(const QString &runtime, const QString &token, const QString &returnText)
{
    const std::shared_ptr<RuntimeDeepLinkLauncher> self = shared_from_this();
    runInBackground([self, runtime, token, returnText] {
        const SidecarSearch search = self->ensureSidecar(runtime, token);
        // The page would send the token to the address it is given: with no
        // sidecar there (every port held by another user's programs, say)
        // it gets none.
        if (!search.found) {
            self->log(QStringLiteral("Nuvra Chat runtime start failed: no runtime answers"));
            return;
        }
        const auto address = runtimeReturnURL(returnText, search.baseURL, token, self->m_settings.allowedReturnHost);
        if (!address) {
            self->log(QStringLiteral("Nuvra Chat runtime start ignored: invalid return URL"));
            return;
        }
        onMainThread([self, address = *address] {
            if (self->m_settings.openUrl)
                self->m_settings.openUrl(address);
        });
    });
}

void RuntimeDeepLinkLauncher::terminateLaunchedProcesses()
{
    std::lock_guard lock(m_mutex);
    m_quit = true;
    // A sidecar that has exited stays an unreaped child of the runner until
    // launchedSidecarExit collects it (and forgets it under the same lock),
    // so a process id here cannot have been reused by then.
    for (const pid_t pid : std::as_const(m_launched))
        ::kill(pid, SIGTERM);
    m_launched.clear();
}

std::optional<QString> RuntimeDeepLinkLauncher::launchedSidecarExit()
{
    std::lock_guard lock(m_mutex);
    for (qsizetype i = 0; i < m_launched.size();) {
        int status = 0;
        // Only the launcher's own children, never any other process.
        if (::waitpid(m_launched[i], &status, WNOHANG) != m_launched[i]) {
            ++i;
            continue;
        }
        m_launched.removeAt(i);
        if (WIFSIGNALED(status))
            m_lastExit = QStringLiteral("ended by signal %1").arg(WTERMSIG(status));
        else
            m_lastExit = QStringLiteral("exited with status %1").arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return m_lastExit;
}

bool RuntimeDeepLinkLauncher::endLaunchedSidecars()
{
    QList<pid_t> ended;
    {
        std::lock_guard lock(m_mutex);
        // Children not collected yet: their ids cannot have been reused.
        for (const pid_t pid : std::as_const(m_launched)) {
            if (::kill(pid, SIGKILL) == 0)
                ended.append(pid);
        }
    }
    if (ended.isEmpty())
        return false;
    log(QStringLiteral("Nuvra Chat runtime ended: it had stopped answering"));
    // A killed process goes within moments, a stopped one too; one stuck in
    // the kernel is left to the later looks of launchedSidecarExit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto anyLeft = [&] {
        launchedSidecarExit();
        const QList<pid_t> running = launchedProcessIds();
        return std::any_of(ended.cbegin(), ended.cend(), [&](pid_t pid) { return running.contains(pid); });
    };
    while (anyLeft() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return true;
}

QList<pid_t> RuntimeDeepLinkLauncher::launchedProcessIds() const
{
    std::lock_guard lock(m_mutex);
    return m_launched;
}

} // namespace nuvra_chat::runner
