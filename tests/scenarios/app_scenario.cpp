/*
 * Runs the real app as a separate process in a private set of folders, against a fake sidecar and,
 * if asked for, a fake backend. The app starts the sidecar through a shell script that records its
 * arguments and process id, and those records let a test kill it or start it again by hand. Tests
 * observe the app through log files, its cache database and a driver socket that takes taps and
 * questions. SetUp must have made the folders and ports before an app starts, and TearDown ends
 * the processes that are left. The last part builds on this to open a chat and send from its
 * composer.
 */
#include "app_scenario.h"

#include "config/nuvra_chat_cloud_config.h"
#include "core/nuvra_chat_json.h"
#include "database/opening/nuvra_chat_cache_open.h"
#include "host/host_test_support.h"
#include "model/nuvra_chat_chat_records.h"
#include "nuvra_chat_keychain_store.h"
#include "nuvra_chat_method_channel.h"
#include "nuvra_chat_native_secrets_plugin.h"
#include "nuvra_chat_sidecar_process.h"
#include "support/nuvra_chat_test_keyring.h"
#include "support/nuvra_chat_test_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QRegularExpression>
#include <QStandardPaths>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace nuvra_chat::scenarios
{

namespace
{

// openCache registers its handler under this name and TearDown removes it under the same one.
const QString secretsChannel = QString::fromLatin1(native_secrets::NuvraChatNativeSecretsPlugin::channelName);
// The fake backend and the app are given the same key, so it is kept in one place.
const QString kBackendKey = QStringLiteral("scenario-publishable-key");

// A file that cannot be opened reads as empty text. Callers rely on that while they poll for logs
// and process files that may not exist yet, and they cannot tell a missing file from an empty one.
QString readText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The stack of every thread of an app, read with gdb from the core file of
// one that crashed or from the process of one that runs (stuck, or slower
// than a wait); empty when there is no core or no gdb. (The sanitizer build
// writes no core: AddressSanitizer reports a crash in the app's log instead.)
QString backtraceWithGdb(const QStringList &target)
{
    if (QStandardPaths::findExecutable(QStringLiteral("gdb")).isEmpty())
        return {};
    QProcess gdb;
    gdb.setProgram(QStringLiteral("gdb"));
    // The target goes last: either the app's binary and a core file, or -p and a process id. The
    // current thread comes first with up to 40 frames, then each thread with up to 12; -nx keeps a
    // user's own gdb settings out.
    gdb.setArguments(QStringList{QStringLiteral("-batch"), QStringLiteral("-nx"), QStringLiteral("-q"),
                                 QStringLiteral("-ex"), QStringLiteral("bt 40"), QStringLiteral("-ex"),
                                 QStringLiteral("thread apply all bt 12")} +
                     target);
    gdb.setProcessChannelMode(QProcess::MergedChannels);
    gdb.start();
    // Reading a core can take long, so gdb gets a limit for starting and another for finishing.
    // After a kill, whatever it had printed by then is still returned.
    if (!gdb.waitForStarted(testing::defaultWaitMs) || !gdb.waitForFinished(testing::defaultWaitMs)) {
        gdb.kill();
        gdb.waitForFinished(testing::defaultWaitMs);
    }
    // The cut keeps the beginning, where the current thread's longer stack stands.
    return QString::fromUtf8(gdb.readAll()).left(12000);
}

QString backtraceFromCore(const QString &core)
{
    if (!QFile::exists(core))
        return {};
    return backtraceWithGdb({QStringLiteral(NUVRA_CHAT_RUNNER_BIN), core});
}

// The process has a handler for SIGTERM (its caught signals in /proc).
bool catchesTermination(qint64 pid)
{
    const QString status = readText(QStringLiteral("/proc/%1/status").arg(pid));
    for (const QString &line : status.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("SigCgt:"))) {
            bool ok = false;
            // The line holds a hexadecimal mask in which signal n has bit n - 1. SIGTERM is 15, so
            // bit 14 is tested: a mask of 4000 means it is caught, 2000 means it is not. The 7
            // skips the label "SigCgt:".
            const quint64 caught = line.mid(7).trimmed().toULongLong(&ok, 16);
            return ok && (caught & (quint64(1) << (SIGTERM - 1))) != 0;
        }
    }
    // Reached when the process has gone, since its status then reads as empty.
    return false;
}

} // namespace

namespace
{

// User and system time of a process in clock ticks (0 once it has gone).
qint64 processorTicks(qint64 pid)
{
    // For "42 (my app) S 1 ..." the text after the last parenthesis and its space starts at S,
    // which becomes fields[0], so the 12th and 13th fields are at 11 and 12. For a process that
    // has gone the text is empty, the split gives one empty field, and the size check returns 0.
    const QString stat = readText(QStringLiteral("/proc/%1/stat").arg(pid));
    // The command name in parentheses may hold spaces: the fields after it
    // are counted from its closing one (utime and stime are the 12th and
    // 13th after it).
    const QStringList fields = stat.mid(stat.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
    return fields.size() > 12 ? fields[11].toLongLong() + fields[12].toLongLong() : 0;
}

} // namespace

bool AppScenario::eventually(const std::function<bool()> &condition, int ms)
{
    return testing::waitUntil(condition, ms);
}

::testing::AssertionResult AppScenario::whileTheAppWorks(const QString &awaited, const std::function<bool()> &condition)
{
    // The processor time the app and the sidecar it launched have had so
    // far, in clock ticks: it grows while either works at all.
    const auto worked = [this] {
        // The sidecar's id is looked up anew at each call, because its file appears only after the
        // app has run the wrapper. A process that has ended adds 0, so the sum can also fall.
        qint64 ticks = 0;
        for (const std::optional<qint64> pid :
             {appRunning() ? std::optional<qint64>(m_app->processId()) : std::nullopt, sidecarPid()}) {
            if (pid)
                ticks += processorTicks(*pid);
        }
        return ticks;
    };
    const ::testing::AssertionResult reached = testing::waitUntilWhileProgressing(awaited, condition, worked);
    // The report is collected on failure only: it may attach gdb to the running app, which is far
    // too slow for a wait that succeeds.
    if (!reached)
        return ::testing::AssertionFailure() << reached.message() << "\nsidecar log:\n"
                                             << sidecarLog().right(3000).toStdString() << "\n"
                                             << appEndReport();
    return reached;
}

AppScenario::AppScenario() = default;
AppScenario::~AppScenario() = default;

void AppScenario::SetUp()
{
    // The keyring needs a session bus. Skipping here also skips the test body, while TearDown
    // still runs, so it has to cope with members that were never set.
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no private session bus";
    ASSERT_TRUE(dir.isValid());
    // These are the folders that appEnvironment and the wrapper point to; they have to exist
    // before either is used.
    for (const char *folder : {"home", "data", "config", "cache", "state", "runtime", "sidecar"})
        ASSERT_TRUE(QDir().mkpath(path(QString::fromLatin1(folder))));
    // The runtime folder has to be accessible to its owner alone, as the XDG rules for
    // XDG_RUNTIME_DIR demand.
    QFile::setPermissions(path(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (!testing::startUnlockedKeyring(path(QStringLiteral("home"))))
        GTEST_SKIP() << "gnome-keyring-daemon could not be started on the private session bus";
    // The app receives these ports as a range, and holdPortsAsAnotherUser occupies the same range.
    m_ports = host_testing::freePortRange(3);

    QFile demo(QStringLiteral(NUVRA_FAKE_SIDECAR_DEMO_DATA));
    ASSERT_TRUE(demo.open(QIODevice::ReadOnly));
    const QByteArray bytes = demo.readAll();
    const Json set = parseJson(std::string_view(bytes.constData(), size_t(bytes.size())));
    // The chats are counted with the app's own rule for primary conversations, so that the number
    // can be compared with the rows in the app's cache.
    for (const Json &chat : member(set, "chats")) {
        if (isNuvraChatPrimaryConversationChat(NuvraChatChat::fromJson(chat)))
            ++m_primaryDemoChats;
    }
    // A demo set that was read as empty would give 0, and a wait for that many rows would succeed
    // at once. The lower limit rules that out.
    ASSERT_GT(m_primaryDemoChats, 10);
}

void AppScenario::TearDown()
{
    // The app goes first, while its sidecar is still there, so that it can end the sidecar itself.
    // What follows deals with leftovers.
    if (m_app && appRunning())
        quitApp();
    // An app that ended by itself during the test says how.
    else if (m_app && !m_endReported && !appEndedCleanly())
        ADD_FAILURE() << appEndReport();
    // The report above needs the exit status held by this QProcess, so it is dropped only now.
    m_app.reset();
    if (m_captureLog && HasFailure())
        std::fprintf(stderr, "The app's log:\n%s\n", qUtf8Printable(appLog()));
    // The holder is a direct child made with fork, so it must be reaped here after the kill. The
    // test for a positive id matters because kill with 0 or a negative number addresses a whole
    // group of processes.
    if (m_portHolder > 0) {
        ::kill(pid_t(m_portHolder), SIGKILL);
        ::waitpid(pid_t(m_portHolder), nullptr, 0);
    }
    // A sidecar the app launched outlives an app that crashed: it is ended
    // here (only when the recorded process still is that sidecar).
    if (const auto pid = sidecarPid()) {
        // The recorded id may have passed to an unrelated process since. Its command line has to
        // name the fake sidecar before it is killed.
        const QString commandLine = readText(QStringLiteral("/proc/%1/cmdline").arg(*pid));
        if (commandLine.contains(QStringLiteral("nuvra_chat_fake_sidecar")))
            ::kill(pid_t(*pid), SIGKILL);
    }
    if (m_backend && m_backend->state() != QProcess::NotRunning) {
        m_backend->terminate();
        m_backend->waitForFinished(10000);
    }
    m_backend.reset();
    if (m_handSidecar && m_handSidecar->state() != QProcess::NotRunning) {
        m_handSidecar->terminate();
        m_handSidecar->waitForFinished(10000);
    }
    m_handSidecar.reset();
    // The registered handler holds a plain pointer to the plug-in, so it is removed before the
    // plug-in is destroyed.
    if (m_plugin) {
        engine::ChannelRegistry::instance().removeHandler(secretsChannel);
        m_plugin.reset();
    }
}

// A running app has the path of the wrapper already, so new content takes effect at its next
// launch of the sidecar; the present sidecar is not touched. With no app running, nothing is
// written, as appEnvironment writes the wrapper at the next start.
void AppScenario::setSidecarLaunch(SidecarLaunch launch)
{
    m_launch = std::move(launch);
    if (appRunning())
        writeWrapper();
}

QString AppScenario::writeWrapper()
{
    // Records what the app gave the sidecar, then becomes the fake sidecar
    // (the same process, so the recorded id is the sidecar's).
    const QString wrapper = path(QStringLiteral("sidecar/wrapper.sh"));
    // The driver is the app's alone: the sidecar does not load it, and it
    // stays offscreen when the app runs on an X server. The
    // sidecar is a test double, not what is under test: under the address
    // sanitizer its blocks are neither filled nor held back after they are
    // freed, which halves the time a made-up account of 36,000 messages
    // takes it to build on a busy machine (50 s with them, 22 s without).
    QString text = QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$@\" > '%1'\necho $$ > '%2'\n"
                                  "unset QT_QPA_GENERIC_PLUGINS QT_PLUGIN_PATH\n"
                                  "QT_QPA_PLATFORM=offscreen\nexport QT_QPA_PLATFORM\n"
                                  "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_malloc_fill_size=0:"
                                  "quarantine_size_mb=0\"\nexport ASAN_OPTIONS\n"
                                  "exec '%3' \"$@\"")
                       .arg(path(QStringLiteral("sidecar/args")), path(QStringLiteral("sidecar/pid")),
                            host_testing::fakeSidecarPath());
    // No incoming demo messages and no code rotation: only the scenario changes things.
    for (const QString &argument : QStringList{QStringLiteral("--live-interval"), QStringLiteral("0"),
                                               QStringLiteral("--qr-interval"), QStringLiteral("0")} +
                                       m_launch.extraArguments)
        text += QStringLiteral(" '%1'").arg(argument);
    // The arguments above were put between single quotes, so none of them may contain one. They
    // all belong to the exec line, which this newline ends.
    text += QLatin1Char('\n');
    QFile file(wrapper);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toUtf8());
    // Closing writes out the buffered text and gives up the write access; Linux refuses to execute
    // a file that is still open for writing.
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return wrapper;
}

// Starts from the environment of the test process, which keeps the session bus address, then
// replaces folders and settings by the scenario's own. A call also rewrites the wrapper script, so
// it is more than a lookup.
QProcessEnvironment AppScenario::appEnvironment()
{
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), path(QStringLiteral("home")));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), path(QStringLiteral("state")));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), path(QStringLiteral("runtime")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // The app's log says when and why its event stream ended (for a failure's report).
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("nuvra_chat.events.debug=true"));
    environment.insert(QStringLiteral("NUVRA_CHAT_SIDECAR_BIN"), writeWrapper());
    environment.insert(QStringLiteral("NUVRA_CHAT_RUNTIME_DIR"), path(QStringLiteral("sidecar")));
    // The range includes both ends.
    environment.insert(QStringLiteral("NUVRA_CHAT_SIDECAR_PORTS"),
                       QStringLiteral("%1-%2").arg(m_ports.first).arg(m_ports.last));
    // A sidecar that is late is not waited for long: the app then comes up
    // without it, as it does after the launcher's own patience.
    environment.insert(QStringLiteral("NUVRA_CHAT_SIDECAR_READY_WAIT_MS"), QStringLiteral("1000"));
    // With 0 attempts a killed sidecar stays down until the test brings one back. When relaunching
    // is wanted, the variable is removed, also if it was inherited, and the app's own default
    // applies.
    if (m_appRelaunches)
        environment.remove(QStringLiteral("NUVRA_CHAT_SIDECAR_RELAUNCH_ATTEMPTS"));
    else
        environment.insert(QStringLiteral("NUVRA_CHAT_SIDECAR_RELAUNCH_ATTEMPTS"), QStringLiteral("0"));
    // These may be set in the shell that runs the tests and must not reach the app from there.
    environment.remove(QStringLiteral("NUVRA_CHAT_SIDECAR_TOKEN"));
    environment.remove(QStringLiteral("QT_QPA_GENERIC_PLUGINS"));
    environment.remove(QString::fromLatin1(kNuvraChatLoopbackBackendUrlVariable));
    environment.remove(QString::fromLatin1(kNuvraChatLoopbackBackendKeyVariable));
    // The address is known once startBackend has read it from the log, so a backend has to be
    // started before the app that is to use it.
    if (!m_backendUrl.isEmpty()) {
        environment.insert(QString::fromLatin1(kNuvraChatLoopbackBackendUrlVariable), m_backendUrl);
        environment.insert(QString::fromLatin1(kNuvraChatLoopbackBackendKeyVariable), kBackendKey);
    }
    // A test's own variables come last, so they can override the settings above. The driver's two
    // variables are added later still, in startApp.
    for (auto variable = m_appVariables.cbegin(); variable != m_appVariables.cend(); ++variable)
        environment.insert(variable.key(), variable.value());
    return environment;
}

// The assertions in here leave this function but not the calling test, which goes on unless it
// checks for a failure.
void AppScenario::startApp()
{
    ASSERT_FALSE(m_app && appRunning()) << "one app at a time";
    // An id left by an earlier run would be taken for the new app's sidecar until the wrapper
    // writes its own.
    QFile::remove(path(QStringLiteral("sidecar/pid")));
    QProcessEnvironment environment = appEnvironment();
    // The driver variables are set after appEnvironment because that removes an inherited
    // QT_QPA_GENERIC_PLUGINS. The old socket file goes first, so that a connection can reach only
    // the new app.
    if (m_useDriver) {
        QFile::remove(path(QStringLiteral("driver.sock")));
        environment.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(NUVRA_SCENARIO_DRIVER_PLUGINS));
        environment.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"),
                           QStringLiteral("nuvrascenariodriver:") + path(QStringLiteral("driver.sock")));
    }
    // A core of a crashed app lands in its working folder (the kernel's
    // pattern here is a plain "core").
    QDir().mkpath(path(QStringLiteral("app")));
    // A core from an earlier start would otherwise be reported as this one's.
    QFile::remove(path(QStringLiteral("app/core")));
    m_endReported = false;
    m_app = std::make_unique<QProcess>();
    m_app->setProcessEnvironment(environment);
    m_app->setProgram(QStringLiteral(NUVRA_CHAT_RUNNER_BIN));
    m_app->setWorkingDirectory(path(QStringLiteral("app")));
    // This runs in the child between fork and exec. It raises the soft limit for core files to the
    // hard one, which needs no privilege, and leaves the test process's own limit alone.
    m_app->setChildProcessModifier([] {
        rlimit core{};
        if (::getrlimit(RLIMIT_CORE, &core) == 0) {
            core.rlim_cur = core.rlim_max;
            ::setrlimit(RLIMIT_CORE, &core);
        }
    });
    // Its own log (both channels) is kept for a failure's report.
    m_app->setProcessChannelMode(QProcess::MergedChannels);
    // Appending keeps the log of earlier starts in the same test, which is why the reports quote
    // its end.
    m_app->setStandardOutputFile(path(QStringLiteral("app.log")), QIODevice::Append);
    m_app->start();
    ASSERT_TRUE(m_app->waitForStarted(30000));
}

QString AppScenario::appLog() const
{
    return readText(path(QStringLiteral("app.log")));
}

// Describes the app as it is at the moment of the call: never started, running with the stacks of
// its threads, or ended with its exit status or signal. It is used in failure messages throughout.
std::string AppScenario::appEndReport()
{
    if (!m_app)
        return "the app was never started";
    if (appRunning()) {
        // Where its threads wait tells a stuck app from a slow one.
        return "the app is running\napp log (end):\n" + appLog().right(4000).toStdString() + "\nits threads:\n" +
               backtraceWithGdb({QStringLiteral("-p"), QString::number(m_app->processId())}).toStdString();
    }
    // TearDown reads this mark so that an app that ended by itself is not reported twice. A report
    // on a running app does not set it, because that app's end is still to come.
    m_endReported = true;
    QString how;
    if (m_app->exitStatus() == QProcess::NormalExit) {
        how = QStringLiteral("the app exited with status %1").arg(m_app->exitCode());
    } else {
        // A crashed process's exit code is the signal that ended it.
        const int signalNumber = m_app->exitCode();
        // The lookup gives the short name, SEGV for 11, so the text reads "signal 11 (SIGSEGV)".
        // It gives null for an unknown number, which becomes a question mark.
        const char *name = ::sigabbrev_np(signalNumber);
        how = QStringLiteral("the app was ended by signal %1 (SIG%2)")
                  .arg(signalNumber)
                  .arg(QString::fromLatin1(name ? name : "?"));
    }
    QString report = how + QStringLiteral("\napp log (end):\n") + appLog().right(6000);
    const QString backtrace = backtraceFromCore(path(QStringLiteral("app/core")));
    if (!backtrace.isEmpty())
        report += QStringLiteral("\nbacktrace from its core:\n") + backtrace;
    return report.toStdString();
}

// False for an app that was never started and for one still running, as well as for a crash or a
// non-zero status.
bool AppScenario::appEndedCleanly() const
{
    return m_app && !appRunning() && m_app->exitStatus() == QProcess::NormalExit && m_app->exitCode() == 0;
}

// An app that is still starting counts as running.
bool AppScenario::appRunning() const
{
    return m_app && m_app->state() != QProcess::NotRunning;
}

void AppScenario::quitApp()
{
    if (!appRunning())
        return;
    // Read while it runs: a process that has ended has no id (and a signal
    // to id 0 would reach this whole process group). Until QProcess has
    // reaped it, an app that ends meanwhile keeps its id as a zombie.
    const qint64 pid = m_app->processId();
    // As a desktop session ends a running app: one that has come far enough
    // to take the signal (a process still loading its libraries simply dies).
    EXPECT_TRUE(eventually([&] { return !appRunning() || catchesTermination(pid); }))
        << "the app never came to take SIGTERM\n"
        << appEndReport();
    terminateApp(pid);
}

// Unlike quitApp, this does not wait until the app handles SIGTERM. It sends the signal as soon as
// the app's instance socket exists, which is meant to hit it in the middle of its start.
void AppScenario::quitAppWhileItStarts()
{
    if (!appRunning())
        return;
    const qint64 pid = m_app->processId();
    const QString instanceSocket = path(QStringLiteral("runtime/nuvra_chat-instance"));
    EXPECT_TRUE(eventually([&] { return !appRunning() || QFileInfo::exists(instanceSocket); }))
        << "the app never came to listen for later starts\n"
        << appEndReport();
    terminateApp(pid);
}

// The caller reads the id while the app runs. The check before the kill repeats that condition,
// since the app may have ended in the meantime. Ending by the signal's default action does not
// pass: QProcess reports that as a crash, and a normal exit with status 0 is required.
void AppScenario::terminateApp(qint64 pid)
{
    if (appRunning())
        ::kill(pid_t(pid), SIGTERM);
    EXPECT_TRUE(eventually([&] { return !appRunning(); })) << "the app is still running after SIGTERM\n"
                                                           << appEndReport();
    EXPECT_TRUE(appEndedCleanly()) << appEndReport();
}

// One argument per line, as the wrapper wrote them, without the extra ones the wrapper adds
// itself. The file outlives the sidecar, which lets startSidecarByHand repeat the launch.
QStringList AppScenario::sidecarArguments() const
{
    return readText(path(QStringLiteral("sidecar/args"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The recorded id says that a sidecar was started, not that it still runs. Ids below 1 are refused
// because callers pass the result to kill.
std::optional<qint64> AppScenario::sidecarPid() const
{
    bool ok = false;
    const qint64 pid = readText(path(QStringLiteral("sidecar/pid"))).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? std::optional<qint64>(pid) : std::nullopt;
}

void AppScenario::killSidecar()
{
    const auto pid = sidecarPid();
    ASSERT_TRUE(pid.has_value());
    ::kill(pid_t(*pid), SIGKILL);
    const QStringList arguments = sidecarArguments();
    // The address is the argument after --addr. Without the check, an index of -1 would make the
    // line below take the first argument for it.
    const qsizetype at = arguments.indexOf(QStringLiteral("--addr"));
    ASSERT_GE(at, 0);
    const QString base = QStringLiteral("http://") + arguments.value(at + 1);
    // Gone once its port refuses.
    EXPECT_TRUE(eventually([&] {
        return !runner::requestStatus(base, QStringLiteral("/health"), std::nullopt, std::chrono::milliseconds(500));
    }));
}

// Starts a sidecar with the arguments the app gave to its own, so it answers at the address the
// app already uses. The app's sidecar must be gone by then, as both want the same port.
void AppScenario::startSidecarByHand(const QStringList &extraArguments)
{
    const QStringList arguments = sidecarArguments();
    ASSERT_FALSE(arguments.isEmpty()) << "the app launched no sidecar";
    const qsizetype at = arguments.indexOf(QStringLiteral("--addr"));
    ASSERT_GE(at, 0);
    m_handSidecar = std::make_unique<QProcess>();
    m_handSidecar->setProgram(host_testing::fakeSidecarPath());
    // The same intervals as in the wrapper, for the same reason; the caller's arguments come last.
    m_handSidecar->setArguments(arguments +
                                QStringList{QStringLiteral("--live-interval"), QStringLiteral("0"),
                                            QStringLiteral("--qr-interval"), QStringLiteral("0")} +
                                extraArguments);
    m_handSidecar->setProcessChannelMode(QProcess::MergedChannels);
    // QProcess opens this file when the process starts, so it is enough that the folder is made on
    // the next line.
    m_handSidecar->setStandardOutputFile(path(QStringLiteral("sidecar/logs/by_hand.log")), QIODevice::Append);
    QDir().mkpath(path(QStringLiteral("sidecar/logs")));
    m_handSidecar->start();
    ASSERT_TRUE(m_handSidecar->waitForStarted(30000));
    const QString base = QStringLiteral("http://") + arguments.value(at + 1);
    // Started is not yet ready: the test goes on only when the health request is answered with
    // 200.
    ASSERT_TRUE(eventually([&] {
        return runner::requestStatus(base, QStringLiteral("/health"), std::nullopt, std::chrono::milliseconds(500)) ==
               200;
    }));
}

void AppScenario::startBackend(const QString &dataFolder)
{
    m_backend = std::make_unique<QProcess>();
    m_backend->setProgram(QStringLiteral(NUVRA_FAKE_BACKEND_BIN));
    // Port 0 at first: a free port of the system's choosing, read back from
    // the log; a restart takes the same one, which the app was given.
    QStringList arguments{QStringLiteral("--addr"), QStringLiteral("127.0.0.1:%1").arg(m_backendPort),
                          QStringLiteral("--publishable-key"), kBackendKey};
    if (!dataFolder.isEmpty())
        arguments << QStringLiteral("--data") << dataFolder;
    m_backend->setArguments(arguments);
    m_backend->setProcessChannelMode(QProcess::MergedChannels);
    m_backend->setStandardOutputFile(path(QStringLiteral("backend.log")), QIODevice::Append);
    // The log is appended to, so a restart finds the line of the earlier run in it. Counting
    // before the start lets the wait below recognise the new one.
    const qsizetype started = backendLog().count(QStringLiteral("fake backend listening on"));
    m_backend->start();
    ASSERT_TRUE(m_backend->waitForStarted(30000));
    const QRegularExpression listening(QStringLiteral("fake backend listening on 127\\.0\\.0\\.1:(\\d+)"));
    QRegularExpressionMatch match;
    // The wait also ends when the backend has exited, so a failed start is reported at once with
    // the log instead of after the full time. The match begins at the last such line, the one of
    // this start.
    ASSERT_TRUE(eventually([&] {
        const QString log = backendLog();
        if (log.count(QStringLiteral("fake backend listening on")) > started)
            match = listening.match(log, log.lastIndexOf(QStringLiteral("fake backend listening on")));
        return match.hasMatch() || m_backend->state() == QProcess::NotRunning;
    }));
    ASSERT_TRUE(match.hasMatch()) << backendLog().toStdString();
    // Kept for a restart: the first start asks for port 0 and may read back 40123, and the next
    // start then asks for 40123.
    m_backendPort = quint16(match.captured(1).toUInt());
    m_backendUrl = QStringLiteral("http://127.0.0.1:") + match.captured(1);
}

void AppScenario::restartBackend(const QString &dataFolder)
{
    // A port of 0 means that no start has got as far as reading one back.
    ASSERT_TRUE(m_backend && m_backendPort != 0) << "no backend to restart";
    m_backend->terminate();
    // The old process has to be gone before the new one can take its port.
    ASSERT_TRUE(m_backend->waitForFinished(testing::defaultWaitMs));
    startBackend(dataFolder);
}

QString AppScenario::backendLog() const
{
    return readText(path(QStringLiteral("backend.log")));
}

// Returns the last link in the log for this address, which is the newest because the log only
// grows, or an empty string if there is none.
QString AppScenario::mailedSignInLink(const QString &address) const
{
    const QString prefix = QStringLiteral("Sign-in link for %1: ").arg(address);
    QString link;
    for (const QString &line : backendLog().split(QLatin1Char('\n'))) {
        if (line.startsWith(prefix))
            link = line.mid(prefix.size()).trimmed();
    }
    return link;
}

// A link that is already in the log satisfies this at once. A test that asks for a second link for
// the same address has to compare it with the first.
QString AppScenario::awaitMailedSignInLink(const QString &address)
{
    QString link;
    EXPECT_TRUE(eventually([&] {
        link = mailedSignInLink(address);
        return !link.isEmpty();
    })) << backendLog().toStdString();
    return link;
}

// Sends one request over a connection of its own and returns the one-line answer. An empty answer
// covers no connection, no reply in time and an empty line alike, so callers compare with a
// definite word such as ok or yes.
QString AppScenario::drive(const QStringList &request)
{
    QLocalSocket socket;
    socket.connectToServer(path(QStringLiteral("driver.sock")));
    if (!socket.waitForConnected(10000))
        return {};
    // The fields are separated by tabs and the request ends with a newline, so no field may
    // contain either: {"type", field, "hello"} goes out as three parts on one line.
    socket.write(request.join(QLatin1Char('\t')).toUtf8() + '\n');
    socket.flush();
    // The app answers from its event loop, which a busy machine may hold a while.
    const QDeadlineTimer deadline(std::chrono::seconds(60));
    while (!socket.canReadLine() && !deadline.hasExpired()) {
        // At least 1 ms is waited, since the time left can reach 0 between the two calls. A false
        // result means a timeout or a closed connection, and neither leaves anything to wait for.
        if (!socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            break;
    }
    // Trimming removes the newline and also blanks at both ends, so a field's text is compared
    // without them.
    return socket.canReadLine() ? QString::fromUtf8(socket.readLine()).trimmed() : QString();
}

// Starts the app's binary a second time in the same environment and returns its exit code. The
// result is -1 if it does not start, does not end in time or crashes.
int AppScenario::runSecondStart(const QStringList &arguments)
{
    QProcess second;
    // The driver variables are not part of this environment, so the second process does not
    // compete for the driver's socket.
    second.setProcessEnvironment(appEnvironment());
    second.setProgram(QStringLiteral(NUVRA_CHAT_RUNNER_BIN));
    second.setArguments(arguments);
    second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    second.setStandardOutputFile(path(QStringLiteral("second_start.log")), QIODevice::Append);
    second.start();
    if (!second.waitForStarted(30000))
        return -1;
    if (!eventually([&] { return second.state() == QProcess::NotRunning; })) {
        second.kill();
        second.waitForFinished(10000);
        return -1;
    }
    return second.exitStatus() == QProcess::NormalExit ? second.exitCode() : -1;
}

// The log of the app's own sidecar and that of the one started by hand count as one text, so a
// count of lines goes on across the change from one to the other.
QString AppScenario::sidecarLog() const
{
    return readText(path(QStringLiteral("sidecar/logs/desktop_sidecar.log"))) +
           readText(path(QStringLiteral("sidecar/logs/by_hand.log")));
}

// Counts from the beginning of the test, not from the call. If a line has appeared once and a
// further one is awaited, times has to be 2. The line may be just a part of a log line.
bool AppScenario::waitForSidecarLine(const QString &line, qsizetype times, int ms)
{
    if (eventually([&] { return sidecarLog().count(line) >= times; }, ms))
        return true;
    ADD_FAILURE() << "the sidecar log holds \"" << line.toStdString() << "\" " << sidecarLog().count(line)
                  << " times, wanted " << times << "\nsidecar log:\n"
                  << sidecarLog().right(3000).toStdString() << "\n"
                  << appEndReport();
    return false;
}

// Shows what reached the hand-started sidecar alone, where sidecarLog would mix in the requests
// made before it.
QString AppScenario::handSidecarLog() const
{
    return readText(path(QStringLiteral("sidecar/logs/by_hand.log")));
}

// Writes a changed copy of the demo data and returns its path; the original stays as it is. The
// caller has to hand the path to a sidecar. The same name overwrites the earlier copy.
QString AppScenario::writeDemoData(const QString &name, const std::function<void(QJsonObject &set)> &change)
{
    QFile demo(QStringLiteral(NUVRA_FAKE_SIDECAR_DEMO_DATA));
    EXPECT_TRUE(demo.open(QIODevice::ReadOnly));
    QJsonObject set = QJsonDocument::fromJson(demo.readAll()).object();
    change(set);
    const QString file = path(QStringLiteral("data-with-%1.json").arg(name));
    QFile out(file);
    EXPECT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
    out.write(QJsonDocument(set).toJson());
    return file;
}

namespace
{

// The sender and the remote id are both the chat's id, as in a conversation with one person.
QJsonObject incomingMessage(const QString &chatId, const QString &messageId, const QString &text)
{
    return {{QStringLiteral("id"), messageId},
            {QStringLiteral("sender_jid"), chatId},
            {QStringLiteral("sender_display_name"), QStringLiteral("Newcomer")},
            {QStringLiteral("timestamp"), QStringLiteral("now")},
            {QStringLiteral("direction"), QStringLiteral("incoming")},
            {QStringLiteral("type"), QStringLiteral("text")},
            {QStringLiteral("text"), text},
            {QStringLiteral("key_remote_jid"), chatId},
            {QStringLiteral("key_from_me"), false}};
}

} // namespace

// The new chat goes to the front of the list. The message id also names the file, so two calls
// with different message ids give two files, each with one added chat.
QString AppScenario::demoDataWithNewChat(const QString &chatId, const QString &messageId, const QString &text)
{
    return writeDemoData(messageId, [&](QJsonObject &set) {
        QJsonArray chats = set.value(QStringLiteral("chats")).toArray();
        chats.prepend(QJsonObject{{QStringLiteral("id"), chatId},
                                  {QStringLiteral("jid"), chatId},
                                  {QStringLiteral("name"), QStringLiteral("Newcomer")},
                                  {QStringLiteral("display_name"), QStringLiteral("Newcomer")},
                                  {QStringLiteral("is_group"), false},
                                  {QStringLiteral("messages"), QJsonArray{incomingMessage(chatId, messageId, text)}}});
        // toArray gave a copy, so the changed list has to be put back.
        set.insert(QStringLiteral("chats"), chats);
    });
}

// Adds the message at the end of the given chat. If no chat has that id, the copy equals the demo
// data, and no failure is raised here.
QString AppScenario::demoDataWithNewMessage(const QString &chatId, const QString &messageId, const QString &text,
                                            bool fromMe)
{
    return writeDemoData(messageId, [&](QJsonObject &set) {
        QJsonArray chats = set.value(QStringLiteral("chats")).toArray();
        for (qsizetype i = 0; i < chats.size(); ++i) {
            QJsonObject chat = chats[i].toObject();
            if (chat.value(QStringLiteral("id")).toString() != chatId)
                continue;
            QJsonArray messages = chat.value(QStringLiteral("messages")).toArray();
            QJsonObject message = incomingMessage(chatId, messageId, text);
            // A message of one's own keeps the chat as its remote id, but its sender is the first
            // of the account's own ids and it carries no display name.
            if (fromMe) {
                message.insert(QStringLiteral("sender_jid"),
                               set.value(QStringLiteral("own_jids")).toArray().at(0).toString());
                message.remove(QStringLiteral("sender_display_name"));
                message.insert(QStringLiteral("direction"), QStringLiteral("outgoing"));
                message.insert(QStringLiteral("key_from_me"), true);
            }
            messages.append(message);
            // Array, chat and messages are all copies, so the change is carried back level by
            // level: messages into the chat, the chat into the array, and the array into the set
            // after the loop.
            chat.insert(QStringLiteral("messages"), messages);
            chats[i] = chat;
        }
        set.insert(QStringLiteral("chats"), chats);
    });
}

// Occupies the app's port range from a process that belongs to another user, and returns once all
// ports are taken. It needs root, because the child gives up its identity for another; without it
// the result is false, and the caller has to deal with that.
bool AppScenario::holdPortsAsAnotherUser()
{
    constexpr uid_t nobody = 65534;
    if (::geteuid() != 0)
        return false;
    int ready[2];
    // Close-on-exec keeps both ends out of programs started later. The child below does not exec,
    // so it keeps its copies.
    if (::pipe2(ready, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        // Only calls that are safe after a fork in a threaded process.
        ::close(ready[0]);
        // The order matters: groups and group id have to change while the process is still root,
        // since it may no longer do so after its user id has changed.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0 ||
            ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(2);
        for (int port = m_ports.first; port <= m_ports.last; ++port) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            // Connections of the app's last sidecar may still linger there.
            const int reuse = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(uint16_t(port));
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
                ::listen(fd, 16) != 0)
                ::_exit(3);
        }
        // The byte is sent after the last port is listening, so the parent never goes on with the
        // range half taken.
        const char mark = 'k';
        if (::write(ready[1], &mark, 1) != 1)
            ::_exit(4);
        // The sockets live as long as this process, which therefore sleeps until TearDown kills
        // it.
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    // Noted before the wait, so that TearDown also reaps a child that failed.
    m_portHolder = child;
    char mark = 0;
    pollfd waiting{ready[0], POLLIN, 0};
    // The parent has closed its own writing end. If the child exits early, the pipe is at its end:
    // poll returns 1, read returns 0, and the result is false without waiting out the time.
    const bool held = ::poll(&waiting, 1, testing::defaultWaitMs) == 1 && ::read(ready[0], &mark, 1) == 1;
    ::close(ready[0]);
    return held && mark == 'k';
}

std::unique_ptr<NuvraChatLocalDb> AppScenario::openCache()
{
    // The app's names and folders place the file; its key comes from the
    // keyring through the app's own plug-in.
    QCoreApplication::setApplicationName(QStringLiteral("nuvra_chat"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("nuvrad.com"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(path(QStringLiteral("data"))));
    // The plug-in and its handler are made once and serve later calls too, until TearDown removes
    // them. The database looks for its key through this channel, so they have to be there before
    // it is opened.
    if (!m_plugin) {
        m_plugin = std::make_unique<native_secrets::NuvraChatNativeSecretsPlugin>(
            native_secrets::makeSystemKeychainBackend(path(QStringLiteral("keychain.lock"))));
        native_secrets::NuvraChatNativeSecretsPlugin *plugin = m_plugin.get();
        engine::ChannelRegistry::instance().setHandler(
            secretsChannel, [plugin](const engine::MethodCall &call, const engine::MethodResult &result) {
                plugin->handle(call, result);
            });
    }
    try {
        return testing::runTask(openNuvraChatCacheDb());
    } catch (const std::exception &error) {
        // The exception ends here as a recorded failure and a null result, so callers have to
        // check the pointer before they use it.
        ADD_FAILURE() << "the cache does not open: " << error.what();
    }
    return nullptr;
}

// The query has to return at least one row with a number in a column called n. A COUNT without
// grouping gives one row even when nothing matches.
qint64 AppScenario::count(NuvraChatLocalDb &db, const QString &sql)
{
    return testing::runTask(db.run(
        [sql](NuvraChatDbSession &session) { return session.customSelect(sql).front().readInt(QStringLiteral("n")); }));
}

::testing::AssertionResult AppScenario::chatListCached()
{
    // Waiting for the request first separates two failures: a list that was never fetched and one
    // that was fetched but not stored.
    if (!waitForSidecarLine(QStringLiteral("GET /chats 200")))
        return ::testing::AssertionFailure() << "the app never fetched the chat list";
    auto db = openCache();
    if (!db)
        return ::testing::AssertionFailure() << "the cache does not open";
    const bool filled = waitForCount(*db, QStringLiteral("SELECT COUNT(*) AS n FROM chats"), primaryDemoChats());
    // Closed before the result is looked at, so that both outcomes leave the cache closed.
    db->close();
    if (!filled)
        return ::testing::AssertionFailure() << "the cache never held every chat";
    return ::testing::AssertionSuccess();
}

bool AppScenario::waitForCount(NuvraChatLocalDb &db, const QString &sql, qint64 atLeast, const QString &progressSql)
{
    // Shared by the two functions below: the condition stores the latest count here, and without a
    // progressSql that count also serves as the measure of progress. A separate query helps when
    // the awaited rows appear late while others are still being written.
    qint64 last = -1;
    const ::testing::AssertionResult reached = testing::waitUntilWhileProgressing(
        QStringLiteral("%1 to reach %2").arg(sql).arg(atLeast),
        [&] {
            last = count(db, sql);
            return last >= atLeast;
        },
        [&] { return progressSql.isEmpty() ? last : count(db, progressSql); });
    if (!reached)
        ADD_FAILURE() << reached.message() << "\n"
                      << sql.toStdString() << " stayed at " << last << ", wanted " << atLeast << "\nsidecar log:\n"
                      << sidecarLog().right(3000).toStdString() << "\n"
                      << appEndReport();
    return bool(reached);
}

namespace
{

// The first chat of the demo data that has messages.
struct DemoChat {
    QString id;
    QString name;
};

// The demo's first chat with messages, or its nth other.
DemoChat demoChatWithMessages(int nth = 0)
{
    QFile demo(QStringLiteral(NUVRA_FAKE_SIDECAR_DEMO_DATA));
    EXPECT_TRUE(demo.open(QIODevice::ReadOnly));
    for (const QJsonValue &value :
         QJsonDocument::fromJson(demo.readAll()).object().value(QStringLiteral("chats")).toArray()) {
        const QJsonObject chat = value.toObject();
        // The counter goes down only for chats that have messages, because the test before it
        // fails first for the others. With nth = 1 the first such chat compares 1 with 0 and
        // lowers it, and the second matches.
        if (!chat.value(QStringLiteral("messages")).toArray().isEmpty() && nth-- == 0)
            return {chat.value(QStringLiteral("id")).toString(), chat.value(QStringLiteral("name")).toString()};
    }
    // With too few such chats both fields are empty, which tapTheChat and openAChatInAFirstRun
    // check by the id.
    return {};
}

} // namespace

QString AppWithAChatOpen::tapTheChat(int nth)
{
    const DemoChat chat = demoChatWithMessages(nth);
    EXPECT_FALSE(chat.id.isEmpty());
    // The row in the list is named after the chat's name, the composer after its id.
    const QString row = QStringLiteral("nuvra_chat-chat-nav-item-") + chat.name;
    const QString composer = QStringLiteral("nuvra_chat-manual-composer-") + chat.id;
    // One tap: a second one on the selected row would clear the selection.
    EXPECT_TRUE(eventually([&] {
        return drive({QStringLiteral("tap"), row}) == QLatin1String("ok");
    })) << drive({QStringLiteral("names")}).toStdString();
    // The tap is done when the chat's own composer and the list of messages are both visible; a
    // composer for another chat would not do.
    EXPECT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), composer}) == QLatin1String("yes") &&
               drive({QStringLiteral("shown"), QStringLiteral("nuvra_chat-message-timeline-list")}) ==
                   QLatin1String("yes");
    })) << drive({QStringLiteral("names")}).toStdString();
    return chat.id;
}

// Takes a fresh app as far as an open chat, quits it, and makes sure that the selection survived
// in the cache and the sidecar has gone. A test can then start from there. As it returns a value
// it cannot use ASSERT macros, so it tests its pointers itself.
QString AppWithAChatOpen::openAChatInAFirstRun()
{
    const DemoChat chat = demoChatWithMessages();
    EXPECT_FALSE(chat.id.isEmpty());
    // startApp reads this setting, so it has to be made first.
    useDriver();
    startApp();
    auto db = openCache();
    EXPECT_NE(db, nullptr);
    if (!db)
        return {};
    // The row to be tapped exists only once the chats are loaded, so the full list is awaited
    // first.
    EXPECT_TRUE(waitForCount(*db, QStringLiteral("SELECT COUNT(*) AS n FROM chats"), primaryDemoChats()));
    db->close();
    tapTheChat();
    // The selection and the chat's messages are in the cache.
    const QString selected =
        QStringLiteral("SELECT COUNT(*) AS n FROM navs WHERE selected_chat_id = '%1'").arg(chat.id);
    const QString messages = QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE chat_id = '%1'").arg(chat.id);
    db = openCache();
    // Both rows have to be in the cache before the app is told to quit; otherwise the check after
    // quitting could not tell a lost selection from one that was never written.
    EXPECT_TRUE(db && waitForCount(*db, selected, 1) && waitForCount(*db, messages, 1));
    if (db)
        db->close();
    quitApp();
    db = openCache();
    EXPECT_TRUE(db && count(*db, selected) == 1) << "the selection is kept";
    if (db)
        db->close();
    // The app ended its sidecar: its port is free once it has gone.
    const auto sidecar = sidecarPid();
    EXPECT_TRUE(sidecar);
    if (sidecar) {
        EXPECT_TRUE(eventually([&] { return !QFile::exists(QStringLiteral("/proc/%1").arg(*sidecar)); }));
    }
    return chat.id;
}

void AppWithAChatOpen::startWithTheComposer(const QString &chatId)
{
    startApp();
    const QString composer = QStringLiteral("nuvra_chat-manual-composer-") + chatId;
    // The composer can be visible before sending is possible, so the notice must be gone as well.
    // While the driver does not answer, the reply is empty and matches neither yes nor no, so the
    // wait goes on.
    ASSERT_TRUE(whileTheAppWorks(QStringLiteral("a composer that can send"), [&] {
        return drive({QStringLiteral("shown"), composer}) == QLatin1String("yes") &&
               drive({QStringLiteral("shown"), sendingUnavailable}) == QLatin1String("no");
    })) << drive({QStringLiteral("names")}).toStdString();
}

// The text is typed once, while the click is repeated until it is accepted. Tabs and newlines
// cannot be part of the text, since the driver's request uses them as separators.
void AppWithAChatOpen::sendFromTheComposer(const QString &text)
{
    ASSERT_EQ(drive({QStringLiteral("type"), draftField, text}), QStringLiteral("ok"));
    ASSERT_TRUE(eventually([&] { return drive({QStringLiteral("click"), sendButton}) == QLatin1String("ok"); }));
}

::testing::AssertionResult AppWithAChatOpen::composerFieldHolds(const QString &text)
{
    // The driver's answers come back trimmed, so a text with blanks at either end would never
    // match.
    if (!eventually([&] {
            return drive({QStringLiteral("enabled"), draftField}) == QLatin1String("yes") &&
                   drive({QStringLiteral("text"), draftField}) == text;
        }))
        return ::testing::AssertionFailure()
               << "the field holds \"" << drive({QStringLiteral("text"), draftField}).toStdString()
               << "\", enabled: " << drive({QStringLiteral("enabled"), draftField}).toStdString();
    return ::testing::AssertionSuccess();
}

// Follows a message whose sending got no confirmation: the sidecar logs the given line, the text
// stands in the field again, and the notice appears.
void AppWithAChatOpen::sendAndSeeItKeptAsMayHaveGone(const QString &text, const QString &sidecarLine)
{
    sendFromTheComposer(text);
    // A failed assertion in sendFromTheComposer leaves only that function, so this check is what
    // stops the steps below.
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(waitForSidecarLine(sidecarLine));
    ASSERT_TRUE(composerFieldHolds(text));
    ASSERT_TRUE(eventually([&] { return drive({QStringLiteral("shown"), sendNotConfirmed}) == QLatin1String("yes"); }));
}

// The id goes into the SQL as it is, so it must not contain a single quote. The column is called n
// because count reads it by that name.
QString messageRowsWithId(const QString &id)
{
    return QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE id = '%1'").arg(id);
}

// Finds sent messages by their text, for cases where the test does not know the id. Both values
// are put in unescaped and must be free of single quotes.
QString sentRowsWithText(const QString &chatId, const QString &text)
{
    return QStringLiteral("SELECT COUNT(*) AS n FROM messages WHERE chat_id = '%1' AND direction = 'outgoing' "
                          "AND text = '%2'")
        .arg(chatId, text);
}

} // namespace nuvra_chat::scenarios
