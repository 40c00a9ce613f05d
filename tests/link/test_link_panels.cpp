// The account and runtime panels: what they show for each state of the link
// controller (a table over the pure rules), and the real widgets on the
// offscreen platform, driven by the link controller against the fake
// sidecar. The QR code on screen is read back with a second decoder
// (zbarimg), so what the phone sees is what the sidecar sent.
#include "data/controller/nuvra_chat_data_controller.h"
#include "nuvra_chat_fake_sidecar_server.h"
#include "runtime/nuvra_chat_auth_controller.h"
#include "runtime/nuvra_chat_runtime_api.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_shared_small_views.h"
#include "shell/nuvra_chat_shell/link/nuvra_chat_link_panel_model.h"
#include "shell/nuvra_chat_shell/link/nuvra_chat_link_square.h"
#include "shell/nuvra_chat_shell/link/nuvra_chat_linked_device_steps.h"
#include "shell/nuvra_chat_shell/link/nuvra_chat_local_runtime_panel.h"
#include "shell/nuvra_chat_shell/link/nuvra_chat_qr_code.h"
#include "shell/nuvra_chat_shell/link/nuvra_chat_whatsapp_sign_in_panel.h"
#include "sidecar/sidecar_test_helpers.h"
#include "support/nuvra_chat_screen_support.h"
#include "support/nuvra_chat_test_support.h"

#include <QAbstractButton>
#include <QLabel>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>

namespace
{

using namespace std::chrono_literals;
using namespace nuvra_chat;
using fake_sidecar::FakeReply;
using fake_sidecar::FakeSidecarServer;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::saveScreen;
using nuvra_chat::testing::useTestTheme;
using nuvra_chat::testing::waitUntil;

// A condition's deadline: the default (see waitUntil).
constexpr int longWait = nuvra_chat::testing::defaultWaitMs;

// Takes Latin-1 literals and copies them as they are, blanks included, which the rows with "
// timeout " and " idle" depend on. Keep the literals ASCII: a UTF-8 character would turn into one
// character per byte.
NuvraChatAuthSnapshot snapshotOf(const char *state, const char *qr = "", const char *reason = "")
{
    NuvraChatAuthSnapshot snapshot;
    snapshot.state = QString::fromLatin1(state);
    snapshot.qrCode = QString::fromLatin1(qr);
    snapshot.reason = QString::fromLatin1(reason);
    return snapshot;
}

TEST(SignInPanelRules, WhatThePanelShowsForEachLinkState)
{
    // The rows are filled by position, so a new field has to be added at the same place in each
    // row. Whether a code is expected is not a column: the loop derives it from the snapshot's
    // qrCode.
    const struct {
        const char *what;
        NuvraChatAuthSnapshot snapshot;
        bool busy;
        const char *error;
        const char *title;
        bool showGenerate;
        bool tapEnabled;
        bool spinner;
        const char *status;
    } cases[] = {
        {"idle", snapshotOf("idle"), false, "", "Scan to sign in", true, true, false, ""},
        {"sign-in running", snapshotOf("idle"), true, "", "Scan to sign in", false, false, true, ""},
        {"starting", snapshotOf("starting"), false, "", "Scan to sign in", false, false, true, ""},
        {"pairing", snapshotOf("pairing"), false, "", "Scan to sign in", false, false, true, ""},
        {"code shown", snapshotOf("qr_waiting", "2@x"), false, "", "Waiting for scan", false, true, false, ""},
        {"code shown, sign-in running", snapshotOf("qr_waiting", "2@x"), true, "", "Waiting for scan", false, false,
         true, ""},
        {"expired", snapshotOf("idle", "", " timeout "), false, "", "Scan to sign in", true, true, false,
         "QR code expired."},
        {"other reason as it came", snapshotOf("logged_out", "", " logged_out "), false, "", "Scan to sign in", true,
         true, false, " logged_out "},
        {"the error wins over the reason", snapshotOf("idle", "", "timeout"), false, "Sidecar returned HTTP 500",
         "Scan to sign in", true, true, false, "Sidecar returned HTTP 500"},
    };
    for (const auto &c : cases) {
        const SignInPanelState state = signInPanelState(c.snapshot, c.busy, QString::fromLatin1(c.error));
        EXPECT_EQ(state.title, QString::fromUtf8(c.title)) << c.what;
        // Follows the payload alone, whatever the state or the busy flag says, so both "2@x" rows
        // expect a code although one of them is busy.
        EXPECT_EQ(state.hasQr, !c.snapshot.qrCode.isEmpty()) << c.what;
        EXPECT_EQ(state.showGenerate, c.showGenerate) << c.what;
        EXPECT_EQ(state.qrTapEnabled, c.tapEnabled) << c.what;
        EXPECT_EQ(state.showSpinner, c.spinner) << c.what;
        // The reason is matched trimmed but shown untrimmed: " timeout " becomes "QR code
        // expired.", while " logged_out " keeps its blanks. A non-empty error replaces either of
        // them.
        EXPECT_EQ(state.status, QString::fromLatin1(c.status)) << c.what;
    }
    // The panel may ask for a code by itself only from the exact state "idle" and while no request
    // runs. The state is compared untrimmed, so " idle" does not count, and neither does an
    // account that was logged out or already has a code.
    EXPECT_TRUE(signInPanelStartsSignIn(snapshotOf("idle"), false));
    EXPECT_FALSE(signInPanelStartsSignIn(snapshotOf("idle"), true));
    EXPECT_FALSE(signInPanelStartsSignIn(snapshotOf(" idle"), false));
    EXPECT_FALSE(signInPanelStartsSignIn(snapshotOf("logged_out"), false));
    EXPECT_FALSE(signInPanelStartsSignIn(snapshotOf("qr_waiting", "2@x"), false));
}

// The side is the width less 24, held between 148 and 220. For example, 173 gives 149 and 200
// gives 176, while 150 would give 126 and is raised to 148, and 245 would give 221 and is cut to
// 220.
TEST(SignInPanelRules, TheSquareTakesTheWidthLessTwentyFourBetween148And220)
{
    // The pairs sit on both sides of each limit: 172 is the last width that gives 148, and 244 the
    // first that gives 220. A width of 0, as before any layout, must still give a usable side.
    const std::pair<int, int> cases[] = {{0, 148},   {150, 148}, {172, 148}, {173, 149},
                                         {200, 176}, {244, 220}, {245, 220}, {1200, 220}};
    for (const auto &[width, side] : cases)
        EXPECT_EQ(linkPanelSquareSide(width), side) << width;
}

TEST(RuntimePanelRules, TitleExplanationAndRetryFollowTheFailure)
{
    const QString starting = QStringLiteral("Starting local runtime…");
    const QString mismatch = QStringLiteral("Runtime token mismatch");
    const QString stopped = QStringLiteral("Local runtime stopped");
    // These facts are filled by position: how the sidecar ended, whether it is being recovered,
    // and whether another user holds the ports. Reordering the members would silently change what
    // the rows below mean. An empty first text stands for a sidecar that has not exited.
    const LaunchedRuntimeFacts exited{QStringLiteral("exited with status 2")};
    const LaunchedRuntimeFacts relaunching{QStringLiteral("exited with status 2"), true};
    const LaunchedRuntimeFacts portsHeld{QString(), true, true};
    // The rows also fix which cause wins when several apply. Browser mode beats a 401, and a 401
    // beats an exited sidecar. Busy and reconnecting both switch Retry off, but only busy shows
    // the spinner. A relaunch shows the spinner and leaves Retry on, while held ports show no
    // spinner although recovery is going on.
    const struct {
        const char *what;
        bool browser;
        const char *error;
        bool busy;
        bool reconnecting;
        LaunchedRuntimeFacts launched;
        QString title;
        const char *explanationStart;
        bool spinner;
        bool retry;
    } cases[] = {
        {"refused",
         false,
         "SocketException: Connection refused",
         false,
         false,
         {},
         starting,
         "Nuvra Chat is launching",
         false,
         true},
        {"token",
         false,
         "  Sidecar returned HTTP 401 ",
         false,
         false,
         {},
         mismatch,
         "Open Nuvra Chat Runtime",
         false,
         true},
        {"token, any case",
         false,
         "sidecar returned http 401",
         false,
         false,
         {},
         mismatch,
         "Open Nuvra Chat Runtime",
         false,
         true},
        {"browser first",
         true,
         "Sidecar returned HTTP 401",
         false,
         false,
         {},
         QStringLiteral("Browser runtime not connected"),
         "Connect the Nuvra Chat browser runtime",
         false,
         true},
        {"busy", false, "TimeoutException", true, false, {}, starting, "Nuvra Chat is launching", true, false},
        {"reconnecting", false, "TimeoutException", false, true, {}, starting, "Nuvra Chat is launching", false, false},
        {"the launched sidecar exited", false, "SocketException: Connection refused", false, false, exited, stopped,
         "The runtime Nuvra Chat started on this device has exited with status 2. Retry starts it again.", false, true},
        {"it is being launched again", false, "SocketException: Connection refused", false, false, relaunching, stopped,
         "The runtime Nuvra Chat started on this device has exited with status 2. Nuvra Chat is starting it "
         "again.",
         true, true},
        {"a token mismatch is no exit", false, "Sidecar returned HTTP 401", false, false, exited, mismatch,
         "Open Nuvra Chat Runtime", false, true},
        {"another user holds the ports", false,
         "Connection refused (another user's program listens on the "
         "sidecar's port)",
         false, false, portsHeld, QStringLiteral("Runtime ports in use"),
         "Programs of another user on this device hold every port", false, true},
    };
    for (const auto &c : cases) {
        const RuntimePanelState state =
            runtimePanelState(c.browser, QString::fromLatin1(c.error), c.busy, c.reconnecting, c.launched);
        EXPECT_EQ(state.title, c.title) << c.what;
        // Only the start is compared, so the rows stay short. The two complete texts that are
        // pinned word for word follow after the loop.
        EXPECT_TRUE(state.explanation.startsWith(QLatin1String(c.explanationStart)))
            << c.what << ": " << state.explanation.toStdString();
        // The panel trims the error it shows: the row with "  Sidecar returned HTTP 401 " must
        // come out without its outer blanks.
        EXPECT_EQ(state.error, QString::fromLatin1(c.error).trimmed()) << c.what;
        EXPECT_EQ(state.showSpinner, c.spinner) << c.what;
        EXPECT_EQ(state.retryEnabled, c.retry) << c.what;
    }
    // The call leaves out the launched facts and the silent flag, so it also pins their defaults:
    // with no known exit, any unrecognised error such as "x" reads as a runtime that is still
    // launching.
    EXPECT_EQ(runtimePanelState(false, QStringLiteral("x"), false, false).explanation,
              "Nuvra Chat is launching its built-in runtime on this device. It reconnects automatically.");
    // "HTTP 401" by itself is enough for the mismatch text; the words "Sidecar returned" in front
    // of it are not needed.
    EXPECT_EQ(runtimePanelState(false, QStringLiteral("HTTP 401"), false, false).explanation,
              "Open Nuvra Chat Runtime to restart the local service with this browser session.");
}

TEST(RuntimeBannerRules, TheStripSaysWhatIsWrongAndOffersRetryWhileTheRuntimeIsOutOfReach)
{
    const QString notConnected = QStringLiteral("Runtime not connected — sending is unavailable");
    // retryOffered and retryEnabled are separate answers. In the first row Retry is enabled but
    // not offered, because the runtime answers, and during a reconnect it is offered but disabled,
    // so the button stays in place. A caller has to look at both.
    const struct {
        const char *what;
        bool runtimeIssue;
        bool busy;
        bool reconnecting;
        LaunchedRuntimeFacts launched;
        QString text;
        bool retryOffered;
        bool retryEnabled;
    } cases[] = {
        {"the account is not linked, the runtime answers", false, false, false, {}, notConnected, false, true},
        {"out of reach", true, false, false, {}, notConnected, true, true},
        {"a reconnect runs", true, false, true, {}, notConnected, true, false},
        {"the launched sidecar is started again",
         true,
         false,
         false,
         {QStringLiteral("ended by signal 9"), true},
         QStringLiteral("Local runtime stopped — starting it again"),
         true,
         true},
        {"its relaunches gave up",
         true,
         false,
         false,
         {QStringLiteral("ended by signal 9")},
         QStringLiteral("Local runtime stopped — sending is unavailable"),
         true,
         true},
        {"another user holds its ports",
         true,
         false,
         false,
         {QString(), true, true},
         QStringLiteral("Another user's programs hold the runtime's ports — sending is unavailable"),
         true,
         true},
    };
    // The exit text and the recovering flag together choose the wording: "ended by signal 9" with
    // recovery on reads "starting it again", and without it "sending is unavailable". Held ports
    // have a text of their own even though their recovery flag is set too.
    for (const auto &c : cases) {
        const RuntimeBannerState state = runtimeBannerState(c.runtimeIssue, c.busy, c.reconnecting, c.launched);
        EXPECT_EQ(state.text, c.text) << c.what;
        EXPECT_EQ(state.retryOffered, c.retryOffered) << c.what;
        EXPECT_EQ(state.retryEnabled, c.retryEnabled) << c.what;
    }
}

TEST(RuntimeLinkRules, ASidecarThatStoppedAnsweringIsSaidSoWithRetry)
{
    const QString silent = QStringLiteral("TimeoutException: the sidecar did not answer in time");
    // The last argument says that the sidecar takes requests without answering them. It has to be
    // passed on its own: the rule is given the timeout text as well, but that text is only shown
    // as the error.
    const RuntimePanelState panel = runtimePanelState(false, silent, false, false, {}, true);
    EXPECT_EQ(panel.title, "Local runtime not responding");
    EXPECT_TRUE(panel.explanation.contains(QLatin1String("stopped answering"))) << panel.explanation.toStdString();
    EXPECT_EQ(panel.error, silent);
    EXPECT_TRUE(panel.retryEnabled);
    // Once the sidecar has exited, that is what counts.
    EXPECT_EQ(runtimePanelState(false, silent, false, false, {QStringLiteral("ended by signal 9")}, true).title,
              "Local runtime stopped");

    const QString notResponding = QStringLiteral("Runtime not responding — sending is unavailable");
    // A reconnect keeps the text and only disables Retry. The launched facts replace the text: a
    // known exit wins over silence, and foreignSilent tells the user to act because Retry cannot
    // end a runtime that the app did not launch.
    const struct {
        const char *what;
        bool reconnecting;
        LaunchedRuntimeFacts launched;
        QString text;
        bool retryEnabled;
    } cases[] = {
        {"silent", false, {}, notResponding, true},
        {"a reconnect runs", true, {}, notResponding, false},
        {"ended and launched again",
         false,
         {QStringLiteral("ended by signal 9"), true},
         QStringLiteral("Local runtime stopped — starting it again"),
         true},
        {"Retry found it was not the app's to end",
         false,
         {.foreignSilent = true},
         QStringLiteral("A runtime not started by Nuvra Chat is not answering — end it, then Retry"),
         true},
    };
    for (const auto &c : cases) {
        // The runtime issue and the silent flag are on for each row, so Retry must be offered
        // throughout and only its enabled state varies.
        const RuntimeBannerState banner = runtimeBannerState(true, false, c.reconnecting, c.launched, true);
        EXPECT_EQ(banner.text, c.text) << c.what;
        EXPECT_TRUE(banner.retryOffered) << c.what;
        EXPECT_EQ(banner.retryEnabled, c.retryEnabled) << c.what;
    }
    // The panel says who must end it.
    const RuntimePanelState foreign = runtimePanelState(false, silent, false, false, {.foreignSilent = true}, true);
    // The title is the same as for a silent sidecar of the app's own; only the explanation tells
    // the two apart.
    EXPECT_EQ(foreign.title, "Local runtime not responding");
    EXPECT_TRUE(foreign.explanation.contains(QLatin1String("Nuvra Chat did not start")))
        << foreign.explanation.toStdString();
    EXPECT_TRUE(foreign.explanation.contains(QLatin1String("End that program yourself")))
        << foreign.explanation.toStdString();
    EXPECT_TRUE(foreign.retryEnabled);
}

TEST(RuntimeLinkRules, UpdatesThatStoppedAreSaidOnlyWhileTheRuntimeOtherwiseAnswers)
{
    // Reads and sends work: the strip says so, without a Retry.
    const RuntimeBannerState stopped = runtimeBannerState(false, false, false, {}, false, true);
    // Only the last argument is set, with no runtime issue, so this text must not claim that
    // sending is unavailable. The two checks further down add a runtime issue and expect the
    // stronger text to win.
    EXPECT_EQ(stopped.text, QStringLiteral("Updates from the runtime have stopped — new messages may not show"));
    EXPECT_FALSE(stopped.retryOffered);
    // The runtime out of reach or silent says more, and that wins.
    EXPECT_EQ(runtimeBannerState(true, false, false, {}, true, true).text,
              QStringLiteral("Runtime not responding — sending is unavailable"));
    EXPECT_EQ(runtimeBannerState(true, false, false, {}, false, true).text,
              QStringLiteral("Runtime not connected — sending is unavailable"));
}

// What a phone's camera reads from the widget as drawn: the image saved
// under screens/ and decoded by zbarimg.
QString decodeQr(QWidget *widget, const QString &screenName)
{
    // The file that was just written is what gets decoded, so a screen name used twice would
    // overwrite the earlier picture.
    const QString path = saveScreen(widget, screenName);
    const QString zbar = QStandardPaths::findExecutable(QStringLiteral("zbarimg"));
    // The message is returned as if it were the decoded text, so a comparison with the payload
    // fails and prints the reason instead of an unexplained empty string.
    if (zbar.isEmpty())
        return QStringLiteral("(zbarimg is not installed)");
    // With --raw the tool prints the data without the symbol type in front, and -q drops its
    // statistics, so the output can be compared with the payload directly.
    QProcess process;
    process.start(zbar, {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    // Blocks this thread without running its event loop, so timers and posted calls stand still
    // during the decoding. If the 30 seconds run out, whatever was printed so far is returned and
    // the comparison in the caller fails.
    process.waitForFinished(30000);
    QString decoded = QString::fromUtf8(process.readAllStandardOutput());
    // zbarimg ends its output with a line break. Just one is removed, so a line break that belongs
    // to the payload would survive.
    if (decoded.endsWith(QLatin1Char('\n')))
        decoded.chop(1);
    return decoded;
}

// Gives each test its own fake sidecar, a window to show panels in and, through startController, a
// controller that talks to a chosen address. Panels hold a plain pointer to the controller, so the
// window that owns them has to go first; TearDown keeps that order.
class LinkPanelsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        useTestTheme();
        server = std::make_unique<FakeSidecarServer>(QStringLiteral("tok"));
        server->setKeepAliveInterval(0ms);
        // A failed assertion here keeps the test body from running, so the tests can use
        // server->baseUrl() without checking it.
        ASSERT_TRUE(server->listen());
        window = std::make_unique<QWidget>();
        window->resize(520, 720);
        // Created with the window as its parent, so the window owns it. windowLayout is only
        // borrowed and is invalid once the window is reset.
        windowLayout = new QVBoxLayout(window.get());
        windowLayout->setContentsMargins(12, 12, 12, 12);
    }

    // The order matters: the window deletes the panels while the controller they point to still
    // exists, then the controller goes, and the events left over are delivered while the fake
    // sidecar is still there. The theme is set back last because some tests switch to the dark
    // one.
    void TearDown() override
    {
        window.reset();
        controller.reset();
        drainEvents(50);
        useTestTheme();
    }

    // The sidecar here is this process's own fake: on a busy machine its
    // answers take as long as this process is kept waiting, so the link's
    // deadlines are far beyond any such wait (1.5 s was not). A test that
    // lets one request run out among others that must answer (the fake
    // holds it for ever) waits that long once; one where nothing answers
    // may pass a short deadline.
    static constexpr std::chrono::milliseconds sidecarDeadline = 30s;

    // Replaces the fixture's controller and returns once its first load is over. That load also
    // ends when the runtime refuses or never answers, which the tests with an unused port or a
    // silent server rely on. The reference belongs to the fixture: a second call would destroy the
    // object behind an earlier one.
    NuvraChatAuthController &startController(const QUrl &url, const QString &token = QStringLiteral("tok"),
                                             std::chrono::milliseconds deadline = sidecarDeadline)
    {
        NuvraChatHttpApiTimings apiTimings;
        // Both limits get the same deadline, so a test that passes a short one does not end up
        // waiting for the other.
        apiTimings.transferTimeout = deadline;
        apiTimings.accountTimeout = deadline;
        NuvraChatAuthControllerTimings timings;
        // Short intervals keep the tests quick: changes in the fake sidecar are picked up soon,
        // and a reconnect against a dead port gives up while the test waits for it.
        timings.pollInterval = 200ms;
        timings.reconnectPause = 50ms;
        timings.reconnectWindow = 500ms;
        controller = std::make_unique<NuvraChatAuthController>(
            std::make_shared<HttpNuvraChatAuthApi>(url, token, apiTimings), timings);
        // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and
        // cannot be used in a function that returns one. After a failure the test goes on with a
        // controller that has not loaded.
        EXPECT_TRUE(waitUntil([&] { return controller->loaded(); }, longWait));
        return *controller;
    }

    // Hands the panel over to the window, which deletes it, so callers pass a plain new and must
    // not delete it again unless the test means to. Being a template, it returns the concrete
    // type, which lets the call be chained with the construction.
    template <typename Panel> Panel *place(Panel *panel)
    {
        windowLayout->addWidget(panel, 0, Qt::AlignHCenter | Qt::AlignVCenter);
        window->show();
        // The checks on isVisible() and the simulated clicks need a window that is really shown,
        // so this waits until the platform has exposed it.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        return panel;
    }

    // Searches by type and not by object name, because the square changes its name between
    // "nuvra_chat-login-qr" and "nuvra_chat-login-empty" with what it shows.
    LinkSquare *qrSquare(QWidget *panel) const { return panel->findChild<LinkSquare *>(); }

    // Members are destroyed in reverse order, so this sequence also takes the window before the
    // controller and the controller before the server, as TearDown does. Keep it when adding
    // members.
    std::unique_ptr<FakeSidecarServer> server;
    std::unique_ptr<NuvraChatAuthController> controller;
    std::unique_ptr<QWidget> window;
    QVBoxLayout *windowLayout = nullptr;
};

TEST_F(LinkPanelsTest, TheCodeOnScreenReadsBackAsThePayloadAtEverySize)
{
    // The payloads differ in what they ask of the encoder: a few characters, a long text with
    // commas and mixed case that needs a much denser symbol, and characters outside ASCII that
    // must come back as the same UTF-8.
    const QString payloads[] = {
        QStringLiteral("2@short"),
        QStringLiteral("2@Yk3pQ0m5C8cEr1xW9vTz4uHs7aLd2fGj6NbVq0MiRk8oPy3eZ1tXw5lJ,"
                       "Ua9dK2sF7hG4jL0zX8cV6bN1mQ3wE5rT9yU2iO4pA7sD0fG3hJ6kL9zX2cV5bN8mQ1wE4rT7yU0iO3p=,"
                       "wE4rT7yU0iO3pA6sD9fG2hJ5kL8zX1cV4bN7mQ0wE3rT6yU9iO2pA5sD8fG1hJ4kL7z=,"
                       "Zm9vYmFyYmF6cXV4"),
        QStringLiteral("2@ä€ and 🙂 too"),
    };
    int index = 0;
    for (const QString &payload : payloads) {
        // These are the two limits of linkPanelSquareSide. The long payload at 148 is the hardest
        // case, as it has the most modules in the least space.
        for (const int side : {148, 220}) {
            LinkSquare square(true, {QStringLiteral("nuvra_chat-login-qr"), QStringLiteral("nuvra_chat-login-empty")});
            square.setSide(side);
            square.setLook({payload, false, 0xE00A, 56});
            // Checked before decoding: if the text did not fit a symbol, the square would show its
            // empty look and the decoder's failure would say little about the cause.
            ASSERT_TRUE(square.showsCode());
            EXPECT_EQ(decodeQr(&square, QStringLiteral("link-qr-decode-%1-%2").arg(index).arg(side)), payload)
                << "payload " << index << " at " << side;
        }
        // The index goes into the screen name together with the side, so the six pictures do not
        // overwrite each other.
        ++index;
    }
    EXPECT_FALSE(encodeQrCode(QString()).has_value());
    // Lower-case letters need the byte mode of a QR code, whose largest symbol holds 2953 bytes at
    // the lowest error correction, so 3000 cannot fit. The answer is an empty optional, as for an
    // empty text.
    EXPECT_FALSE(encodeQrCode(QString(3000, QLatin1Char('x'))).has_value()) << "beyond the largest symbol";
    // A code that fits no symbol shows the empty square, not a blank card.
    LinkSquare square(true, {QStringLiteral("nuvra_chat-login-qr"), QStringLiteral("nuvra_chat-login-empty")});
    square.setLook({QString(3000, QLatin1Char('x')), false, 0xE00A, 56});
    EXPECT_FALSE(square.showsCode());
    // The object name follows what is really shown and not the payload that was set, so looking
    // for "nuvra_chat-login-qr" finds a square only when there is a code on it.
    EXPECT_EQ(square.objectName(), "nuvra_chat-login-empty");
}

TEST_F(LinkPanelsTest, ASignInPanelAsksForACodeShowsItAndWalksThroughExpiryAndPairing)
{
    // Without a link the account is idle, the one state from which the panel asks for a code by
    // itself.
    server->unlink();
    // The first request is held, so the panel's wait can be seen.
    server->setReply("POST", QStringLiteral("/auth/start"), FakeReply{200, {}, {}, true, {}});
    auto &c = startController(QUrl(server->baseUrl()));
    auto *panel = place(new WhatsAppSignInPanel(&c));

    ASSERT_TRUE(waitUntil([&] { return server->requestsTo(QStringLiteral("/auth/start")).size() == 1; }, longWait))
        << "an idle account asks for a code by itself";
    EXPECT_TRUE(c.busy());
    EXPECT_EQ(panel->state().title, "Scan to sign in");
    EXPECT_TRUE(panel->state().showSpinner);
    EXPECT_NE(panel->findChild<QWidget *>(QStringLiteral("nuvra_chat-login-empty")), nullptr);
    // The button exists all the time and is only hidden, so the pointer taken further down stays
    // good through expiry and pairing.
    EXPECT_FALSE(panel->findChild<AppActionButton *>(QStringLiteral("nuvra_chat-generate-qr-button"))->isVisible());
    saveScreen(window.get(), QStringLiteral("link-sign-in-requesting"));

    // The held request runs out: the failure shows and "Generate QR" is back.
    ASSERT_TRUE(waitUntil([&] { return !c.busy(); }, longWait + int(sidecarDeadline.count())));
    // The held request ends by the client's own deadline of 30000 ms, which the wait above adds to
    // its normal limit. The failure therefore reads as a timeout and not as an HTTP status.
    EXPECT_TRUE(panel->state().status.contains(QLatin1String("TimeoutException")))
        << panel->state().status.toStdString();
    auto *generate = panel->findChild<AppActionButton *>(QStringLiteral("nuvra_chat-generate-qr-button"));
    ASSERT_TRUE(generate->isVisible());
    saveScreen(window.get(), QStringLiteral("link-sign-in-failed"));

    // The scripted reply would hold the next request as well, so it has to go before the button is
    // clicked.
    server->clearReplies();
    QTest::mouseClick(generate, Qt::LeftButton);
    // Waits for both: the code has to be there and the request finished, since a shown code with a
    // running sign-in still has its spinner and takes no tap.
    ASSERT_TRUE(waitUntil([&] { return !c.snapshot().qrCode.isEmpty() && !c.busy(); }, longWait));
    // While the square fades, the picture mixes two looks and the decoder may not read it.
    ASSERT_TRUE(waitUntil([&] { return !qrSquare(panel)->isFading(); }));
    EXPECT_EQ(panel->state().title, "Waiting for scan");
    EXPECT_FALSE(generate->isVisible());
    auto *code = panel->findChild<LinkSquare *>(QStringLiteral("nuvra_chat-login-qr"));
    ASSERT_NE(code, nullptr);
    // Compared with the controller's snapshot, as the fake sidecar makes up the code. This proves
    // that the screen and the controller agree.
    EXPECT_EQ(decodeQr(code, QStringLiteral("link-sign-in-qr-code")), c.snapshot().qrCode);
    saveScreen(window.get(), QStringLiteral("link-sign-in-qr"));

    // The runtime replaces the code: the new one is on screen.
    const QString first = c.snapshot().qrCode;
    server->rotateQrCode();
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().qrCode != first; }, longWait));
    EXPECT_EQ(decodeQr(code, QStringLiteral("link-sign-in-qr-refreshed")), c.snapshot().qrCode);

    // The wait runs out of codes.
    server->setQrRotation(0ms, 1);
    // Only one code is allowed now and it has been shown, so rotating again brings no new one but
    // ends the attempt with the reason "timeout".
    server->rotateQrCode();
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().reason == "timeout"; }, longWait));
    ASSERT_TRUE(waitUntil([&] { return !qrSquare(panel)->isFading(); }));
    // The panel translates this reason, whereas "logged_out" in the next test is shown as it came.
    EXPECT_EQ(panel->state().status, "QR code expired.");
    EXPECT_TRUE(generate->isVisible());
    EXPECT_NE(panel->findChild<QWidget *>(QStringLiteral("nuvra_chat-login-empty")), nullptr);
    saveScreen(window.get(), QStringLiteral("link-sign-in-expired"));

    // A tap on the empty square asks again; then the phone scans.
    server->setQrRotation(0ms, 6);
    // The same square takes the tap in its empty look: qrTapEnabled is on whenever no request or
    // pairing runs, with or without a code.
    auto *square = qrSquare(panel);
    QTest::mouseClick(square, Qt::LeftButton, {}, square->rect().center());
    ASSERT_TRUE(waitUntil([&] { return !c.snapshot().qrCode.isEmpty(); }, longWait));
    // The delay keeps the account in "pairing" long enough for the checks and the screenshot
    // before it connects. The call has to succeed, which needs the code that was just waited for.
    ASSERT_TRUE(server->simulateScan(2000ms));
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().state == "pairing"; }, longWait));
    ASSERT_TRUE(waitUntil([&] { return !qrSquare(panel)->isFading(); }));
    EXPECT_TRUE(panel->state().showSpinner);
    // A tap now would ask for a new code in the middle of pairing, so the tap is off and the
    // button stays hidden until the link is made.
    EXPECT_FALSE(panel->state().qrTapEnabled);
    EXPECT_FALSE(generate->isVisible());
    saveScreen(window.get(), QStringLiteral("link-sign-in-pairing"));
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().isConnected(); }, longWait));
}

TEST_F(LinkPanelsTest, ALoggedOutAccountIsNotAskedForACodeUntilTheUserDoesIt)
{
    // The remote logout leaves the reason "logged_out" behind. That is what sets this account
    // apart from the idle one in the previous test, where the panel asks at once.
    server->unlink();
    server->simulateRemoteLogout();
    auto &c = startController(QUrl(server->baseUrl()));
    auto *panel = place(new WhatsAppSignInPanel(&c));
    ASSERT_TRUE(waitUntil([&] { return panel->state().status == "logged_out"; }, longWait))
        << panel->state().status.toStdString();
    // The panel's own look at the state after it was shown (a posted call)
    // has run once these are delivered; asking would have made it busy.
    ASSERT_TRUE(nuvra_chat::testing::deliverPostedEvents(2));
    EXPECT_FALSE(c.busy());
    // Counts what reached the server and so also catches a request that was sent and answered
    // before busy() was read.
    EXPECT_TRUE(server->requestsTo(QStringLiteral("/auth/start")).isEmpty());
    EXPECT_TRUE(panel->state().showGenerate);
    saveScreen(window.get(), QStringLiteral("link-sign-in-logged-out"));

    useTestTheme(Brightness::Dark);
    // Starts the sign-in on the controller and not through the button: the panel must show a code
    // whoever asked for it.
    runTask(c.startSignIn());
    auto *code = panel->findChild<LinkSquare *>(QStringLiteral("nuvra_chat-login-qr"));
    ASSERT_NE(code, nullptr);
    // The code fades in: it reads once the fade is over.
    EXPECT_TRUE(waitUntil(
        [&] { return decodeQr(code, QStringLiteral("link-sign-in-qr-code-dark")) == c.snapshot().qrCode; }, longWait));
    saveScreen(window.get(), QStringLiteral("link-sign-in-qr-dark"));
}

TEST_F(LinkPanelsTest, TheCodeFollowsThePanelsWidthUpTo220Pixels)
{
    auto &c = startController(QUrl(server->baseUrl()));
    runTask(c.startSignIn());
    // A width of 230 gives 230 - 24 = 206. For 300 the result would be 276 and for 640 it would be
    // 616, so both stop at 220.
    for (const auto &[width, side] : {std::pair{230, 206}, std::pair{300, 220}, std::pair{640, 220}}) {
        // A window of its own on the stack, outside the fixture's layout, so that resize() alone
        // decides its width. It is gone at the end of each round, before the controller.
        WhatsAppSignInPanel panel(&c);
        panel.resize(width, 640);
        panel.show();
        // The side is copied into the lambda under its own name because some compilers refuse to
        // capture a structured binding by reference.
        ASSERT_TRUE(waitUntil([&, side = side] { return qrSquare(&panel)->side() == side; }, longWait))
            << width << " got " << qrSquare(&panel)->side();
        // side() is the code's area alone. The widget is wider by the card's margin on both sides,
        // which matters to anyone laying it out.
        EXPECT_EQ(qrSquare(&panel)->width(), side + 2 * LinkSquare::cardMargin);
    }
}

TEST_F(LinkPanelsTest, TheStepsDialogShowsTheLiveCodeAndATapRenewsIt)
{
    server->unlink();
    auto &c = startController(QUrl(server->baseUrl()));
    runTask(c.startSignIn());
    window->resize(900, 760);
    auto *panel = place(new WhatsAppSignInPanel(&c));
    // Starts with the first button only to have a candidate. The loop looks for the link by its
    // text, and the assertion after it fails if no button carries that text.
    auto *link = panel->findChild<QAbstractButton *>();
    for (auto *button : panel->findChildren<QAbstractButton *>()) {
        if (button->text() == QLatin1String("Show Linked Device steps"))
            link = button;
    }
    ASSERT_EQ(link->text(), "Show Linked Device steps");
    QTest::mouseClick(link, Qt::LeftButton);
    OverlayHost *host = OverlayHost::of(window.get());
    // The layer exists before it is fully there, so the wait goes on until its presence reaches
    // 1.0 and the picture is not taken halfway through the opening.
    ASSERT_TRUE(waitUntil([&] { return host->topLayer() && host->topLayer()->presence() >= 1.0; }, longWait));
    auto *dialogQr = host->topLayer()->findChild<LinkedDeviceDialogQr *>();
    ASSERT_NE(dialogQr, nullptr);
    EXPECT_EQ(dialogQr->square()->side(), LinkedDeviceDialogQr::side);
    ASSERT_TRUE(waitUntil([&] { return !dialogQr->square()->isFading(); }));
    // The dialog has a square of its own but shows the controller's current code, so it must read
    // the same as the snapshot.
    EXPECT_EQ(decodeQr(dialogQr->square(), QStringLiteral("link-steps-dialog-qr")), c.snapshot().qrCode);
    saveScreen(window.get(), QStringLiteral("link-steps-dialog"));

    // A tap asks for a fresh code even while one is shown.
    const QString before = c.snapshot().qrCode;
    QTest::mouseClick(dialogQr->square(), Qt::LeftButton, {}, dialogQr->square()->rect().center());
    ASSERT_TRUE(waitUntil([&] { return c.snapshot().qrCode != before && !c.busy(); }, longWait));
    EXPECT_EQ(decodeQr(dialogQr->square(), QStringLiteral("link-steps-dialog-qr-renewed")), c.snapshot().qrCode);

    // The dialog task ends when the dialog closes.
    bool closed = false;
    // The pointers are passed as arguments and not captured: a coroutine keeps its parameters,
    // while the captures die with the temporary lambda. The returned task is dropped and the
    // coroutine runs on by itself, so closed, passed by reference, must live until the wait at the
    // end has seen it set.
    [](QWidget *from, NuvraChatAuthController *c, bool &closed) -> QCoro::Task<> {
        co_await showLinkedDeviceStepsDialog(from, c);
        closed = true;
    }(window.get(), &c, closed);
    // The first dialog is still open, so the second makes two layers. The top one is then the
    // dialog whose task is being waited for, and the Escape key goes to that one.
    ASSERT_TRUE(waitUntil([&] { return host->layers().size() == 2; }, longWait));
    QTest::keyClick(host->topLayer(), Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return closed; }, longWait));
}

TEST_F(LinkPanelsTest, TheRuntimePanelNamesTheFailureAndRetryReloadsOnlyOnceTheRuntimeAnswers)
{
    // Nothing listens on this port, so connections are refused at once. The address is kept
    // because a server is started on the same port later, and the controller goes on asking there.
    const QUrl down = nuvra_chat::testing::unusedLoopbackUrl();
    auto &c = startController(down);
    ASSERT_TRUE(c.hasRuntimeConnectionIssue());
    HttpNuvraChatDataApi dataApi(down, QStringLiteral("tok"));
    // Declared after the API it points to, so it is destroyed first.
    NuvraChatDataController data(true, &dataApi);
    auto *panel = place(new LocalRuntimePanel(&c, &data));
    EXPECT_EQ(panel->state().title, "Starting local runtime…");
    EXPECT_TRUE(panel->state().error.contains(QLatin1String("Connection refused")));
    auto *retry = panel->findChild<AppActionButton *>(QStringLiteral("nuvra_chat-retry-runtime-button"));
    ASSERT_NE(retry, nullptr);
    EXPECT_TRUE(retry->isEnabled());
    saveScreen(window.get(), QStringLiteral("link-runtime-starting"));

    // While it reconnects, Retry cannot start a second loop.
    QTest::mouseClick(retry, Qt::LeftButton);
    // Checked straight after the click with no wait in between: the reconnect has to begin, and
    // the button has to be disabled, within the click itself, or a second click could get in.
    EXPECT_TRUE(c.isReconnecting());
    EXPECT_FALSE(retry->isEnabled());
    saveScreen(window.get(), QStringLiteral("link-runtime-reconnecting"));
    ASSERT_TRUE(waitUntil([&] { return !c.isReconnecting(); }, longWait));
    EXPECT_TRUE(retry->isEnabled());
    // No reload against the refused port: none runs, and none left its failure.
    EXPECT_FALSE(data.isLoadingChats());
    // An error here would mean that Retry reloaded the chats although the reconnect had failed.
    EXPECT_TRUE(data.chatsError().isEmpty()) << data.chatsError().toStdString();
    EXPECT_FALSE(data.hasLoadedChats());

    // The runtime is back: Retry reconnects, then reloads the chats, even
    // though the timeline swaps the panel out (and deletes it) the moment
    // the runtime answers, before the reconnect has returned.
    FakeSidecarServer back(QStringLiteral("tok"));
    back.setKeepAliveInterval(0ms);
    // One chat is enough to tell a real reload from an empty list in the size check below.
    back.data().chats = Json::array({Json{{"id", "a@s.whatsapp.net"}, {"jid", "a@s.whatsapp.net"}, {"name", "A"}}});
    ASSERT_TRUE(back.listen(QHostAddress::LocalHost, quint16(down.port())));
    // Becomes null when the panel is deleted, so the handler cannot delete it twice and the test
    // can wait for the deletion.
    QPointer<LocalRuntimePanel> shown = panel;
    // The panel is deleted inside the notification while its own Retry is still waiting for the
    // reconnect. The reload that follows must therefore not depend on the panel. With the window
    // as context, the connection ends when the window does.
    QObject::connect(&c, &ChangeNotifier::changed, window.get(), [&c, shown] {
        if (shown && !c.hasRuntimeConnectionIssue())
            delete shown.data();
    });
    QTest::mouseClick(retry, Qt::LeftButton);
    // From here on panel and its child retry are dangling, so the remaining checks use only the
    // controller, the data and the server.
    ASSERT_TRUE(waitUntil([&] { return shown.isNull(); }, longWait));
    ASSERT_TRUE(waitUntil([&] { return data.hasLoadedChats(); }, longWait));
    // Exactly one request: neither the failed Retry before nor the controller's change
    // notifications may add a reload.
    EXPECT_EQ(back.requestsTo(QStringLiteral("/chats")).size(), 1);
    EXPECT_EQ(data.chats()->size(), 1);
    EXPECT_FALSE(c.hasRuntimeConnectionIssue());
    // The event stream has to be opened again too, otherwise reads would work but no updates would
    // arrive.
    ASSERT_TRUE(waitUntil([&] { return back.eventStreamCount() == 1; }, longWait));
}

TEST_F(LinkPanelsTest, TheConnectionBannerOffersRetryWhileTheRuntimeIsOutOfReach)
{
    const QUrl down = nuvra_chat::testing::unusedLoopbackUrl();
    auto &c = startController(down);
    ASSERT_TRUE(c.hasRuntimeConnectionIssue());
    HttpNuvraChatDataApi dataApi(down, QStringLiteral("tok"));
    NuvraChatDataController data(true, &dataApi);
    auto *banner = place(makeRuntimeConnectionBanner(&c, &data, nullptr, nullptr));
    EXPECT_EQ(banner->shownText(), QStringLiteral("Runtime not connected — sending is unavailable"));
    // The banner returns null here when Retry is not offered, so the button must be checked before
    // it is used, and fetched again after the state changes.
    ASSERT_NE(banner->retryButton(), nullptr);
    EXPECT_EQ(banner->retryButton()->objectName(), QStringLiteral("nuvra_chat-banner-retry-runtime-button"));
    EXPECT_TRUE(banner->retryButton()->isEnabled());
    saveScreen(window.get(), QStringLiteral("link-runtime-banner-retry"));

    FakeSidecarServer back(QStringLiteral("tok"));
    back.setKeepAliveInterval(0ms);
    back.data().chats = Json::array({Json{{"id", "a@s.whatsapp.net"}, {"jid", "a@s.whatsapp.net"}, {"name", "A"}}});
    ASSERT_TRUE(back.listen(QHostAddress::LocalHost, quint16(down.port())));
    QTest::mouseClick(banner->retryButton(), Qt::LeftButton);
    // The banner's Retry does what the panel's does: it reconnects first and then loads the chats
    // through the data controller it was given.
    ASSERT_TRUE(waitUntil([&] { return data.hasLoadedChats(); }, longWait));
    EXPECT_FALSE(c.hasRuntimeConnectionIssue());
    // The runtime answers: nothing left to retry.
    ASSERT_TRUE(waitUntil([&] { return !banner->retryButton(); }, longWait));
}

TEST_F(LinkPanelsTest, ASidecarThatTakesRequestsAndNeverAnswersReadsAsNotRespondingWithRetry)
{
    // Takes connections on a port the system picks but never reads or replies, so a request is
    // neither refused nor answered. Only the client's deadline can end it, and that is what tells
    // "not responding" from "not connected".
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    // Nothing answers here: the deadline that ends the wait is what is seen.
    auto &c = startController(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort())),
                              QStringLiteral("tok"), 1500ms);
    // Known as soon as the first load has ended with the timeout; no Retry is needed to find out.
    ASSERT_TRUE(c.isSidecarNotResponding());
    // Built without a data controller, so only the link state is on show and there are no chats to
    // reload. The token test below does the same.
    auto *panel = place(new LocalRuntimePanel(&c, nullptr));
    auto *banner = place(makeRuntimeConnectionBanner(&c, nullptr, nullptr, nullptr));
    // Added to a window already shown.
    banner->show();
    EXPECT_EQ(panel->state().title, "Local runtime not responding");
    EXPECT_TRUE(panel->state().retryEnabled);
    EXPECT_EQ(banner->shownText(), QStringLiteral("Runtime not responding — sending is unavailable"));
    ASSERT_NE(banner->retryButton(), nullptr);
    EXPECT_TRUE(banner->retryButton()->isEnabled());
    saveScreen(window.get(), QStringLiteral("link-runtime-not-responding"));
}

TEST_F(LinkPanelsTest, ASidecarThatRefusesTheTokenReadsAsATokenMismatch)
{
    // The fake expects "tok", so it answers "stale" with HTTP 401. The runtime is reachable but
    // refuses, and the panel must not read that as a runtime that is still starting.
    auto &c = startController(QUrl(server->baseUrl()), QStringLiteral("stale"));
    auto *panel = place(new LocalRuntimePanel(&c, nullptr));
    EXPECT_EQ(panel->state().title, "Runtime token mismatch");
    EXPECT_EQ(panel->state().explanation,
              "Open Nuvra Chat Runtime to restart the local service with this browser session.");
    // The error line keeps the sidecar's own message; only the title and the explanation are put
    // into words for the user.
    EXPECT_EQ(panel->state().error, "Sidecar returned HTTP 401");
    saveScreen(window.get(), QStringLiteral("link-runtime-token-mismatch"));

    useTestTheme(Brightness::Dark);
    // Lets the widgets take up the new theme and repaint before the picture is taken.
    drainEvents(50);
    saveScreen(window.get(), QStringLiteral("link-runtime-token-mismatch-dark"));
}

} // namespace
