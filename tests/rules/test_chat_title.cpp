/*
 * Table-driven checks of how a raw chat or contact id becomes text a user can read. The lower
 * steps are pinned first: making ids canonical, matching them against one's own, and finding a
 * contact's name through its phone id. The title test then runs whole chats through these rules
 * and pins which source wins. Contact maps are keyed by canonical id.
 */
#include "model/nuvra_chat_chat_identity.h"
#include "model/nuvra_chat_chat_title.h"

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_chat_title
{
using namespace nuvra_chat;

namespace
{

// Omitted arguments become empty strings, which the lookups treat as absent. The map key is not
// set here, so callers repeat the jid when inserting.
NuvraChatContact contact(const char *jid, const char *phoneJid = "", const char *fullName = "",
                         const char *pushName = "", const char *redactedPhone = "")
{
    NuvraChatContact c;
    c.id = c.jid = QString::fromUtf8(jid);
    c.phoneJid = QString::fromUtf8(phoneJid);
    c.fullName = QString::fromUtf8(fullName);
    c.pushName = QString::fromUtf8(pushName);
    c.redactedPhone = QString::fromUtf8(redactedPhone);
    return c;
}

// Takes id and jid separately because the title code has to cope with either one being blank.
NuvraChatChat chat(const char *id, const char *jid, bool isGroup = false, const char *name = "",
                   const char *displayName = "")
{
    NuvraChatChat c;
    c.id = QString::fromUtf8(id);
    c.jid = QString::fromUtf8(jid);
    c.isGroup = isGroup;
    c.name = QString::fromUtf8(name);
    c.displayName = QString::fromUtf8(displayName);
    return c;
}

} // namespace

TEST(ChatIdentity, CanonicalIdsAndUserParts)
{
    // The user part is cut at the first dot or colon, so 12345.0:7 becomes 12345, while the server
    // part keeps its case. A cut that would leave nothing is not made: .123 and :5 stay whole.
    const struct {
        const char *id;
        const char *canonical;
        const char *user;
    } cases[] = {
        {" 12345.0:7@s.whatsapp.net ", "12345@s.whatsapp.net", "12345"},
        {"12345:7@s.whatsapp.net", "12345@s.whatsapp.net", "12345"},
        {"4915.0:12@S.WhatsApp.Net", "4915@S.WhatsApp.Net", "4915"},
        {".123@s.whatsapp.net", ".123@s.whatsapp.net", ".123"},
        {":5@lid", ":5@lid", ":5"},
        {"123@", "123@", "123"},
        {"@s.whatsapp.net", "@s.whatsapp.net", ""},
        {"  plain-id  ", "plain-id", "plain-id"},
        {"a@b@c", "a@b@c", "a"},
        {"   ", "", ""},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(detail::canonicalJID(QString::fromUtf8(c.id)), QString::fromUtf8(c.canonical)) << c.id;
        EXPECT_EQ(nuvraChatCanonicalJIDUser(QString::fromUtf8(c.id)), QString::fromUtf8(c.user)) << c.id;
    }
}

TEST(ChatIdentity, OwnIdsLabelsAndContactLookup)
{
    // The second own id carries a device part, so both sides of the comparison have to be made
    // canonical.
    const QStringList own = {QStringLiteral("12345@s.whatsapp.net"), QStringLiteral("777:3@lid")};
    EXPECT_TRUE(detail::isOwnJIDValue(QStringLiteral("12345:9@s.whatsapp.net"), own));
    EXPECT_TRUE(detail::isOwnJIDValue(QStringLiteral(" 777@lid"), own));
    // The server part counts as well: the same digits under lid are a different identity.
    EXPECT_FALSE(detail::isOwnJIDValue(QStringLiteral("12345@lid"), own));
    EXPECT_FALSE(detail::isOwnJIDValue(QStringLiteral("12345@s.whatsapp.net"), {}));
    // A blank id must not match a blank own entry, or a chat without an id would pass as one's
    // own.
    EXPECT_FALSE(detail::isOwnJIDValue(QStringLiteral("  "), {QString()}));

    // The label is a plus sign and the user part, leading zeros kept. Without a user part it is
    // Unknown, not a lone plus sign.
    const struct {
        const char *id;
        const char *label;
    } labels[] = {{"4915:2@s.whatsapp.net", "+4915"},
                  {"", "Unknown"},
                  {"@s.whatsapp.net", "Unknown"},
                  {" 017 ", "+017"},
                  {"  ", "Unknown"}};
    for (const auto &c : labels)
        EXPECT_EQ(detail::senderLabel(QString::fromUtf8(c.id)), QString::fromUtf8(c.label)) << c.id;

    NuvraChatContactsByJid contacts;
    contacts.insert(QStringLiteral("49@s.whatsapp.net"), contact("49@s.whatsapp.net", "", "Ann"));
    const auto found = detail::contactForJID(QStringLiteral(" 49:4@s.whatsapp.net "), contacts);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->fullName, QStringLiteral("Ann"));
    EXPECT_FALSE(detail::contactForJID(QStringLiteral("  "), contacts).has_value());
    EXPECT_FALSE(detail::contactForJID(QStringLiteral("50@s.whatsapp.net"), contacts).has_value());
}

TEST(ChatIdentity, ContactDisplayNameAsksThePhoneContactFirst)
{
    NuvraChatContactsByJid contacts;
    // Known under a linked identity whose phone entry has a full name.
    contacts.insert(QStringLiteral("9@lid"), contact("9@lid", "49@s.whatsapp.net", "", "push9", "+49 ***9"));
    // This entry has a push name but no full name. It still beats push9 on the linked entry,
    // because the phone entry is asked first.
    contacts.insert(QStringLiteral("49@s.whatsapp.net"), contact("49@s.whatsapp.net", "", "", " Phone Push "));
    // Only redacted phones, on both entries.
    contacts.insert(QStringLiteral("8@lid"), contact("8@lid", "48@s.whatsapp.net", "", "", "+48 ***own"));
    contacts.insert(QStringLiteral("48@s.whatsapp.net"), contact("48@s.whatsapp.net", "", "", "", " +48 ***phone "));
    // A phone id that is only "@" and a server part.
    contacts.insert(QStringLiteral("7@lid"), contact("7@lid", "@s.whatsapp.net"));
    // No entry exists for 46, so the name comes from the linked contact itself.
    contacts.insert(QStringLiteral("6@lid"), contact("6@lid", "46:2@s.whatsapp.net", "Full Six"));
    contacts.insert(QStringLiteral("5@lid"), contact("5@lid"));

    const struct {
        const char *id;
        const char *displayName;
        const char *fallbackLabel;
    } cases[] = {
        {"9@lid", "Phone Push", "+49"},
        {"8@lid", "+48 ***phone", "+48"},
        {"7@lid", "", "Unknown"},
        {"6@lid", "Full Six", "+46"},
        {"5@lid", "", ""},
        {"404@lid", "", ""},
        {"49@s.whatsapp.net", "Phone Push", ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(detail::contactDisplayNameForJID(QString::fromUtf8(c.id), contacts), QString::fromUtf8(c.displayName))
            << c.id;
        EXPECT_EQ(detail::contactFallbackLabelForJID(QString::fromUtf8(c.id), contacts),
                  QString::fromUtf8(c.fallbackLabel))
            << c.id;
    }
}

TEST(ChatTitle, Cascade)
{
    NuvraChatContactsByJid contacts;
    contacts.insert(QStringLiteral("9@lid"), contact("9@lid", "49@s.whatsapp.net", "", "push9"));
    contacts.insert(QStringLiteral("49@s.whatsapp.net"), contact("49@s.whatsapp.net", "", "Anna Full"));
    contacts.insert(QStringLiteral("7@lid"), contact("7@lid", "47@s.whatsapp.net"));
    contacts.insert(QStringLiteral("1@s.whatsapp.net"), contact("1@s.whatsapp.net", "", "Contact One"));
    const QStringList own = {QStringLiteral("12345@s.whatsapp.net")};

    // For a chat that is not a group, the rows pin this order: own id, contact name, chat name,
    // display name, then a number. A group skips the own-id check even when its id is listed, and
    // uses its name or the last six characters of its user part. The g.us suffix is compared with
    // case, so @G.US falls through to the plus label.
    const struct {
        NuvraChatChat chat;
        QStringList ownJids;
        const char *title;
    } cases[] = {
        {chat("12345:3@s.whatsapp.net", "12345:3@s.whatsapp.net"), own, "You"},
        {chat("x", "12345.0:1@s.whatsapp.net"), own, "You"},
        {chat("12345@s.whatsapp.net", "12345@s.whatsapp.net"), {}, "+12345"},
        {chat("12345@g.us", "12345@g.us", true, "Team"), {QStringLiteral("12345@g.us")}, "Team"},
        {chat("9@lid", "9@lid", false, "Name"), own, "Anna Full"},
        {chat("", "1@s.whatsapp.net", false, "Chat Name"), own, "Contact One"},
        {chat("2@s.whatsapp.net", "", false, "  Chat Name "), own, "Chat Name"},
        {chat("2@s.whatsapp.net", "", false, " ", " Display "), own, "Display"},
        {chat("7@lid", "7@lid"), own, "+47"},
        {chat("4915:2@s.whatsapp.net", ""), own, "+4915"},
        {chat("", ""), own, "Unknown chat"},
        {chat("@s.whatsapp.net", ""), own, "Unknown chat"},
        {chat("120363041234567890@g.us", "", true), own, "Group 567890"},
        {chat("", "123456@g.us", true), own, "Group 123456"},
        {chat("123@g.us", "  ", true), own, "Group 123"},
        {chat("120363041234567890@G.US", "", true), own, "+120363041234567890"},
        {chat("120363041234567890@g.us", "", true, " Crew "), own, "Crew"},
        // A group's contacts and display name are not asked.
        {chat("1@s.whatsapp.net", "1@s.whatsapp.net", true, "", "Display"), own, "+1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(resolveNuvraChatChatTitle(c.chat, contacts, c.ownJids), QString::fromUtf8(c.title))
            << c.chat.id.toStdString() << " / " << c.chat.jid.toStdString();

    // Seven characters lose the first; six are the edge and come back unchanged.
    EXPECT_EQ(detail::shortID(QStringLiteral("1234567")), QStringLiteral("234567"));
    EXPECT_EQ(detail::shortID(QStringLiteral("123456")), QStringLiteral("123456"));
}

} // namespace test_chat_title
