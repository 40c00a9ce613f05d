#include "host_test_support.h"

#include "nuvra_chat_sidecar_process.h"
#include "support/nuvra_chat_test_support.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QThread>
#include <QThreadPool>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nuvra_chat::host_testing
{

// Tries up to 200 random starts from 20000 to 31999 and takes the first where every port can be
// listened on. With count 3 and a start of 25000 it probes 25000, 25001 and 25002 and returns
// 25000 to 25002, both ends included. Each probe closes at the end of its turn, so the ports are
// released again, not reserved.
runner::PortRange freePortRange(int count)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int first = int(QRandomGenerator::global()->bounded(20000, 32000));
        bool free = true;
        for (int port = first; port < first + count && free; ++port) {
            QTcpServer probe;
            free = probe.listen(QHostAddress::LocalHost, quint16(port));
        }
        if (free)
            return runner::PortRange{first, first + count - 1};
    }
    ADD_FAILURE() << "no free port range";
    // ADD_FAILURE marks the test failed but does not leave the function, so a range still has to
    // be returned.
    return runner::PortRange{40000, 40000 + count - 1};
}

// The returned function holds its own shared pointers to the mutex and the list, so it stays
// usable from a background run even after the LogCapture is gone.
runner::SystemLog LogCapture::sink()
{
    auto mutex = m_mutex;
    auto lines = m_lines;
    return [mutex, lines](const QString &line) {
        std::lock_guard lock(*mutex);
        lines->append(line);
    };
}

QStringList LogCapture::lines() const
{
    std::lock_guard lock(*m_mutex);
    return *m_lines;
}

TestLauncherSetup::TestLauncherSetup(int portCount) : ports(freePortRange(portCount)) {}

// The ports are copied here, while the lambdas look at this object each time they are called. A
// test can therefore change the environment or acceptConfirmation after the launcher is made.
runner::LauncherSettings TestLauncherSetup::settings()
{
    runner::LauncherSettings settings;
    settings.ports = ports;
    // Generous: a sidecar built with the sanitizers starts and answers
    // slowly on a loaded machine; the waits end as soon as it answers.
    settings.probeTimeout = std::chrono::milliseconds(4000);
    settings.probeWaitLimit = std::chrono::milliseconds(4000);
    settings.readinessPolls = 4500;
    settings.readinessInterval = std::chrono::milliseconds(20);
    // A name the test has not set gives a null string; the real environment is never asked.
    settings.environment = [this](const char *name) { return environment.value(QString::fromLatin1(name)); };
    settings.executableDir = [this] { return path(QStringLiteral("bin")); };
    settings.currentDir = [this] { return path(QStringLiteral("cwd")); };
    settings.applicationSupportDir = [this] { return path(QStringLiteral("support")); };
    settings.systemLog = log.sink();
    settings.secureRandom = runner::kernelRandomBytes;
    settings.openUrl = [this](const QString &address) { opened.append(address); };
    // Answers before returning, with no dialog or delay. The count and the host are recorded
    // first, so they are already there when the answer sets off further work.
    settings.confirmStart = [this](const std::optional<QString> &host, std::function<void(bool)> answer) {
        ++confirmations;
        confirmedHosts.append(host);
        answer(acceptConfirmation);
    };
    settings.allowedReturnHost = QStringLiteral("web.example.test");
    return settings;
}

std::shared_ptr<runner::RuntimeDeepLinkLauncher> TestLauncherSetup::makeLauncher()
{
    return std::make_shared<runner::RuntimeDeepLinkLauncher>(settings());
}

HungListener::HungListener(int port)
{
    // Close-on-exec keeps a launched child from inheriting the socket, which would hold the port
    // after the destructor has closed it here.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A port that a test's server closed a moment ago still has connections
    // waiting out their close.
    const int reuse = 1;
    if (m_fd >= 0)
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Stops at the first step that fails. A constructor cannot return an error, so the outcome is
    // kept for isListening().
    m_listening = m_fd >= 0 && ::bind(m_fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
                  ::listen(m_fd, 16) == 0;
}

HungListener::~HungListener()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QString fakeSidecarPath()
{
    return QStringLiteral(NUVRA_CHAT_FAKE_SIDECAR_BIN);
}

// The arguments file is overwritten at each launch and so shows the latest one, while the launches
// file grows by a line. The paths go into single quotes in the script, so they must not contain
// one. With exec, the program takes over the shell's process id, and signals sent to the launched
// child reach it.
QString writeSidecarScript(const QString &scriptPath, const QString &argsFile, const QString &launchesFile,
                           const QString &thenRun)
{
    QFile script(scriptPath);
    EXPECT_TRUE(script.open(QIODevice::WriteOnly));
    QString text =
        QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\necho launch >> '%2'\n").arg(argsFile, launchesFile);
    text += thenRun.isEmpty() ? QStringLiteral("exit 0\n") : QStringLiteral("exec '%1' \"$@\"\n").arg(thenRun);
    script.write(text.toUtf8());
    // Closing writes out the buffered text; Linux also refuses to execute a file that is still
    // open for writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return scriptPath;
}

QString writeSleeperScript(const QString &scriptPath, int seconds)
{
    QFile script(scriptPath);
    EXPECT_TRUE(script.open(QIODevice::WriteOnly));
    // Because of exec the sleeper is the launched process itself, so ending that process leaves no
    // sleep behind.
    script.write(QStringLiteral("#!/bin/sh\nexec /bin/sleep %1\n").arg(seconds).toUtf8());
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    return scriptPath;
}

// Returns once /health answers 200, so a test can use the port right away. It gives up early when
// the process has died, and otherwise at the deadline, which is looked at only between requests of
// up to 500 ms each.
RunningFake::RunningFake(int port, const QString &token, const QString &runtimeDir)
{
    m_process.setProgram(fakeSidecarPath());
    m_process.setArguments({QStringLiteral("--addr"), QStringLiteral("127.0.0.1:%1").arg(port),
                            QStringLiteral("--runtime-dir"), runtimeDir, QStringLiteral("--log-level"),
                            QStringLiteral("OFF"), QStringLiteral("--api-token"), token});
    m_process.setProcessChannelMode(QProcess::MergedChannels);
    m_process.start();
    EXPECT_TRUE(m_process.waitForStarted(nuvra_chat::testing::defaultWaitMs));
    const QString base = runner::baseURLOfPort(port);
    QDeadlineTimer deadline(nuvra_chat::testing::defaultWaitMs);
    while (runner::requestStatus(base, QStringLiteral("/health"), std::nullopt, std::chrono::milliseconds(500)) !=
           200) {
        if (deadline.hasExpired() || m_process.state() != QProcess::Running) {
            ADD_FAILURE() << "fake sidecar did not come up on port " << port;
            return;
        }
        QThread::msleep(10);
    }
}

// Asks first and kills only if the process ignores that. The last wait collects a killed process
// and returns at once for one that has already finished.
RunningFake::~RunningFake()
{
    m_process.terminate();
    if (!m_process.waitForFinished(nuvra_chat::testing::defaultWaitMs))
        m_process.kill();
    m_process.waitForFinished(nuvra_chat::testing::defaultWaitMs);
}

// Reading empties the buffer: a second call returns only what was written since the first.
QString RunningFake::output()
{
    return QString::fromUtf8(m_process.readAll());
}

// waitpid gives 0 while the child runs and its pid once it has ended, which also reaps it. A
// negative result, as for a child already reaped elsewhere, counts as exited too. With a timeout
// of 0 the loop is not entered and the result is false.
bool waitForChildExit(pid_t pid, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid || done < 0)
            return true;
        QThread::msleep(5);
    }
    return false;
}

void waitForLauncherRuns()
{
    EXPECT_TRUE(QThreadPool::globalInstance()->waitForDone(3 * nuvra_chat::testing::defaultWaitMs))
        << "a launcher run is still going";
}

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
QString readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

} // namespace nuvra_chat::host_testing
