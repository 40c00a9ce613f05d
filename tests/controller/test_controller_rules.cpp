// The pure rules of the data controller: addresses, media JSON, row
// mappers, read-receipt targets, counts and the contact index.

#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_time.h"
#include "data/controller/nuvra_chat_data_controller.h"

#include <gmock/gmock.h>

#include <QUrlQuery>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_controller_rules
{
using namespace nuvra_chat;

namespace
{

// Fixture times count minutes from one fixed UTC instant, so at(5) is 10:05 whatever the machine's
// zone or clock, and a larger minute means a newer row.
QDateTime at(int minute)
{
    return QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC).addSecs(minute * 60);
}

TEST(AvatarResolver, AddressesKeepEveryIdAndTokenIntact)
{
    // The base address carries a path and a query that must not show up in the built addresses.
    // The token has blanks around it, which are trimmed, and inside it characters with a meaning
    // in a query, which must survive.
    const NuvraChatAvatarResolver resolver(QUrl("http://127.0.0.1:8791/ignored/path?x=1"), "  t+k/=n&  ");
    EXPECT_EQ(resolver.token(), "t+k/=n&");

    // The blank inside the id stays while the outer ones go, and the plus sign has to come back as
    // a plus.
    const QUrl avatar(resolver.avatarURLForJID("  12+3 4@s.whatsapp.net "));
    EXPECT_EQ(avatar.path(), "/contacts/avatar");
    EXPECT_EQ(avatar.host(), "127.0.0.1");
    EXPECT_EQ(avatar.port(), 8791);
    // QUrlQuery leaves a bare "+" alone when it decodes, so these two checks would pass with an
    // unescaped plus as well; the check on the encoded text below tells the difference.
    const QUrlQuery query(avatar);
    EXPECT_EQ(query.queryItemValue("jid", QUrl::FullyDecoded), "12+3 4@s.whatsapp.net");
    EXPECT_EQ(query.queryItemValue("token", QUrl::FullyDecoded), "t+k/=n&");
    // "+" stays escaped, so no decoder can read it as a space.
    EXPECT_FALSE(avatar.toString(QUrl::FullyEncoded).contains('+'));

    // The slash in the id must become %2F to keep the id one path segment, and "?" and "#" must be
    // escaped or they would start the query and the fragment.
    const QString media = resolver.mediaURLForMessage(" a/b c?#1 ", true);
    EXPECT_TRUE(media.startsWith("http://127.0.0.1:8791/media/a%2Fb%20c%3F%231?download=1&token="));
    EXPECT_EQ(QUrl(media).path(QUrl::FullyDecoded), "/media/a/b c?#1");
    EXPECT_EQ(resolver.thumbnailURLForMessage("m1"), "http://127.0.0.1:8791/media/m1/thumbnail?token=t%2Bk%2F%3Dn%26");

    // A token of blanks counts as none: the addresses carry no token parameter, and the media
    // address no question mark either.
    const NuvraChatAvatarResolver open(QUrl("http://127.0.0.1:8791"), "   ");
    EXPECT_EQ(open.mediaURLForMessage("m1"), "http://127.0.0.1:8791/media/m1");
    EXPECT_EQ(open.avatarURLForJID("x@s"), "http://127.0.0.1:8791/contacts/avatar?jid=x%40s");
    // Null and blank ids give an empty address instead of one that names nothing.
    for (const QString &blank : {QString(), QStringLiteral("  ")}) {
        EXPECT_EQ(open.avatarURLForJID(blank), "");
        EXPECT_EQ(open.mediaURLForMessage(blank), "");
        EXPECT_EQ(open.thumbnailURLForMessage(blank), "");
    }
}

TEST(AvatarResolver, MediaJsonGainsItsAddressesWhereItNamesNone)
{
    const NuvraChatAvatarResolver resolver(QUrl("http://127.0.0.1:1"), "tok");
    // The results are compared as text, so the order of keys counts: existing ones stay in place
    // and new ones follow. In the second case an empty media_url still counts as present and is
    // kept, the text "no" does not count as having a thumbnail, and " Video " matches despite its
    // blanks and capital.
    const struct {
        const char *json;
        const char *type;
        const char *expected; // nullptr: unchanged
    } cases[] = {
        {R"({"mime":"image/jpeg","has_thumbnail":true})", "image",
         R"({"mime":"image/jpeg","has_thumbnail":true,"media_url":"http://127.0.0.1:1/media/m1?token=tok","download_url":"http://127.0.0.1:1/media/m1?download=1&token=tok","thumbnail_url":"http://127.0.0.1:1/media/m1/thumbnail?token=tok"})"},
        {R"({"media_url":"","has_thumbnail":"no"})", " Video ",
         R"({"media_url":"","has_thumbnail":"no","download_url":"http://127.0.0.1:1/media/m1?download=1&token=tok"})"},
        {R"({"has_thumbnail":false,"thumbnail_url":"kept"})", "sticker",
         R"({"has_thumbnail":false,"thumbnail_url":"kept","media_url":"http://127.0.0.1:1/media/m1?token=tok","download_url":"http://127.0.0.1:1/media/m1?download=1&token=tok"})"},
        {R"({"latitude":1})", "location", nullptr},
        {R"({"a":1})", "text", nullptr},
        {"not json", "image", nullptr},
        {"[1,2]", "image", nullptr},
        {"  ", "audio", nullptr},
    };
    for (const auto &c : cases) {
        const QString json = QString::fromUtf8(c.json);
        EXPECT_EQ(resolver.mediaJSONForMessage(json, " m1 ", QString::fromLatin1(c.type)),
                  c.expected ? QString::fromUtf8(c.expected) : json)
            << c.json;
    }
    // Without a message id there is nothing to build an address from, so even an image keeps its
    // JSON as it was.
    EXPECT_EQ(resolver.mediaJSONForMessage(R"({"a":1})", "  ", "image"), R"({"a":1})");
}

TEST(AvatarResolver, AWebPageRuntimeGetsReferencesAndStoreIds)
{
    // The scheme of the base address is what switches the resolver to the browser runtime.
    const NuvraChatAvatarResolver browser(QUrl("nuvra-chat-browser-runtime://runtime"), "");
    EXPECT_TRUE(browser.usesBrowserRuntime());
    const QString reference = browser.avatarURLForJID(" a b@s ");
    EXPECT_EQ(reference, "nuvra-chat-browser-avatar://avatar?jid=a%20b%40s");
    EXPECT_TRUE(isNuvraChatBrowserAvatarReference("  " + reference));
    EXPECT_EQ(nuvraChatBrowserAvatarReferenceJID(reference), "a b@s");
    EXPECT_FALSE(isNuvraChatBrowserAvatarReference("http://127.0.0.1/contacts/avatar?jid=x"));
    // The reader checks the scheme itself: a jid parameter in an ordinary address yields an empty
    // id.
    EXPECT_EQ(nuvraChatBrowserAvatarReferenceJID("http://x/?jid=y"), "");
    EXPECT_EQ(browser.mediaURLForMessage("m1"), "");
    // The old media_url is dropped, not kept as a present key would be in the HTTP case, while the
    // inline thumbnail stays and store ids are appended.
    EXPECT_EQ(browser.mediaJSONForMessage(R"({"media_url":"http://old","thumbnail_b64":"AAA"})", "m1", "image"),
              R"({"thumbnail_b64":"AAA","media_store_id":"m1","thumbnail_store_id":"m1/thumbnail"})");
}

TEST(CacheRowMappers, RowsBecomeRecords)
{
    const NuvraChatAvatarResolver resolver(QUrl("http://127.0.0.1:1"), "tok");
    CachedChat chat{};
    chat.id = "c@s";
    chat.jid = "c@s";
    chat.lastReadAt = at(5);
    const auto model = detail::cachedChatToModel(chat, resolver);
    EXPECT_TRUE(sameTimeAndSpec(model.lastMessageAt, epochLocal())) << "no last message sorts last";
    EXPECT_EQ(model.readMarkAt, at(5));
    EXPECT_EQ(model.avatarUrl, "http://127.0.0.1:1/contacts/avatar?jid=c%40s&token=tok");

    // The empty JSON object gains its address because the type is image; the sender's avatar
    // address is derived from senderJid.
    CachedMessage row{};
    row.id = "m";
    row.type = "image";
    row.senderJid = "s@s";
    row.messageText = "caption";
    row.mediaJson = "{}";
    row.timestamp = at(1);
    const auto message = detail::cachedMessageToModel(row, resolver);
    EXPECT_EQ(message.text, "caption");
    EXPECT_TRUE(message.mediaJson.contains("media_url"));
    EXPECT_TRUE(message.senderAvatarUrl.contains("jid=s%40s"));

    // Strings are trimmed and keep their order; the number and the empty string are skipped. An
    // object, broken JSON or blanks give an empty list, not an exception.
    const struct {
        const char *stored;
        QStringList ids;
    } owns[] = {
        {R"([" me@s ", 4, "", "two@s"])", {"me@s", "two@s"}},
        {"[]", {}},
        {R"({"a":"b"})", {}},
        {"nonsense", {}},
        {"   ", {}},
    };
    for (const auto &c : owns)
        EXPECT_EQ(detail::decodeOwnJids(QString::fromUtf8(c.stored)), c.ids) << c.stored;
}

NuvraChatMessage incoming(const QString &id, const QString &chat, int minute)
{
    NuvraChatMessage m;
    m.id = id;
    m.chatId = chat;
    m.senderJid = chat;
    m.timestamp = at(minute);
    return m;
}

TEST(ReadReceipts, OnlyIncomingMessagesNewerThanWhatWasRead)
{
    auto own = incoming("own", "a", 5);
    own.direction = "outgoing";
    auto stub = incoming("stub", "a", 9);
    stub.stubType = "GROUP_CREATE";
    auto noId = incoming("", "a", 9);
    // This one counts as the user's own through its key flag although its direction is unset. At
    // minute 9 it is newer than b6, yet b6 is still reported, because the read mark of b takes
    // precedence over own messages.
    auto fromMe = incoming("key", "b", 9);
    fromMe.keyFromMe = true;
    // With no chat id of its own, this message is assigned to the chat passed as the last
    // argument, here "a".
    auto fallback = incoming("fb", "", 8);
    const QList<NuvraChatMessage> newestFirst{
        incoming("a7", "a", 7), incoming("b6", "b", 6), stub, noId, fromMe, fallback, own, incoming("a4", "a", 4),
        incoming("b3", "b", 3), incoming("x9", "x", 9)};

    NuvraChatChat a;
    a.id = "a";
    NuvraChatChat b;
    b.id = "b";
    b.readMarkAt = at(3); // exactly at b3: b3 is read
    // For "a" the baseline is minute 5, so a7 and fb pass and a4 does not; they keep the order of
    // the input. For "b" it is minute 3 and the comparison is strict, which leaves b6. Chat "x"
    // was not asked for, so x9 is ignored.
    auto targets = detail::readReceiptTargets(newestFirst, {a, b}, {"a", "b"}, "a");
    // The size is asserted because the indexing below would be out of range on a shorter list.
    ASSERT_EQ(targets.size(), 2);
    EXPECT_EQ(targets[0].first, "a");
    QStringList ids;
    for (const auto &t : targets[0].second)
        ids << t.id;
    // Without a read mark the newest own message (minute 5) is the baseline.
    EXPECT_EQ(ids, (QStringList{"a7", "fb"}));
    EXPECT_EQ(targets[1].first, "b");
    ASSERT_EQ(targets[1].second.size(), 1);
    EXPECT_EQ(targets[1].second[0].id, "b6");
    EXPECT_EQ(targets[1].second[0].senderJid, "b");

    // A history time stands in for a missing read mark; no own message at
    // all marks everything.
    a.historyConversationAt = at(6);
    // Both a7 and fb are later than minute 6. The record of "b" is passed too, but the result
    // follows the list of requested ids.
    targets = detail::readReceiptTargets(newestFirst, {a, b}, {"a"}, "a");
    ASSERT_EQ(targets.size(), 1);
    EXPECT_EQ(targets[0].second.size(), 2);
    // A requested chat without a record still gets its targets.
    targets = detail::readReceiptTargets({incoming("a1", "a", 1), incoming("a2", "a", 2)}, {}, {"a"}, "a");
    EXPECT_EQ(targets[0].second.size(), 2);
}

TEST(ControllerRules, CountsAndTheContactIndex)
{
    const QList<NuvraChatMessageTypeCount> counts{{"text", 5}, {"From me", 2}, {" Reaction ", 4}, {"image", 1}};
    // Text and image add up to 5 + 1 = 6; the from-me and reaction entries are left out, whatever
    // their case or outer blanks.
    EXPECT_EQ(detail::messageCountFromTypeCounts(counts), 6);
    for (const char *fromMe : {"from me", " FROM_ME", "from-me"})
        EXPECT_TRUE(detail::isFromMeTypeCount(fromMe));

    NuvraChatContact first;
    first.jid = " 49123:7@s.whatsapp.net ";
    first.pushName = "first";
    NuvraChatContact second;
    second.jid = "49123@s.whatsapp.net";
    second.phoneJid = "lid-1@lid";
    second.pushName = "second";
    // The first contact's id without its ":7" part equals the second's stored id. Although the
    // first contact comes earlier, that key must go to the second.
    const auto index = detail::indexContactsByJID({first, second});
    EXPECT_EQ(index.value("49123:7@s.whatsapp.net").pushName, "first");
    EXPECT_EQ(index.value("49123@s.whatsapp.net").pushName, "second") << "a stored id beats a canonical one";
    EXPECT_EQ(index.value("lid-1@lid").pushName, "second");
    // The first contact has no phoneJid, and such an empty id must not become a key.
    EXPECT_FALSE(index.contains(""));
}

} // namespace

} // namespace test_controller_rules
