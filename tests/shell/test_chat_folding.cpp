/*
 * Checks how a plain list of chats becomes the entries of the chat column: which chats merge, in
 * what order the entries stand, which of them a search keeps, and how initials and dates are
 * written. The helpers build chats and contacts by hand, with message times counted from one fixed
 * UTC noon, so the order never depends on the clock. Most cases pass them through foldChatsForNav
 * and look at the folded entries; the key and business rules are also asked directly. The search
 * case hands its entries on to the filter with the same contacts and own ids.
 */
#include "core/nuvra_chat_time.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_folding.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace nuvra_chat;

namespace
{

const QString own = QStringLiteral("4915550000000@s.whatsapp.net");

// A larger minute is a newer message: at(5) is 12:05 UTC and at(99) is 13:39 UTC.
QDateTime at(int minute)
{
    return QDateTime(QDate(2024, 5, 10), QTime(12, 0), Qt::UTC).addSecs(minute * 60);
}

// The id and the jid get the same value here. A case that needs them to differ changes one of them
// afterwards.
NuvraChatChat chat(const QString &id, int minute, const QString &name = {}, bool group = false)
{
    NuvraChatChat c;
    c.id = c.jid = id;
    c.name = name;
    c.isGroup = group;
    c.lastMessageAt = at(minute);
    return c;
}

NuvraChatContact contact(const QString &jid, const QString &phoneJid = {}, const QString &fullName = {})
{
    NuvraChatContact c;
    c.id = c.jid = jid;
    c.phoneJid = phoneJid;
    c.fullName = fullName;
    return c;
}

// Keyed by each contact's own jid, never by its phoneJid, so the code under test has to follow
// phoneJid itself to get from a linked identity to the phone.
NuvraChatContactsByJid index(const QList<NuvraChatContact> &contacts)
{
    NuvraChatContactsByJid byJid;
    for (const NuvraChatContact &c : contacts)
        byJid.insert(c.jid, c);
    return byJid;
}

QStringList titles(const QList<FoldedChatItem> &items)
{
    QStringList out;
    for (const FoldedChatItem &item : items)
        out.append(item.title);
    return out;
}

} // namespace

TEST(ChatFolding, LinkedIdentityFoldsWithItsPhoneChat)
{
    // The contact's phone id carries a device part, ":3", which the phone chat's id lacks. The two
    // chats meet in one entry only if that part is dropped before the keys are compared.
    const auto contacts = index(
        {contact(QStringLiteral("77@lid"), QStringLiteral("4917:3@s.whatsapp.net"), QStringLiteral("Ada Quist"))});
    const NuvraChatChat phone = chat(QStringLiteral("4917@s.whatsapp.net"), 5);
    const NuvraChatChat linked = chat(QStringLiteral("77@lid"), 9);
    const auto items = foldChatsForNav({phone, linked}, contacts, {own}, {});
    ASSERT_EQ(items.size(), 1);
    // The key comes from the phone number even though the linked chat leads the entry, so the key
    // does not change with whichever chat had the last message.
    EXPECT_EQ(items[0].key, QStringLiteral("4917@s.whatsapp.net"));
    EXPECT_EQ(items[0].primaryChat.id, linked.id) << "the chat with the newer message leads";
    EXPECT_EQ(items[0].lastActivityAt, linked.lastMessageAt);
    ASSERT_EQ(items[0].chats.size(), 2);
    EXPECT_EQ(items[0].chats[0].id, phone.id) << "input order is kept";
    EXPECT_EQ(items[0].title, QStringLiteral("Ada Quist"));
}

TEST(ChatFolding, KeysSeparateGroupsAndFoldDevices)
{
    // Each row is one chat, the own ids in force and the key expected. In the last row both the
    // ".0" and the ":12" after the number go, which leaves the plain 4917 id.
    const struct {
        NuvraChatChat chat;
        QStringList ownJids;
        QString key;
    } cases[] = {
        {chat(own, 1), {own}, QStringLiteral("__self__")},
        {chat(QStringLiteral("4915550000000:4@s.whatsapp.net"), 1), {own}, QStringLiteral("__self__")},
        // Without own ids nothing is the own chat.
        {chat(own, 1), {}, own},
        {chat(QStringLiteral("123-456@g.us"), 1, QStringLiteral("Team"), true), {own}, QStringLiteral("123-456@g.us")},
        {chat(QStringLiteral("4917.0:12@s.whatsapp.net"), 1), {own}, QStringLiteral("4917@s.whatsapp.net")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detail::foldKeyForChat(c.chat, {}, c.ownJids), c.key) << c.chat.id.toStdString();

    // The jid is empty and the id is two blanks. The expected key is those same two blanks, so the
    // fallback hands the id on untrimmed.
    NuvraChatChat noJid = chat(QString(), 1);
    noJid.id = QStringLiteral("  ");
    EXPECT_EQ(detail::foldKeyForChat(noJid, {}, {}), QStringLiteral("  ")) << "an empty key falls back to the id";

    // Two groups of the same name stay two entries.
    const auto items = foldChatsForNav({chat(QStringLiteral("1@g.us"), 1, QStringLiteral("Team"), true),
                                        chat(QStringLiteral("2@g.us"), 2, QStringLiteral("Team"), true)},
                                       {}, {own}, {});
    EXPECT_EQ(items.size(), 2);
}

TEST(ChatFolding, OrderPutsPinnedFirstThenActivityThenTitle)
{
    // The own chat has the oldest message and still comes first. alice and Bob tie at minute 10,
    // so the title decides, and without regard to case: by character code "Bob" would stand before
    // "alice". Dan has the newest message but no pin, which puts him last.
    const NuvraChatChat self = chat(own, 0);
    const NuvraChatChat alice = chat(QStringLiteral("1@s.whatsapp.net"), 10, QStringLiteral("alice"));
    const NuvraChatChat bob = chat(QStringLiteral("2@s.whatsapp.net"), 10, QStringLiteral("Bob"));
    const NuvraChatChat carol = chat(QStringLiteral("3@s.whatsapp.net"), 50, QStringLiteral("Carol"));
    const NuvraChatChat dan = chat(QStringLiteral("4@s.whatsapp.net"), 99, QStringLiteral("Dan"));
    // Ranks take no part in the order; a pin stored for the own chat changes nothing.
    const QHash<QString, double> ranks = {{alice.id, 1}, {bob.id, 1000}, {carol.id, 5}, {own, 77}};
    // If ranks counted, alice (1) would stand before Carol (5). Among the pinned chats Carol's
    // minute 50 beats minute 10 instead.
    const auto items = foldChatsForNav({dan, carol, bob, alice, self}, {}, {own}, ranks);
    EXPECT_EQ(titles(items), (QStringList{"You", "Carol", "alice", "Bob", "Dan"}));
    // The own chat reports rank 0 and not the stored 77.
    EXPECT_EQ(items[0].pinRank, 0.0);
    EXPECT_EQ(items[1].pinRank, 5.0);
    EXPECT_FALSE(items[4].pinRank.has_value());
}

TEST(ChatFolding, FoldPinRankIsTheSmallestOfItsChats)
{
    const auto contacts = index({contact(QStringLiteral("77@lid"), QStringLiteral("4917@s.whatsapp.net"))});
    const NuvraChatChat phone = chat(QStringLiteral("4917@s.whatsapp.net"), 5);
    const NuvraChatChat linked = chat(QStringLiteral("77@lid"), 9);
    const struct {
        QHash<QString, double> ranks;
        std::optional<double> rank;
    } cases[] = {
        {{}, std::nullopt},
        {{{linked.id, 40}}, 40.0},
        {{{phone.id, 40}, {linked.id, 20}}, 20.0},
        {{{phone.id, std::nan("")}, {linked.id, 20}}, std::nan("")},
    };
    for (const auto &c : cases) {
        const auto items = foldChatsForNav({phone, linked}, contacts, {own}, c.ranks);
        ASSERT_EQ(items.size(), 1);
        // Compared before any value is read, because the checks below dereference both optionals.
        ASSERT_EQ(items[0].pinRank.has_value(), c.rank.has_value());
        // NaN is unequal even to itself, so EXPECT_EQ would fail on the right answer; this row
        // needs a test of its own.
        if (c.rank && std::isnan(*c.rank)) {
            EXPECT_TRUE(std::isnan(*items[0].pinRank)) << "NaN found first is not replaced";
        } else if (c.rank) {
            EXPECT_EQ(*items[0].pinRank, *c.rank);
        }
    }
}

TEST(ChatFolding, BusinessFromContactOrItsPhoneContact)
{
    // Three ways to an answer: the shop has a business name of its own, if only a blank; the
    // linked contact has none and gets it through its phoneJid from the phone contact; the 7 chat
    // has no contact at all.
    NuvraChatContact shop = contact(QStringLiteral("9@s.whatsapp.net"));
    shop.businessName = QStringLiteral(" ");
    NuvraChatContact linked = contact(QStringLiteral("55@lid"), QStringLiteral("8@s.whatsapp.net"));
    NuvraChatContact phone = contact(QStringLiteral("8@s.whatsapp.net"));
    phone.businessName = QStringLiteral("Bakery");
    const auto contacts = index({shop, linked, phone});
    EXPECT_TRUE(detail::isBusinessChat(chat(shop.jid, 1), contacts)) << "the name is not trimmed for the test";
    EXPECT_TRUE(detail::isBusinessChat(chat(linked.jid, 1), contacts));
    EXPECT_FALSE(detail::isBusinessChat(chat(QStringLiteral("7@s.whatsapp.net"), 1), contacts));
    // The jid is the shop's, which counted as a business above, so only the group flag can turn
    // the answer to false.
    NuvraChatChat group = chat(shop.jid, 1);
    group.isGroup = true;
    EXPECT_FALSE(detail::isBusinessChat(group, contacts));
}

TEST(ChatFolding, SearchMatchesTextOrDigits)
{
    // The minutes fall from 3 to 0 and nothing is pinned, so the list starts in the order written
    // here, and each search result must keep that order.
    NuvraChatContact joanne = contact(QStringLiteral("4930111@s.whatsapp.net"), {}, QStringLiteral("Joanne"));
    joanne.redactedPhone = QStringLiteral("+49 30 111");
    const auto contacts = index({joanne});
    const auto items = foldChatsForNav({chat(own, 3), chat(QStringLiteral("4930111@s.whatsapp.net"), 2),
                                        chat(QStringLiteral("4455@s.whatsapp.net"), 1, QStringLiteral("Anna")),
                                        chat(QStringLiteral("123@g.us"), 0, QStringLiteral("Band 2024"), true)},
                                       contacts, {own}, {});
    ASSERT_EQ(titles(items), (QStringList{"You", "Joanne", "Anna", "Band 2024"}));
    // "+49 30" reduces to the digits 4930, which are found in 4930111 but not in the own number.
    // "Demo" is in no title; it finds the own chat through the user name passed to the filter.
    // "ann" also matches inside "Joanne".
    const struct {
        const char *query;
        QStringList expected;
    } cases[] = {
        {"   ", {"You", "Joanne", "Anna", "Band 2024"}},
        {"ann", {"Joanne", "Anna"}},
        {" ANN ", {"Joanne", "Anna"}},
        {"+49 30", {"Joanne"}},
        {"Demo", {"You"}},
        {"a1", {"You", "Joanne", "Band 2024"}}, // the digit 1 alone matches
        {"2024", {"Band 2024"}},
        {"xyz", {}},
    };
    for (const auto &c : cases) {
        const auto found =
            filterFoldedChatsForSearch(items, contacts, {own}, QString::fromUtf8(c.query), QStringLiteral("Demo User"));
        EXPECT_EQ(titles(found), c.expected) << c.query;
    }
}

TEST(ChatFolding, InitialsOfTitles)
{
    // Two words or more give the first letters of the first two, a single word gives its first two
    // characters, and a title without a Latin letter or digit falls back to "CM".
    const struct {
        const char *title;
        const char *initials;
    } cases[] = {
        {"Anna Lee", "AL"}, {"anna", "AN"},  {"x", "X"},          {"Dr. J. Who", "DJ"},
        {"", "CM"},         {"Ελένη", "CM"}, {"  42 crew", "4C"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(initialsForTitle(QString::fromUtf8(c.title)), QString::fromUtf8(c.initials)) << c.title;
}

TEST(ChatFolding, CompactDateShowsTimeTodayElseMonthAndDay)
{
    // The present moment is passed in, so the labels do not depend on the day of the run. The row
    // from 2023 has today's day and month but another year: it must show the date, not the time.
    // The UTC row needs a local zone two hours ahead in May, where 22:30 on the 9th is 00:30 on
    // the 10th.
    const QDateTime now(QDate(2024, 5, 10), QTime(18, 30), Qt::LocalTime);
    const struct {
        QDateTime time;
        const char *label;
    } cases[] = {
        {QDateTime(QDate(2024, 5, 10), QTime(9, 5), Qt::LocalTime), "09:05"},
        {QDateTime(QDate(2024, 3, 7), QTime(23, 59), Qt::LocalTime), "3/7"},
        {QDateTime(QDate(2023, 5, 10), QTime(9, 5), Qt::LocalTime), "5/10"},
        // 22:30 UTC is already the next day in Berlin.
        {QDateTime(QDate(2024, 5, 9), QTime(22, 30), Qt::UTC), "00:30"},
        {QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC), ""},
        {epochLocal(), "1/1"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(compactDate(c.time, now), QString::fromUtf8(c.label)) << c.time.toString().toStdString();
}
