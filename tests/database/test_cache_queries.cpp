/*
 * Runs the queries of the chat cache against a SQLite file in a temporary directory, a fresh one
 * for each fixture test. The fixture writes chats, messages and reactions, then turns one-shot
 * queries and live streams into plain values to compare. A reaction is itself a row of the
 * messages table, with its target, emoji and withdrawal held in the row's media JSON, so many
 * tests ask which reaction rows count for a view. Others cover time bounds, read marks and unread
 * counts, and the last ones check that a stream runs again after writes to the tables it reads.
 */
#include "core/nuvra_chat_time.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "support/nuvra_chat_test_support.h"

#include <gmock/gmock.h>

#include <QObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <sqlite3.h>

using namespace nuvra_chat;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;

namespace
{

// Row times are whole seconds counted from here, so at(20) and a raw `base + 20` bound into SQL
// mean the same moment.
constexpr qint64 base = 1'700'000'000;

QDateTime at(qint64 offset)
{
    return fromUnixSeconds(base + offset);
}

// The defaults make {"m1", "c1", 10} an incoming text from "them@s". Fields are filled in order,
// so a row that needs a text must also give its type, direction, sender and media.
struct Msg {
    QString id;
    QString chat;
    qint64 time;
    QString type = QStringLiteral("text");
    QString direction = QStringLiteral("incoming");
    QString sender = QStringLiteral("them@s");
    QString media = {};
    QString text = {};
};

// Builds the media JSON of a reaction row. A null id leaves its key out, while an empty text
// writes the key with an empty value, and the tests tell the two apart; `removed` is written as
// given, so it may be true or a number.
QString reactionJson(const QString &targetId, const QString &emoji, const Json &removed = Json(),
                     const QString &targetChat = QString())
{
    Json media = Json::object();
    if (!targetId.isNull())
        media["reaction_target_message_id"] = toStd(targetId);
    if (!targetChat.isNull())
        media["reaction_target_chat_id"] = toStd(targetChat);
    media["reaction_emoji"] = toStd(emoji);
    if (!removed.is_null())
        media["reaction_removed"] = removed;
    return writeJsonCompact(media);
}

// The listener keeps a reference to `count`, so the counter must live longer than the subscription
// returned.
template <typename T> Subscription countValues(const Stream<T> &stream, QObject *context, int &count)
{
    return stream.listen(context, [&count](const T &) { ++count; });
}

class CacheQueriesTest : public ::testing::Test
{
protected:
    CacheQueriesTest() : m_db(NuvraChatDbServer::start({m_dir.filePath(QStringLiteral("cache.sqlite")), {}, {}})) {}

    // Writes the rows in one transaction and waits for it. Columns not set here, such as
    // key_from_me and stub_type, keep their defaults; a test that needs them sets them by SQL or
    // builds the row itself.
    void add(const std::vector<Msg> &messages)
    {
        runTask(m_db.transaction([this, messages](NuvraChatDbSession &session) {
            for (const auto &m : messages) {
                auto row = CacheMessagesCompanion::insert(m.id, "default", m.chat, at(m.time));
                row.type = m.type;
                row.direction = m.direction;
                row.senderJid = m.sender;
                row.mediaJson = m.media;
                row.messageText = m.text;
                session.insert(m_db.cacheMessages, row);
            }
        }));
    }

    // The last message time is a column of the chat and does not follow from the messages added,
    // so a test can make the two disagree. Left out, it stays unset.
    void addChat(const QString &id, const QString &jid, std::optional<qint64> lastMessage = std::nullopt)
    {
        auto chat = CacheChatsCompanion::insert(id, "default", jid);
        if (lastMessage)
            chat.lastMessageAt = at(*lastMessage);
        runTask(m_db.insert(m_db.cacheChats, chat));
    }

    void addReaction(const QString &id, const QString &chat, qint64 time, const QString &sender, const QString &media)
    {
        add({{id, chat, time, QStringLiteral("reaction"), QStringLiteral("incoming"), sender, media}});
    }

    // Listens afresh, waits for one value and returns it. If none comes in time the check fails
    // and a default value is returned, so the test goes on instead of reading an empty vector.
    template <typename T> T first(Stream<T> stream)
    {
        std::vector<T> values;
        auto s = stream.listen(&m_context, [&values](const T &v) { values.push_back(v); });
        EXPECT_TRUE(waitUntil([&] { return !values.empty(); }));
        return values.empty() ? T() : values.front();
    }

    static QStringList ids(const std::vector<CachedMessage> &rows)
    {
        QStringList out;
        for (const auto &row : rows)
            out << row.id;
        return out;
    }

    // The limit counts messages, not rows: the reactions on them come on top, so a limit of 2 can
    // return five ids. The order is newest first.
    QStringList head(const QStringList &chats, qint64 limit, const QString &search = {}, const QString &filter = {})
    {
        return ids(first(m_db.watchChatMessagesHeadForChatIds(chats, limit, search, filter)));
    }

    // Must stay declared before the database: the constructor takes the file's path from it, and
    // members are destroyed in reverse, so the database goes before its directory is removed.
    QTemporaryDir m_dir;
    NuvraChatLocalDb m_db;
    QObject m_context;
};

TEST(CacheQueryHelpers, NormaliseIdsFiltersAndSearch)
{
    // Trimming comes before the check for duplicates, so " a " and "a" are one id. Blank ids drop
    // out and the order of first appearance stays.
    EXPECT_EQ(detail::normalizeChatIds({" a ", "a", "", "b", "  "}), (QStringList{"a", "b"}));
    // The filter is trimmed and lowercased. The two names for everything become an empty filter,
    // and both spellings of "from me" become "from_me"; the reacted names keep their own text and
    // are recognised by a separate check.
    const struct {
        const char *filter;
        const char *normalized;
        bool reacted;
        bool fromMe;
    } cases[] = {
        {"ALL MESSAGES", "", false, false},
        {" all ", "", false, false},
        {" from me ", "from_me", false, true},
        {"FROM-ME", "from_me", false, true},
        {"Reacted Messages", "reacted messages", true, false},
        {"reaction", "reaction", true, false},
        {" Image", "image", false, false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(detail::normalizeMessageTypeFilter(c.filter), c.normalized) << c.filter;
        EXPECT_EQ(detail::isReactedMessageTypeFilter(c.filter), c.reacted) << c.filter;
        EXPECT_EQ(detail::isFromMeType(c.filter), c.fromMe) << c.filter;
    }
    // The first variable is the switch, 0 for a blank search and 1 for a real one, and the same
    // pattern follows four times. The text is trimmed before it is put between the percent signs.
    EXPECT_EQ(detail::messageSearchVariables("  "), (std::vector<SqlValue>{qint64(0), "%%", "%%", "%%", "%%"}));
    EXPECT_EQ(detail::messageSearchVariables(" hi "),
              (std::vector<SqlValue>{qint64(1), "%hi%", "%hi%", "%hi%", "%hi%"}));
    // The later time is passed first, yet the variables come out in the order of the question
    // marks, the lower bound first. Without bounds the predicate is "1 = 1", which can still be
    // joined to others.
    const auto range = detail::messageTimeRangeSql(at(20), at(10), true);
    EXPECT_EQ(range.predicate, "timestamp > ? AND timestamp < ?");
    EXPECT_EQ(range.variables, (std::vector<SqlValue>{base + 10, base + 20}));
    EXPECT_EQ(detail::messageTimeRangeSql(std::nullopt, std::nullopt).predicate, "1 = 1");
}

TEST_F(CacheQueriesTest, ContextMessagesAreNewestFirstAndSkipReactions)
{
    add({{"m1", "c1", 10}, {"m2", "c1", 20}, {"m3", "c2", 30}, {"m4", "c1", 40}, {"m5", "other", 50}});
    addReaction("r1", "c1", 45, "x@s", reactionJson("m4", "👍"));
    // After trimming and removing repeats this is c1 and c2, so m5 stays out and the rows of c1
    // come once. The reaction at 45 is newer than m4 but does not appear. A limit of 0 returns all
    // four messages.
    const QStringList chats{" c1", "c2", "c1", ""};
    EXPECT_EQ(ids(runTask(m_db.getAiContextMessages(chats, std::nullopt, std::nullopt, 0))),
              (QStringList{"m4", "m3", "m2", "m1"}));
    EXPECT_EQ(ids(runTask(m_db.getAiContextMessages(chats, std::nullopt, std::nullopt, 2))), (QStringList{"m4", "m3"}));
    // Lower bound inclusive, upper exclusive, whole seconds.
    EXPECT_EQ(ids(runTask(m_db.getAiContextMessages(chats, at(20).addMSecs(900), at(40), 0))),
              (QStringList{"m3", "m2"}));
    // Counts m2 at 20, m3 at 30 and m4 at 40; the reaction at 45 would make it 4.
    EXPECT_EQ(runTask(m_db.countMessagesForChatIds(chats, at(20), std::nullopt)), 3);
    // A list with nothing but blank ids selects no rows; it must not fall back to all chats.
    EXPECT_EQ(runTask(m_db.countMessagesForChatIds({" ", ""}, std::nullopt, std::nullopt)), 0);
    EXPECT_TRUE(runTask(m_db.getAiContextMessages({" "}, std::nullopt, std::nullopt, 0)).empty());
}

TEST_F(CacheQueriesTest, MediaPagesLieBesideTheirBoundsOldestFirst)
{
    add({{"i1", "c1", 10, "image"},
         {"v2", "c1", 20, "video"},
         {"t3", "c1", 30, "text"},
         {"i4", "c1", 40, "image"},
         {"i5", "c1", 50, "image"}});
    // Without a lower bound the page holds the newest rows below the upper bound; with one it
    // holds the first rows after it. Both come oldest first. Between 10 and 50 that leaves v2 and
    // i4, as i1 and i5 lie on the bounds and t3 is no media.
    const struct {
        std::optional<qint64> since;
        std::optional<qint64> until;
        qint64 limit;
        QStringList expected;
    } cases[] = {
        {std::nullopt, std::nullopt, 2, {"i4", "i5"}},
        {std::nullopt, 40, 2, {"i1", "v2"}}, // upper bound exclusive
        {10, std::nullopt, 2, {"v2", "i4"}}, // lower bound exclusive, oldest after it
        {10, 50, 10, {"v2", "i4"}},
        {std::nullopt, std::nullopt, 0, {"i5"}}, // a page holds at least one row
        {std::nullopt, std::nullopt, -3, {"i5"}},
    };
    for (const auto &c : cases) {
        const auto page =
            runTask(m_db.getChatMediaMessagesPage({"c1"}, c.since ? std::optional(at(*c.since)) : std::nullopt,
                                                  c.until ? std::optional(at(*c.until)) : std::nullopt, c.limit));
        EXPECT_EQ(ids(page), c.expected) << c.since.value_or(-1) << " " << c.until.value_or(-1) << " " << c.limit;
    }
}

TEST_F(CacheQueriesTest, ReadMarksNeverMoveBackwards)
{
    // c1 and c2 share a JID, the JID of c3 is the id of c1, and c4 has nothing in common with
    // them, so each way a mark can find a chat is tried and one chat must stay untouched.
    addChat("c1", "j1@s");
    addChat("c2", "j1@s");
    addChat("c3", "c1");
    addChat("c4", "j4@s");
    const auto chat = [this](const QString &id) {
        auto statement = sql::select(m_db.cacheChats);
        statement.where(m_db.cacheChats.id.equals(id));
        return runTask(m_db.getSingle(statement));
    };
    // Kept to show that a read mark leaves the chat's own update time alone.
    const auto updatedBefore = chat("c1").updatedAt;

    // By JID: every chat whose id or JID is the given text; a padded id
    // matches as well.
    runTask(m_db.applyChatReadMark(QStringLiteral(" j1@s "), at(100), false));
    EXPECT_EQ(chat("c1").lastReadAt, at(100));
    EXPECT_FALSE(chat("c1").lastReadIsRead);
    EXPECT_EQ(chat("c2").lastReadAt, at(100));
    EXPECT_EQ(chat("c4").lastReadAt, std::nullopt);
    EXPECT_TRUE(sameTimeAndSpec(chat("c1").updatedAt, updatedBefore));

    // Neither call moves the mark: 50 is older, and 100.5 falls into the same whole second as 100.
    // The flag stays false too, so a mark that is not newer changes nothing at all.
    runTask(m_db.applyChatReadMark(QStringLiteral("c1"), at(50)));
    runTask(m_db.applyChatReadMark(QStringLiteral("c1"), at(100).addMSecs(500)));
    EXPECT_EQ(chat("c1").lastReadAt, at(100));
    EXPECT_FALSE(chat("c1").lastReadIsRead);
    // c3 had no mark before, so the two calls above did move it: first to 50, then to 100, the
    // whole second of 100.5.
    EXPECT_EQ(chat("c3").lastReadAt, at(100)); // its JID is "c1"

    // One second later is newer, so time and flag change together; without the last argument the
    // flag is set to true.
    runTask(m_db.applyChatReadMark(QStringLiteral("c1"), at(101)));
    EXPECT_EQ(chat("c1").lastReadAt, at(101));
    EXPECT_TRUE(chat("c1").lastReadIsRead);
    // A blank id marks no chat, although 500 is later than each mark so far.
    runTask(m_db.applyChatReadMark(QStringLiteral("  "), at(500)));
    EXPECT_EQ(chat("c4").lastReadAt, std::nullopt);

    // A value other than 0 is put in first, so that the reset to 0, made by the call without an
    // argument, can be seen.
    runTask(m_db.customStatement(QStringLiteral("UPDATE cursors SET last_event_id = 9")));
    runTask(m_db.writeLastEventId());
    EXPECT_EQ(runTask(m_db.getSingle(sql::select(m_db.cacheCursors))).lastEventId, 0);
}

TEST_F(CacheQueriesTest, ChatListOrderAndLimit)
{
    // The chats go in out of order, and one has no last message: it must come last, not first.
    // Limits of 0 and -1 both return all four.
    addChat("old", "o", 10);
    addChat("none", "n");
    addChat("new", "w", 30);
    addChat("mid", "m", 20);
    const auto chatIds = [](const std::vector<CachedChat> &chats) {
        QStringList out;
        for (const auto &c : chats)
            out << c.id;
        return out;
    };
    EXPECT_EQ(chatIds(first(m_db.watchChats(0))), (QStringList{"new", "mid", "old", "none"}));
    EXPECT_EQ(chatIds(first(m_db.watchChats(-1))).size(), 4);
    EXPECT_EQ(chatIds(first(m_db.watchChats(2))), (QStringList{"new", "mid"}));
}

TEST_F(CacheQueriesTest, UnreadCountsFollowTheReferenceTimeOfEachChat)
{
    addChat("marked", "a");
    addChat("history", "b");
    addChat("replied", "c");
    addChat("silent", "d");
    // The read mark at 20 is later than the history time at 10 and so is the reference: a1 at 15
    // lies before it, a2 at 25 counts and a3 is outgoing, which makes 1.
    runTask(m_db.customStatement(
        QStringLiteral("UPDATE chats SET last_read_at = ?, history_conversation_at = ? WHERE id = 'marked'"),
        {base + 20, base + 10}));
    // Here the history time at 20 is later than the read mark at 5, so the count starts from the
    // stored 4 and adds what came after 20: b2 at 30, which makes 5.
    runTask(m_db.customStatement(QStringLiteral("UPDATE chats SET last_read_at = ?, history_conversation_at = ?, "
                                                "history_unread_count = 4 WHERE id = 'history'"),
                                 {base + 5, base + 20}));
    // "replied" has no mark, so its newest own message, c2 at 20, is the reference: c3 counts, the
    // reaction c4 does not. "silent" has neither a mark nor an own message, and so gets no entry
    // in the result.
    add({{"a1", "marked", 15},
         {"a2", "marked", 25},
         {"a3", "marked", 26, "text", "outgoing"},
         {"b1", "history", 15},
         {"b2", "history", 30},
         {"c1", "replied", 10},
         {"c2", "replied", 20, "text", "outgoing"},
         {"c3", "replied", 30},
         {"c4", "replied", 31, "reaction"},
         {"d1", "silent", 10},
         // The user's own messages that are not marked outgoing (sent from
         // another device) are a reference too: after an outgoing one, and
         // in a chat with none.
         {"e1", "elsewhere", 10, "text", "outgoing"},
         {"e2", "elsewhere", 20},
         {"e3", "elsewhere", 30},
         {"e4", "elsewhere", 40},
         {"f1", "only-elsewhere", 10},
         {"f2", "only-elsewhere", 20},
         {"f3", "only-elsewhere", 30}});
    addChat("elsewhere", "e");
    addChat("only-elsewhere", "f");
    // Moves the reference to e3 at 30, past the outgoing e1, and to f2 at 20, so just e4 and f3
    // are left to count.
    runTask(m_db.customStatement(QStringLiteral("UPDATE messages SET key_from_me = 1 WHERE id IN ('e3', 'f2')")));
    const auto counts = first(m_db.watchUnreadCounts());
    EXPECT_EQ(counts, (CachedUnreadCounts{
                          {"marked", 1}, {"history", 5}, {"replied", 1}, {"elsewhere", 1}, {"only-elsewhere", 1}}));
}

TEST_F(CacheQueriesTest, UnreadCountsEqualThePlainCountOnRandomCaches)
{
    // The statement is shaped for speed; on caches with every kind of row
    // (odd directions, own messages not marked outgoing, stubs, reactions,
    // equal times) it must count what the plain form counts.
    const QString plain = QStringLiteral(R"(SELECT c.id AS chat_id, CASE
  WHEN c.last_read_at IS NOT NULL AND (c.history_conversation_at IS NULL
      OR c.last_read_at >= c.history_conversation_at) THEN
    (SELECT COUNT(*) FROM messages m WHERE m.chat_id = c.id AND m.direction <> 'outgoing'
      AND m.key_from_me = 0 AND m.stub_type = '' AND m.type <> 'reaction' AND m.timestamp > c.last_read_at)
  WHEN c.history_conversation_at IS NOT NULL THEN c.history_unread_count +
    (SELECT COUNT(*) FROM messages m WHERE m.chat_id = c.id AND m.direction <> 'outgoing'
      AND m.key_from_me = 0 AND m.stub_type = '' AND m.type <> 'reaction'
      AND m.timestamp > c.history_conversation_at)
  ELSE
    (SELECT COUNT(*) FROM messages m WHERE m.chat_id = c.id AND m.direction <> 'outgoing'
      AND m.key_from_me = 0 AND m.stub_type = '' AND m.type <> 'reaction'
      AND m.timestamp > (SELECT MAX(o.timestamp) FROM messages o
        WHERE o.chat_id = c.id AND (o.direction = 'outgoing' OR o.key_from_me = 1)))
  END AS unread_count
FROM chats c)");
    // "outgoing" stands twice to come up in two of five rows, enough to give many chats an own
    // message. The empty and the unknown direction count as not outgoing.
    const QStringList directions = {"incoming", "outgoing", "outgoing", "", "other"};
    const QStringList types = {"text", "text", "reaction", "image"};
    // Fixed seeds make a failure repeatable; the seed is printed with it.
    for (quint32 seed = 1; seed <= 12; ++seed) {
        QRandomGenerator random(seed);
        runTask(m_db.transaction([&](NuvraChatDbSession &session) {
            // The rounds share one database, so the rows of the round before must go first.
            session.customStatement(QStringLiteral("DELETE FROM chats"));
            session.customStatement(QStringLiteral("DELETE FROM messages"));
            const int chats = 8;
            for (int c = 0; c < chats; ++c) {
                auto chat = CacheChatsCompanion::insert(QStringLiteral("c%1").arg(c), "default", "j");
                // About two chats in three get a read mark and one in three a history time, drawn
                // independently, so all branches of the plain statement come up.
                if (random.bounded(3) > 0)
                    chat.lastReadAt = at(random.bounded(30));
                if (random.bounded(3) == 0) {
                    chat.historyConversationAt = at(random.bounded(30));
                    chat.historyUnreadCount = qint64(random.bounded(4));
                }
                session.insert(m_db.cacheChats, chat);
            }
            for (int i = 0; i < 120; ++i) {
                // 120 messages share 30 seconds and 8 chats, so some fall on the very second of a
                // reference, where they must not count.
                auto row = CacheMessagesCompanion::insert(QStringLiteral("m%1").arg(i), "default",
                                                          QStringLiteral("c%1").arg(random.bounded(chats)),
                                                          at(random.bounded(30)));
                row.direction = directions[random.bounded(int(directions.size()))];
                row.type = types[random.bounded(int(types.size()))];
                row.keyFromMe = random.bounded(4) == 0;
                row.stubType = random.bounded(6) == 0 ? QStringLiteral("x") : QString();
                session.insert(m_db.cacheMessages, row);
            }
        }));
        CachedUnreadCounts expected;
        for (const auto &row : runTask(m_db.customSelect(plain))) {
            // A chat with no mark and no own message has NULL as its reference; no time is later
            // than NULL, so its count is 0. The stream lists chats with at least 1, so the
            // expected list drops the others as well.
            const SqlValue &count = row.require(QStringLiteral("unread_count"));
            if (!isSqlNull(count) && row.readInt(QStringLiteral("unread_count")) >= 1)
                expected.emplace_back(row.readString(QStringLiteral("chat_id")),
                                      row.readInt(QStringLiteral("unread_count")));
        }
        EXPECT_EQ(first(m_db.watchUnreadCounts()), expected) << "seed " << seed;
    }
}

TEST_F(CacheQueriesTest, HeadStalenessComparesTheChatsLastMessageWithTheCachedOnes)
{
    // The chat says its last message came at 30 but the newest cached row is from 20, so the head
    // is stale.
    addChat("c1", "j1", 30);
    add({{"m1", "c1", 20}});
    EXPECT_TRUE(first(m_db.watchMessageHeadStaleForChatIds({"c1"})));
    // A reaction row at 30 catches up with the chat, so reactions count for staleness although the
    // message count below leaves them out.
    addReaction("r1", "c1", 30, "x", reactionJson("m1", "👍"));
    EXPECT_FALSE(first(m_db.watchMessageHeadStaleForChatIds({"c1"})));
    EXPECT_FALSE(first(m_db.watchMessageHeadStaleForChatIds({" "})));
    EXPECT_EQ(first(m_db.watchMessageCountForChatIds({"c1"})), 1);
}

TEST_F(CacheQueriesTest, TypeCountsCountActiveReactionsAndOwnMessages)
{
    // With the reactions below, m1 carries one in force. The one on m2 was withdrawn by the same
    // sender a second later, so the reaction entry is 1 and not 2.
    add({{"m1", "c1", 10}, {"m2", "c1", 20, "image"}, {"m3", "c1", 30, "text", "incoming", "x", "", "hello"}});
    addReaction("r1", "c1", 40, "a", reactionJson("m1", "👍"));
    addReaction("r2", "c1", 41, "b", reactionJson("m2", "👍"));
    addReaction("r3", "c1", 42, "b", reactionJson("m2", "👍", true)); // withdrawn later
    // A reaction row whose media JSON is empty breaks nothing.
    addReaction("r4", "c1", 43, "c", QString());
    const auto counts = first(m_db.watchMessageTypeCountsForChatIds({"c1"}, QString()));
    EXPECT_EQ(counts, (std::vector<CachedMessageTypeCount>{{"text", 2}, {"image", 1}, {"reaction", 1}}));

    add({{"m4", "c1", 50, "text", "outgoing"}});
    // The search ignores case and narrows all entries: m3 alone holds the text, so the image, the
    // reaction and the own message m4 vanish from the list.
    const auto withOwn = first(m_db.watchMessageTypeCountsForChatIds({"c1"}, QStringLiteral("HELLO")));
    EXPECT_EQ(withOwn, (std::vector<CachedMessageTypeCount>{{"text", 1}}));
    // The entry for own messages comes first and appears once there is one; the list before m4 had
    // none.
    const auto all = first(m_db.watchMessageTypeCountsForChatIds({"c1"}, QString()));
    EXPECT_EQ(all.front(), (CachedMessageTypeCount{"From me", 1}));
}

TEST_F(CacheQueriesTest, LinkedChatsFollowContactsOneStep)
{
    addChat("lid", "person@lid", 10);
    addChat("phone", "person@s", 20);
    addChat("group", "g@g", 30);
    addChat("other", "x@s", 40);
    // The contact ties the two JIDs together, which is what links the chats "lid" and "phone";
    // "group" and "other" must stay out.
    auto contact = CacheContactsCompanion::insert("k", "default", "person@lid");
    contact.phoneJid = QStringLiteral("person@s");
    runTask(m_db.insert(m_db.cacheContacts, contact));
    // A chat can be named by its id, with blanks around it, or by its JID. The chat asked for
    // comes first, the linked one after it, so the two calls give opposite orders.
    EXPECT_EQ(first(m_db.watchLinkedChatIdsForChat(" lid ")), (QStringList{"lid", "phone"}));
    EXPECT_EQ(first(m_db.watchLinkedChatIdsForChat("person@s")), (QStringList{"phone", "lid"}));
    // An unknown or blank id still has to send one value, an empty list: without it `first` would
    // wait in vain.
    EXPECT_EQ(first(m_db.watchLinkedChatIdsForChat("nobody")), QStringList());
    EXPECT_EQ(first(m_db.watchLinkedChatIdsForChat(" ")), QStringList());
}

TEST_F(CacheQueriesTest, HeadViewTakesTheWindowAndTheReactionsInForceOnIt)
{
    // With a limit of 2 the window is m3 and m2, so the reaction r4 on m1 stays out although it is
    // the newest row. The expected list below starts with r4 and drops it with mid(1).
    add({{"m1", "c1", 10}, {"m2", "c1", 20}, {"m3", "c1", 30}});
    addReaction("r1", "c1", 31, "a", reactionJson("m3", "👍"));
    addReaction("r2", "c1", 32, "b", reactionJson("m3", "❤"));
    addReaction("r3", "c1", 33, "c", reactionJson("m2", "😂"));
    addReaction("r4", "c1", 34, "d", reactionJson("m1", "👍")); // outside the window
    EXPECT_EQ(head({"c1"}, 2), (QStringList{"r4", "r3", "r2", "r1", "m3", "m2"}).mid(1));

    // Two rows of one sender: the later counts; a later withdrawal removes it.
    addReaction("r5", "c1", 35, "a", reactionJson("m3", "🎉"));
    // Takes back the earlier r2 of sender "b". Sender "c" does the same to r3 with a blank emoji,
    // which counts as a withdrawal, and r5 replaces r1 for sender "a", so one reaction is left.
    addReaction("r6", "c1", 36, "b", reactionJson("m3", "❤", true));
    addReaction("r7", "c1", 37, "c", reactionJson("m2", " "));
    EXPECT_EQ(head({"c1"}, 2), (QStringList{"r5", "m3", "m2"}));

    // Equal times: the larger id is the later row.
    addReaction("r9", "c1", 40, "e", reactionJson("m2", "👍"));
    // Written after r9 and at the same time, but "r9" is the larger id, so r9 decides for sender
    // "e" whatever the order of writing.
    addReaction("r8", "c1", 40, "e", reactionJson("m2", "👍", 1));
    EXPECT_EQ(head({"c1"}, 2), (QStringList{"r9", "r5", "m3", "m2"}));
}

TEST_F(CacheQueriesTest, ReactionsMayLieUnderAnotherConversation)
{
    add({{"m1", "c1", 10}});
    // Filed under "elsewhere" but naming c1 as the target's conversation, so it belongs to the
    // view of c1. The next row names none and counts for "elsewhere", where there is no m1.
    addReaction("ra", "elsewhere", 20, "a", reactionJson("m1", "👍", Json(), "c1"));
    addReaction("rb", "elsewhere", 21, "b", reactionJson("m1", "👍"));
    // An empty target conversation means the row's own, the same as a missing one, so this row
    // shows in c1.
    addReaction("rc", "c1", 22, "c", reactionJson("m1", "👍", Json(), ""));
    // Without a target message, or without any JSON as in the row after it, a reaction belongs to
    // nothing and is passed over.
    addReaction("rd", "c1", 23, "d", reactionJson(QString(), "👍"));
    addReaction("re", "c1", 24, "e", QString());
    EXPECT_EQ(head({"c1"}, 0), (QStringList{"rc", "ra", "m1"}));
}

TEST_F(CacheQueriesTest, ReactionsFromAnotherConversationFollowTheirParsedTarget)
{
    add({{"m1", "c1", 10}, {"m2", "c1", 20}, {"m3", "c1", 30}});
    // The conversation id written with an escape.
    addReaction("rb", "elsewhere", 41, "b",
                R"({"reaction_target_chat_id":"\u00631","reaction_target_message_id":"m2","reaction_emoji":"x"})");
    // Text that names the key but is no JSON, and an empty media JSON.
    addReaction("rc", "elsewhere", 42, "c", QStringLiteral("reaction_target_chat_id c1 m3"));
    addReaction("rd", "other", 43, "d", QString());
    // One sender reacts from another conversation, then withdraws under the
    // message's own: the later row decides across both.
    addReaction("re", "elsewhere", 44, "e", reactionJson("m3", "👍", Json(), "c1"));
    // At 45, one second after the same sender's reaction from "elsewhere", so m3 ends without a
    // reaction in force.
    addReaction("rf", "c1", 45, "e", reactionJson("m3", "👍", true));
    EXPECT_EQ(head({"c1"}, 0), (QStringList{"rb", "m3", "m2", "m1"}));
    // The reacted view keeps m3 for its earlier reaction, without a row beside it.
    EXPECT_EQ(head({"c1"}, 0, {}, "reaction"), (QStringList{"rb", "m3", "m2"}));
    // The window is counted over messages that ever had a reaction: m3 is the newest of them, and
    // with a limit of 1 it pushes out m2 together with its reaction rb.
    EXPECT_EQ(head({"c1"}, 1, {}, "reaction"), (QStringList{"m3"}));
}

// Reactions filed under another conversation are listed per connection as
// they are written; a write by another connection to the file is picked up
// on the next read.
TEST_F(CacheQueriesTest, ReactionsFromAnotherConversationWrittenLaterAreFound)
{
    add({{"m1", "c1", 10}, {"m2", "c1", 20}});
    // Names no conversation, so it does not show in c1 until the update further down adds the
    // name.
    addReaction("plain", "third", 30, "p", reactionJson("m1", "🙂"));
    // Collects each value of the open stream. The waits compare the last one, so they do not
    // depend on how often the stream runs.
    std::vector<QStringList> views;
    auto watching =
        m_db.watchChatMessagesHeadForChatIds({"c1"}, 0, {}, {})
            .listen(&m_context, [&views](const std::vector<CachedMessage> &rows) { views.push_back(ids(rows)); });
    ASSERT_TRUE(waitUntil([&] { return !views.empty(); }));
    EXPECT_EQ(views.back(), (QStringList{"m2", "m1"}));

    // The row lies in "elsewhere", yet the open view of c1 has to pick it up.
    addReaction("x1", "elsewhere", 31, "a", reactionJson("m2", "👍", Json(), "c1"));
    EXPECT_TRUE(waitUntil([&] {
        return views.back() == QStringList({"x1", "m2", "m1"});
    })) << qPrintable(views.back().join(QLatin1Char(',')));

    // A reaction row rewritten to name the conversation.
    runTask(m_db.transaction([](NuvraChatDbSession &session) {
        // The raw statement names the table it writes, so that the streams reading messages run
        // again.
        session.customUpdate(QStringLiteral("UPDATE messages SET media_json = ? WHERE id = 'plain'"),
                             {reactionJson("m1", "🙂", Json(), "c1")}, {QStringLiteral("messages")});
    }));
    EXPECT_TRUE(waitUntil([&] {
        return views.back() == QStringList({"x1", "plain", "m2", "m1"});
    })) << qPrintable(views.back().join(QLatin1Char(',')));

    {
        // A second database object on the same file, with a connection of its own, so its write
        // does not pass through the first one.
        NuvraChatLocalDb other(NuvraChatDbServer::start({m_dir.filePath(QStringLiteral("cache.sqlite")), {}, {}}));
        runTask(other.transaction([&other](NuvraChatDbSession &session) {
            auto row = CacheMessagesCompanion::insert("x2", "default", "other", at(32));
            row.type = QStringLiteral("reaction");
            row.senderJid = QStringLiteral("b");
            row.mediaJson = reactionJson("m1", "❤", Json(), "c1");
            session.insert(other.cacheMessages, row);
        }));
        other.close();
    }
    // These are new reads, not the stream opened above. x2 at 32 comes first, before x1 at 31 and
    // plain at 30.
    EXPECT_EQ(head({"c1"}, 0), (QStringList{"x2", "x1", "plain", "m2", "m1"}));
    EXPECT_EQ(head({"c1"}, 0, {}, "reaction"), (QStringList{"x2", "x1", "plain", "m2", "m1"}));
    // Three reactions are in force, x1 on m2 and both plain and x2 on m1, yet the entry says 2: it
    // counts the messages that carry a reaction, not the reactions.
    const auto counts = first(m_db.watchMessageTypeCountsForChatIds({"c1"}, QString()));
    EXPECT_EQ(counts, (std::vector<CachedMessageTypeCount>{{"reaction", 2}, {"text", 2}}));
}

// A connection lists those reactions afresh on its first read and after
// another connection's write: conversation by conversation through the
// indexes, never by reading every row of the table (the first conversation
// opened then read the whole file into the page cache).
TEST_F(CacheQueriesTest, ReactionsFromAnotherConversationAreListedThroughTheIndexes)
{
    // Conversation ids that sort apart, each with ordinary messages around
    // its reaction rows.
    const QStringList chats{"", "10", "9", "A", "c1", "\u00e9"};
    // Three texts go into each conversation, with ids made of its name and a number, such as
    // "tc1-0", so the walk has to step over ordinary rows. The empty id sorts first, "10" before
    // "9", and the accented one last.
    std::vector<Msg> rows;
    for (const QString &chat : chats)
        for (int i = 0; i < 3; ++i)
            rows.push_back({QStringLiteral("t%1-%2").arg(chat).arg(i), chat, i});
    add(rows);
    addReaction("x-empty", "", 10, "a", reactionJson("tc1-0", "👍", Json(), "c1"));
    addReaction("x-10", "10", 11, "a", reactionJson("tc1-1", "👍", Json(), "c1"));
    addReaction("x-9", "9", 12, "b",
                R"({"reaction_target_chat_id":"\u00631","reaction_target_message_id":"tc1-2","reaction_emoji":"x"})");
    addReaction(QStringLiteral("x-\u00e9"), QStringLiteral("\u00e9"), 13, "c",
                reactionJson("tc1-0", "🙂", Json(), "c1"));
    // Not listed: a reaction filed under its own conversation, and rows of
    // other types that name the key.
    addReaction("own-A", "A", 14, "d", reactionJson("tA-0", "👍"));
    // The first row holds a reaction's JSON but is a text, and the second has its type with a
    // capital letter. The listing takes rows whose type is exactly "reaction", so neither may
    // appear.
    add({{"text-c1", "c1", 15, "text", "incoming", "e", reactionJson("tc1-0", "👍", Json(), "A")},
         {"upper-A", "A", 16, "Reaction", "incoming", "e", reactionJson("tc1-0", "👍", Json(), "c1")}});

    struct Found {
        QStringList listed;
        QStringList scans;
        // -1 stays if the statement cannot be prepared, so a failed prepare does not pass for the
        // expected 0.
        int fullScanSteps = -1;
        QStringList relisted;
    };
    // The whole check runs in one session because the listing is a temporary table, which belongs
    // to a single connection.
    const Found found = runTask(m_db.run([](NuvraChatDbSession &session) {
        const auto listed = [&session] {
            QStringList out;
            for (const auto &row : session.customSelect(
                     QStringLiteral("SELECT message_id FROM temp.cross_filed_reactions ORDER BY message_id")))
                out << row.readString(QStringLiteral("message_id"));
            return out;
        };
        Found out;
        detail::prepareCrossFiledReactions(session);
        out.listed = listed();
        const QString sql = detail::crossFiledReactionsRebuildSql();
        // Asks SQLite for its plan. Steps that begin with SCAN are collected, save the walk over
        // the conversation ids and the constant row; lookups through an index begin with SEARCH.
        for (const auto &row : session.customSelect(QStringLiteral("EXPLAIN QUERY PLAN ") + sql)) {
            // Only the walk over the conversation ids may be scanned.
            const QString step = row.readString(QStringLiteral("detail"));
            if (step.startsWith(QStringLiteral("SCAN ")) && step != QStringLiteral("SCAN filed") &&
                step != QStringLiteral("SCAN CONSTANT ROW"))
                out.scans << step;
        }
        // The same statement run on its own, to count the rows it stepped
        // through in full scans.
        session.customStatement(QStringLiteral("DELETE FROM temp.cross_filed_reactions"));
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(session.connection().handle(), sql.toUtf8().constData(), -1, &statement, nullptr) ==
            SQLITE_OK) {
            // The statement has to run to its end to fill the table; rows it might return do not
            // matter here.
            while (sqlite3_step(statement) == SQLITE_ROW) {
            }
            // The counter belongs to the statement and must be read before sqlite3_finalize; the
            // last argument, 0, reads it without resetting it.
            out.fullScanSteps = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
        }
        sqlite3_finalize(statement);
        out.relisted = listed();
        return out;
    }));
    const QStringList expected{"x-10", "x-9", "x-empty", QStringLiteral("x-\u00e9")};
    EXPECT_EQ(found.listed, expected);
    EXPECT_EQ(found.relisted, expected);
    EXPECT_TRUE(found.scans.isEmpty()) << qPrintable(found.scans.join(QLatin1Char(';')));
    // The plan says what SQLite means to do, this counter what it did: not one step of a full
    // table scan.
    EXPECT_EQ(found.fullScanSteps, 0);
    // The text row from 15 is an ordinary message of c1 and comes first, followed by the four
    // listed reactions from 13 down to 10 and the three texts.
    EXPECT_EQ(head({"c1"}, 0), (QStringList{"text-c1", QStringLiteral("x-\u00e9"), "x-9", "x-10", "x-empty", "tc1-2",
                                            "tc1-1", "tc1-0"}));
}

TEST_F(CacheQueriesTest, HeadViewFilters)
{
    // The type of i4 has a capital letter. The filter's own case does not matter, but the stored
    // type must match exactly, so "image" finds i2 and not i4.
    add({{"t1", "c1", 10},
         {"i2", "c1", 20, "image"},
         {"o3", "c1", 30, "text", "outgoing"},
         {"i4", "c1", 40, "Image"},
         {"t5", "c1", 50, "text", "incoming", "x", "", "find me"}});
    // Withdrawn by the next row, so t1 shows no reaction; the reacted view below keeps it all the
    // same.
    addReaction("r1", "c1", 60, "a", reactionJson("t1", "👍"));
    addReaction("r2", "c1", 61, "a", reactionJson("t1", "👍", true));
    addReaction("r3", "c1", 62, "b", reactionJson("i2", "👍"));
    EXPECT_EQ(head({"c1"}, 10, {}, " FROM ME"), (QStringList{"o3"}));
    EXPECT_EQ(head({"c1"}, 10, {}, "image"), (QStringList{"i2"}));
    EXPECT_EQ(head({"c1"}, 10, {}, "ALL"), (QStringList{"r3", "t5", "i4", "o3", "i2", "t1"}));
    // The reacted view keeps a message whose reaction was withdrawn later.
    EXPECT_EQ(head({"c1"}, 10, {}, "reaction"), (QStringList{"r3", "i2", "t1"}));
    EXPECT_EQ(head({"c1"}, 10, "FIND"), (QStringList{"t5"}));
    // The search text goes into the LIKE pattern as it is: "_" stands for any one character, so
    // "_ind" finds "find me", and "%" matches all messages, even those without text.
    EXPECT_EQ(head({"c1"}, 10, "_ind"), (QStringList{"t5"}));
    EXPECT_EQ(head({"c1"}, 10, "%"), (QStringList{"r3", "t5", "i4", "o3", "i2", "t1"}));
}

TEST_F(CacheQueriesTest, AWindowOfZeroHolds200Messages)
{
    std::vector<Msg> many;
    // The times run from 0 to 204, so of 205 messages the window drops the five oldest. A negative
    // limit also starts at the newest, m204.
    for (int i = 0; i < 205; ++i)
        many.push_back({QStringLiteral("m%1").arg(i), "c1", i});
    add(many);
    EXPECT_EQ(head({"c1"}, 0).size(), 200);
    EXPECT_EQ(head({"c1"}, -5).front(), "m204");
}

TEST_F(CacheQueriesTest, EveryStreamReRunsAfterWritesToTheTablesItReadsOnly)
{
    const auto counting = [this](auto stream, int &count) { return countValues(stream, &m_context, count); };
    struct Case {
        const char *name;
        std::function<Subscription(int &)> listen;
        // The tables after whose writes the stream must send a value; after a write to another
        // table it must stay silent.
        QStringList reads;
    };
    const QStringList c1{"c1"};
    const std::vector<Case> cases = {
        {"chats", [&](int &n) { return counting(m_db.watchChats(0), n); }, {"chats"}},
        {"account", [&](int &n) { return counting(m_db.watchPrimaryAccount(), n); }, {"accounts"}},
        {"contacts", [&](int &n) { return counting(m_db.watchContacts(), n); }, {"contacts"}},
        {"unread", [&](int &n) { return counting(m_db.watchUnreadCounts(), n); }, {"chats", "messages"}},
        {"count", [&](int &n) { return counting(m_db.watchMessageCountForChatIds(c1), n); }, {"messages"}},
        {"stale", [&](int &n) { return counting(m_db.watchMessageHeadStaleForChatIds(c1), n); }, {"chats", "messages"}},
        {"types", [&](int &n) { return counting(m_db.watchMessageTypeCountsForChatIds(c1, {}), n); }, {"messages"}},
        {"linked", [&](int &n) { return counting(m_db.watchLinkedChatIdsForChat("c1"), n); }, {"chats", "contacts"}},
        {"head",
         [&](int &n) { return counting(m_db.watchChatMessagesHeadForChatIds(c1, 10, {}, {}), n); },
         {"messages"}},
    };
    // Runs on through all cases because they share one database, so each id is new.
    int serial = 0;
    // Writes one row to the named table. The account is written over the earlier one, since its
    // key is "default" each time. No stream here reads "navs", so that write must leave all of
    // them silent.
    const auto write = [&](const QString &table) {
        const QString id = QStringLiteral("w%1").arg(++serial);
        if (table == "chats")
            addChat(id, id);
        else if (table == "messages")
            add({{id, "c1", serial}});
        else if (table == "contacts")
            runTask(m_db.insert(m_db.cacheContacts, CacheContactsCompanion::insert(id, "default", id)));
        else if (table == "accounts")
            runTask(m_db.insertOnConflictUpdate(m_db.cacheAccounts, CacheAccountsCompanion::insert("default", id)));
        else
            runTask(m_db.customUpdate(QStringLiteral("UPDATE navs SET ai_user_preference = ?"), {id}, {"navs"}));
    };
    for (const auto &c : cases) {
        int values = 0;
        auto subscription = c.listen(values);
        // The first value comes from listening itself, so it has to arrive before writes are
        // counted.
        ASSERT_TRUE(waitUntil([&] { return values == 1; })) << c.name;
        for (const QString table : {"navs", "chats", "messages", "contacts", "accounts"}) {
            const int before = values;
            write(table);
            if (c.reads.contains(table)) {
                // A value is due even if the result is the same: a new chat with no tie to c1
                // leaves the linked list empty, and the stream sends it again. The wait is for one
                // more value.
                EXPECT_TRUE(waitUntil([&] { return values == before + 1; }))
                    << c.name << " after " << table.toStdString();
            } else {
                // Silence cannot be waited for, so a query is sent through the database and the
                // events are drained, to give an unwanted value the chance to arrive before the
                // count is compared.
                runTask(m_db.customSelect(QStringLiteral("SELECT 1")));
                drainEvents(20);
                EXPECT_EQ(values, before) << c.name << " after " << table.toStdString();
            }
        }
    }
}

TEST_F(CacheQueriesTest, StreamsFollowTheirDeclaredTables)
{
    // The chat names a last message at 10 while none is cached, so its head starts out stale;
    // adding m1 at 10 ends that.
    addChat("c1", "j1", 10);
    std::vector<qint64> counts;
    std::vector<bool> stale;
    std::vector<QStringList> linked;
    auto a = m_db.watchMessageCountForChatIds({"c1"}).listen(&m_context, [&](const qint64 &v) { counts.push_back(v); });
    auto b =
        m_db.watchMessageHeadStaleForChatIds({"c1"}).listen(&m_context, [&](const bool &v) { stale.push_back(v); });
    auto c =
        m_db.watchLinkedChatIdsForChat("c1").listen(&m_context, [&](const QStringList &v) { linked.push_back(v); });
    // All three streams must have sent their first value before the writes, or the sizes checked
    // later would not tell a second run from a first.
    ASSERT_TRUE(waitUntil([&] { return counts.size() == 1 && stale.size() == 1 && linked.size() == 1; }));

    add({{"m1", "c1", 10}});
    ASSERT_TRUE(waitUntil([&] { return counts.size() == 2 && stale.size() == 2; }));
    EXPECT_EQ(counts.back(), 1);
    EXPECT_FALSE(stale.back());

    // The new contact has the JID of c1, and contacts are among the tables the linked list reads,
    // so that stream runs again; the message count must stay at two values.
    runTask(m_db.insert(m_db.cacheContacts, CacheContactsCompanion::insert("k", "default", "j1")));
    ASSERT_TRUE(waitUntil([&] { return linked.size() == 2; }));
    runTask(m_db.customSelect(QStringLiteral("SELECT 1")));
    drainEvents(30);
    EXPECT_EQ(counts.size(), 2u); // contacts are not read by the count

    std::vector<std::vector<CachedMessage>> empty;
    bool done = false;
    // With nothing but blank ids there is nothing to watch: the stream sends one empty list and
    // then ends, which the last callback reports.
    auto d =
        m_db.watchChatMessagesHeadForChatIds({" ", ""}, 10, {}, {})
            .listen(&m_context,
                    StreamListener<std::vector<CachedMessage>>{
                        [&](const std::vector<CachedMessage> &v) { empty.push_back(v); }, {}, [&] { done = true; }});
    ASSERT_TRUE(waitUntil([&] { return done; }));
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(empty.front().empty());
}

} // namespace
