// The conversation pane bound to the real data controller in cache mode, over
// the fake sidecar and an encrypted cache, as the shell binds them.

#include "controller/controller_test_fixture.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_handover.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_binding.h"
#include "support/nuvra_chat_screen_support.h"
#include "timeline_demo.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

using namespace nuvra_chat;
using nuvra_chat::testing::chatJson;
using nuvra_chat::testing::messageJson;
using nuvra_chat::testing::runTask;

namespace
{

const QString kChat = QStringLiteral("4915550123@s.whatsapp.net");

// Runs the pane and the controller together on top of the base fixture's engine and server. Each
// test serves its chats, starts the engine, waits for the messages and only then builds the pane.
class TimelineOverController : public nuvra_chat::testing::ControllerTest
{
protected:
    // The pane as the shell shows it, following every change of the controller.
    std::unique_ptr<MessageTimeline> showPane(NuvraChatDataController &c, ComposerReplyController *reply = nullptr)
    {
        nuvra_chat::testing::testTheme();
        auto pane = std::make_unique<MessageTimeline>(false, messageTimelineServicesFor(c, nullptr, reply),
                                                      MessageTimelineViews{});
        pane->resize(520, 400);
        pane->show();
        MessageTimeline *shown = pane.get();
        const auto refresh = [shown, &c] {
            MessageTimelineState state;
            state.firstAccountReadFinished = true;
            state.linkConnected = true;
            applyDataController(state, c);
            shown->setState(state);
        };
        // The pane is the context object, so Qt drops the connection when the pane is destroyed
        // and the controller, which lives longer, does not call into a dead widget.
        QObject::connect(&c, &ChangeNotifier::changed, shown, refresh);
        // The controller has already loaded its messages by now and the signal reports later
        // changes only, so the first state has to be pushed by hand.
        refresh();
        return pane;
    }

    // Finds the live row that crosses the height 150 and returns its key, or an empty string if
    // none does. The key lets the caller find the same row again after the list has changed.
    QString readingRowKey(MessageTimeline &pane) const
    {
        NuvraChatVirtualList *list = pane.timelineList()->list();
        for (int row : list->liveRows()) {
            const QRect r = list->rowGeometry(row);
            // QRect::bottom() is top + height - 1, so both ends count: a row with top 100 and
            // height 51 ends at 150 and matches, while a row starting at 151 does not.
            if (r.top() <= 150 && r.bottom() >= 150)
                return pane.timelineList()->rowEntries().at(row).rowKey;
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
    // Waits for the first page of 15 out of 40 and for the end of hydration, so that growth seen
    // later comes from paging and not from the initial load.
    ASSERT_TRUE(eventually([&] {
        return c.messages() && c.messages()->size() == 15 && c.messageCount() == 40 && !c.isHydratingSelectedMessages();
    }));

    const std::unique_ptr<MessageTimeline> shown = showPane(c);
    MessageTimeline &pane = *shown;
    ASSERT_EQ(pane.areaView(), MessageAreaView::Messages);
    EXPECT_EQ(pane.timelineList()->rowEntries().first().message->id, QStringLiteral("m39"));

    // Near the oldest loaded row the controller is asked for the next page;
    // what the user reads stays where it is when the page arrives.
    NuvraChatVirtualList *list = pane.timelineList()->list();
    const qsizetype before = c.messages()->size();
    list->setOffset(list->maxOffset());
    const QString reading = readingRowKey(pane);
    ASSERT_FALSE(reading.isEmpty());
    // Taken before the wait, because the new page may arrive during it.
    const QRect at = pane.timelineList()->rowWidget(reading)->geometry();
    ASSERT_TRUE(eventually([&] { return c.messages()->size() > before; }));
    EXPECT_EQ(pane.timelineList()->rowWidget(reading)->geometry(), at);
    nuvra_chat::testing::saveScreen(&pane, QStringLiteral("timeline_controller_paging"));

    // Scrolling on reaches the beginning of the conversation.
    ASSERT_TRUE(eventually([&] {
        // Each page that arrives moves the maximum offset further out, so the jump is repeated on
        // each poll; a single one would stop at the oldest row loaded at that moment.
        list->setOffset(list->maxOffset());
        return c.messages()->size() == 40;
    }));
    EXPECT_FALSE(c.hasMoreRenderedMessages());
    EXPECT_EQ(pane.timelineList()->rowEntries().last().message->id, QStringLiteral("m00"));
}

TEST_F(TimelineOverController, SenderPicturesAndRepliesReachTheRestOfTheApp)
{
    // The sender's picture, served by the sidecar: a plain red square.
    QImage red(96, 96, QImage::Format_RGB32);
    red.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    red.save(&buffer, "PNG");
    // Stored before the engine starts, under the same id as the chat, so the picture is there when
    // it is asked for.
    server.data().avatars.insert(kChat, fake_sidecar::FakeMedia{png, "image/png", {}, {}, {}});
    serveChats({chatJson(kChat, 100, QStringLiteral("Anna"))},
               {messageJson(QStringLiteral("a1"), kChat, 1, QStringLiteral("Are you coming tonight?")),
                messageJson(QStringLiteral("a2"), kChat, 2, QStringLiteral("Bring the rope"))});
    NuvraChatDataController &c = makeCacheController();
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return c.messages() && c.messages()->size() == 2; }));
    // Declared before the pane, which is handed a pointer to it, so that it is destroyed after the
    // pane.
    ComposerReplyController reply;
    const std::unique_ptr<MessageTimeline> pane = showPane(c, &reply);

    // The group's first row shows Anna's initials first, her picture once loaded.
    const auto firstRow = [&] {
        // Rows run newest first, so the last entry is a1, the older message. The widget is fetched
        // anew on each call, as the pane may have refreshed in between.
        return pane->timelineList()->rowWidget(pane->timelineList()->rowEntries().last().rowKey);
    };
    ASSERT_NE(firstRow(), nullptr);
    ASSERT_TRUE(firstRow()->rowLayout()->showsAvatar);
    const QPoint avatarCentre = firstRow()->rowLayout()->avatarRect.center().toPoint();
    ASSERT_TRUE(eventually([&] { return firstRow()->grab().toImage().pixelColor(avatarCentre) == QColor(Qt::red); }));
    nuvra_chat::testing::saveScreen(pane.get(), QStringLiteral("timeline_controller_avatar"));

    // Reply hands the message to the composer's reply controller.
    QTest::mouseClick(firstRow(), Qt::LeftButton, {}, firstRow()->rowLayout()->headerTarget->center().toPoint());
    auto *replyButton = firstRow()->findChild<QAbstractButton *>(QStringLiteral("nuvra_chat-message-action-reply"));
    ASSERT_NE(replyButton, nullptr);
    QTest::mouseClick(replyButton, Qt::LeftButton);
    // No wait here: mouseClick delivers the click synchronously, so the reply has to be set by the
    // time it returns.
    ASSERT_TRUE(reply.replyTo().has_value());
    EXPECT_EQ(reply.replyTo()->messageId, QStringLiteral("a1"));
    EXPECT_EQ(reply.replyTo()->text, QStringLiteral("Are you coming tonight?"));
}
