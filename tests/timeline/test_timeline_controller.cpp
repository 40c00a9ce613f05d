// The conversation pane bound to the real data controller in cache mode, over
// the fake sidecar and an encrypted cache, as the shell binds them.

#include "controller/controller_test_fixture.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_binding.h"
#include "support/nuvra_chat_screen_support.h"
#include "timeline_demo.h"

#include <gtest/gtest.h>

using namespace nuvra_chat;
using nuvra_chat::testing::chatJson;
using nuvra_chat::testing::messageJson;
using nuvra_chat::testing::runTask;

namespace
{

const QString kChat = QStringLiteral("4915550123@s.whatsapp.net");

class TimelineOverController : public nuvra_chat::testing::ControllerTest
{
protected:
    QString readingRowKey(MessageTimeline &pane) const
    {
        NuvraChatVirtualList *list = pane.timelineList()->list();
        for (int row : list->liveRows()) {
            const QRect r = list->rowGeometry(row);
            if (r.top() <= 150 && r.bottom() >= 150)
                return pane.timelineList()->rowSpecs().at(row).rowKey;
        }
        return {};
    }
};

} // namespace

TEST_F(TimelineOverController, OlderPagesComeFromTheControllerWithoutMovingTheView)
{
    std::vector<Json> messages;
    for (int i = 0; i < 40; ++i) {
        messages.push_back(messageJson(QStringLiteral("m%1").arg(i, 2, 10, QLatin1Char('0')), kChat, i,
                                       QStringLiteral("Message %1 of a long conversation").arg(i)));
    }
    serveChats({chatJson(kChat, 100, QStringLiteral("Anna"))}, messages);
    NuvraChatDataController &c = makeCacheController();
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] {
        return c.messages() && c.messages()->size() == 15 && c.messageCount() == 40 && !c.isHydratingSelectedMessages();
    }));

    nuvra_chat::testing::testTheme();
    MessageTimeline pane(false, messageTimelineServicesFor(c, nullptr), MessageTimelineViews{});
    pane.resize(520, 400);
    pane.show();
    MessageTimelineState state;
    state.firstAccountReadFinished = true;
    state.linkConnected = true;
    const auto refresh = [&] {
        applyDataController(state, c);
        pane.setState(state);
    };
    QObject::connect(&c, &ChangeNotifier::changed, &pane, refresh);
    refresh();
    ASSERT_EQ(pane.areaView(), MessageAreaView::Messages);
    EXPECT_EQ(pane.timelineList()->rowSpecs().first().message->id, QStringLiteral("m39"));

    // Near the oldest loaded row the controller is asked for the next page;
    // what the user reads stays where it is when the page arrives.
    NuvraChatVirtualList *list = pane.timelineList()->list();
    const qsizetype before = c.messages()->size();
    list->setOffset(list->maxOffset());
    const QString reading = readingRowKey(pane);
    ASSERT_FALSE(reading.isEmpty());
    const QRect at = pane.timelineList()->rowWidget(reading)->geometry();
    ASSERT_TRUE(eventually([&] { return c.messages()->size() > before; }));
    EXPECT_EQ(pane.timelineList()->rowWidget(reading)->geometry(), at);
    nuvra_chat::testing::saveScreen(&pane, QStringLiteral("timeline_controller_paging"));

    // Scrolling on reaches the beginning of the conversation.
    ASSERT_TRUE(eventually([&] {
        list->setOffset(list->maxOffset());
        return c.messages()->size() == 40;
    }));
    EXPECT_FALSE(c.hasMoreRenderedMessages());
    EXPECT_EQ(pane.timelineList()->rowSpecs().last().message->id, QStringLiteral("m00"));
}
