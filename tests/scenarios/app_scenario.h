#pragma once

#include "database/cache/nuvra_chat_cache_database.h"
#include "nuvra_chat_runtime_urls.h"

#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nuvra_chat::native_secrets
{
class NuvraChatNativeSecretsPlugin;
}

namespace nuvra_chat::scenarios
{

// How the app's launch of its sidecar goes: the wrapper the app launches
// records the sidecar's arguments and its process id, then runs the fake
// sidecar with these extra arguments.
struct SidecarLaunch {
    QStringList extraArguments;
};

// One whole-app scenario: the real nuvra_chat process with folders, ports,
// a session bus and an unlocked keyring of its own, launching the fake
// sidecar executable through a recording wrapper.
class AppScenario : public ::testing::Test
{
protected:
    AppScenario();
    ~AppScenario() override;
    void SetUp() override;
    void TearDown() override;

    // What the next launch of the sidecar by the app runs (also a launch by
    // the running app).
    void setSidecarLaunch(SidecarLaunch launch);
    // Starts the app; the sidecar follows through the launcher.
    void startApp();
    // SIGTERM, as a desktop session ends it, and waits for the exit.
    void quitApp();
    // SIGTERM as soon as the app listens for later starts, while it is still
    // starting (its cache opening, its window not yet shown), and waits for
    // the exit.
    void quitAppWhileItStarts();
    bool appRunning() const;
    // The app ended by itself or was quit, with exit status 0.
    bool appEndedCleanly() const;
    // The loopback ports the app's sidecar may use.
    runner::PortRange appPorts() const { return m_ports; }
    // What the app wrote (its standard output and error) over all its starts.
    QString appLog() const;
    // How the app ended (its exit status, or the signal that ended it, and a
    // backtrace when it left a core), with the end of its log; or that it runs.
    std::string appEndReport();

    // The arguments the app gave its last sidecar (empty until it launched one).
    QStringList sidecarArguments() const;
    // The launched sidecar's process id (none until it ran).
    std::optional<qint64> sidecarPid() const;
    // Ends the sidecar the app launched, as a crash would.
    void killSidecar();
    // Runs the fake sidecar here, with the arguments the app gave its last
    // one and these extra ones (a sidecar that comes back on the same port).
    void startSidecarByHand(const QStringList &extraArguments);
    // What the sidecars wrote (one line per request).
    QString sidecarLog() const;
    // Waits until the sidecars' log holds `line` at least `times` times
    // (up to `ms`); a failure shows the end of both the sidecars' and the
    // app's logs.
    bool waitForSidecarLine(const QString &line, qsizetype times = 1, int ms = 90000);
    // What the sidecar started by hand wrote.
    QString handSidecarLog() const;

    // A copy of the demo data set with one more chat, newest of all, with
    // one message; returns its path.
    QString demoDataWithNewChat(const QString &chatId, const QString &messageId, const QString &text);
    // A copy of the demo data set with one more message, the newest, in a
    // chat it has (one the user wrote, with `fromMe`); returns its path.
    QString demoDataWithNewMessage(const QString &chatId, const QString &messageId, const QString &text,
                                   bool fromMe = false);

    // The app's whole log is printed when the test fails (not only its end).
    void captureAppLog() { m_captureLog = true; }
    // Programs of another user hold every port of the app's range: a child
    // process that runs as "nobody" listens on each until the test ends.
    // False (and nothing held) when this process may not change its user.
    bool holdPortsAsAnotherUser();

    // Runs the fake backend on a free loopback port; the app started next
    // uses it (through the loopback backend variables). With a folder it
    // keeps its sessions there, as the demo's backend does.
    void startBackend(const QString &dataFolder = {});
    // Ends the fake backend and starts it again on its port, keeping its
    // sessions in this folder (none: it forgets every session).
    void restartBackend(const QString &dataFolder);
    // What the fake backend wrote (one line per request, and the "mailed" links).
    QString backendLog() const;
    QString backendUrl() const { return m_backendUrl; }
    // The sign-in link the fake backend "mailed" last to this address; empty before.
    QString mailedSignInLink(const QString &address) const;
    // Waits for that link; empty, and the test failed, when none came.
    QString awaitMailedSignInLink(const QString &address);
    // The app started next loads the scenario driver (its hands: drive()).
    void useDriver() { m_useDriver = true; }
    // The app started next (and a second start) has this variable, over
    // what the scenario sets itself (the platform and a display, for an app
    // on an X server). The sidecar it launches stays offscreen.
    void setAppVariable(const QString &name, const QString &value) { m_appVariables.insert(name, value); }
    // The app started next launches a sidecar that exited again by itself,
    // as the app does; by default it leaves that to the test (which
    // restarts it by hand, on its port with its token).
    void letTheAppRelaunchItsSidecar() { m_appRelaunches = true; }
    // One request to the driver in the app ("shown", "type", "click"); its
    // answer, empty when the driver cannot be reached.
    QString drive(const QStringList &request);
    // Starts nuvra_chat once more, beside the running one, with these
    // arguments and the app's environment (without the driver), and waits
    // for it to end. Its exit status; -1 when it did not end normally.
    int runSecondStart(const QStringList &arguments);

    // The cache as the app keeps it, opened with the app's own code (the
    // key from the keyring on this test's bus). Null when it cannot be opened.
    std::unique_ptr<NuvraChatLocalDb> openCache();
    qint64 count(NuvraChatLocalDb &db, const QString &sql);
    // Waits until the opened cache answers the count with at least `atLeast`,
    // for as long as the count grows (or, given `progressSql`, that count
    // changes) within the usual deadline.
    bool waitForCount(NuvraChatLocalDb &db, const QString &sql, qint64 atLeast, const QString &progressSql = {});

    // The app fetched the chat list and its cache came to hold every chat of
    // the demo account (read over a connection of the test's own, closed
    // again).
    ::testing::AssertionResult chatListCached();

    int primaryDemoChats() const { return m_primaryDemoChats; }
    static bool eventually(const std::function<bool()> &condition, int ms = 90000);
    // Waits for what a start of the app leads to (the chat it opens, a
    // composer that can send over the sidecar it launched) for as long as the
    // app or its sidecar still works: a start under the sanitizers costs
    // them several processor-seconds each, which a machine four times busier
    // than its cores stretched past the usual deadline. One that stands still
    // fails after that deadline, with the sidecar's and the app's logs.
    ::testing::AssertionResult whileTheAppWorks(const QString &awaited, const std::function<bool()> &condition);

    QTemporaryDir dir;

private:
    QString path(const QString &relative) const { return dir.filePath(relative); }
    QString writeWrapper();
    QProcessEnvironment appEnvironment();
    QString writeDemoData(const QString &name, const std::function<void(QJsonObject &set)> &change);
    // Sends SIGTERM to the running app and expects it to end cleanly.
    void terminateApp(qint64 pid);

    runner::PortRange m_ports;
    SidecarLaunch m_launch;
    std::unique_ptr<QProcess> m_app;
    std::unique_ptr<QProcess> m_handSidecar;
    std::unique_ptr<QProcess> m_backend;
    QString m_backendUrl;
    quint16 m_backendPort = 0;
    QMap<QString, QString> m_appVariables;
    bool m_useDriver = false;
    bool m_captureLog = false;
    bool m_appRelaunches = false;
    qint64 m_portHolder = -1;
    // How the last app ended has been reported.
    bool m_endReported = false;
    std::unique_ptr<native_secrets::NuvraChatNativeSecretsPlugin> m_plugin;
    int m_primaryDemoChats = 0;
};

// The app with a chat open at its start, as after most starts.
class AppWithAChatOpen : public AppScenario
{
protected:
    // A first run fills the cache and the user opens the chat there, so the
    // next start opens it again. Returns the chat's id.
    QString openAChatInAFirstRun();
    // Taps that chat's row (or that of the demo's nth other chat with
    // messages) in the running app and waits until its messages and its
    // composer show. Returns the chat's id.
    QString tapTheChat(int nth = 0);
    // Starts the app with the chat open and waits until a send can go out.
    void startWithTheComposer(const QString &chatId);
    // Types the text into the composer and sends it.
    void sendFromTheComposer(const QString &text);
    // The field takes typing again (any send has ended) and holds this text.
    ::testing::AssertionResult composerFieldHolds(const QString &text);
    // Sends the text and waits until the sidecar logs `sidecarLine` for it;
    // the send ends without an answer that settles it, so the field holds
    // the text again and the composer says it may already have gone.
    void sendAndSeeItKeptAsMayHaveGone(const QString &text, const QString &sidecarLine);
};

// How many messages have this id (the test's own constant, never outside input).
QString messageRowsWithId(const QString &id);
// The user's own messages of a chat with this text (the test's own constants).
QString sentRowsWithText(const QString &chatId, const QString &text);

// Names of the widgets the sending scenarios look at.
inline const QString draftField = QStringLiteral("nuvra_chat-manual-composer-field");
inline const QString sendButton = QStringLiteral("nuvra_chat-composer-send-button");
inline const QString sendingUnavailable = QStringLiteral("nuvra_chat-composer-sending-unavailable");
inline const QString connectionBanner = QStringLiteral("nuvra_chat-runtime-connection-banner");
inline const QString sendNotConfirmed = QStringLiteral("nuvra_chat-composer-send-not-confirmed");

} // namespace nuvra_chat::scenarios
