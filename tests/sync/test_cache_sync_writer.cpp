// The row merges through which every sidecar report reaches the cache,
// written into an encrypted cache file: what a second, less complete report
// keeps, what it replaces, and what only moves forward.
#include "sync_test_fixture.h"

#include "core/nuvra_chat_time.h"
#include "data/sync/nuvra_chat_cache_sync_payloads.h"

#include <gmock/gmock.h>

namespace
{

using namespace nuvra_chat;
using namespace nuvra_chat::testing;

// Lays the named fields over a complete default message, id m1 in Anna's chat at minute 0, and
// parses the result as one report. A field a test leaves out still comes from messageJson, so to
// report something as blank or missing the test has to pass an empty string or null itself.
NuvraChatMessage message(const Json &json)
{
    Json full = messageJson(QStringLiteral("m1"), QStringLiteral("anna@s.whatsapp.net"), 0);
    // Copies key by key, so an explicit null replaces the default too.
    // ReportWithoutAUsableTimeKeepsTheStoredTime relies on this to send a report whose timestamp
    // is null.
    for (const auto &[key, value] : json.items())
        full[key] = value;
    return NuvraChatMessage::fromJson(full);
}

// Same layering for a chat: defaults for Anna at minute 0, with the named fields on top.
// Overriding "id" is how a test reports a second chat, since storedChat only looks up Anna's.
NuvraChatChat chat(const Json &json)
{
    Json full = chatJson(QStringLiteral("anna@s.whatsapp.net"), 0);
    for (const auto &[key, value] : json.items())
        full[key] = value;
    return NuvraChatChat::fromJson(full);
}

// GoogleTest builds a new fixture object for each test, so each starts with its own cache file and
// no row carries over. Tests go through write() first and then read the rows back through the
// cache, which checks what was stored and not what the writer holds in memory.
class CacheSyncWriterTest : public ::testing::Test
{
protected:
    // Several merges in one callback build on each other: a second upsert of the same id already
    // sees the row the first one left, before the write has ended.
    void write(const std::function<void(CacheWriter &)> &merges) { cache.write(merges); }
    // Dereferences the lookup without a check, so the row must already have been written. A test
    // that expects no row asks the cache directly instead.
    CachedMessage storedMessage() { return *cache.message(QStringLiteral("m1")); }
    CachedChat storedChat() { return *cache.chat(QStringLiteral("anna@s.whatsapp.net")); }

    EncryptedCacheFile cache;
};

// Splits the fields of a message into two groups. Chat, sender, reply and metadata survive a blank
// or absent value in a later report, while type, text, media and display name take whatever the
// later report says.
TEST_F(CacheSyncWriterTest, SecondMessageReportKeepsIdentifiersButTakesTheNewContent)
{
    write([](CacheWriter &w) {
        // Fills every field that the second report will blank, leave out or change, so that each
        // expectation below can tell a kept value from a default.
        w.upsertMessage(message(Json{{"sender_jid", "anna@s.whatsapp.net"},
                                     {"reply_to_message_id", "m0"},
                                     {"reply_to_text", "earlier"},
                                     {"key_remote_jid", "anna@s.whatsapp.net"},
                                     {"key_from_me", true},
                                     {"metadata_json", R"({"a":1})"},
                                     {"sender_display_name", "Anna"},
                                     {"media_json", R"({"kind":"image","thumbnail_b64":"AAAA","path":"/x"})"}}));
        // Covers the ways to say nothing: an empty chat_id, a sender_jid of spaces only, and reply
        // and metadata fields that are not named. key_from_me is sent as false but without
        // key_remote_jid, so it must not count.
        w.upsertMessage(message(Json{{"chat_id", ""},
                                     {"sender_jid", "  "},
                                     {"type", "image"},
                                     {"text", "edited"},
                                     {"key_from_me", false},
                                     {"sender_display_name", ""},
                                     {"media_json", R"({"kind":"image","width":4})"}}));
    });
    const CachedMessage m = storedMessage();
    EXPECT_EQ(m.chatId, QStringLiteral("anna@s.whatsapp.net"));
    EXPECT_EQ(m.senderJid, QStringLiteral("anna@s.whatsapp.net"));
    EXPECT_EQ(m.replyToMessageId, QStringLiteral("m0"));
    EXPECT_EQ(m.replyToText, QStringLiteral("earlier"));
    EXPECT_EQ(m.metadataJson, QStringLiteral(R"({"a":1})"));
    // Without a key remote id the stored key_from_me stands.
    EXPECT_TRUE(m.keyFromMe);
    EXPECT_EQ(m.type, QStringLiteral("image"));
    EXPECT_EQ(m.messageText, QStringLiteral("edited"));
    // Media is replaced as a whole and not merged key by key: thumbnail_b64 and path from the
    // first report are gone, and only the second report's kind and width remain.
    EXPECT_EQ(m.mediaJson, QStringLiteral(R"({"kind":"image","width":4})"));
    // The display name is not one of the kept identifiers, so a blank one overwrites "Anna". A
    // null and an empty QString compare equal, so this holds for either form in the row.
    EXPECT_EQ(m.senderDisplayName, QString());
}

// A list of messages is written with its stored rows read up front; what it
// writes must be what one upsert after another writes, also for a message
// that comes twice in the list or was deleted earlier in it.
TEST_F(CacheSyncWriterTest, AListOfMessagesIsWrittenAsOneUpsertAfterAnother)
{
    // Takes the fields by value because it adds the id to them; the same report can then be built
    // twice under different prefixes.
    const auto report = [](const QString &id, Json fields) {
        fields["id"] = toStd(id);
        return message(fields);
    };
    // The prefixes keep two copies of the same history apart in one cache: "one-" rows are written
    // by single upserts, "list-" rows by upsertMessages.
    const QStringList forms = {QStringLiteral("one-"), QStringLiteral("list-")};
    for (const QString &form : forms) {
        // Seeds both copies in a write of their own, so that "stored" and "gone" are already in
        // the cache when the reports arrive and "new" is not.
        write([&](CacheWriter &w) {
            w.upsertMessage(report(form + "stored", Json{{"reply_to_message_id", "m0"},
                                                         {"reply_to_text", "earlier"},
                                                         {"metadata_json", R"({"a":1})"}}));
            w.upsertMessage(report(form + "gone", Json{{"text", "will go"}}));
        });
    }
    // The order matters. "new" comes twice without a stored row, so its second copy must merge
    // with the first one of the same list and keep m9. "gone" is deleted and then reported with
    // text, so the late text must meet the deletion made two entries earlier and not the row read
    // up front.
    const std::vector<std::pair<QString, Json>> reports = {
        {QStringLiteral("stored"), Json{{"text", "edited"}}},
        {QStringLiteral("new"), Json{{"text", "first copy"}, {"reply_to_message_id", "m9"}}},
        {QStringLiteral("gone"), Json{{"type", "deleted"}}},
        {QStringLiteral("new"), Json{{"text", "second copy"}}},
        {QStringLiteral("gone"), Json{{"text", "late original"}}},
    };
    write([&](CacheWriter &w) {
        for (const auto &[id, fields] : reports)
            w.upsertMessage(report(forms[0] + id, fields));
    });
    write([&](CacheWriter &w) {
        // The list is filled completely before any pointer is taken. A push_back may move the
        // elements, which would leave earlier pointers dangling, and the list has to outlive the
        // upsertMessages call.
        std::vector<NuvraChatMessage> list;
        for (const auto &[id, fields] : reports)
            list.push_back(report(forms[1] + id, fields));
        std::vector<const NuvraChatMessage *> pointers;
        for (const NuvraChatMessage &m : list)
            pointers.push_back(&m);
        w.upsertMessages(pointers);
    });

    for (const QString &id : {QStringLiteral("stored"), QStringLiteral("new"), QStringLiteral("gone")}) {
        const CachedMessage one = *cache.message(forms[0] + id);
        CachedMessage listed = *cache.message(forms[1] + id);
        // The id is the one field that differs by design, so it is evened out and the whole rows
        // can be compared. A field added to CachedMessage's comparison is then covered here as
        // well.
        listed.id = one.id;
        EXPECT_EQ(listed, one) << listed.toString().toStdString() << "\n" << one.toString().toStdString();
    }
    // Equal rows alone would also pass if both ways went wrong in the same manner, so the expected
    // contents are pinned once more on the list's copy.
    const CachedMessage stored = *cache.message(QStringLiteral("list-stored"));
    EXPECT_EQ(stored.messageText, QStringLiteral("edited"));
    EXPECT_EQ(stored.replyToText, QStringLiteral("earlier"));
    const CachedMessage twice = *cache.message(QStringLiteral("list-new"));
    EXPECT_EQ(twice.messageText, QStringLiteral("second copy"));
    EXPECT_EQ(twice.replyToMessageId, QStringLiteral("m9"));
    EXPECT_EQ(cache.message(QStringLiteral("list-gone"))->type, QStringLiteral("deleted"));
}

// A reaction filed under another chat, reported again (a second history
// pass, a chat fetched twice), once the connection lists such rows: the
// list's upkeep must not fail the upsert and with it the whole write.
TEST_F(CacheSyncWriterTest, CrossFiledReactionReportedAgainIsWrittenWithTheRestOfItsWrite)
{
    // Has to come before the writes: the test is about upserts made while this listing is in place
    // on the connection.
    cache.listCrossFiledReactions();
    const QString home = QStringLiteral("anna@s.whatsapp.net");
    const QString target = QStringLiteral("team@g.us");
    for (const QString &form : {QStringLiteral("one-"), QStringLiteral("list-")}) {
        const auto reaction = [&](const QString &emoji) {
            return NuvraChatMessage::fromJson(crossFiledReactionJson(form + "r", home, target, 1, emoji));
        };
        const auto neighbour = [&](int n, const QString &text) {
            return NuvraChatMessage::fromJson(messageJson(form + QString::number(n), home, n, text));
        };
        // Three reports of one reaction id: "A" inserts the row, "B" and "C" each update it. The
        // updates are the repeated reports this test is after.
        for (const QString &emoji : {QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}) {
            if (form == QLatin1String("one-")) {
                // The single form sends one upsert per write, so each repeat meets a row from an
                // earlier write. The list form below also repeats the id inside one write.
                write([&](CacheWriter &w) { w.upsertMessage(reaction(emoji)); });
                continue;
            }
            // The reaction among other messages, and once twice in one list.
            const std::vector<NuvraChatMessage> list = {neighbour(0, emoji), reaction(emoji), neighbour(2, emoji),
                                                        reaction(emoji)};
            // The pointers refer into the list declared just above, which lives until this round
            // of the loop ends and so covers the write.
            std::vector<const NuvraChatMessage *> pointers;
            for (const NuvraChatMessage &m : list)
                pointers.push_back(&m);
            write([&](CacheWriter &w) { w.upsertMessages(pointers); });
        }
        // Asserted first because the next line dereferences the lookup. The prefix in the message
        // tells which of the two ways lost the row.
        ASSERT_TRUE(cache.message(form + "r").has_value()) << form.toStdString();
        EXPECT_EQ(cache.message(form + "r")->messageText, QStringLiteral("C"));
    }
    // The neighbours stand on either side of the reaction in the list. Both holding "C" shows that
    // the last write went through as a whole, before and after the repeated reaction.
    EXPECT_EQ(cache.message(QStringLiteral("list-0"))->messageText, QStringLiteral("C"));
    EXPECT_EQ(cache.message(QStringLiteral("list-2"))->messageText, QStringLiteral("C"));
    // Each reaction is listed once although it was reported several times. The list-r row comes
    // first even though one-r was written earlier, so the expected order is not the order of
    // writing.
    EXPECT_EQ(cache.crossFiledReactionIds(), (QStringList{QStringLiteral("list-r"), QStringLiteral("one-r")}));
}

// Counterpart to the kept key_from_me in the first test: here the second report does name
// key_remote_jid, so its false replaces the stored true.
TEST_F(CacheSyncWriterTest, KeyFromMeFollowsAReportThatNamesTheKey)
{
    write([](CacheWriter &w) {
        w.upsertMessage(message(Json{{"key_remote_jid", "anna@s.whatsapp.net"}, {"key_from_me", true}}));
        w.upsertMessage(message(Json{{"key_remote_jid", "anna@s.whatsapp.net"}, {"key_from_me", false}}));
    });
    EXPECT_FALSE(storedMessage().keyFromMe);
}

// The thumbnail's address, with the token in its query, must not reach the cache. Only the fact
// that there is one stays, as has_thumbnail, while file_name passes unchanged. The comparison is
// on the stored text, so key order and spacing count too.
TEST_F(CacheSyncWriterTest, MediaIsSanitizedBeforeItIsStored)
{
    write([](CacheWriter &w) {
        w.upsertMessage(message(Json{{"media_json", R"({"thumbnail_url":"http://x/t?token=s","file_name":"a.png"})"}}));
    });
    EXPECT_EQ(storedMessage().mediaJson, QStringLiteral(R"({"file_name":"a.png","has_thumbnail":true})"));
}

// Deleted messages: the reports in order, then what stays.
struct DeletionCase {
    const char *name;
    std::vector<Json> reports;
    // The minute whose testTime the stored row must carry after all reports.
    int minute;
};

// Joins the cache helpers of the writer fixture with GetParam(), so that each case runs against a
// cache of its own.
class MessageDeletionTest : public CacheSyncWriterTest, public ::testing::WithParamInterface<DeletionCase>
{
};

// Replays the case's reports in one write. Whatever came before or after the deletion, the row
// must end as deleted, with text and media emptied, and with the time of its first report.
TEST_P(MessageDeletionTest, DeletedMessageStaysDeletedAtItsFirstTime)
{
    write([](CacheWriter &w) {
        for (const Json &report : GetParam().reports)
            w.upsertMessage(message(report));
    });
    const CachedMessage m = storedMessage();
    EXPECT_EQ(m.type, QStringLiteral("deleted"));
    EXPECT_EQ(m.messageText, QString());
    EXPECT_EQ(m.mediaJson, QString());
    EXPECT_EQ(m.timestamp, testTime(GetParam().minute));
}

// DeletedLaterInCapitals: the message is stored at the default minute 0, then " DELETED " arrives
// at minute 9; the type is trimmed and lowered, and the time stays 0. TextAfterDeletion: reports
// at 0, 3 and 5 leave a deleted row at 0, so text cannot bring it back. DeletedOnFirstReport: no
// row exists yet, so the deletion's own minute 4 is taken. The name becomes part of the test's
// name, so it must be unique and may hold no spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, MessageDeletionTest,
    ::testing::Values(DeletionCase{"DeletedLaterInCapitals",
                                   {Json{{"text", "hello"}, {"media_json", R"({"kind":"image"})"}},
                                    Json{{"type", " DELETED "}, {"timestamp", toStd(isoAt(9))}}},
                                   0},
                      DeletionCase{"TextAfterDeletion",
                                   {Json{{"text", "hello"}}, Json{{"type", "deleted"}, {"timestamp", toStd(isoAt(3))}},
                                    Json{{"type", "text"}, {"text", "hello again"}, {"timestamp", toStd(isoAt(5))}}},
                                   0},
                      DeletionCase{
                          "DeletedOnFirstReport", {Json{{"type", "deleted"}, {"timestamp", toStd(isoAt(4))}}}, 4}),
    [](const auto &info) { return std::string(info.param.name); });

// A null time and an unparsable one both leave minute 3 in place, while the rest of such a report
// may still apply. A usable time replaces the stored one, as minute 8 does at the end.
TEST_F(CacheSyncWriterTest, ReportWithoutAUsableTimeKeepsTheStoredTime)
{
    write([](CacheWriter &w) {
        w.upsertMessage(message(Json{{"timestamp", toStd(isoAt(3))}}));
        w.upsertMessage(message(Json{{"timestamp", nullptr}, {"text", "edit without time"}}));
        w.upsertMessage(message(Json{{"timestamp", "not a time"}}));
    });
    EXPECT_EQ(storedMessage().timestamp, testTime(3));
    write([](CacheWriter &w) { w.upsertMessage(message(Json{{"timestamp", toStd(isoAt(8))}})); });
    EXPECT_EQ(storedMessage().timestamp, testTime(8));
}

// The chat's time is the maximum of what is known from the chat's own reports and from its
// messages, and an epoch time counts as no time at all.
TEST_F(CacheSyncWriterTest, ChatLastMessageTimeIsTheLatestKnownOrNone)
{
    write([](CacheWriter &w) {
        w.upsertChat(chat(Json{{"id", "epoch@s.whatsapp.net"}, {"last_message_at", "1970-01-01T00:00:00Z"}}));
        // The message is written before its chat is reported. When the chat then comes with minute
        // 2, the message's minute 7 must still win.
        w.upsertMessage(message(Json{{"timestamp", toStd(isoAt(7))}}));
        w.upsertChat(chat(Json{{"last_message_at", toStd(isoAt(2))}}));
    });
    EXPECT_FALSE(cache.chat(QStringLiteral("epoch@s.whatsapp.net"))->lastMessageAt);
    EXPECT_EQ(storedChat().lastMessageAt, testTime(7));
    write([](CacheWriter &w) { w.upsertChat(chat(Json{{"last_message_at", toStd(isoAt(9))}})); });
    EXPECT_EQ(storedChat().lastMessageAt, testTime(9));
    // A lower time after a higher one: 9 stays although the report says 1.
    write([](CacheWriter &w) { w.upsertChat(chat(Json{{"last_message_at", toStd(isoAt(1))}})); });
    EXPECT_EQ(storedChat().lastMessageAt, testTime(9));
}

// Four chat reports leave one row. Blank names, whether spaces or empty, keep the stored ones, and
// neither the status feed nor a chat with an empty id gets a row.
TEST_F(CacheSyncWriterTest, ChatNamesSurviveABlankReportAndStatusFeedIsNeverWritten)
{
    write([](CacheWriter &w) {
        w.upsertChat(chat(Json{{"name", "Anna"}, {"display_name", "Anna B."}}));
        w.upsertChat(chat(Json{{"name", "  "}, {"display_name", ""}, {"is_group", false}}));
        w.upsertChat(chat(Json{{"id", "status@broadcast"}, {"jid", "status@broadcast"}}));
        w.upsertChat(chat(Json{{"id", ""}}));
    });
    EXPECT_EQ(storedChat().name, QStringLiteral("Anna"));
    EXPECT_EQ(storedChat().displayName, QStringLiteral("Anna B."));
    EXPECT_EQ(cache.chats().size(), 1u);
}

// Read marks: the stored mark, the reported one, and the result.
struct ReadMarkCase {
    const char *name;
    int storedMinute;
    bool storedRead;
    // When empty, the second report names no read mark at all, and reportedRead is not sent
    // either.
    std::optional<int> reportedMinute;
    bool reportedRead;
    int resultMinute;
    bool resultRead;
};

class ChatReadMarkTest : public CacheSyncWriterTest, public ::testing::WithParamInterface<ReadMarkCase>
{
};

// Stores one mark, then reports another in the same write. Time and flag are checked together
// because they belong to one mark: a flag must not be taken from a report whose time was refused.
TEST_P(ChatReadMarkTest, ReadMarkOnlyMovesForward)
{
    const ReadMarkCase &c = GetParam();
    write([&](CacheWriter &w) {
        w.upsertChat(chat(Json{{"read_mark_at", toStd(isoAt(c.storedMinute))}, {"read_mark_read", c.storedRead}}));
        // Starts as an empty object, so the None case lays nothing over the default chat.
        Json report = Json::object();
        if (c.reportedMinute)
            report = Json{{"read_mark_at", toStd(isoAt(*c.reportedMinute))}, {"read_mark_read", c.reportedRead}};
        w.upsertChat(chat(report));
    });
    EXPECT_EQ(storedChat().lastReadAt, testTime(c.resultMinute));
    EXPECT_EQ(storedChat().lastReadIsRead, c.resultRead);
}

// Older: 3 is behind 5, so both its time and its flag are ignored. Equal: the same minute 5 still
// takes the reported flag, turning true into false. Newer: 8 replaces both. None: the stored 5 and
// false stay, and the true in the case is never sent.
INSTANTIATE_TEST_SUITE_P(Cases, ChatReadMarkTest,
                         ::testing::Values(ReadMarkCase{"Older", 5, true, 3, false, 5, true},
                                           ReadMarkCase{"Equal", 5, true, 5, false, 5, false},
                                           ReadMarkCase{"Newer", 5, false, 8, true, 8, true},
                                           ReadMarkCase{"None", 5, false, std::nullopt, true, 5, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// The unread count and the marked-as-unread flag are only taken along with
// history_conversation_at. The second report has no such time, so its 9 and false are dropped and
// 4 and true stay.
TEST_F(CacheSyncWriterTest, HistoryFieldsTravelTogetherWithTheirTime)
{
    write([](CacheWriter &w) {
        w.upsertChat(chat(Json{{"history_conversation_at", toStd(isoAt(1))},
                               {"history_unread_count", 4},
                               {"history_marked_as_unread", true}}));
        w.upsertChat(chat(Json{{"history_unread_count", 9}, {"history_marked_as_unread", false}}));
    });
    EXPECT_EQ(storedChat().historyUnreadCount, 4);
    EXPECT_TRUE(storedChat().historyMarkedUnread);
    EXPECT_EQ(storedChat().historyConversationAt, testTime(1));
}

// bumpChatLastMessage only updates. Minute 3 is behind the stored 5, the epoch changes nothing
// either, and an unknown chat gets no row made for it, so the count stays at one. Minute 6 then
// moves the time on.
TEST_F(CacheSyncWriterTest, LastMessageMovesOnlyForwardAndOnlyForAKnownChat)
{
    const QString id = QStringLiteral("anna@s.whatsapp.net");
    write([&](CacheWriter &w) {
        w.upsertChat(chat(Json{{"last_message_at", toStd(isoAt(5))}}));
        w.bumpChatLastMessage(id, testTime(3));
        w.bumpChatLastMessage(id, epochLocal());
        w.bumpChatLastMessage(QStringLiteral("unknown@s.whatsapp.net"), testTime(9));
    });
    EXPECT_EQ(storedChat().lastMessageAt, testTime(5));
    EXPECT_EQ(cache.chats().size(), 1u);
    write([&](CacheWriter &w) { w.bumpChatLastMessage(id, testTime(6)); });
    EXPECT_EQ(storedChat().lastMessageAt, testTime(6));
}

// Contacts are matched by their trimmed jid and not by their id. The report under c-2 therefore
// merges into the row of c-1: the blank push name keeps "Ben", the first name it does not mention
// stays, and the new full name is added.
TEST_F(CacheSyncWriterTest, ContactKeepsItsNamesAndItsFirstRow)
{
    write([](CacheWriter &w) {
        w.upsertContact(NuvraChatContact::fromJson(
            Json{{"id", "c-1"}, {"jid", " ben@s.whatsapp.net "}, {"push_name", "Ben"}, {"first_name", "Benjamin"}}));
        // The same person under another id, with a blank push name.
        w.upsertContact(NuvraChatContact::fromJson(
            Json{{"id", "c-2"}, {"jid", "ben@s.whatsapp.net"}, {"push_name", " "}, {"full_name", "Ben Berg"}}));
        // A jid of spaces only is blank after trimming, leaving nothing to match a person by, so
        // no row is written.
        w.upsertContact(NuvraChatContact::fromJson(Json{{"id", "c-3"}, {"jid", "  "}}));
    });
    const auto contacts = cache.contacts();
    ASSERT_EQ(contacts.size(), 1u);
    EXPECT_EQ(contacts[0].id, QStringLiteral("c-1"));
    EXPECT_EQ(contacts[0].jid, QStringLiteral("ben@s.whatsapp.net"));
    EXPECT_EQ(contacts[0].pushName, QStringLiteral("Ben"));
    EXPECT_EQ(contacts[0].firstName, QStringLiteral("Benjamin"));
    EXPECT_EQ(contacts[0].fullName, QStringLiteral("Ben Berg"));
}

// Account payloads: what the stored row says after each.
struct AccountCase {
    const char *name;
    std::vector<Json> payloads;
    // Passed along with every payload of the case, together with fallbackState. An empty value
    // means the caller has nothing to offer.
    std::optional<bool> fallbackCanSend;
    QString fallbackState;
    QString state;
    bool canSend;
    qint64 generation;
    QString ownJids;
};

class AccountStateTest : public CacheSyncWriterTest, public ::testing::WithParamInterface<AccountCase>
{
};

// Feeds all payloads of a case into one write, each merging with the row left by the one before.
// Every case names the same account jid, since a row without a jid would not be written.
TEST_P(AccountStateTest, AccountRowFollowsTheReport)
{
    const AccountCase &c = GetParam();
    write([&](CacheWriter &w) {
        for (const Json &payload : c.payloads)
            w.upsertAccountState(payload, c.fallbackCanSend, c.fallbackState);
    });
    const auto account = cache.account();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->authState, c.state);
    // The account's can_send goes before the link's: "TRUE" wins over the link's false in the
    // first case. Text and numbers are read as booleans, so 1 is true and 0 false. With no
    // reported value the fallback decides, and with no fallback either, the stored value stays; a
    // row that never had one reads false.
    EXPECT_EQ(account->canSend, c.canSend);
    // Accepts the number as text: "7" is stored as 7, and the following payload without a
    // generation leaves it alone.
    EXPECT_EQ(account->sessionGeneration, c.generation);
    EXPECT_EQ(account->ownJidsJson, c.ownJids);
    EXPECT_EQ(account->jid, QStringLiteral("me@s.whatsapp.net"));
}

// An account that carries only its jid, so that state and can_send have to come from the link
// report, the fallback or the stored row.
const Json me{{"jid", "me@s.whatsapp.net"}};

// The cases pin where the state comes from. A connected account overrides a link that still says
// pairing, but not one that says logged_out. A link object with no state reads as idle, even
// though account and fallback both say connected. A link state that is present but blank takes the
// fallback. With no link object, the account's own state goes before the fallback, and the
// fallback serves when the account names none; "auth" given as plain text does not count as a link
// object.
INSTANTIATE_TEST_SUITE_P(
    Cases, AccountStateTest,
    ::testing::Values(
        AccountCase{
            "PairingButConnectedAccount",
            {Json{{"auth", {{"state", "pairing"}, {"can_send", false}}},
                  {"account", {{"jid", "me@s.whatsapp.net"}, {"auth_state", " connected "}, {"can_send", "TRUE"}}}}},
            std::nullopt,
            QString(),
            QStringLiteral("connected"),
            true,
            0,
            QStringLiteral("[]")},
        AccountCase{
            "LoggedOutStaysLoggedOut",
            {Json{{"auth", {{"state", "logged_out"}}},
                  {"account", {{"jid", "me@s.whatsapp.net"}, {"auth_state", "connected"}, {"can_send", true}}}}},
            false,
            QStringLiteral("logged_out"),
            QStringLiteral("logged_out"),
            true,
            0,
            QStringLiteral("[]")},
        AccountCase{"LinkReportWithoutStateReadsAsIdle",
                    {Json{{"auth", Json::object()},
                          {"account", {{"jid", "me@s.whatsapp.net"}, {"auth_state", "connected"}, {"can_send", 0}}}}},
                    true,
                    QStringLiteral("connected"),
                    QStringLiteral("idle"),
                    false,
                    0,
                    QStringLiteral("[]")},
        AccountCase{"NoLinkReportTakesTheAccountsState",
                    {Json{{"account", {{"jid", "me@s.whatsapp.net"}, {"auth_state", "connected"}, {"can_send", 0}}}}},
                    true,
                    QStringLiteral("logged_out"),
                    QStringLiteral("connected"),
                    false,
                    0,
                    QStringLiteral("[]")},
        AccountCase{"NoLinkReportTakesTheEventsFallback",
                    {Json{{"account_jid", "me@s.whatsapp.net"}}, Json{{"auth", "connected"}, {"account", me}}},
                    true,
                    QStringLiteral("connected"),
                    QStringLiteral("connected"),
                    true,
                    0,
                    QStringLiteral("[]")},
        AccountCase{"NoLinkStateWithALinkedAccount",
                    {Json{{"account", {{"jid", "me@s.whatsapp.net"}, {"auth_state", "syncing"}, {"can_send", 1}}}}},
                    false,
                    QStringLiteral("logged_out"),
                    QStringLiteral("syncing"),
                    true,
                    0,
                    QStringLiteral("[]")},
        AccountCase{"BlankLinkStateTakesTheFallback",
                    {Json{{"auth", {{"state", ""}}}, {"account_jid", "me@s.whatsapp.net"}}},
                    true,
                    QStringLiteral("connected"),
                    QStringLiteral("connected"),
                    true,
                    0,
                    QStringLiteral("[]")},
        AccountCase{
            "EmptyOwnIdsKeepTheStoredOnes",
            {Json{{"auth", {{"state", "connected"}}}, {"account", me}, {"own_jids", {" me@s.whatsapp.net ", "", 5}}},
             Json{{"auth", {{"state", "connected"}}}, {"account", me}, {"own_jids", Json::array()}}},
            std::nullopt,
            QString(),
            QStringLiteral("connected"),
            false,
            0,
            QStringLiteral(R"(["me@s.whatsapp.net"])")},
        AccountCase{
            "MissingGenerationKeepsTheStoredOne",
            {Json{{"auth", {{"state", "connected"}, {"session_generation", "7"}, {"can_send", true}}}, {"account", me}},
             Json{{"auth", {{"state", "syncing"}}}}},
            std::nullopt,
            QString(),
            QStringLiteral("syncing"),
            true,
            7,
            QStringLiteral("[]")}),
    [](const auto &info) { return std::string(info.param.name); });

// The first payload has a state but no jid, the second a jid but a blank state and no fallback.
// Each lacks one half of what a row needs, and with none stored before there is nothing to fill
// the gap.
TEST_F(CacheSyncWriterTest, AccountWithoutStateOrJidIsNotWritten)
{
    write([](CacheWriter &w) {
        w.upsertAccountState(Json{{"auth", {{"state", "connected"}}}});
        w.upsertAccountState(Json{{"auth", {{"state", ""}}}, {"account", me}});
    });
    EXPECT_FALSE(cache.account());
}

TEST_F(CacheSyncWriterTest, SendLedgerStampsSentOnceAndClearsTheErrorOfAFailure)
{
    using Update = detail::NuvraChatSendLedgerUpdate;
    // The clock stands still until moved, so exact times can be expected. It is declared before
    // the ScopedClock that uses it and is therefore destroyed after it.
    ManualClock clock(testTime(0));
    ScopedClock useClock(clock);
    write([](CacheWriter &w) {
        // Update is filled by position, so the order of the braces matters. The account is left
        // blank here, and the stored row reads "default".
        w.upsertSendLedger(Update{{},
                                  QStringLiteral("anna@s.whatsapp.net"),
                                  QStringLiteral("l-1"),
                                  {},
                                  QStringLiteral("hello"),
                                  QStringLiteral("composer"),
                                  QStringLiteral("sent"),
                                  QStringLiteral("wa-1")});
    });
    // Moves on to minute 5 so that a second stamping of the sent row would show.
    clock.setTime(testTime(5));
    write([](CacheWriter &w) {
        // Reports l-1 as sent again with everything else blank. Chat, text and message id must
        // survive, and sentAt must stay at minute 0.
        w.upsertSendLedger(Update{{}, {}, QStringLiteral("l-1"), {}, {}, {}, QStringLiteral("sent"), {}});
        w.upsertSendLedger(
            Update{{}, {}, QStringLiteral("l-2"), QStringLiteral("no network"), {}, {}, QStringLiteral("queued"), {}});
        // A retry without an error text keeps "no network".
        w.upsertSendLedger(Update{{}, {}, QStringLiteral("l-2"), {}, {}, {}, QStringLiteral("retrying"), {}});
        w.upsertSendLedger(
            Update{{}, {}, QStringLiteral("l-3"), QStringLiteral("no network"), {}, {}, QStringLiteral("queued"), {}});
        // The same blank error with the status "failed" clears the stored one: a failure states
        // its own reason, even if that is none.
        w.upsertSendLedger(Update{{}, {}, QStringLiteral("l-3"), {}, {}, {}, QStringLiteral("failed"), {}});
    });
    const auto ledger = cache.ledger();
    // Asserted because the rows are read by index below, in the order l-1, l-2, l-3.
    ASSERT_EQ(ledger.size(), 3u);
    EXPECT_EQ(ledger[0].accountId, QStringLiteral("default"));
    EXPECT_EQ(ledger[0].chatId, QStringLiteral("anna@s.whatsapp.net"));
    EXPECT_EQ(ledger[0].ledgerText, QStringLiteral("hello"));
    EXPECT_EQ(ledger[0].whatsAppMessageId, QStringLiteral("wa-1"));
    EXPECT_EQ(ledger[0].sentAt, testTime(0));
    EXPECT_EQ(ledger[0].createdAt, testTime(0));
    EXPECT_EQ(ledger[1].lastError, QStringLiteral("no network"));
    EXPECT_EQ(ledger[1].status, QStringLiteral("retrying"));
    EXPECT_FALSE(ledger[1].sentAt);
    EXPECT_EQ(ledger[2].lastError, QString());
    EXPECT_EQ(ledger[2].status, QStringLiteral("failed"));
}

} // namespace
