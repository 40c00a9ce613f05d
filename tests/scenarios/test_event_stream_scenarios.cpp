// A sidecar that answers every read but whose event stream fails in a way
// other than hanging before its head: the window says that updates have
// stopped, over the chat list's empty pane as over an open chat. The real
// app process against the fake sidecar executable, its window driven and
// drawn to screens/ of the build folder.

#include "app_scenario.h"

#include "support/nuvra_chat_test_support.h"

#include <QImage>

#include <ostream>

namespace test_event_stream_scenarios
{
using namespace nuvra_chat;
using namespace nuvra_chat::scenarios;

namespace
{

const QString stopped = QStringLiteral("Updates from the runtime have stopped — new messages may not show");
// "No chat selected", where the messages of an open chat would be.
const QString noChatPlaceholder = QStringLiteral("nuvra_chat-pane-placeholder");

struct StreamFault {
    const char *name;
    const char *sidecarSwitch;
    // What the sidecar logs for each stream it fails.
    const char *sidecarLine;
};

// Failures name the case.
void PrintTo(const StreamFault &c, std::ostream *os)
{
    *os << c.name;
}

class FailingEventStream : public AppWithAChatOpen, public ::testing::WithParamInterface<StreamFault>
{
protected:
    ::testing::AssertionResult stripSaysStopped()
    {
        if (eventually([&] { return drive({QStringLiteral("text"), connectionBanner}) == stopped; }))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "the strip says \"" << drive({QStringLiteral("text"), connectionBanner}).toStdString()
               << "\"; shown: " << drive({QStringLiteral("names")}).toStdString();
    }

    // The window drawn now, saved for a reviewer; it must not be blank.
    void saveWindow(const QString &state)
    {
        const QString file = nuvra_chat::testing::screenFilePath(
            QStringLiteral("scenario-updates-stopped-%1-%2").arg(QString::fromLatin1(GetParam().name), state));
        ASSERT_EQ(drive({QStringLiteral("grab"), connectionBanner, file}), QStringLiteral("ok"));
        const QImage picture(file);
        ASSERT_FALSE(picture.isNull()) << file.toStdString();
        EXPECT_GT(picture.width(), 400) << file.toStdString();
    }
};

TEST_P(FailingEventStream, UpdatesStoppedAreSaidWithAndWithoutAChatOpen)
{
    const StreamFault &fault = GetParam();
    setSidecarLaunch({{QString::fromLatin1(fault.sidecarSwitch)}});
    useDriver();
    captureAppLog();
    startApp();
    // Reads are answered: the chat list comes, no chat is open yet.
    ASSERT_TRUE(chatListCached());
    ASSERT_TRUE(waitForSidecarLine(QString::fromLatin1(fault.sidecarLine)));
    ASSERT_TRUE(eventually([&] {
        return drive({QStringLiteral("shown"), noChatPlaceholder}) == QLatin1String("yes");
    })) << drive({QStringLiteral("names")}).toStdString();

    EXPECT_TRUE(stripSaysStopped());
    saveWindow(QStringLiteral("no-chat-open"));

    tapTheChat();
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(stripSaysStopped());
    saveWindow(QStringLiteral("chat-open"));
}

INSTANTIATE_TEST_SUITE_P(Cases, FailingEventStream,
                         ::testing::Values(StreamFault{"Unavailable", "--events-unavailable", "GET /events 503"},
                                           StreamFault{"SilentAfterItsHead", "--events-silent-after-head",
                                                       "GET /events 200 (head, then silent)"}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace

} // namespace test_event_stream_scenarios
