// The AI context source over a real encrypted cache: which chat ids form a
// conversation, and which of its messages each context window reads.

#include "ai_data_fixture.h"
#include "data/ai/cache/nuvra_chat_local_ai_context_source.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <QObject>

#include <algorithm>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_ai_context_source
{
using namespace nuvra_chat;
using nuvra_chat::testing::local;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;
using ::testing::ElementsAre;

namespace
{

const QString phoneChat = QStringLiteral("4915111@s.whatsapp.net");
const QString lidChat = QStringLiteral("9876@lid");
const QString otherChat = QStringLiteral("4930222@s.whatsapp.net");

// Wednesday, 13 March 2024, noon, Berlin.
const QDateTime now = local(2024, 3, 13, 12);

struct FixtureMessage {
    const char *id;
    QString chat;
    QDateTime time;
};

// One conversation stored under a phone chat and its linked-identity chat,
// spread over the calendar spans the windows name.
const std::vector<FixtureMessage> conversation = {
    {"m01", phoneChat, local(2024, 3, 13, 11)},       // today
    {"m02", lidChat, local(2024, 3, 13, 9, 30)},      // today
    {"m03", phoneChat, local(2024, 3, 13, 0, 0)},     // today's first instant
    {"m04", lidChat, local(2024, 3, 12, 23, 59, 59)}, // yesterday's last second
    {"m05", phoneChat, local(2024, 3, 12, 8)},        // yesterday
    {"m06", lidChat, local(2024, 3, 11, 10)},         // Monday of this week
    {"m07", phoneChat, local(2024, 3, 10, 22)},       // Sunday of last week
    {"m08", lidChat, local(2024, 3, 4, 9)},           // Monday of last week
    {"m09", phoneChat, local(2024, 3, 1, 0, 30)},     // this month
    {"m10", lidChat, local(2024, 2, 29, 18)},         // last month, leap day
    {"m11", phoneChat, local(2024, 1, 20, 7)},        // this year
    {"m12", lidChat, local(2023, 12, 31, 23)},        // last year
    {"m13", phoneChat, local(2022, 6, 1, 12)},        // within two years
    {"m14", lidChat, local(2020, 1, 1, 12)},          // within five years
    {"m15", phoneChat, local(2010, 5, 5, 12)},        // only "all"
};

QStringList idsOf(const std::vector<CachedMessage> &messages)
{
    QStringList ids;
    for (const auto &message : messages)
        ids << message.id;
    return ids;
}

class AiContextSource : public nuvra_chat::testing::AiDataTest
{
protected:
    void SetUp() override
    {
        AiDataTest::SetUp();
        addChat(phoneChat, phoneChat, local(2024, 3, 13, 11, 50), local(2024, 3, 13, 11));
        addChat(lidChat, lidChat, local(2024, 3, 13, 11, 55), local(2024, 3, 13, 9, 30));
        addChat(otherChat, otherChat, local(2024, 3, 13, 11, 59), local(2024, 3, 13, 11, 15));
        addContact(lidChat, phoneChat);
        for (const auto &message : conversation)
            addMessage(QString::fromLatin1(message.id), message.chat, message.time);
        // Neither a reaction nor another chat's message is ever context.
        addMessage(QStringLiteral("reaction"), phoneChat, local(2024, 3, 13, 11, 30), QStringLiteral("reaction"));
        addMessage(QStringLiteral("elsewhere"), otherChat, local(2024, 3, 13, 11, 15));
        source = std::make_unique<NuvraChatLocalAiContextSource>(*db);
    }

    QStringList read(const QString &wire)
    {
        return idsOf(runTask(source->messagesForChat(phoneChat, NuvraChatNavAiContextWindow::fromWire(wire), now)));
    }

    std::unique_ptr<NuvraChatLocalAiContextSource> source;
};

} // namespace

TEST(AiContextChatIds, NormalizingTrimsDropsEmptiesAndKeepsTheFirstOfRepeats)
{
    EXPECT_THAT(nuvraChatNormalizeAiContextChatIds(
                    {QStringLiteral(" a "), QString(), QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("\t")}),
                ElementsAre(QStringLiteral("a"), QStringLiteral("b")));
}

TEST_F(AiContextSource, AConversationIsTheChatFirstThenItsLinkedChats)
{
    EXPECT_THAT(runTask(source->chatIdsForChat(QStringLiteral("  ") + phoneChat)), ElementsAre(phoneChat, lidChat));
    EXPECT_THAT(runTask(source->chatIdsForChat(lidChat)), ElementsAre(lidChat, phoneChat));
    // A chat that is not cached yet is a conversation of one.
    EXPECT_THAT(runTask(source->chatIdsForChat(QStringLiteral("new@s.whatsapp.net"))),
                ElementsAre(QStringLiteral("new@s.whatsapp.net")));
    EXPECT_TRUE(runTask(source->chatIdsForChat(QStringLiteral(" "))).isEmpty());
}

TEST_F(AiContextSource, TheChatIdsWatchFollowsNewLinksAndABlankIdEndsAtOnce)
{
    QObject context;
    std::vector<QStringList> values;
    Subscription watch =
        source->watchChatIdsForChat(otherChat).listen(&context, [&](const QStringList &ids) { values.push_back(ids); });
    ASSERT_TRUE(waitUntil([&] { return values.size() == 1; }));
    EXPECT_THAT(values.back(), ElementsAre(otherChat));

    addChat(QStringLiteral("5555@lid"), QStringLiteral("5555@lid"), now);
    addContact(QStringLiteral("5555@lid"), otherChat);
    ASSERT_TRUE(waitUntil([&] { return values.back().size() == 2; }));
    EXPECT_THAT(values.back(), ElementsAre(otherChat, QStringLiteral("5555@lid")));

    std::vector<QStringList> blank;
    bool ended = false;
    Subscription blankWatch =
        source->watchChatIdsForChat(QStringLiteral(" "))
            .listen(&context, StreamListener<QStringList>{
                                  [&](const QStringList &ids) { blank.push_back(ids); }, {}, [&] { ended = true; }});
    ASSERT_TRUE(waitUntil([&] { return ended; }));
    ASSERT_EQ(blank.size(), 1u);
    EXPECT_TRUE(blank.front().isEmpty());
}

TEST_F(AiContextSource, WindowsReadTheirSpanOfBothChatIdsNewestFirst)
{
    struct Case {
        const char *wire;
        QStringList ids;
    };
    const std::vector<Case> cases = {
        {"recent5", {"m01", "m02", "m03", "m04", "m05"}},
        {"recent_n:3", {"m01", "m02", "m03"}},
        {"today", {"m01", "m02", "m03"}},
        {"yesterday", {"m04", "m05"}},
        {"this_week", {"m01", "m02", "m03", "m04", "m05", "m06"}},
        {"last_week", {"m07", "m08"}},
        {"last_month", {"m10"}},
        {"last_year", {"m12"}},
        {"all",
         {"m01", "m02", "m03", "m04", "m05", "m06", "m07", "m08", "m09", "m10", "m11", "m12", "m13", "m14", "m15"}},
        {"not a window", {"m01", "m02", "m03", "m04", "m05", "m06", "m07", "m08", "m09", "m10"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read(QString::fromLatin1(c.wire)), c.ids) << c.wire;
}

TEST_F(AiContextSource, EveryCalendarWindowReadsExactlyWhatItIncludes)
{
    for (const auto &window : NuvraChatNavAiContextWindow::presets()) {
        if (window.recentCount())
            continue;
        QStringList expected;
        for (const auto &message : conversation) {
            if (window.includesTimestamp(message.time, now))
                expected << QString::fromLatin1(message.id);
        }
        EXPECT_EQ(read(window.wire()), expected) << window.wire().toStdString();
    }
}

TEST_F(AiContextSource, CountsCoverTheConversationWithoutReactions)
{
    EXPECT_EQ(runTask(source->countMessagesForChat(phoneChat)), qint64(conversation.size()));
    EXPECT_EQ(runTask(source->countMessagesForChatIds({phoneChat, lidChat}, local(2024, 3, 13), local(2024, 3, 12))),
              2);
    EXPECT_EQ(runTask(source->countMessagesForChatIds({QStringLiteral(" "), QString()})), 0);

    // An uncached chat's messages are read and counted for that id alone.
    addMessage(QStringLiteral("lonely"), QStringLiteral("lonely@s.whatsapp.net"), local(2024, 3, 13, 10));
    EXPECT_EQ(runTask(source->countMessagesForChat(QStringLiteral("lonely@s.whatsapp.net"))), 1);
    EXPECT_THAT(idsOf(runTask(source->messagesForChat(QStringLiteral("lonely@s.whatsapp.net"),
                                                      NuvraChatNavAiContextWindow::fromWire("today"), now))),
                ElementsAre(QStringLiteral("lonely")));
}

TEST_F(AiContextSource, TheLatestUpdateIsTheNewestOfTheConversationsChatRows)
{
    EXPECT_EQ(runTask(source->latestChatUpdatedAtForChat(phoneChat)), local(2024, 3, 13, 11, 55));
    // The third chat is newer still but not part of this conversation.
    EXPECT_EQ(runTask(source->latestChatUpdatedAtForChat(lidChat)), local(2024, 3, 13, 11, 55));
    EXPECT_EQ(runTask(source->latestChatUpdatedAtForChat(QStringLiteral("missing@s.whatsapp.net"))), std::nullopt);
    EXPECT_EQ(runTask(source->latestChatUpdatedAtForChat(QStringLiteral(" "))), std::nullopt);
}

TEST_F(AiContextSource, AWindowWithoutACountReadsAtMostAThousand)
{
    runTask(db->transaction([this](NuvraChatDbSession &session) {
        for (int i = 0; i < 1005; ++i) {
            auto message = CacheMessagesCompanion::insert(QStringLiteral("bulk%1").arg(i, 4, 10, QLatin1Char('0')),
                                                          QStringLiteral("default"), lidChat,
                                                          local(2024, 3, 13, 11).addSecs(-60 * (i + 1)));
            session.insert(db->cacheMessages, message);
        }
    }));
    const auto all = runTask(source->messagesForChat(phoneChat, NuvraChatNavAiContextWindow::fromWire("all"), now));
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.front().id, QStringLiteral("m01"));
    EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](const CachedMessage &a, const CachedMessage &b) {
        return a.timestamp > b.timestamp;
    }));
}

} // namespace test_ai_context_source
