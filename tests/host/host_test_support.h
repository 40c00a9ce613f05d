#pragma once

#include "nuvra_chat_runtime_deep_link_launcher.h"

#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <mutex>
#include <ostream>

namespace nuvra_chat::host_testing
{

// Consecutive loopback ports that were free a moment ago, well away from the
// real sidecar range.
runner::PortRange freePortRange(int count);

// Collects the launcher's log lines from any thread.
class LogCapture
{
public:
    runner::SystemLog sink();
    QStringList lines() const;

private:
    std::shared_ptr<std::mutex> m_mutex = std::make_shared<std::mutex>();
    std::shared_ptr<QStringList> m_lines = std::make_shared<QStringList>();
};

// A launcher set-up inside a temporary folder: no real environment, short
// probes and polls, its own ports.
struct TestLauncherSetup {
    QTemporaryDir dir;
    QMap<QString, QString> environment;
    LogCapture log;
    runner::PortRange ports;
    QStringList opened;
    int confirmations = 0;
    bool acceptConfirmation = true;
    QList<std::optional<QString>> confirmedHosts;

    explicit TestLauncherSetup(int portCount = 3);
    QString path(const QString &relative) const { return dir.filePath(relative); }
    runner::LauncherSettings settings();
    std::shared_ptr<runner::RuntimeDeepLinkLauncher> makeLauncher();
};

// The fake sidecar executable built beside the tests.
QString fakeSidecarPath();

// Writes an executable shell script standing in for the sidecar: it records
// its arguments (one per line) in `argsFile`, adds a line to `launchesFile`
// and then runs `thenRun` with the same arguments, or exits when it is empty.
QString writeSidecarScript(const QString &scriptPath, const QString &argsFile, const QString &launchesFile,
                           const QString &thenRun);

// Writes an executable shell script standing in for a sidecar that ignores
// its options, never listens and just runs for `seconds`.
QString writeSleeperScript(const QString &scriptPath, int seconds);

// A fake sidecar that the test itself runs (the launcher only finds it).
class RunningFake
{
public:
    RunningFake(int port, const QString &token, const QString &runtimeDir);
    ~RunningFake();
    bool isRunning() const { return m_process.state() == QProcess::Running; }
    QString output();

private:
    QProcess m_process;
};

// A loopback listener of this process that takes connections (the kernel
// completes them) and never reads or answers, as a stopped sidecar does.
class HungListener
{
public:
    explicit HungListener(int port);
    ~HungListener();
    HungListener(const HungListener &) = delete;
    HungListener &operator=(const HungListener &) = delete;
    bool isListening() const { return m_listening; }

private:
    int m_fd = -1;
    bool m_listening = false;
};

// Waits (without an event loop) for a child of this process to exit.
bool waitForChildExit(pid_t pid, int timeoutMs);

// Waits for the launcher's runs in the background (probes, a launch and its
// readiness polls) to end. Longer than a launcher run may take by its own
// limits (the test settings' readiness polls alone run to 90 s): a sidecar
// built with the sanitizers starts slowly on a loaded machine. Fails the
// test when a run is still going after that.
void waitForLauncherRuns();

QString readFile(const QString &path);

} // namespace nuvra_chat::host_testing
