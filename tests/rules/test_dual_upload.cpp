/*
 * Checks two sets of rules on message data. The first hides one copy when the same picture or
 * video arrives twice: messages that agree in chat, sender, direction and caption, lie close in
 * time and have the same shape form a pair, and the copy of higher quality is dropped. A message
 * marked as the child of another in the list is dropped too. The second decides whether two
 * snapshots of messages, chats, contacts or counts are equal.
 */
#include "core/nuvra_chat_time.h"
#include "model/nuvra_chat_dual_upload.h"
#include "model/nuvra_chat_sameness.h"

#include <QHash>
#include <QMap>

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_dual_upload
{
using namespace nuvra_chat;

namespace
{

// Fixed and in UTC, so the gaps are exact and the time spec differs from that of a local time in
// the sameness test.
const QDateTime kBase(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);

// Messages built here share chat, sender, direction and caption, so that id, time, media and type
// alone decide whether they pair.
NuvraChatMessage media(const char *id, qint64 offsetMs, const char *mediaJson, const char *type = "image")
{
    NuvraChatMessage m;
    m.id = QString::fromUtf8(id);
    m.chatId = QStringLiteral("c@s.whatsapp.net");
    m.senderJid = QStringLiteral("s@s.whatsapp.net");
    m.direction = QStringLiteral("incoming");
    m.type = QString::fromUtf8(type);
    m.text = QStringLiteral("caption");
    m.timestamp = kBase.addMSecs(offsetMs);
    m.mediaJson = QString::fromUtf8(mediaJson);
    return m;
}

// Keeps list order, so the comparisons also catch a reordering of the kept messages.
QStringList ids(const QList<NuvraChatMessage> &messages)
{
    QStringList out;
    for (const auto &m : messages)
        out.append(m.id);
    return out;
}

// Both are 4:3, but with 1,920,000 against 480,000 pixels, so the shape matches and this one is
// the better copy.
constexpr const char *kLarge = R"({"width":1600,"height":1200})";
constexpr const char *kSmall = R"({"width":800,"height":600})";

} // namespace

TEST(DualUpload, PairsAndTheirLimits)
{
    // The gap has to be above 0 and may reach 6000 ms; 6500 is too far. Shape is compared as a
    // ratio: 1000/1000 and 1000/1040 are too far apart. At equal pixels the file size decides:
    // 300000 is twice 150000 and pairs, 200000 is a third more and does not. Numbers may be padded
    // texts, but 1600px does not parse and counts as missing.
    const struct {
        const char *name;
        QList<NuvraChatMessage> messages;
        QStringList kept;
    } cases[] = {
        {"3 s apart, the larger hidden", {media("a", 0, kLarge), media("b", 3000, kSmall)}, {"b"}},
        {"order does not matter", {media("a", 3000, kSmall), media("b", 0, kLarge)}, {"a"}},
        {"gap 0 ms", {media("a", 0, kLarge), media("b", 0, kSmall)}, {"a", "b"}},
        {"gap 1 ms", {media("a", 0, kLarge), media("b", 1, kSmall)}, {"b"}},
        {"gap 6000 ms", {media("a", 0, kLarge), media("b", 6000, kSmall)}, {"b"}},
        {"gap 6500 ms", {media("a", 0, kLarge), media("b", 6500, kSmall)}, {"a", "b"}},
        {"aspect 0.038 apart",
         {media("a", 0, R"({"width":1000,"height":1000})"), media("b", 1000, R"({"width":1000,"height":1040})")},
         {"a", "b"}},
        {"equal pixels, sizes 300000 and 150000",
         {media("a", 0, R"({"width":800,"height":600,"file_length":150000})"),
          media("b", 1000, R"({"width":800,"height":600,"file_size":300000})")},
         {"a"}},
        {"equal pixels, sizes 200000 and 150000",
         {media("a", 0, R"({"width":800,"height":600,"file_length":200000})"),
          media("b", 1000, R"({"width":800,"height":600,"file_length":150000})")},
         {"a", "b"}},
        {"media numbers as texts",
         {media("a", 0, R"({"width":" 1600 ","height":"1200"})"), media("b", 1000, R"({"width":"800","height":600})")},
         {"b"}},
        {"unparsable text is missing",
         {media("a", 0, R"({"width":"1600px","height":1200})"), media("b", 1000, kSmall)},
         {"a", "b"}},
        {"videos 1 s apart in duration",
         {media("a", 0, R"({"width":1920,"height":1080,"seconds":10})", "video"),
          media("b", 1000, R"({"width":960,"height":540,"duration_seconds":"11"})", "video")},
         {"b"}},
        {"videos 2 s apart in duration",
         {media("a", 0, R"({"width":1920,"height":1080,"seconds":10})", "video"),
          media("b", 1000, R"({"width":960,"height":540,"seconds":12})", "video")},
         {"a", "b"}},
        {"documents never pair", {media("a", 0, kLarge, "document"), media("b", 1000, kSmall, "document")}, {"a", "b"}},
        {"a single message", {media("a", 0, kLarge)}, {"a"}},
        {"nothing", {}, {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ids(detail::collapseDualUploadMediaMessages(c.messages)), c.kept) << c.name;
}

TEST(DualUpload, PairNeedsSameChatSenderDirectionAndCaption)
{
    using Field = QString NuvraChatMessage::*;
    for (Field field : {&NuvraChatMessage::chatId, &NuvraChatMessage::senderJid, &NuvraChatMessage::direction,
                        &NuvraChatMessage::text}) {
        // Each pass starts from a fresh message that would pair and changes one field, so that
        // field alone prevents the pair.
        NuvraChatMessage other = media("b", 1000, kSmall);
        other.*field = QStringLiteral("different");
        EXPECT_FALSE(detail::isLikelyDualUploadPair(media("a", 0, kLarge), other));
    }
    NuvraChatMessage padded = media("b", 1000, kSmall);
    // Caption and type are compared trimmed, and the type without regard to case.
    padded.text = QStringLiteral("  caption ");
    padded.type = QStringLiteral(" IMAGE ");
    EXPECT_TRUE(detail::isLikelyDualUploadPair(media("a", 0, kLarge), padded));
    // Equal ids mean one message; since hiding goes by id, pairing them would remove both.
    EXPECT_FALSE(detail::isLikelyDualUploadPair(media("a", 0, kLarge), media("a", 1000, kSmall)));
}

TEST(DualUpload, AssociatedChildrenHideOnlyWhenTheirParentIsListed)
{
    const NuvraChatMessage parent = media("p", 0, kSmall);
    // The child has no width or height, so it cannot pair by size and the association alone hides
    // it. Its padded parent id has to be trimmed to match p.
    const NuvraChatMessage child =
        media("c", 500, R"({"message_association_type":"hd_image_dual_upload","parent_message_id":" p "})");
    const NuvraChatMessage orphan =
        media("o", 0, R"({"paired_media_type":"MOTION_PHOTO_CHILD","parent_message_id":"elsewhere"})", "video");
    const NuvraChatMessage other = media("x", 100000, R"({"width":10,"height":10})", "text");

    EXPECT_TRUE(detail::isDualUploadChild(child));
    EXPECT_TRUE(detail::isDualUploadChild(orphan));
    EXPECT_FALSE(detail::isDualUploadChild(parent));
    // The child stands before its parent, so the parent must be looked for in the whole list, not
    // just among earlier messages.
    EXPECT_EQ(ids(detail::collapseDualUploadMediaMessages({child, other, parent})), (QStringList{"x", "p"}));
    EXPECT_EQ(ids(detail::collapseDualUploadMediaMessages({orphan, other})), (QStringList{"o", "x"}));
    // A hidden id hides every message that carries it.
    EXPECT_EQ(ids(detail::collapseDualUploadMediaMessages({child, parent, child})), (QStringList{"p"}));
}

TEST(DualUpload, EachMessageHidesAtMostOneAndHiddenOnesAreSkipped)
{
    // a pairs with b (the larger, hidden) and goes on; c is only compared
    // with messages after it, so it stays although it would pair with a.
    const QList<NuvraChatMessage> list = {media("a", 0, kSmall), media("b", 1000, kLarge),
                                          media("c", 2000, R"({"width":3200,"height":2400})")};
    // Because b is hidden it takes no turn of its own; otherwise it would pair with c, 1 s later,
    // and c would vanish too.
    EXPECT_EQ(ids(detail::collapseDualUploadMediaMessages(list)), (QStringList{"a", "c"}));

    // The partner is the first later one in the list, not the nearest in
    // time, also when thousands of rows lie between the two.
    const QList<NuvraChatMessage> listOrder = {media("a", 0, kSmall), media("c", 4000, kLarge),
                                               media("b", 1000, kLarge)};
    EXPECT_EQ(ids(detail::collapseDualUploadMediaMessages(listOrder)), (QStringList{"a", "b"}));
    QList<NuvraChatMessage> far = {media("far-a", 0, kSmall)};
    // The filler rows are texts ten minutes apart, so none can pair. far-b comes after them in the
    // list but is 2 s from far-a in time.
    for (int i = 0; i < 3000; ++i)
        far.append(media(QStringLiteral("t%1").arg(i).toUtf8().constData(), 600000LL * (i + 1), "", "text"));
    far.append(media("far-b", 2000, kLarge));
    const QList<NuvraChatMessage> farKept = detail::collapseDualUploadMediaMessages(far);
    // 3002 messages went in and one was hidden. A failure stops the test here, since first() and
    // last() need a list that is not empty.
    ASSERT_EQ(farKept.size(), 3001);
    EXPECT_EQ(farKept.first().id, QStringLiteral("far-a"));
    EXPECT_EQ(farKept.last().id, QStringLiteral("t2999"));

    const QList<NuvraChatMessage> untouched = {media("a", 0, kSmall), media("b", 60000, kLarge)};
    const QList<NuvraChatMessage> result = detail::collapseDualUploadMediaMessages(untouched);
    // With nothing to hide, the input comes back uncopied: Qt lists share their data until written
    // to, and constData() does not detach.
    EXPECT_EQ(result.constData(), untouched.constData());
}

TEST(DualUpload, HigherQualityChoice)
{
    // Equal pixels and sizes leave the time to decide, in either argument order.
    const NuvraChatMessage a = media("a", 0, R"({"width":100,"height":100,"file_length":5})");
    const NuvraChatMessage b = media("b", 10, R"({"width":100,"height":100,"file_length":5})");
    EXPECT_EQ(detail::higherQualityMediaMessage(a, b).id, QStringLiteral("b")); // later one
    EXPECT_EQ(detail::higherQualityMediaMessage(b, a).id, QStringLiteral("b"));
    // 10,100 pixels beat 10,000 although this message has no file size, so pixels are compared
    // first.
    const NuvraChatMessage bigger = media("c", 0, R"({"width":100,"height":101})");
    EXPECT_EQ(detail::higherQualityMediaMessage(a, bigger).id, QStringLiteral("c"));
    EXPECT_DOUBLE_EQ(detail::mediaPixels(media("d", 0, R"({"width":10})")), 0);
    EXPECT_DOUBLE_EQ(detail::mediaPixels(bigger), 10100);
}

TEST(Sameness, MessagesCompareTimesByInstantAndSpec)
{
    const NuvraChatMessage a = media("a", 0, kSmall);
    NuvraChatMessage local = a;
    // Same instant, other time spec. QDateTime's own equality compares instants and would call
    // these equal, so the spec needs its own comparison.
    local.timestamp = a.timestamp.toLocalTime();
    EXPECT_TRUE(detail::sameNuvraChatMessage(a, a));
    EXPECT_FALSE(detail::sameNuvraChatMessage(a, local));
    NuvraChatMessage flipped = a;
    flipped.keyFromMe = true;
    EXPECT_FALSE(detail::sameNuvraChatMessage(a, flipped));
    NuvraChatMessage meta = a;
    meta.metadataJson = QStringLiteral("{}");
    EXPECT_FALSE(detail::sameNuvraChatMessage(a, meta));

    const QList<NuvraChatMessage> list = {a};
    EXPECT_TRUE(detail::sameNuvraChatMessages(list, list));
    // A separately built list has to match too, not just one that shares its data.
    EXPECT_TRUE(detail::sameNuvraChatMessages(list, QList<NuvraChatMessage>{a}));
    EXPECT_FALSE(detail::sameNuvraChatMessages(list, {local}));
    EXPECT_FALSE(detail::sameNuvraChatMessages(list, {}));
}

TEST(Sameness, ChatsIgnoreHistoryButNotReadMarks)
{
    NuvraChatChat a;
    a.id = QStringLiteral("c");
    NuvraChatChat marked = a;
    // These history fields are left out of the comparison, so a change in them alone goes
    // unnoticed by it.
    marked.historyUnreadCount = 4;
    marked.historyMarkedAsUnread = true;
    marked.historyConversationAt = kBase;
    EXPECT_TRUE(detail::sameNuvraChatChat(a, marked));
    NuvraChatChat read = a;
    read.readMarkAt = kBase;
    EXPECT_FALSE(detail::sameNuvraChatChat(a, read));
    // Back to a, so that the flag alone makes the difference.
    read = a;
    read.readMarkRead = false;
    EXPECT_FALSE(detail::sameNuvraChatChat(a, read));
    NuvraChatChat renamed = a;
    renamed.displayName = QStringLiteral("x");
    EXPECT_FALSE(detail::sameNuvraChatChat(a, renamed));
    NuvraChatChat utcEpoch = a;
    // The epoch is a real time and must differ from an unset one.
    utcEpoch.lastMessageAt = QDateTime::fromMSecsSinceEpoch(0, Qt::UTC);
    EXPECT_FALSE(detail::sameNuvraChatChat(a, utcEpoch));
    EXPECT_TRUE(detail::sameNuvraChatChats({a}, {marked}));
}

TEST(Sameness, ContactsCountsMapsAndStrings)
{
    NuvraChatContact c;
    c.redactedPhone = QStringLiteral("+1");
    EXPECT_TRUE(detail::sameNuvraChatContacts({c}, {c}));
    EXPECT_FALSE(detail::sameNuvraChatContacts({c}, {NuvraChatContact{}}));
    EXPECT_TRUE(detail::sameNuvraChatMessageTypeCounts({{QStringLiteral("image"), 2}}, {{QStringLiteral("image"), 2}}));
    EXPECT_FALSE(
        detail::sameNuvraChatMessageTypeCounts({{QStringLiteral("image"), 2}}, {{QStringLiteral("image"), 3}}));

    // Hashes have no fixed order, so equality has to go by key, not by position.
    const QHash<QString, int> counts = {{QStringLiteral("a"), 1}, {QStringLiteral("b"), 2}};
    EXPECT_TRUE(
        detail::sameUnreadCounts(counts, QHash<QString, int>{{QStringLiteral("b"), 2}, {QStringLiteral("a"), 1}}));
    // Sizes and values match, but c is not a key of counts, so the keys must be checked too.
    EXPECT_FALSE(
        detail::sameUnreadCounts(counts, QHash<QString, int>{{QStringLiteral("a"), 1}, {QStringLiteral("c"), 2}}));
    // The entry on the right is also on the left, so the sizes have to be compared as well.
    EXPECT_FALSE(detail::sameUnreadCounts(counts, QHash<QString, int>{{QStringLiteral("a"), 1}}));
    EXPECT_TRUE(detail::sameUnreadCounts(QMap<QString, qint64>{}, QMap<QString, qint64>{}));

    EXPECT_TRUE(detail::sameStrings({QStringLiteral("a")}, {QStringLiteral("a")}));
    EXPECT_FALSE(detail::sameStrings({QStringLiteral("a")}, {QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_FALSE(detail::sameStrings({QStringLiteral("a")}, {QStringLiteral("A")}));
}

} // namespace test_dual_upload
