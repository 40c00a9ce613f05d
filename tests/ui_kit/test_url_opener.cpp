#include "support/nuvra_chat_screen_support.h"
#include "utils/nuvra_chat_snack_bars.h"
#include "utils/nuvra_chat_url_opener.h"

#include "support/nuvra_chat_test_support.h"

#include <QDir>
#include <QFile>
#include <QMimeDatabase>
#include <QTemporaryDir>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

using namespace nuvra_chat;
using nuvra_chat::testing::runTask;

namespace
{

class UrlOpenerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        nuvra_chat::testing::useTestTheme();
        SnackBarCenter::instance().dismiss();
        opener.setLauncher([this](const QUrl &url) {
            opened.append(url);
            return true;
        });
        opener.setSidecar(QUrl(QStringLiteral("http://127.0.0.1:8791")), QStringLiteral("s3cr3t-token"));
    }
    void TearDown() override { SnackBarCenter::instance().dismiss(); }
    bool refusedWithNotice() const
    {
        const auto &notice = SnackBarCenter::instance().current();
        return notice && notice->message == UrlOpener::refusedMessage;
    }

    UrlOpener opener;
    QList<QUrl> opened;
};

} // namespace

TEST_F(UrlOpenerTest, OnlyWebMailAndPhoneAddressesLeaveTheApp)
{
    struct Case {
        const char *address;
        UrlOpener::Purpose purpose;
        bool opens;
    };
    using P = UrlOpener::Purpose;
    const Case cases[] = {
        {"https://example.com/a?b=c", P::Link, true},
        {"http://example.com", P::Link, true},
        {"HTTPS://EXAMPLE.COM", P::Link, true},
        {"mailto:someone@example.com", P::Link, true},
        {"tel:+491701234567", P::Link, true},
        {"geo:52.52,13.40?q=52.52,13.40", P::Location, true},
        {"geo:52.52,13.40", P::Link, false},
        {"file:///etc/passwd", P::Link, false},
        {"javascript:alert(1)", P::Link, false},
        {"smb://server/share", P::Link, false},
        {"nuvrachat://runtime/start?token=x", P::Link, false},
        {"example.com/no-scheme", P::Link, false},
        {"https://", P::Link, false},
        // Sidecar addresses stay inside the app.
        {"http://127.0.0.1:8791/media/abc?token=s3cr3t-token", P::Link, false},
        {"http://127.0.0.1:8791/health", P::Link, false},
        {"http://localhost:8795/contacts/avatar?jid=1&token=other", P::Link, false},
        {"https://example.com/?leak=s3cr3t-token", P::Link, false},
        // The token encoded, in the user part, the query, the path or the fragment.
        {"https://s%33cr3t-token@example.com/", P::Link, false},
        {"https://example.com/?leak=%73%33cr3t-token&x=%3F", P::Link, false},
        {"https://example.com/a%2Fs3cr3t%2Dtoken", P::Link, false},
        {"https://example.com/#s%33cr3t-token", P::Link, false},
        {"http://127.0.0.1:9000/page", P::Link, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.address);
        SnackBarCenter::instance().dismiss();
        opened.clear();
        const QUrl url(QString::fromLatin1(c.address));
        EXPECT_EQ(opener.canOpen(url, c.purpose), c.opens);
        EXPECT_EQ(runTask(opener.open(url, c.purpose)), c.opens);
        EXPECT_EQ(opened.size(), c.opens ? 1 : 0);
        EXPECT_EQ(refusedWithNotice(), !c.opens);
    }
}

// A mail link from a stranger cannot make the mail program attach a file.
TEST_F(UrlOpenerTest, MailLinksKeepOnlySubjectAndBody)
{
    const struct {
        const char *address;
        const char *launched;
    } cases[] = {
        {"mailto:a@example.com?subject=Hi&body=See%20you&attach=/home/u/.ssh/id_rsa",
         "mailto:a@example.com?subject=Hi&body=See%20you"},
        {"mailto:a@example.com?Attach=x&ATTACHMENT=y", "mailto:a@example.com"},
        {"mailto:a@example.com?%61ttach=/etc/passwd&Subject=x", "mailto:a@example.com?Subject=x"},
        {"mailto:a@example.com", "mailto:a@example.com"},
    };
    for (const auto &c : cases) {
        opened.clear();
        ASSERT_TRUE(runTask(opener.open(QUrl(QString::fromLatin1(c.address))))) << c.address;
        ASSERT_EQ(opened.size(), 1);
        EXPECT_EQ(opened.first().toString(QUrl::FullyEncoded), QString::fromLatin1(c.launched)) << c.address;
    }
}

TEST_F(UrlOpenerTest, LinkTextsGetAWebSchemeAndNonAddressesAreIgnored)
{
    EXPECT_TRUE(runTask(opener.openLink(QStringLiteral("www.example.com/path"))));
    EXPECT_TRUE(runTask(opener.openLink(QStringLiteral("  WWW.Example.com "))));
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://www.example.com/path")));
    EXPECT_EQ(opened[1].scheme(), QStringLiteral("https"));

    // Not an address at all: nothing happens, no notice.
    EXPECT_FALSE(runTask(opener.openLink(QStringLiteral("   "))));
    EXPECT_FALSE(runTask(opener.openLink(QStringLiteral("http://[::1"))));
    EXPECT_FALSE(SnackBarCenter::instance().current());
    // An address of a refused kind: a notice.
    EXPECT_FALSE(runTask(opener.openLink(QStringLiteral("ftp://example.com/file"))));
    EXPECT_TRUE(refusedWithNotice());
    EXPECT_EQ(opened.size(), 2);
}

TEST_F(UrlOpenerTest, AFailedLaunchAnswersFalseWithoutANotice)
{
    opener.setLauncher([](const QUrl &) { return false; });
    EXPECT_FALSE(runTask(opener.open(QUrl(QStringLiteral("https://example.com")))));
    EXPECT_FALSE(SnackBarCenter::instance().current());
}

TEST_F(UrlOpenerTest, LocalFilesTheAppWroteOpenInTheirProgram)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("report.pdf"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("%PDF-1.4");
    file.close();
    opener.setHandlerLookup([](const QString &type) {
        return type == QLatin1String("application/pdf") ? QStringLiteral("viewer.desktop") : QString();
    });
    EXPECT_TRUE(runTask(opener.openLocalFile(path)));
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(path));
    EXPECT_FALSE(runTask(opener.openLocalFile(dir.filePath(QStringLiteral("missing.pdf")))));
    EXPECT_FALSE(runTask(opener.openLocalFile(dir.path())));
    // Nothing is handed on for a file no program opens.
    const QString blob = dir.filePath(QStringLiteral("blob.bin"));
    QFile other(blob);
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    other.write(QByteArray(64, '\x01'));
    other.close();
    EXPECT_FALSE(runTask(opener.openLocalFile(blob)));
    EXPECT_EQ(opened.size(), 1);
}

namespace
{

// Stand-ins for the desktop's programs, first on PATH while it lives:
// `xdg-mime` writes down each type it is asked about and answers with the
// file "answer" only once the test (on the window's thread) writes it, so a
// lookup made on that thread could never succeed; `xdg-open` writes down
// what it opens.
class StandInDesktop
{
public:
    StandInDesktop()
    {
        const QString bin = dir.filePath(QStringLiteral("bin"));
        EXPECT_TRUE(QDir().mkpath(bin));
        const QByteArray state = QFile::encodeName(dir.path());
        // Answers within a minute.
        script(bin, "xdg-mime",
               "echo \"$3\" >> '" + state + "/asked'\n" + "i=0; while [ ! -e '" + state +
                   "/answer' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n" + "cat '" + state + "/answer'\n");
        script(bin, "xdg-open", "echo \"$1\" >> '" + state + "/opened'\n");
        qputenv("PATH", QFile::encodeName(bin) + ':' + path);
    }
    ~StandInDesktop() { qputenv("PATH", path); }

    QStringList lines(const char *name) const
    {
        QFile file(dir.filePath(QString::fromLatin1(name)));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    void answer(const QByteArray &program) const
    {
        QFile file(dir.filePath(QStringLiteral("answer")));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(program);
    }
    // Runs the opening with the next question unanswered until it has been
    // asked while this thread ran on; then answers `program`. The opening's
    // answer, none when it never came.
    std::optional<bool> openAnsweredLater(std::function<QCoro::Task<bool>()> open, const QByteArray &program) const
    {
        QFile::remove(dir.filePath(QStringLiteral("asked")));
        QFile::remove(dir.filePath(QStringLiteral("answer")));
        std::optional<bool> opened;
        nuvra_chat::detach([](std::function<QCoro::Task<bool>()> run, std::optional<bool> *answer) -> QCoro::Task<> {
            *answer = co_await run();
        }(std::move(open), &opened));
        EXPECT_TRUE(nuvra_chat::testing::waitUntil([&] { return !lines("asked").isEmpty(); }));
        EXPECT_FALSE(opened.has_value());
        answer(program);
        EXPECT_TRUE(nuvra_chat::testing::waitUntil([&] { return opened.has_value(); }));
        return opened;
    }

    QTemporaryDir dir;

private:
    static void script(const QString &bin, const char *name, const QByteArray &body)
    {
        QFile out(QDir(bin).filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("#!/bin/sh\n" + body);
        out.close();
        out.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }

    const QByteArray path = qgetenv("PATH");
};

} // namespace

// The desktop's lookup is a program that can take seconds: the window's
// thread never waits for it. A program found is kept and launched with:
// neither a second opening nor the launcher asks again; a type with no
// program is asked again next time.
TEST(UrlOpenerDesktop, TheProgramIsAskedOffTheWindowThreadOnceAndLaunchedWithTheAnswer)
{
    StandInDesktop desktop;
    const QString plan = desktop.dir.filePath(QStringLiteral("plan.pdf"));
    {
        QFile out(plan);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("%PDF-1.4\n");
    }

    UrlOpener opener;
    // A type with no program: the answer is no, and asked again next time.
    desktop.answer("");
    EXPECT_FALSE(runTask(opener.hasProgramForFile(QStringLiteral("clip.avi"))));
    EXPECT_FALSE(runTask(opener.hasProgramForFile(QStringLiteral("clip.avi"))));
    const QMimeType video = QMimeDatabase().mimeTypeForName(QStringLiteral("video/x-msvideo"));
    const QStringList videoTypes = QStringList{video.name()} + video.allAncestors();
    EXPECT_EQ(desktop.lines("asked"), videoTypes + videoTypes);

    // Asked while this thread runs on, and answered from it.
    EXPECT_EQ(desktop.openAnsweredLater([&opener, plan] { return opener.openLocalFile(plan); }, "viewer.desktop\n"),
              std::optional(true));
    EXPECT_TRUE(runTask(opener.hasProgramForFile(QStringLiteral("other.pdf"))));
    EXPECT_TRUE(runTask(opener.openLocalFile(plan)));
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return desktop.lines("opened").size() == 2; }));
    EXPECT_EQ(desktop.lines("opened"), QStringList(2, plan));
    EXPECT_EQ(desktop.lines("asked"), QStringList{QStringLiteral("application/pdf")});
}

// A link as a file: the program for its scheme is asked off the window's
// thread and kept; a scheme with no program answers false (its caller says
// so) and is asked again next time.
TEST(UrlOpenerDesktop, ALinksProgramIsAskedOffTheWindowThreadOnceAndLaunchedWithTheAnswer)
{
    StandInDesktop desktop;
    UrlOpener opener;
    const QUrl first(QStringLiteral("mailto:a@example.com"));
    const QUrl second(QStringLiteral("mailto:b@example.com"));
    const QString mailType = QStringLiteral("x-scheme-handler/mailto");
    desktop.answer("");
    EXPECT_FALSE(runTask(opener.open(first)));
    EXPECT_FALSE(runTask(opener.openLink(first.toString())));
    EXPECT_EQ(desktop.lines("asked"), QStringList(2, mailType));
    EXPECT_TRUE(desktop.lines("opened").isEmpty());

    EXPECT_EQ(desktop.openAnsweredLater([&opener, first] { return opener.open(first); }, "mail.desktop\n"),
              std::optional(true));
    EXPECT_TRUE(runTask(opener.open(second)));
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return desktop.lines("opened").size() == 2; }));
    EXPECT_EQ(desktop.lines("opened"), (QStringList{first.toString(), second.toString()}));
    EXPECT_EQ(desktop.lines("asked"), QStringList{mailType});
}

// A browser named in the environment opens web addresses itself, so the
// desktop's launcher asks for no program: nor does the opening wait for the
// desktop's lookup (a program that can take seconds) before it starts.
TEST(UrlOpenerDesktop, AWebLinkABrowserNamedOpensIsStartedWithoutAskingTheDesktop)
{
    StandInDesktop desktop;
    desktop.answer("");
    const struct Browser {
        Browser() { qputenv("BROWSER", "stand-in-browser"); }
        ~Browser()
        {
            if (wasSet)
                qputenv("BROWSER", before);
            else
                qunsetenv("BROWSER");
        }
        const bool wasSet = qEnvironmentVariableIsSet("BROWSER");
        const QByteArray before = qgetenv("BROWSER");
    } browser;
    UrlOpener opener;
    const QUrl link(QStringLiteral("https://example.com/plan"));
    EXPECT_TRUE(runTask(opener.open(link)));
    ASSERT_TRUE(nuvra_chat::testing::waitUntil([&] { return !desktop.lines("opened").isEmpty(); }));
    EXPECT_EQ(desktop.lines("opened"), QStringList{link.toString()});
    EXPECT_EQ(desktop.lines("asked"), QStringList());
}

// The desktop's opener starts whether or not anything can open the address,
// so the launcher answers from the programs registered for it: a geo address
// without one fails at once (its caller then opens the web map), as does a
// file of a type no program takes.
TEST(UrlOpenerDesktop, OpensOnlyWhatARegisteredProgramTakes)
{
    QStringList asked;
    QList<QUrl> started;
    const auto launcher = UrlOpener::desktopLauncher(
        [&asked](const QString &type) {
            asked << type;
            if (type == QLatin1String("x-scheme-handler/https"))
                return QStringLiteral("browser.desktop");
            // A plain text viewer takes source files too (they are a kind of text).
            if (type == QLatin1String("application/pdf") || type == QLatin1String("text/plain"))
                return QStringLiteral("viewer.desktop");
            return QString();
        },
        [&started](const QUrl &url) {
            started << url;
            return true;
        });
    QTemporaryDir dir;
    const auto file = [&dir](const char *name, const QByteArray &bytes) {
        QFile out(dir.filePath(QString::fromLatin1(name)));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
        return QUrl::fromLocalFile(out.fileName());
    };
    const struct {
        QUrl url;
        bool opens;
    } cases[] = {
        {QUrl(QStringLiteral("geo:52.52,13.4?q=52.52,13.4")), false},
        {QUrl(QStringLiteral("HTTPS://example.com/")), true},
        {QUrl(QStringLiteral("mailto:a@example.com")), false},
        {file("plan.pdf", "%PDF-1.4\n"), true},
        {file("main.c", "int main(void) { return 0; }\n"), true},
        {file("blob.bin", QByteArray(64, '\x01')), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url.toString().toStdString());
        started.clear();
        EXPECT_EQ(launcher(c.url), c.opens);
        EXPECT_EQ(started, c.opens ? QList<QUrl>{c.url} : QList<QUrl>{});
    }
    EXPECT_TRUE(asked.contains(QStringLiteral("x-scheme-handler/geo")));
    EXPECT_TRUE(asked.contains(QStringLiteral("text/x-csrc")));

    // A starter that cannot start answers false, even with a program registered.
    const auto failing = UrlOpener::desktopLauncher([](const QString &) { return QStringLiteral("any.desktop"); },
                                                    [](const QUrl &) { return false; });
    EXPECT_FALSE(failing(QUrl(QStringLiteral("https://example.com/"))));
}
