/*
 * Checks how a newest-first list of messages is turned into timeline rows: their keys, photo
 * bursts, albums, day labels, sender groups and the reactions shown on them. The tests build
 * messages in memory, pass pointers to them through messageTimelineRowEntries and compare the
 * resulting rows by key or by pointer. Rows and reaction index refer back to the test's own list,
 * so that list has to stay alive and unchanged while they are read. Day labels depend on the time
 * zone of the process, which one test switches for a block.
 */
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_timeline_rows.h"
#include "timeline_test_messages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

const QStringList kOwn = {kTestOwn};

// Takes the addresses of the caller's own elements without copying them, which is what lets the
// tests compare rows with &list[i].
MessagePointers pointers(const QList<NuvraChatMessage> &messages)
{
    MessagePointers result;
    for (const NuvraChatMessage &m : messages)
        result.append(&m);
    return result;
}

QList<MessageTimelineRowEntry> rowsOf(const QList<NuvraChatMessage> &messages)
{
    return messageTimelineRowEntries(pointers(messages), kOwn);
}

QStringList rowKeys(const QList<MessageTimelineRowEntry> &rows)
{
    QStringList keys;
    for (const auto &row : rows)
        keys.append(row.rowKey);
    return keys;
}

// Sender and time stay unset, since a key with a non-blank id is built from the chat, the id and
// the count alone.
QString key(const char *id, int count = 1)
{
    NuvraChatMessage m;
    m.chatId = kTestChat;
    m.id = QString::fromLatin1(id);
    return messageTimelineRowKey(m, count);
}

// Photos newest first, each the given seconds older than the one before.
QList<NuvraChatMessage> photos(int count, int gapSeconds = 60)
{
    QList<NuvraChatMessage> list;
    QDateTime time = utc("2024-05-10T12:00:00Z");
    for (int i = 0; i < count; ++i) {
        list.append(testMessage(QStringLiteral("p%1").arg(i), QStringLiteral("image"), time));
        time = time.addSecs(-gapSeconds);
    }
    return list;
}

// Switches the time zone of the whole process for the enclosing block. The old value is read in
// the initialiser list, before the body overwrites it, and tzset() makes the C library take up the
// change.
class ScopedTimeZone
{
public:
    explicit ScopedTimeZone(const char *zone) : m_old(qgetenv("TZ"))
    {
        qputenv("TZ", zone);
        tzset();
    }
    ~ScopedTimeZone()
    {
        qputenv("TZ", m_old);
        tzset();
    }

private:
    QByteArray m_old;
};

} // namespace

TEST(TimelineRows, KeysNameTheChatAndTheCount)
{
    NuvraChatMessage m = testMessage(QStringLiteral(" abc "), QStringLiteral("text"), utc("2024-05-10T12:00:00Z"));
    EXPECT_EQ(messageTimelineRowKey(m, 1), kTestChat + QStringLiteral("/abc"));
    EXPECT_EQ(messageTimelineRowKey(m, 4), kTestChat + QStringLiteral("/abc-burst-4"));
    EXPECT_EQ(messageDetailsKey(m), kTestChat + QChar(u'\0') + QStringLiteral("abc"));

    // A blank id falls back to the sender and the time in microseconds, here 1715342400000000. The
    // count is then appended even when it is 1, unlike in a key with an id.
    m.id = QStringLiteral("  ");
    const QString micros = QString::number(m.timestamp.toMSecsSinceEpoch() * 1000);
    EXPECT_EQ(messageTimelineRowKey(m, 1), kTestChat + QLatin1Char('-') + kTestPeer + QLatin1Char('-') + micros + "-1");
    EXPECT_EQ(messageDetailsKey(m), kTestChat + QChar(u'\0') + kTestPeer + QLatin1Char('-') + micros);

    // The same message id under two chat ids of one conversation stays two rows.
    NuvraChatMessage other = m;
    m.id = other.id = QStringLiteral("same");
    other.chatId = QStringLiteral("123@lid");
    EXPECT_NE(messageTimelineRowKey(m, 1), messageTimelineRowKey(other, 1));

    // The device part :3 is dropped and the message id trimmed; a blank chat id leaves the message
    // id alone, without the separator.
    EXPECT_EQ(reactionTargetKey(QStringLiteral("49:3@s.whatsapp.net"), QStringLiteral(" m1 ")),
              QStringLiteral("49@s.whatsapp.net") + QChar(u'\0') + QStringLiteral("m1"));
    EXPECT_EQ(reactionTargetKey(QStringLiteral("  "), QStringLiteral(" m1 ")), QStringLiteral("m1"));
}

TEST(TimelineRows, PhotoBursts)
{
    // Three photos stay three rows; a burst needs at least four.
    EXPECT_EQ(rowsOf(photos(3)).size(), 3);

    const QList<NuvraChatMessage> four = photos(4);
    const auto burst = rowsOf(four);
    ASSERT_EQ(burst.size(), 1);
    // The key carries the newest photo's id and the count, so it changes when a photo joins.
    EXPECT_EQ(burst[0].rowKey, key("p0", 4));
    EXPECT_EQ(burst[0].message, &four[0]);
    EXPECT_EQ(burst[0].groupedMessages, pointers(four));

    // 300 s apart still joins (the span of the burst is not limited); 301 s breaks.
    EXPECT_EQ(rowsOf(photos(6, 300)).size(), 1);
    QList<NuvraChatMessage> five = photos(5);
    // p3 is at 11:57:00, which puts p4 at 11:51:59. The other four are still enough for a burst.
    five[4].timestamp = five[3].timestamp.addSecs(-301);
    EXPECT_EQ(rowKeys(rowsOf(five)), (QStringList{key("p0", 4), key("p4")}));
    // The gap counts in whole seconds: 300.999 s is taken as 300 and still joins.
    five[4].timestamp = five[3].timestamp.addMSecs(-300'999);
    EXPECT_EQ(rowKeys(rowsOf(five)), (QStringList{key("p0", 5)}));

    // Each kind of break keeps a burst from forming across it.
    const struct {
        const char *what;
        void (*change)(NuvraChatMessage &);
    } breaks[] = {
        {"text", [](NuvraChatMessage &m) { m.type = QStringLiteral("text"); }},
        {"sticker", [](NuvraChatMessage &m) { m.type = QStringLiteral("sticker"); }},
        {"sender", [](NuvraChatMessage &m) { m.senderJid = QStringLiteral("4915552222@s.whatsapp.net"); }},
        {"device id", [](NuvraChatMessage &m) { m.senderJid = QStringLiteral("4915551111:2@s.whatsapp.net"); }},
        {"direction", [](NuvraChatMessage &m) { m.direction = QStringLiteral("outgoing"); }},
        {"chat id", [](NuvraChatMessage &m) { m.chatId = QStringLiteral("77@lid"); }},
    };
    for (const auto &b : breaks) {
        QList<NuvraChatMessage> seven = photos(7);
        // Changing the middle one of seven leaves three photos on either side, too few for a
        // burst, so seven rows show that nothing joined across it.
        b.change(seven[3]);
        EXPECT_EQ(rowsOf(seven).size(), 7) << b.what;
    }
}

TEST(TimelineRows, DayLabelsAndSenderGroupsAcrossMidnight)
{
    // Berlin: 22:30 UTC on 9 March is 23:30 local, 23:30 UTC is 00:30 on 10 March.
    const QList<NuvraChatMessage> messages = {
        testMessage("m4", "text", utc("2024-03-10T07:00:00Z"), kTestPeer),
        testMessage("m3", "text", utc("2024-03-09T23:30:00Z"), kTestPeer),
        testMessage("m2", "text", utc("2024-03-09T22:30:00Z"), kTestPeer),
        testMessage("m1", "text", utc("2024-03-09T22:00:00Z"), kTestOwn),
    };
    // The expectations outside the inner block need the process to run in Berlin time. The message
    // above a row has the next higher index, so m4 gets no label while m3, the first of its day,
    // does.
    const auto rows = rowsOf(messages);
    ASSERT_EQ(rows.size(), 4);
    EXPECT_EQ(rows[0].dateLabel, std::nullopt);
    EXPECT_FALSE(rows[0].startsSenderGroup);
    EXPECT_EQ(rows[1].dateLabel, QStringLiteral("2024-03-10"));
    // m2 above has the same sender; the change of day alone starts the new group.
    EXPECT_TRUE(rows[1].startsSenderGroup);
    EXPECT_EQ(rows[2].dateLabel, std::nullopt);
    EXPECT_TRUE(rows[2].startsSenderGroup) << "the own message above is another sender";
    EXPECT_EQ(rows[3].dateLabel, QStringLiteral("2024-03-09"));
    EXPECT_TRUE(rows[3].showsAvatar);

    {
        // The same instants in Los Angeles all fall on 9 March.
        ScopedTimeZone zone("America/Los_Angeles");
        const auto western = rowsOf(messages);
        // Los Angeles is at UTC-8 here, so even m4 at 07:00 UTC is 23:00 on 9 March.
        EXPECT_EQ(western[0].dateLabel, std::nullopt);
        EXPECT_EQ(western[1].dateLabel, std::nullopt);
        EXPECT_FALSE(western[1].startsSenderGroup);
        EXPECT_EQ(western[3].dateLabel, QStringLiteral("2024-03-09"));
    }

    // A burst over midnight is one row labelled with its oldest photo's day.
    QList<NuvraChatMessage> night;
    // In Berlin the photos fall at 00:02, 00:01 and 00:00 on 10 March and at 23:59 on 9 March; the
    // last one gives the label.
    QDateTime time = utc("2024-03-09T23:02:00Z");
    for (int i = 0; i < 4; ++i, time = time.addSecs(-60))
        night.append(testMessage(QStringLiteral("n%1").arg(i), "image", time));
    night.append(testMessage("older", "text", utc("2024-03-08T20:00:00Z")));
    const auto burstRows = rowsOf(night);
    ASSERT_EQ(burstRows.size(), 2);
    EXPECT_EQ(burstRows[0].dateLabel, QStringLiteral("2024-03-09"));
    EXPECT_EQ(burstRows[1].dateLabel, QStringLiteral("2024-03-08"));

    // The same sender id stored once outgoing and once incoming is two groups;
    // so is one person under the plain id and under a device id.
    QList<NuvraChatMessage> mixed = {
        testMessage("a", "text", utc("2024-05-10T12:02:00Z"), kTestPeer),
        testMessage("b", "text", utc("2024-05-10T12:01:00Z"), kTestPeer),
        testMessage("c", "text", utc("2024-05-10T12:00:00Z"), QStringLiteral("4915551111:5@s.whatsapp.net")),
    };
    mixed[1].direction = QStringLiteral("outgoing");
    const auto mixedRows = rowsOf(mixed);
    EXPECT_TRUE(mixedRows[0].startsSenderGroup);
    EXPECT_TRUE(mixedRows[1].startsSenderGroup);
}

TEST(TimelineRows, AlbumsFoldTheirLoadedParts)
{
    const auto part = [](const char *id, const char *parent, int minute) {
        NuvraChatMessage m = testMessage(id, "image", utc("2024-05-10T12:00:00Z").addSecs(minute * 60));
        // The spaces around the parent id check that it is trimmed before it is matched.
        m.mediaJson = QStringLiteral("{\"message_association_type\":\"MEDIA_ALBUM\",\"parent_message_id\":\" %1 \"}")
                          .arg(QLatin1String(parent));
        return m;
    };
    const QList<NuvraChatMessage> messages = {
        part("a2", "album", 5),
        part("a1", "album", 4),
        testMessage("album", "album", utc("2024-05-10T12:03:00Z")),
        part("x1", "missing", 2),
        testMessage("t", "text", utc("2024-05-10T12:00:00Z")),
    };
    const auto rows = rowsOf(messages);
    // The album's count is its two loaded parts plus the album message itself. x1 names a parent
    // that is not in the list and keeps its own row.
    EXPECT_EQ(rowKeys(rows), (QStringList{key("album", 3), key("x1"), key("t")}));
    // Unlike in a burst, the group leaves out the row's own message and holds just the parts.
    EXPECT_EQ(rows[0].groupedMessages, (MessagePointers{&messages[0], &messages[1]}));
    EXPECT_TRUE(rows[1].groupedMessages.isEmpty());
}

TEST(TimelineRows, ReactionsCountOncePerReactorAndLandOnTheirRow)
{
    const QDateTime t = utc("2024-05-10T12:00:00Z");
    const QString friendJid = QStringLiteral("4915553333@s.whatsapp.net");
    QList<NuvraChatMessage> all = {
        // Newest first: the peer took back their reaction on m1, the friend changed theirs.
        testReaction("r5", "m1", "", t.addSecs(50), kTestPeer, ",\"reaction_removed\":true"),
        testReaction("r4", "m1", "\u2764", t.addSecs(40), friendJid),
        testReaction("r3", "m1", "\U0001F44D", t.addSecs(30), friendJid),
        testReaction("r2", "m1", "\U0001F602", t.addSecs(20), QStringLiteral("4915551111:7@s.whatsapp.net")),
        // Aimed at m2 under the chat id with a device suffix.
        testReaction("r1", "m2", "\U0001F525", t.addSecs(10), kTestPeer,
                     ",\"reaction_target_chat_id\":\"4915550000:3@s.whatsapp.net\""),
        testMessage("m2", "text", t.addSecs(5)),
        testMessage("m1", "text", t),
    };
    const ReactionIndex index = reactionEventsByTarget(all);
    // Reactions go into the index but not into the rows; entries 5 and 6 are m2 and m1.
    MessagePointers visible = {&all[5], &all[6]};
    const auto rows = messageTimelineRowEntries(visible, kOwn);
    // Only the newest event of each person counts: r4 replaces r3, and the removal r5 cancels r2,
    // whose device id is taken as the same person.
    EXPECT_EQ(reactionEventsForRow(rows[1], index), (MessagePointers{&all[1]}));
    EXPECT_EQ(reactionEventsForRow(rows[0], index), (MessagePointers{&all[4]}));

    // A reaction on any photo of a burst shows on the burst row.
    QList<NuvraChatMessage> burst = photos(5);
    // Prepended before any pointer is taken, since it can move the photos in memory.
    burst.prepend(testReaction("r", "p3", "\U0001F44F", utc("2024-05-10T13:00:00Z")));
    const ReactionIndex burstIndex = reactionEventsByTarget(burst);
    const auto burstRows = messageTimelineRowEntries(pointers(burst).mid(1), kOwn);
    ASSERT_EQ(burstRows.size(), 1);
    EXPECT_EQ(reactionEventsForRow(burstRows[0], burstIndex), (MessagePointers{&burst[0]}));
}
