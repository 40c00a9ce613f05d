// The desktop's D-Bus activation: links handed over the session bus (no
// command line), and the installed entry and bus service that make the
// desktop use it.
#include "host_test_support.h"
#include "support/nuvra_chat_test_support.h"

#include "nuvra_chat_desktop_activation.h"
#include "nuvra_chat_single_instance.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace test_desktop_activation
{
using namespace nuvra_chat::runner;
using nuvra_chat::host_testing::readFile;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::waitUntil;

namespace
{

// The running app's service on the test's session bus, and the desktop's
// side: another connection, as another process would call.
class SessionBusActivation : public ::testing::Test
{
protected:
    // Without a session bus the test is skipped, not failed. The signal is connected before the
    // service goes on the bus, so no request can arrive unrecorded. The second connection is
    // opened under its own name because sessionBus() would return the one the service is
    // registered on.
    void SetUp() override
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected())
            GTEST_SKIP() << "no session bus";
        QObject::connect(&service, &DesktopActivationService::requestReceived,
                         [this](const QStringList &urls) { received.append(urls); });
        ASSERT_TRUE(service.registerOn(bus));
        desktop = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("desktop"));
        ASSERT_TRUE(desktop.isConnected());
    }

    // Qt keeps named connections for the whole process, so this one is dropped for the next test
    // to open afresh. It also runs after a skipped SetUp, when there is nothing to drop.
    void TearDown() override { QDBusConnection::disconnectFromBus(QStringLiteral("desktop")); }

    // Has to be asynchronous: the service lives in this same thread and answers only while events
    // are processed, so a blocking call would hold up its own reply. Callers wait with waitUntil,
    // which keeps the events going.
    QDBusPendingCall call(const char *method, const QVariantList &arguments)
    {
        QDBusMessage message = QDBusMessage::createMethodCall(
            QString::fromLatin1(desktopApplicationId), QString::fromLatin1(desktopApplicationPath),
            QStringLiteral("org.freedesktop.Application"), QString::fromLatin1(method));
        message.setArguments(arguments);
        return desktop.asyncCall(message);
    }

    DesktopActivationService service;
    QList<QStringList> received;
    // QDBusConnection has no default constructor; the empty name makes an unconnected placeholder
    // until SetUp assigns the real one.
    QDBusConnection desktop{QString()};
};

// Follows four calls from the desktop's side to the signal they cause. The first brings a link,
// which has to arrive whole, fragment included. The three sent after it may add just one entry
// between them, an empty list, which is how a request without links is reported.
TEST_F(SessionBusActivation, LinksComeOverTheSessionBusAndAnActivationShowsTheWindow)
{
    DesktopActivationService second;
    EXPECT_FALSE(second.registerOn(QDBusConnection::sessionBus())) << "the name is the running instance's";

    const QString link = QStringLiteral("nuvrachat://auth/callback#access_token=a-0123&refresh_token=r-4567");
    QDBusPendingCall open = call("Open", {QStringList{link}, QVariantMap{}});
    ASSERT_TRUE(waitUntil([&] { return open.isFinished(); }));
    EXPECT_FALSE(open.isError()) << open.error().message().toStdString();
    QDBusPendingCall nothing = call("Open", {QStringList{}, QVariantMap{}});
    QDBusPendingCall activate = call("Activate", {QVariantMap{}});
    QDBusPendingCall action = call("ActivateAction", {QStringLiteral("quit"), QVariantList{}, QVariantMap{}});
    ASSERT_TRUE(waitUntil([&] { return activate.isFinished() && action.isFinished() && nothing.isFinished(); }));
    EXPECT_FALSE(activate.isError()) << activate.error().message().toStdString();
    // The replies alone do not show that nothing more is coming; this leaves time for a surplus
    // signal to turn up before the list is compared.
    drainEvents(50);
    EXPECT_EQ(received, (QList<QStringList>{QStringList{link}, QStringList{}}));
}

// Tries both limits from each side, the number of links and their total size, and checks the reply
// as well as what was passed on.
TEST_F(SessionBusActivation, AnOpenPastTheLimitsOfAHandOverIsRefusedWithoutOpeningAnything)
{
    // Plain ASCII, so its size() in characters is also its size in bytes and can be subtracted
    // from the byte limit below.
    const QString link = QStringLiteral("nuvrachat://runtime/start?token=");
    // The limit counts the UTF-8 the bus carries: a megabyte of it is taken
    // whole, one byte more is not, and a character of two bytes counts twice.
    const QString megabyte = link + QString(kMaxInstanceRequestBytes - link.size(), QLatin1Char('x'));
    // Half of the remaining bytes plus one character always ends past the limit: 100 bytes left
    // would give 51 characters, which take 102 bytes. Counted in characters the text is only about
    // half the limit, so a check on size() would let it through.
    const QString twoByteCharacters = link + QString((kMaxInstanceRequestBytes - link.size()) / 2 + 1, QChar(0xE9));
    const struct {
        const char *what;
        QStringList uris;
        bool taken;
    } cases[] = {
        {"the most links one call may bring", QStringList(kMaxInstanceRequestUrls, link), true},
        {"one link more", QStringList(kMaxInstanceRequestUrls + 1, link), false},
        {"a megabyte of text", QStringList{megabyte}, true},
        {"a byte more than a megabyte", QStringList{megabyte + QLatin1Char('x')}, false},
        {"a megabyte and a byte in two-byte characters", QStringList{twoByteCharacters}, false},
    };
    for (const auto &c : cases) {
        // All cases share one service and one list, so entries of the case before must go first.
        received.clear();
        const QDBusPendingCall open = call("Open", {c.uris, QVariantMap{}});
        ASSERT_TRUE(waitUntil([&] { return open.isFinished(); })) << c.what;
        EXPECT_EQ(open.isError(), !c.taken) << c.what;
        if (!c.taken) {
            // The exact type matters: a call that failed for another reason, such as no reply,
            // would also be an error.
            EXPECT_EQ(open.error().type(), QDBusError::LimitsExceeded) << c.what;
        }
        // A refused call must not emit either, and a late signal would show only after events have
        // run.
        drainEvents(20);
        EXPECT_EQ(received, c.taken ? QList<QStringList>{c.uris} : QList<QStringList>{}) << c.what;
    }
}

// Runs the real install script against a temporary home and reads back what it left there. The
// order counts: the old entry and the icons must exist before the script runs, and its exit code
// is checked before any file is read.
TEST(DesktopActivation, TheInstalledEntryIsActivatableUnderTheNameOfItsBusService)
{
    // Comes from the environment the test is run in; the entry and service files to install are
    // taken from this folder.
    const QString build = qEnvironmentVariable("NUVRA_CHAT_BUILD_DIR");
    ASSERT_FALSE(build.isEmpty());
    QTemporaryDir home;
    const QString data = home.filePath(QStringLiteral("data"));
    // QFile does not create missing folders, so opening the old entry would fail without this.
    QDir().mkpath(data + QStringLiteral("/applications"));
    // An entry of an earlier version under the old name goes.
    QFile old(data + QStringLiteral("/applications/nuvra_chat.desktop"));
    // Opening for writing creates the file; it stays empty, as only its presence is checked later.
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.close();

    // The icon the app's windows show, written as the install target writes it.
    const QString icons = home.filePath(QStringLiteral("icons"));
    QProcess writer;
    writer.setProcessChannelMode(QProcess::MergedChannels);
    writer.start(QStringLiteral(NUVRA_CHAT_ICON_WRITER), {icons});
    // Also false when the program could not be started, so the exit code is looked at only for a
    // run that ended.
    ASSERT_TRUE(writer.waitForFinished(nuvra_chat::testing::defaultWaitMs));
    ASSERT_EQ(writer.exitCode(), 0) << writer.readAll().toStdString();

    QProcess install;
    // Starts from the real environment so that the tools still find what they need, then points
    // the home, data and config folders into the temporary one, away from the user's own desktop
    // files.
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home.path());
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    install.setProcessEnvironment(environment);
    install.setProcessChannelMode(QProcess::MergedChannels);
    // CMake takes its arguments in order, so the -D values must stand before -P for the script to
    // see them.
    install.start(QStringLiteral(NUVRA_CHAT_CMAKE_COMMAND),
                  {QStringLiteral("-DDESKTOP_FILE=%1/runner/com.nuvrad.chat.desktop").arg(build),
                   QStringLiteral("-DSERVICE_FILE=%1/runner/com.nuvrad.chat.service").arg(build),
                   QStringLiteral("-DICON_DIR=%1").arg(icons), QStringLiteral("-P"),
                   QStringLiteral(NUVRA_CHAT_INSTALL_SCRIPT)});
    ASSERT_TRUE(install.waitForFinished(nuvra_chat::testing::defaultWaitMs));
    ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();

    const QString id = QString::fromLatin1(desktopApplicationId);
    const QString entry = readFile(data + QStringLiteral("/applications/%1.desktop").arg(id));
    const QString service = readFile(data + QStringLiteral("/dbus-1/services/%1.service").arg(id));
    // The line breaks on both sides make this match a whole line, not part of a longer key or
    // value. A missing file reads as empty and fails here.
    EXPECT_TRUE(entry.contains(QStringLiteral("\nDBusActivatable=true\n"))) << entry.toStdString();
    EXPECT_TRUE(entry.contains(QStringLiteral("MimeType=x-scheme-handler/nuvrachat;")));
    EXPECT_TRUE(service.contains(QStringLiteral("\nName=%1\n").arg(id))) << service.toStdString();
    // Only the start of the value is checked, the opening quote, since the path after it depends
    // on the build.
    EXPECT_TRUE(service.contains(QStringLiteral("\nExec=\""))) << service.toStdString();
    EXPECT_FALSE(QFile::exists(old.fileName()));

    // The entry names the app's own icon, installed in the user's icon theme
    // at the sizes a desktop looks for: a round mark, clear at its corners.
    EXPECT_TRUE(entry.contains(QStringLiteral("\nIcon=%1\n").arg(id))) << entry.toStdString();
    // For 16 the path ends in 16x16/apps, and the pixels read are the corner (0, 0), which must be
    // transparent, and (8, 2), near the top of the middle column, which must be opaque. For 256
    // the second one is (128, 32).
    for (const int size : {16, 48, 256}) {
        const QImage icon(data + QStringLiteral("/icons/hicolor/%1x%1/apps/%2.png").arg(size).arg(id));
        // An image that failed to load has size 0 by 0 and stops the test here, before a pixel
        // outside it is read.
        ASSERT_EQ(icon.size(), QSize(size, size)) << size;
        EXPECT_EQ(qAlpha(icon.pixel(0, 0)), 0) << size;
        EXPECT_EQ(qAlpha(icon.pixel(size / 2, size / 8)), 255) << size;
    }
}

} // namespace

} // namespace test_desktop_activation
