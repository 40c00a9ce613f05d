/*
 * Pins how JSON rows for messages, chats, contacts and send results become records, and what those
 * records derive from their fields. Strict fields fail the whole row on a wrong kind, while
 * loosely read fields and the separate time and integer readers fall back to a value. Other tests
 * fill records directly and check derived answers such as reactions, reply previews, media
 * addresses and primary chats. Each test builds its own data, so their order does not matter.
 */
#include "core/nuvra_chat_time.h"
#include "model/nuvra_chat_chat_records.h"
#include "support/nuvra_chat_test_json.h"

#include <gtest/gtest.h>

using namespace nuvra_chat;

namespace
{

using nuvra_chat::testing::json;

// Builds an expected time whose spec is UTC. The spec matters because the checks compare it along
// with the time, so the same instant given as local time would not do.
QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}

} // namespace

TEST(ChatRecords, MessageRowDefaultsAndTextFields)
{
    const NuvraChatMessage empty = NuvraChatMessage::fromJson(json("{}"));
    EXPECT_EQ(empty, NuvraChatMessage{});
    EXPECT_EQ(empty.direction, QStringLiteral("incoming"));
    EXPECT_EQ(empty.type, QStringLiteral("unknown"));
    // A missing timestamp becomes the epoch in local time, not an invalid date, so code that sorts
    // or formats rows always has a usable value.
    EXPECT_TRUE(sameTimeAndSpec(empty.timestamp, epochLocal()));
    EXPECT_FALSE(empty.keyFromMe);

    // Null is the same as absent; empty texts stay empty.
    const auto nulls = NuvraChatMessage::fromJson(json(R"({"direction":null,"type":null,"text":null})"));
    EXPECT_EQ(nulls.direction, QStringLiteral("incoming"));
    EXPECT_EQ(nulls.type, QStringLiteral("unknown"));
    const auto blanks = NuvraChatMessage::fromJson(json(R"({"direction":"","type":""})"));
    // Qt treats a null and an empty QString as equal, so this proves that the text is empty and
    // that the "incoming" default was not applied.
    EXPECT_EQ(blanks.direction, QString());
    EXPECT_EQ(blanks.type, QString());
    // The raw type stays empty while the normalized one becomes "unknown", so code that branches
    // on the type should use the normalized form.
    EXPECT_EQ(blanks.normalizedType(), QStringLiteral("unknown"));

    const auto full = NuvraChatMessage::fromJson(json(R"({
        "id":"m1","account_id":"a","chat_id":"c@s.whatsapp.net","sender_jid":"s",
        "sender_display_name":"  Ann  ","sender_avatar_url":"u","timestamp":"2024-05-01T10:20:30.123Z",
        "direction":"outgoing","type":" Image ","text":" hi ","media_json":"{\"kind\":\"image\"}",
        "reply_to_message_id":"r","reply_to_sender_jid":"rs","reply_to_sender_display_name":"Rn",
        "reply_to_type":"text","reply_to_text":"rt","source":"live","key_remote_jid":"k",
        "key_participant_jid":"kp","key_from_me":true,"edit":"e","stub_type":"st",
        "stub_parameters_json":"[]","metadata_json":"{}"})"));
    EXPECT_EQ(full.id, QStringLiteral("m1"));
    // The sender name is trimmed on reading, unlike the message text checked next.
    EXPECT_EQ(full.senderDisplayName, QStringLiteral("Ann"));
    EXPECT_EQ(full.text, QStringLiteral(" hi ")); // texts are not trimmed
    EXPECT_EQ(full.normalizedType(), QStringLiteral("image"));
    EXPECT_TRUE(sameTimeAndSpec(full.timestamp, utc(2024, 5, 1, 10, 20, 30, 123)));
    // The row carries media as JSON text inside a string, and media() decodes that text into an
    // object.
    EXPECT_EQ(full.media(), json(R"({"kind":"image"})"));
    EXPECT_TRUE(full.keyFromMe);
    EXPECT_TRUE(full.hasReplyPreview());
    EXPECT_EQ(full.metadataJson, QStringLiteral("{}"));
}

TEST(ChatRecords, MessageSenderNameFallsBackToTrimmedPushName)
{
    // A display name that is blank after trimming counts as missing, so "   " with "  Bo  " gives
    // "Bo". When both names are blank the result is empty, not the raw whitespace.
    const struct {
        const char *row;
        const char *expected;
    } cases[] = {
        {R"({"sender_display_name":"   ","sender_push_name":"  Bo  "})", "Bo"},
        {R"({"sender_display_name":"Al","sender_push_name":"Bo"})", "Al"},
        {R"({"sender_push_name":"Bo"})", "Bo"},
        {R"({"sender_display_name":" ","sender_push_name":"\t"})", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NuvraChatMessage::fromJson(json(c.row)).senderDisplayName, QString::fromUtf8(c.expected)) << c.row;
}

// Unlike the chat flags, this one never fails a row for its kind in these cases: objects, arrays
// and unknown words such as "yes" read as false. Text is trimmed and compared without case, and a
// non-zero number is true.
TEST(ChatRecords, KeyFromMeIsReadLoosely)
{
    const struct {
        const char *value;
        bool expected;
    } cases[] = {
        {"true", true},  {"\"TRUE\"", true}, {"\" True \"", true}, {"1", true},      {"\"1\"", true},
        {"2.5", true},   {"\"yes\"", false}, {"0", false},         {"false", false}, {"\"false\"", false},
        {"null", false}, {"{}", false},      {"[]", false},
    };
    for (const auto &c : cases) {
        // The value is spliced in as raw JSON, so the table can hold numbers, quoted text, null
        // and containers alike. Text values therefore need their own escaped quotes.
        const Json row = json((std::string(R"({"key_from_me":)") + c.value + "}").c_str());
        EXPECT_EQ(NuvraChatMessage::fromJson(row).keyFromMe, c.expected) << c.value;
    }
    EXPECT_FALSE(NuvraChatMessage::fromJson(json("{}")).keyFromMe);
}

TEST(ChatRecords, WrongKindsFailTheRow)
{
    // Media must arrive as a string holding JSON; a nested object is refused although it has the
    // right content. The push name is checked too, even though it only serves as a fallback.
    const char *messageRows[] = {
        R"({"id":1})",         R"({"text":true})",          R"({"media_json":{"kind":"image"}})",
        R"({"direction":[]})", R"({"sender_push_name":5})",
    };
    for (const char *row : messageRows)
        EXPECT_THROW(NuvraChatMessage::fromJson(json(row)), JsonTypeError) << row;
    // Chat flags accept real booleans only, so 0, 1 and "true" all fail. The unread count refuses
    // numeric text here, whereas the separate integer reader accepts it.
    const char *chatRows[] = {
        R"({"is_group":"true"})",
        R"({"is_group":1})",
        R"({"read_mark_read":0})",
        R"({"history_unread_count":"3"})",
        R"({"history_marked_as_unread":"false"})",
        R"({"name":7})",
    };
    for (const char *row : chatRows)
        EXPECT_THROW(NuvraChatChat::fromJson(json(row)), JsonTypeError) << row;
    EXPECT_THROW(NuvraChatContact::fromJson(json(R"({"jid":3})")), JsonTypeError);
    // A type count must be a whole number: 2.5 throws, while a chat's unread count of 3.9 is cut
    // to 3.
    EXPECT_THROW(NuvraChatMessageTypeCount::fromJson(json(R"({"count":2.5})")), JsonTypeError);
    EXPECT_THROW(NuvraChatMessageTypeCount::fromJson(json(R"({"count":"2"})")), JsonTypeError);
    EXPECT_THROW(NuvraChatSendResult::fromJson(json(R"({"status":1})")), JsonTypeError);
    // A row that is not an object fails instead of reading as all defaults.
    EXPECT_THROW(NuvraChatMessage::fromJson(json("[]")), JsonTypeError);
    EXPECT_THROW(NuvraChatChat::fromJson(json("\"c\"")), JsonTypeError);
}

// Blank text, broken JSON and valid JSON of another kind all give an empty object, so callers can
// look up keys without checking first. The last row also shows that key order survives, with "b"
// still written before "a".
TEST(ChatRecords, MediaDecodesOnlyObjects)
{
    const struct {
        const char *mediaJson;
        const char *expected;
    } cases[] = {
        {"", "{}"},          {"   ", "{}"},      {"[1,2]", "{}"},
        {"{not json", "{}"}, {"\"text\"", "{}"}, {R"({"b":1,"a":2})", R"({"b":1,"a":2})"},
    };
    for (const auto &c : cases) {
        NuvraChatMessage message;
        message.mediaJson = QString::fromUtf8(c.mediaJson);
        EXPECT_EQ(writeJsonCompact(message.media()), QString::fromUtf8(c.expected)) << c.mediaJson;
    }
}

// The emoji comes from the media object if it holds non-blank text there, else from the message
// text, trimmed in both cases. A readable removed flag decides the removal; otherwise an empty
// emoji means removed. So "maybe" beside a thumbs-up gives false, "maybe" beside an empty emoji
// gives true, and an explicit false with no emoji stays false.
TEST(ChatRecords, ReactionEmojiAndRemoval)
{
    const struct {
        const char *type;
        const char *text;
        const char *media;
        bool isReaction;
        const char *emoji;
        bool removed;
    } cases[] = {
        {" Reaction ", "", R"({"reaction_emoji":" 👍 "})", true, "👍", false},
        {"reaction", "   ", R"({})", true, "", true},
        {"reaction", "  ❤ ", R"({})", true, "❤", false},
        {"reaction", "", R"({"reaction_emoji":"  "})", true, "", true},
        {"reaction", "x", R"({"reaction_emoji":5})", true, "x", false},
        {"reaction", "", R"({"reaction_emoji":"👍","reaction_removed":"maybe"})", true, "👍", false},
        {"reaction", "", R"({"reaction_emoji":"","reaction_removed":"maybe"})", true, "", true},
        {"reaction", "", R"({"reaction_emoji":"👍","reaction_removed":true})", true, "👍", true},
        {"reaction", "", R"({"reaction_emoji":"👍","reaction_removed":" TRUE "})", true, "👍", true},
        {"reaction", "", R"({"reaction_emoji":"👍","reaction_removed":"1"})", true, "👍", true},
        {"reaction", "", R"({"reaction_emoji":"👍","reaction_removed":2})", true, "👍", true},
        {"reaction", "", R"({"reaction_removed":"false"})", true, "", false},
        {"reaction", "", R"({"reaction_removed":"0"})", true, "", false},
        {"reaction", "", R"({"reaction_removed":0})", true, "", false},
        {"reaction", "", R"({"reaction_removed":false})", true, "", false},
        {"reaction", "", R"({"reaction_removed":[]})", true, "", true},
        {"text", "hi", R"({})", false, "hi", false},
    };
    for (const auto &c : cases) {
        NuvraChatMessage message;
        message.type = QString::fromUtf8(c.type);
        message.text = QString::fromUtf8(c.text);
        message.mediaJson = QString::fromUtf8(c.media);
        EXPECT_EQ(message.isReaction(), c.isReaction) << c.media;
        EXPECT_EQ(message.reactionEmoji(), QString::fromUtf8(c.emoji)) << c.media;
        EXPECT_EQ(message.reactionRemoved(), c.removed) << c.media;
    }
}

TEST(ChatRecords, ReplyPreviewNeedsOneNonBlankReplyField)
{
    NuvraChatMessage message;
    // Whitespace alone must not count as a reply, or the message would show an empty quote.
    message.replyToMessageId = QStringLiteral("  ");
    message.replyToText = QStringLiteral("\t");
    EXPECT_FALSE(message.hasReplyPreview());
    // Walks the fields through member pointers and sets one on a fresh message each time, so every
    // field has to be enough by itself. A new reply field that should trigger the preview belongs
    // in this list.
    for (QString NuvraChatMessage::*field :
         {&NuvraChatMessage::replyToMessageId, &NuvraChatMessage::replyToSenderDisplayName,
          &NuvraChatMessage::replyToSenderJid, &NuvraChatMessage::replyToText, &NuvraChatMessage::replyToType}) {
        NuvraChatMessage withField;
        withField.*field = QStringLiteral("x");
        EXPECT_TRUE(withField.hasReplyPreview());
    }
}

TEST(ChatRecords, ChatRowTimesCountsAndDefaults)
{
    // An empty object must equal a default-built record, so a changed default has to be changed in
    // both places if the reader names its own.
    EXPECT_EQ(NuvraChatChat::fromJson(json("{}")), NuvraChatChat{});
    const NuvraChatChat placeholder;
    EXPECT_TRUE(placeholder.readMarkRead);
    // An absent read mark is an empty optional, while the last message time has no such state and
    // uses the local epoch instead.
    EXPECT_FALSE(placeholder.readMarkAt.has_value());
    EXPECT_TRUE(sameTimeAndSpec(placeholder.lastMessageAt, epochLocal()));

    const auto chat = NuvraChatChat::fromJson(json(R"({
        "id":"g@g.us","jid":"g@g.us","is_group":true,"last_message_at":"2024-05-01T12:00:00+02:00",
        "read_mark_at":"2024-05-01T09:00:00","read_mark_read":false,"history_unread_count":3.9,
        "history_conversation_at":"2024-04-30T08:00:00Z","history_marked_as_unread":true})"));
    EXPECT_TRUE(chat.isGroup);
    // The offset is applied and the result is held as UTC: 12:00 at +02:00 becomes 10:00 UTC.
    EXPECT_TRUE(sameTimeAndSpec(chat.lastMessageAt, utc(2024, 5, 1, 10, 0, 0)));
    // Stops the test here if the value is missing, since dereferencing an empty optional below
    // would be undefined behaviour.
    ASSERT_TRUE(chat.readMarkAt.has_value());
    // A text without a zone stays a local wall-clock time.
    EXPECT_TRUE(sameTimeAndSpec(*chat.readMarkAt, QDateTime(QDate(2024, 5, 1), QTime(9, 0), Qt::LocalTime)));
    EXPECT_FALSE(chat.readMarkRead);
    // Fractions are cut toward zero, not rounded: 3.9 gives 3, and -2.7 below gives -2 where
    // rounding down would give -3.
    EXPECT_EQ(chat.historyUnreadCount, 3);
    ASSERT_TRUE(chat.historyConversationAt.has_value());
    EXPECT_TRUE(sameTimeAndSpec(*chat.historyConversationAt, utc(2024, 4, 30, 8, 0, 0)));
    EXPECT_TRUE(chat.historyMarkedAsUnread);

    EXPECT_EQ(NuvraChatChat::fromJson(json(R"({"history_unread_count":-2.7})")).historyUnreadCount, -2);
    // A number beyond the 64-bit range is clamped to the maximum. Converting such a double
    // directly would be undefined behaviour in C++.
    EXPECT_EQ(NuvraChatChat::fromJson(json(R"({"history_unread_count":1e300})")).historyUnreadCount,
              std::numeric_limits<qint64>::max());
}

// Both readers take the same input but differ on failure: the required one returns the local
// epoch, the optional one returns nothing. The optional reader also treats the epoch itself as no
// time, though one millisecond later counts as present.
TEST(ChatRecords, TimeReaders)
{
    const QDateTime epoch = epochLocal();
    // In the second row 10:00:00.5 at +0100 becomes 09:00:00.500 UTC, and a space may stand in for
    // the T. A bare number of seconds is not accepted as a time. The local 01:00 row is the epoch
    // instant only in a zone one hour ahead of UTC.
    const struct {
        const char *value;
        std::optional<QDateTime> required; // nullopt: the epoch
        bool optionalPresent;
    } cases[] = {
        {R"("2024-05-01T10:00:00Z")", utc(2024, 5, 1, 10, 0, 0), true},
        {R"("2024-05-01T10:00:00.5+0100")", utc(2024, 5, 1, 9, 0, 0, 500), true},
        {R"("2024-05-01 10:00:00")", QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::LocalTime), true},
        {R"("1970-01-01T00:00:00Z")", utc(1970, 1, 1, 0, 0, 0), false},
        {R"("1970-01-01T01:00:00")", QDateTime(QDate(1970, 1, 1), QTime(1, 0), Qt::LocalTime), false},
        {R"("1970-01-01T00:00:00.001Z")", utc(1970, 1, 1, 0, 0, 0, 1), true},
        {R"("")", std::nullopt, false},
        {R"("yesterday")", std::nullopt, false},
        {"1714557600", std::nullopt, false},
        {"null", std::nullopt, false},
        {"{}", std::nullopt, false},
    };
    for (const auto &c : cases) {
        const Json value = json(c.value);
        const QDateTime required = detail::parseTime(value);
        EXPECT_TRUE(sameTimeAndSpec(required, c.required.value_or(epoch)))
            << c.value << " " << required.toString().toStdString();
        const auto optional = detail::parseOptionalTime(value);
        EXPECT_EQ(optional.has_value(), c.optionalPresent) << c.value;
        // A present optional must agree with the required reader in both time and spec, so
        // switching a field between the two cannot shift its value.
        if (optional) {
            EXPECT_TRUE(sameTimeAndSpec(*optional, required)) << c.value;
        }
    }
    // The unparsable required time is the local epoch, not the UTC one.
    EXPECT_EQ(detail::parseTime(json("\"x\"")).timeSpec(), Qt::LocalTime);
}

// Unlike the strict record fields, this reader never throws for these kinds and gives 0 instead. A
// JSON number is cut toward zero, so -3.9 gives -3, but text must be a whole integer after
// trimming: " 12 " gives 12 and "12.5" gives 0, not 12. An unsigned value above the signed range
// is clamped.
TEST(ChatRecords, IntegerReader)
{
    const struct {
        const char *value;
        qint64 expected;
    } cases[] = {
        {"42", 42},
        {"-7", -7},
        {"3.9", 3},
        {"-3.9", -3},
        {"\" 12 \"", 12},
        {"\"+5\"", 5},
        {"\"12.5\"", 0},
        {"\"abc\"", 0},
        {"\"\"", 0},
        {"true", 0},
        {"null", 0},
        {"[1]", 0},
        {"18446744073709551615", std::numeric_limits<qint64>::max()},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detail::parseInt(json(c.value)), c.expected) << c.value;
}

TEST(ChatRecords, ContactIdFallsBackToJidOnlyWhenAbsent)
{
    // The jid replaces a missing or null id, but an empty id is a value and stays empty. Testing
    // for emptiness instead of absence would break the third row.
    const struct {
        const char *row;
        const char *id;
    } cases[] = {
        {R"({"jid":"1@s.whatsapp.net"})", "1@s.whatsapp.net"},
        {R"({"id":null,"jid":"1@s.whatsapp.net"})", "1@s.whatsapp.net"},
        {R"({"id":"","jid":"1@s.whatsapp.net"})", ""},
        {R"({"id":"x","jid":"1@s.whatsapp.net"})", "x"},
        {R"({})", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(NuvraChatContact::fromJson(json(c.row)).id, QString::fromUtf8(c.id)) << c.row;

    const auto contact = NuvraChatContact::fromJson(json(R"({"account_id":"a","jid":"j","phone_jid":"p",
        "first_name":"f","push_name":"pn","full_name":"fn","business_name":"b","redacted_phone":"+1 ***"})"));
    // The row has no id, so the leading "j" is the jid fallback. The values follow the member
    // order of the struct, and reordering members of the same type would still compile but change
    // what is compared.
    EXPECT_EQ(contact, (NuvraChatContact{QStringLiteral("j"), QStringLiteral("a"), QStringLiteral("j"),
                                         QStringLiteral("p"), QStringLiteral("f"), QStringLiteral("pn"),
                                         QStringLiteral("fn"), QStringLiteral("b"), QStringLiteral("+1 ***")}));
}

TEST(ChatRecords, SmallRows)
{
    EXPECT_EQ(NuvraChatMessageTypeCount::fromJson(json(R"({"type":"image","count":4})")),
              (NuvraChatMessageTypeCount{QStringLiteral("image"), 4}));
    EXPECT_EQ(NuvraChatMessageTypeCount::fromJson(json("{}")), NuvraChatMessageTypeCount{});

    const auto sent = NuvraChatSendResult::fromJson(json(R"({"ledger_id":"l1","status":"queued","message_id":null})"));
    EXPECT_EQ(sent.ledgerId, QStringLiteral("l1"));
    EXPECT_EQ(sent.status, QStringLiteral("queued"));
    // Null means that no message id was given, while the empty text below is kept as a present
    // value. An empty optional never equals a QString, so that comparison also proves presence.
    EXPECT_FALSE(sent.messageId.has_value());
    EXPECT_EQ(NuvraChatSendResult::fromJson(json(R"({"message_id":""})")).messageId, QString());

    EXPECT_EQ(writeJsonCompact(NuvraChatFullHistoryRequest{3650}.toJson()),
              QStringLiteral(R"({"duration_days":3650})"));

    const NuvraChatDataException error(QStringLiteral("No selected chat"));
    EXPECT_EQ(userFacingMessage(error), QStringLiteral("No selected chat"));
    // The message must be readable both as a QString for the user and through the standard what()
    // call.
    EXPECT_STREQ(error.what(), "No selected chat");
}

TEST(ChatRecords, ReplyReferenceEmptinessIgnoresChatId)
{
    // The chat id is filled in and two other fields hold only whitespace, yet the reference counts
    // as empty. One non-blank quoted text is enough to change that.
    NuvraChatReplyReference reference{QStringLiteral("chat"), QStringLiteral(" "), {}, QStringLiteral("\n"), {}, {}};
    EXPECT_TRUE(reference.isEmpty());
    reference.text = QStringLiteral("quoted");
    EXPECT_FALSE(reference.isEmpty());
}

// Each use has its own order of preference. Playing takes the media address before the download,
// and an image preview takes the media before the thumbnail. A sticker preview starts from the
// thumbnail and opening starts from the download, both falling back to the media. With "m", "t"
// and "d" set, that gives m, m, t and d.
TEST(ChatRecords, ResolvedMediaUrlChoices)
{
    const struct {
        const char *media, *thumb, *download;
        const char *playable, *imagePreview, *stickerPreview, *openable;
    } cases[] = {
        {"m", "t", "d", "m", "m", "t", "d"}, {"", "t", "d", "d", "t", "t", "d"},
        {"m", "", "", "m", "m", "m", "m"},   {" ", "t", "", " ", " ", "t", " "}, // emptiness is tested without trimming
        {"", "", "", "", "", "", ""},
    };
    for (const auto &c : cases) {
        const NuvraChatResolvedMediaURLs urls{QString::fromUtf8(c.media), QString::fromUtf8(c.thumb),
                                              QString::fromUtf8(c.download)};
        EXPECT_EQ(urls.playableURL(), QString::fromUtf8(c.playable));
        EXPECT_EQ(urls.imagePreviewURL(), QString::fromUtf8(c.imagePreview));
        EXPECT_EQ(urls.stickerPreviewURL(), QString::fromUtf8(c.stickerPreview));
        EXPECT_EQ(urls.openableURL(), QString::fromUtf8(c.openable));
    }
}

// An empty upload still yields one chunk, an empty one, before the source reports its end. A
// reader must therefore use the missing optional, not a zero-length chunk, as the end signal.
TEST(ChatRecords, UploadFileFromBytesOpensAFreshSingleChunkStreamEachTime)
{
    for (const QByteArray &bytes : {QByteArray("RIFF....WAVE"), QByteArray()}) {
        const NuvraChatUploadFile file = NuvraChatUploadFile::fromBytes(bytes);
        EXPECT_EQ(file.fileName, QStringLiteral("voice.wav"));
        EXPECT_EQ(file.mimeType, QStringLiteral("audio/wav"));
        EXPECT_EQ(file.length, bytes.size());
        // Opening twice shows that each source starts at the beginning, so a second reading pass
        // does not depend on how far the first one got.
        for (int opening = 0; opening < 2; ++opening) {
            NuvraChatByteChunkSource source = file.openRead();
            const auto chunk = source();
            ASSERT_TRUE(chunk.has_value());
            EXPECT_EQ(*chunk, bytes);
            EXPECT_FALSE(source().has_value());
        }
    }
}

// Status broadcasts and newsletters are not primary conversations, matched after trimming and
// without case. A newsletter jid is enough even when the id looks ordinary. Longer endings such as
// "status@broadcastx" do not match, so a plain prefix or contains test would be wrong, and a chat
// with both fields blank counts as primary.
TEST(ChatRecords, PrimaryConversationTest)
{
    const struct {
        const char *id;
        const char *jid;
        bool primary;
    } cases[] = {
        {"1@s.whatsapp.net", "1@s.whatsapp.net", true},
        {"status@broadcast", "", false},
        {"  Status@Broadcast  ", "", false},
        {"", "123@NewsLetter", false},
        {"1@s.whatsapp.net", "x@newsletter", false},
        {"status@broadcast.more", "", true},
        {"status@broadcastx", "", true},
        {"", "", true},
        {"   ", "", true},
    };
    for (const auto &c : cases) {
        NuvraChatChat chat;
        chat.id = QString::fromUtf8(c.id);
        chat.jid = QString::fromUtf8(c.jid);
        EXPECT_EQ(isNuvraChatPrimaryConversationChat(chat), c.primary) << c.id << " / " << c.jid;
    }
}
