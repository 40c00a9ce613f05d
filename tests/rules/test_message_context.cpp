/*
 * Exercises the helpers that derive readable facts from a message: its direction, the sender's
 * title, media fields, labels, body and copy text, local times, and the messages that fall into a
 * context window. Two small builders fill in just the fields a case needs, and tables of such
 * messages run through the helpers, with the results compared exactly. The time checks depend on
 * the time zone of the process.
 */
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"

#include <gtest/gtest.h>

using namespace nuvra_chat;
using namespace nuvra_chat::detail;

namespace
{

// Builds a message for the checks on type, text and media. The media JSON stays raw text, so the
// helper under test does the parsing.
NuvraChatMessage message(const char *type, const char *text = "", const char *mediaJson = "")
{
    NuvraChatMessage m;
    m.type = QString::fromUtf8(type);
    m.text = QString::fromUtf8(text);
    m.mediaJson = QString::fromUtf8(mediaJson);
    return m;
}

// Builds a message for the checks on its sender. Type, text and media keep their defaults, so a
// result can come just from these three fields and the helper's other arguments.
NuvraChatMessage from(const char *senderJid, const char *direction, const char *displayName = "")
{
    NuvraChatMessage m;
    m.senderJid = QString::fromUtf8(senderJid);
    m.direction = QString::fromUtf8(direction);
    m.senderDisplayName = QString::fromUtf8(displayName);
    return m;
}

} // namespace

// The device part of a sender is ignored in the comparison with the own ids: 111:4 matches 111,
// and the message is outgoing although it says incoming. Without a match the stated direction
// counts, trimmed and in lower case, and a blank one reads as incoming.
TEST(MessageContext, DirectionAndSenderTitles)
{
    const QStringList own = {QStringLiteral("111@s.whatsapp.net")};
    const struct {
        NuvraChatMessage message;
        QStringList ownJids;
        const char *direction;
    } directions[] = {
        {from("111:4@s.whatsapp.net", "incoming"), own, "outgoing"},
        {from("222@s.whatsapp.net", " Outgoing "), own, "outgoing"},
        {from("222@s.whatsapp.net", ""), own, "incoming"},
        {from("222@s.whatsapp.net", "  "), own, "incoming"},
        {from("222@s.whatsapp.net", " System "), own, "system"},
        {from("111@s.whatsapp.net", "incoming"), {}, "incoming"},
    };
    for (const auto &c : directions) {
        EXPECT_EQ(effectiveMessageDirection(c.message, c.ownJids), QString::fromUtf8(c.direction));
        // The yes-or-no form has to agree with the text form in each row; a system message is not
        // outgoing.
        EXPECT_EQ(isOutgoingMessageForOwnJIDs(c.message, c.ownJids), QString::fromUtf8(c.direction) == "outgoing");
    }

    NuvraChatContactsByJid contacts;
    // This contact has no name, just a second id that carries a phone number, so 9@lid has to be
    // shown as +49.
    NuvraChatContact linked;
    linked.id = linked.jid = QStringLiteral("9@lid");
    linked.phoneJid = QStringLiteral("49@s.whatsapp.net");
    contacts.insert(linked.id, linked);
    // The map key has no device part, so the lookup for 33:2 must drop the 2 to find this contact.
    NuvraChatContact named;
    named.id = named.jid = QStringLiteral("33@s.whatsapp.net");
    named.pushName = QStringLiteral("Pushy");
    contacts.insert(named.id, named);

    // An own message takes the self title, then the sender's display name, then You, with blanks
    // passed over. For another sender the order is the trimmed display name, the contact's name,
    // the phone number, and at last Unknown; Selfie must not turn up in those rows.
    const struct {
        NuvraChatMessage message;
        const char *selfTitle;
        const char *title;
    } titles[] = {
        {from("111@s.whatsapp.net", "incoming", "Me On Phone"), "  ", "Me On Phone"},
        {from("x", "outgoing", ""), "Selfie", "Selfie"},
        {from("x", "outgoing", " "), "", "You"},
        {from("33@s.whatsapp.net", "incoming", "  Shown  "), "Selfie", "Shown"},
        {from("33:2@s.whatsapp.net", "incoming"), "Selfie", "Pushy"},
        {from("9@lid", "incoming"), "Selfie", "+49"},
        {from("4915:2@s.whatsapp.net", "incoming"), "Selfie", "+4915"},
        {from("", "incoming"), "Selfie", "Unknown"},
    };
    for (const auto &c : titles)
        EXPECT_EQ(messageSenderTitleFromContacts(contacts, c.message, own, QString::fromUtf8(c.selfTitle)),
                  QString::fromUtf8(c.title))
            << c.message.senderJid.toStdString();

    EXPECT_EQ(selfSenderTitle(QStringLiteral("   ")), QStringLiteral("You"));
    // The second argument takes the place of You as the last choice and is trimmed too.
    EXPECT_EQ(selfSenderTitle(QStringLiteral(" "), QStringLiteral(" Fall ")), QStringLiteral("Fall"));
    // This variant has no contacts to ask, so a blank name leads straight to the number: 4915:2
    // gives +4915.
    EXPECT_EQ(displaySenderTitle(from("4915:2@s.whatsapp.net", "incoming", " ")), QStringLiteral("+4915"));
    EXPECT_EQ(displaySenderTitle(from("4915@s.whatsapp.net", "incoming", " Al ")), QStringLiteral("Al"));
}

TEST(MessageContext, MediaFieldReaders)
{
    // Numbers and flags may arrive as strings: " 12 " reads as 12 and "TRUE" as true. A string
    // such as 12abc is rejected whole instead of being cut to 12, and messageMediaString does not
    // turn the number 3 into text.
    const Json media = parseJson(std::string_view(
        R"({"n":" 12 ","r":"1.5","bad":"12abc","list":[1],"num":3,"s":"  t  ","flag":"TRUE","one":1,"zero":0})"));
    EXPECT_EQ(numMediaValue(media, "n"), 12.0);
    EXPECT_EQ(numMediaValue(media, "r"), 1.5);
    EXPECT_EQ(numMediaValue(media, "num"), 3.0);
    EXPECT_FALSE(numMediaValue(media, "bad").has_value());
    EXPECT_FALSE(numMediaValue(media, "list").has_value());
    EXPECT_FALSE(numMediaValue(media, "missing").has_value());
    EXPECT_EQ(messageMediaString(media, "s"), QStringLiteral("t"));
    EXPECT_EQ(messageMediaString(media, "num"), QString());
    EXPECT_TRUE(messageMediaBool(media, "flag"));
    EXPECT_TRUE(messageMediaBool(media, "one"));
    EXPECT_FALSE(messageMediaBool(media, "zero"));
    EXPECT_FALSE(messageMediaBool(media, "s"));
    EXPECT_FALSE(messageMediaBool(media, "missing"));
    // The readers above take parsed JSON; these two take the message and parse its mediaJson
    // themselves.
    EXPECT_EQ(stringMediaField(message("image", "", R"({"caption":" c "})"), "caption"), QStringLiteral("c"));
    EXPECT_EQ(numMediaField(message("image", "", R"({"width":"1280"})"), "width"), 1280.0);
}

// A type without a label of its own is shown as it is, with underscores turned into spaces:
// order_status becomes order status. Case matters, so IMAGE is not taken for image and comes back
// unchanged.
TEST(MessageContext, TypeLabels)
{
    const struct {
        const char *type;
        const char *label;
    } cases[] = {
        {"text", "Text"},
        {"ptv", "Video note"},
        {"reaction", "Reacted"},
        {"live_location", "Live location"},
        {"contacts", "Contact"},
        {"poll_result_snapshot", "Poll"},
        {"highly_structured", "Template"},
        {"interactive_response", "Interactive"},
        {"enc_comment", "Comment"},
        {"pin_in_chat", "Pinned"},
        {"ephemeral_setting", "Disappearing"},
        {"deleted", "Deleted"},
        {"order_status", "order status"},
        {"IMAGE", "IMAGE"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(messageTypeLabel(QString::fromUtf8(c.type)), QString::fromUtf8(c.label)) << c.type;
}

// A text that is not blank wins over a label made from the media. A deleted message is the
// exception: its old text must not show, and there is nothing to copy. The type is trimmed and
// matched without regard to case here, so " Audio " is audio.
TEST(MessageContext, BodiesCopyTextsAndPreviewLabels)
{
    // A document shows its file name, then its MIME type, then Document; a blank name and a
    // filename that is a number are passed over. Album counts may be strings and are rounded: 0.5
    // and 2.4 give 1 photo and 2 videos, and -1 alone leaves plain Album.
    const struct {
        NuvraChatMessage message;
        const char *body;
        const char *copyText;
    } cases[] = {
        {message("deleted", "still here"), "This message was deleted", ""},
        {message("image", "  look  "), "look", "look"},
        {message("image"), "Image message", "Image message"},
        {message("document", "", R"({"file_name":" report.pdf ","mime_type":"application/pdf"})"), "report.pdf",
         "report.pdf"},
        {message("document", "", R"({"mimetype":"application/pdf","kind":"document"})"), "application/pdf",
         "application/pdf"},
        {message("document", "", R"({"file_name":"  ","filename":5})"), "Document", "Document"},
        {message(" Audio "), "Voice or audio message", "Voice or audio message"},
        {message("video"), "Video message", "Video message"},
        {message("album", "", R"({"album_expected_image_count":2,"album_expected_video_count":"1"})"),
         "2 photos · 1 video", "2 photos · 1 video"},
        {message("album", "", R"({"album_expected_image_count":0.5,"album_expected_video_count":2.4})"),
         "1 photo · 2 videos", "1 photo · 2 videos"},
        {message("album", "", R"({"album_expected_image_count":-1})"), "Album", "Album"},
        {message("album"), "Album", "Album"},
        {message("sticker"), "Sticker", "Sticker"},
        {message("reaction", "", R"({"reaction_emoji":" 👍 "})"), "Reacted with 👍", "Reacted with 👍"},
        {message("reaction", "", R"({"reaction_removed":true})"), "Reaction removed", "Reaction removed"},
        {message("location", "", R"({"location_name":"  ","location_address":" Main St 1 "})"), "Main St 1",
         "Main St 1"},
        {message("location", "", R"({"location_is_live":"1"})"), "Live location", "Live location"},
        {message("live_location"), "Live location", "Live location"},
        {message("location"), "Location", "Location"},
        {message("call"), "", ""},
        {message(""), "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(messageBody(c.message), QString::fromUtf8(c.body)) << c.message.type.toStdString();
        EXPECT_EQ(messageCopyText(c.message), QString::fromUtf8(c.copyText)) << c.message.type.toStdString();
    }
    // The second argument replaces Document as the label when the media names neither a file nor a
    // type.
    EXPECT_EQ(mediaPreviewLabel(message("document"), QStringLiteral("File")), QStringLiteral("File"));
    // The message's own text comes before the caption in its media data.
    EXPECT_EQ(locationPreviewLabel(message("location", " Here ", R"({"location_caption":"Cap"})")),
              QStringLiteral("Here"));
}

TEST(MessageContext, TimesAndDatesInLocalTime)
{
    // Tests run with TZ=Europe/Berlin: 22:59 UTC on 1 May is 00:59 on 2 May.
    const QDateTime lateUtc(QDate(2024, 5, 1), QTime(22, 59, 7), Qt::UTC);
    // A date in year 1 means that the message has no time. The helpers have to recognise it in
    // UTC, in local time and as an invalid QDateTime, or a date in the first century would be
    // displayed.
    const QDateTime missing(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    const QDateTime missingLocal(QDate(1, 1, 1), QTime(12, 0), Qt::LocalTime);
    EXPECT_EQ(formatTimeOfDay(lateUtc), QStringLiteral("00:59"));
    EXPECT_EQ(formatFullTimestamp(lateUtc), QStringLiteral("2024-05-02 00:59:07"));
    EXPECT_EQ(formatMessageDate(lateUtc), QStringLiteral("2024-05-02"));
    for (const QDateTime &time : {missing, missingLocal, QDateTime()}) {
        EXPECT_EQ(formatTimeOfDay(time), QString());
        EXPECT_EQ(formatFullTimestamp(time), QString());
        EXPECT_EQ(formatMessageDate(time), QStringLiteral("No date"));
    }
    // A missing time comes back unconverted, still in UTC, while a real one is moved to local
    // time.
    EXPECT_EQ(localDisplayTime(missing).timeSpec(), Qt::UTC);
    EXPECT_EQ(localDisplayTime(lateUtc).timeSpec(), Qt::LocalTime);

    // These two lie two minutes apart but on different local days.
    const QDateTime beforeMidnight(QDate(2024, 5, 1), QTime(23, 59), Qt::LocalTime);
    const QDateTime afterMidnight(QDate(2024, 5, 2), QTime(0, 1), Qt::LocalTime);
    EXPECT_FALSE(sameMessageDay(beforeMidnight, afterMidnight));
    // Days are compared after conversion to local time: 22:59 UTC on 1 May belongs to 2 May here,
    // and 21:00 UTC is 23:00 on 1 May.
    EXPECT_TRUE(sameMessageDay(afterMidnight, lateUtc));
    EXPECT_TRUE(sameMessageDay(QDateTime(QDate(2024, 5, 1), QTime(21, 0), Qt::UTC), beforeMidnight));

    // Days run from 1 for Monday to 7 for Sunday, as in QDate. A number outside that range comes
    // back as its digits, without an error.
    const struct {
        int weekday;
        const char *label;
    } weekdays[] = {{1, "Mon"}, {3, "Wed"}, {7, "Sun"}, {0, "0"}, {8, "8"}, {-2, "-2"}};
    for (const auto &c : weekdays)
        EXPECT_EQ(weekdayLabel(c.weekday), QString::fromUtf8(c.label));
}

// Reactions are removed before the window is counted: recent_n:2 gives c and d although r1 is
// newer than both. The result runs oldest first, the reverse of the order in which the messages
// are held.
TEST(MessageContext, ContextWindowMessages)
{
    // A fixed present keeps the windows independent of the day on which the test runs.
    const QDateTime now(QDate(2024, 5, 2), QTime(15, 0), Qt::LocalTime);
    const auto at = [](const char *id, const QDateTime &time, const char *type = "text") {
        NuvraChatMessage m = message(type, "x");
        m.id = QString::fromUtf8(id);
        m.timestamp = time;
        return m;
    };
    // Local midnight is the edge under test. c falls exactly on it and belongs to today, b is one
    // millisecond earlier and so yesterday, and a, three days back on 29 April, is outside
    // this_month.
    const QDateTime today(QDate(2024, 5, 2), QTime(0, 0), Qt::LocalTime);
    // Newest first as the controller holds them, with reactions mixed in.
    const QList<NuvraChatMessage> loaded = {
        at("r1", now.addSecs(-10), " Reaction "), at("d", now.addSecs(-60)),   at("c", today),
        at("r2", today.addSecs(60), "reaction"),  at("b", today.addMSecs(-1)), at("a", today.addDays(-3)),
    };
    const auto ids = [](const QList<NuvraChatMessage> &messages) {
        QStringList out;
        for (const auto &m : messages)
            out.append(m.id);
        return out;
    };
    const struct {
        const char *wire;
        QStringList expected;
    } cases[] = {
        {"recent10", {"a", "b", "c", "d"}},
        {"recent_n:2", {"c", "d"}},
        {"today", {"c", "d"}},
        {"yesterday", {"b"}},
        {"all", {"a", "b", "c", "d"}},
        {"this_month", {"b", "c", "d"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(
            ids(contextWindowMessages(loaded, now, NuvraChatNavAiContextWindow::fromWire(QString::fromUtf8(c.wire)))),
            c.expected)
            << c.wire;
    EXPECT_TRUE(
        contextWindowMessages({}, now, NuvraChatNavAiContextWindow::fromWire(QStringLiteral("today"))).isEmpty());
}
