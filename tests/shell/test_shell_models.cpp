/*
 * Checks the decisions the shell makes before it draws anything: what the chat column shows, how
 * the yard is split, which filters are offered and in which order Tab visits controls. The tests
 * build plain values, call a function and compare the result, mostly from tables whose rows name
 * the input and the expected outcome, so they need no window. The chat column tests start from one
 * connected state holding a list of chats and change single fields of it. The yard tests feed one
 * result into the next call: a drag gives a ratio, which goes back into the geometry, and taps are
 * judged against a geometry. Only the double tap detector keeps state between calls, so the order
 * and times of its calls matter.
 */
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav_model.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_filter_options.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_shell_frame.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_top_app_bar_model.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_yard_model.h"

#include <gtest/gtest.h>

using namespace nuvra_chat;
using Mode = NuvraChatNavYardLayoutMode;

namespace
{

// The account's own JID in the states built by listState; no chat in these tests carries it, so
// none of them is a chat with oneself.
const QString own = QStringLiteral("4915550000000@s.whatsapp.net");

// The id doubles as the JID. The minute counts from 12:00 UTC on a fixed day, so chat(id, 5) was
// last active at 12:05 and a larger minute means a newer chat, whatever the clock of the machine
// says.
NuvraChatChat chat(const QString &id, int minute, const QString &name = {})
{
    NuvraChatChat c;
    c.id = c.jid = id;
    c.name = name;
    c.lastMessageAt = QDateTime(QDate(2024, 5, 10), QTime(12, 0), Qt::UTC).addSecs(minute * 60);
    return c;
}

// A state in which nothing stands in the way of the list: account read, link up, no search, no
// selection. Tests then change only the fields they are about.
ChatNavState listState(QList<NuvraChatChat> chats)
{
    ChatNavState state;
    state.authResolved = true;
    state.isConnected = true;
    // The lists are shared and const, so a copy of the state points at the same chats; a test that
    // wants other contents has to put a new list in place.
    state.chats = std::make_shared<const QList<NuvraChatChat>>(std::move(chats));
    state.ownJIDs = std::make_shared<const QStringList>(QStringList{own});
    return state;
}

// Joins label and count so a whole sheet compares as one list of strings. An option without a
// count ends in a bare space ("All "), which keeps it apart from a count of zero ("All 0").
QStringList optionTexts(const QList<FilterOption> &options)
{
    QStringList out;
    for (const FilterOption &option : options)
        out.append(option.label + QLatin1Char(' ') + option.countText.value_or(QString()));
    return out;
}

} // namespace

TEST(ChatNavModel, ColumnShowsStatusRowsUntilThereAreChats)
{
    // The rows fix which condition wins. An unread account or a pending navigation leaves the
    // column empty even with chats at hand; after that, chats outrank a lost link and an error,
    // and only without them do "Sign in" or the error row appear. A search that finds nothing gets
    // a status row of its own although there are chats.
    const struct {
        const char *name;
        bool authResolved, pending, connected, loading, hasChats;
        const char *error;
        const char *search;
        ChatNavView::Kind kind;
        const char *title;
        const char *label;
        const char *initials;
    } cases[] = {
        {"account not read", false, false, true, false, true, "", "", ChatNavView::Kind::Nothing, "", "", ""},
        {"navigation pending", true, true, true, false, true, "", "", ChatNavView::Kind::Nothing, "", "", ""},
        {"not linked", true, false, false, false, false, "", "", ChatNavView::Kind::Status, "Sign in", "Now", "S"},
        {"cached chats while unlinked", true, false, false, false, true, "", "", ChatNavView::Kind::List, "", "", ""},
        {"loading", true, false, true, true, false, "", "", ChatNavView::Kind::Nothing, "", "", ""},
        {"failed", true, false, true, false, false, "boom", "", ChatNavView::Kind::Status, "Data", "Error", "!"},
        {"no chats", true, false, true, false, false, "", "", ChatNavView::Kind::Status, "No chats", "Read-only", "N"},
        {"no matches", true, false, true, false, true, "", "zzz", ChatNavView::Kind::Status, "No matches",
         "Search chats", "N"},
        {"failure with chats", true, false, true, false, true, "boom", "", ChatNavView::Kind::List, "", "", ""},
    };
    for (const auto &c : cases) {
        // The single chat is called Ada, so the search "zzz" in the "no matches" row cannot hit
        // it.
        ChatNavState state =
            listState(c.hasChats ? QList{chat(QStringLiteral("1@s.whatsapp.net"), 1, "Ada")} : QList<NuvraChatChat>{});
        state.authResolved = c.authResolved;
        state.persistentNavPending = c.pending;
        state.isConnected = c.connected;
        state.isLoadingChats = c.loading;
        state.error = QString::fromUtf8(c.error);
        state.chatSearchQuery = QString::fromUtf8(c.search);
        const ChatNavView view = decideChatNav(state);
        EXPECT_EQ(view.kind, c.kind) << c.name;
        // The status texts mean something only for this kind; the empty strings in the other rows
        // are not compared.
        if (c.kind == ChatNavView::Kind::Status) {
            EXPECT_EQ(view.status.title, QString::fromUtf8(c.title)) << c.name;
            EXPECT_EQ(view.status.timeLabel, QString::fromUtf8(c.label)) << c.name;
            EXPECT_EQ(view.status.initials, QString::fromUtf8(c.initials)) << c.name;
        }
    }
}

TEST(ChatNavModel, SelectionAndSourceIdCorrection)
{
    // The contact ties the id 77@lid to the phone number 4917, so the two chats under those ids
    // fold into one entry and the third chat stays alone.
    NuvraChatContact linked;
    linked.jid = linked.id = QStringLiteral("77@lid");
    linked.phoneJid = QStringLiteral("4917@s.whatsapp.net");
    // The selected chat dates from minute 5, yet its entry is expected first, ahead of the chat
    // from minute 7: the entry also holds the chat from minute 9.
    ChatNavState state = listState({chat(QStringLiteral("4917@s.whatsapp.net"), 5, "Ada"),
                                    chat(QStringLiteral("77@lid"), 9), chat(QStringLiteral("5@s.whatsapp.net"), 7)});
    state.contactsByJID = std::make_shared<const NuvraChatContactsByJid>(NuvraChatContactsByJid{{linked.jid, linked}});

    state.selectedChatId = QStringLiteral("4917@s.whatsapp.net");
    // Only one of the entry's two ids is given as the source, which is what makes the view ask for
    // a correction.
    state.selectedSourceIDs = {QStringLiteral("4917@s.whatsapp.net")};
    ChatNavView view = decideChatNav(state);
    ASSERT_EQ(view.kind, ChatNavView::Kind::List);
    ASSERT_EQ(view.selectedIndex, 0);
    EXPECT_EQ(view.selectedEntrySourceIds, (QStringList{"4917@s.whatsapp.net", "77@lid"}));
    EXPECT_TRUE(view.correctSourceIds) << "the conversation widens to every chat of its entry";

    // With the corrected ids fed back the request must stop; otherwise a caller that applies it
    // would be asked again on each new decision.
    state.selectedSourceIDs = view.selectedEntrySourceIds;
    EXPECT_FALSE(decideChatNav(state).correctSourceIds);

    // A selected chat that the search hides: nothing selected, nothing corrected.
    state.chatSearchQuery = QStringLiteral("5@");
    view = decideChatNav(state);
    EXPECT_FALSE(view.selectedIndex.has_value());
    EXPECT_FALSE(view.correctSourceIds);
}

TEST(ChatNavModel, DividerStandsBetweenPinnedAndOthers)
{
    // Items that differ only in their pin rank; an empty optional stands for a chat that is not
    // pinned.
    const auto withRanks = [](const QList<std::optional<double>> &ranks) {
        QList<FoldedChatItem> items;
        for (const auto &rank : ranks)
            items.append(FoldedChatItem{.pinRank = rank});
        return items;
    };
    // The divider appears only when there are items on both sides of it. Rank 0.0 counts as
    // pinned, since what matters is that a rank is present, not its size. Item indexes skip the
    // divider: two pinned items and one other give 0, 1, -1, 2.
    const struct {
        QList<std::optional<double>> ranks;
        QList<int> entries; // -1: the divider
    } cases[] = {
        {{}, {}},
        {{std::nullopt, std::nullopt}, {0, 1}},
        {{0.0, 4.0}, {0, 1}},
        {{0.0, std::nullopt, std::nullopt}, {0, -1, 1, 2}},
        {{0.0, 3.0, std::nullopt}, {0, 1, -1, 2}},
    };
    for (const auto &c : cases) {
        QList<int> entries;
        for (const ChatNavListEntry &entry : chatNavListEntries(withRanks(c.ranks)))
            entries.append(entry.itemIndex);
        EXPECT_EQ(entries, c.entries);
    }
}

TEST(ChatNavModel, EntryRowSumsUnreadAndPinsItsFirstPinnedChat)
{
    // The order in the entry is a, then b, while b, the newer one, is the primary chat. That lets
    // the pin checks below tell "first in the entry" from "primary".
    NuvraChatChat a = chat(QStringLiteral("a"), 1);
    NuvraChatChat b = chat(QStringLiteral("b"), 2);
    FoldedChatItem item{
        .key = "k", .title = "Anna Lee", .primaryChat = b, .chats = {a, b}, .lastActivityAt = b.lastMessageAt};
    // The unread counts come from the map by chat id and are added up over the entry's chats: 3 +
    // 4 = 7.
    ChatItem row = ChatItem::fromFolded(item, {{QStringLiteral("a"), 3}, {QStringLiteral("b"), 4}});
    EXPECT_EQ(row.unreadCount, 7);
    EXPECT_EQ(row.initials, QStringLiteral("AL"));
    EXPECT_FALSE(row.markedUnread);

    // A read mark decides; the history flag speaks only without one.
    item.chats[0].historyMarkedAsUnread = true;
    EXPECT_TRUE(ChatItem::fromFolded(item, {}).markedUnread);
    item.chats[0].readMarkAt = a.lastMessageAt;
    item.chats[0].readMarkRead = true;
    EXPECT_FALSE(ChatItem::fromFolded(item, {}).markedUnread);
    item.chats[1].readMarkAt = b.lastMessageAt;
    item.chats[1].readMarkRead = false;
    // One chat marked unread is enough for the whole row, although the other chat's mark says
    // read.
    EXPECT_TRUE(ChatItem::fromFolded(item, {}).markedUnread);

    EXPECT_EQ(pinTargetChatIdForItem(item, {}), QStringLiteral("b")) << "unpinned: the primary chat";
    EXPECT_EQ(pinTargetChatIdForItem(item, {{QStringLiteral("b"), 4}}), QStringLiteral("b"));
    // Both chats are pinned here. b has the lower rank, but a stands earlier in the entry and is
    // taken.
    EXPECT_EQ(pinTargetChatIdForItem(item, {{QStringLiteral("a"), 9}, {QStringLiteral("b"), 4}}), QStringLiteral("a"))
        << "fold order, not rank";
}

TEST(ChatNavModel, BadgesSignaturesAndFallbackText)
{
    // The count or the mark can call for the badge, but the label depends on the count alone: a
    // marked chat with no unread messages gets a badge without text. 99 is the last number written
    // out; from 100 on it reads "99+".
    const struct {
        qint64 count;
        bool marked;
        bool shown;
        const char *label;
    } badges[] = {{0, false, false, ""},   {0, true, true, ""},       {7, false, true, "7"},
                  {99, false, true, "99"}, {100, false, true, "99+"}, {4000, true, true, "99+"}};
    for (const auto &b : badges) {
        EXPECT_EQ(showsUnreadBadge(b.count, b.marked), b.shown) << b.count;
        EXPECT_EQ(unreadBadgeLabel(b.count), QString::fromUtf8(b.label)) << b.count;
    }

    EXPECT_EQ(unreadCountsSignature({}), QString());
    // A hash has no fixed order of iteration, so the signature sorts by id; without that, equal
    // counts could give different strings and look like a change.
    EXPECT_EQ(unreadCountsSignature({{QStringLiteral("b"), 2}, {QStringLiteral("a"), 10}}), QStringLiteral("a:10|b:2"));
    // The rank itself is part of the signature, so moving a pinned chat counts as a change even
    // when the set of pinned chats stays the same.
    EXPECT_NE(pinnedChatRanksSignature({{QStringLiteral("a"), 500}}),
              pinnedChatRanksSignature({{QStringLiteral("a"), 250}}));

    // Equal content in a new map does not count as a change; a new count does.
    ChatNavState a = listState({});
    a.unreadCounts = std::make_shared<const QHash<QString, qint64>>(QHash<QString, qint64>{{"x", 1}});
    a.unreadKey = unreadCountsSignature(*a.unreadCounts);
    ChatNavState b = a;
    // A second map with the same content, so comparing the pointers would wrongly report a change.
    b.unreadCounts = std::make_shared<const QHash<QString, qint64>>(QHash<QString, qint64>{{"x", 1}});
    EXPECT_EQ(a, b);
    // Only the key changes; the map still says 1. The key alone must make the states differ, so
    // code that replaces the counts has to renew the key with them.
    b.unreadKey = unreadCountsSignature({{"x", 2}});
    EXPECT_NE(a, b);

    // Given initials win over the title and are cut to two letters, so "ABC" becomes "AB". Empty
    // initials are made from the title, and four letters with an empty title give no text.
    const struct {
        const char *initials, *title, *shown;
    } fallbacks[] = {{"AL", "", "AL"}, {"", "Anna Lee", "AL"}, {"ABC", "", "AB"}, {"ABCD", "", ""}, {"!", "", "!"}};
    for (const auto &f : fallbacks)
        EXPECT_EQ(avatarFallbackText(QString::fromUtf8(f.initials), QString::fromUtf8(f.title)),
                  QString::fromUtf8(f.shown));
}

TEST(TopAppBarModel, TitleFollowsAccountNavigationAndSelection)
{
    // The first, second and fourth rows each change one flag of the counted rows and blank the
    // title; a false third flag gives "Sign in" instead. An absent count leaves the bare name,
    // which differs from a count of 0, and only 1 takes the singular.
    const struct {
        TopAppBarState state;
        const char *title;
    } cases[] = {
        {{false, true, true, 3, false, "Ada"}, ""},
        {{true, true, true, 3, true, "Ada"}, ""},
        {{true, true, false, 3, false, "Ada"}, "Sign in"},
        {{true, false, true, 3, false, "Ada"}, ""},
        {{true, true, true, std::nullopt, false, "Ada"}, "Ada"},
        {{true, true, true, 1, false, "Ada"}, "Ada (1 message)"},
        {{true, true, true, 0, false, "Ada"}, "Ada (0 messages)"},
        {{true, true, true, 1234, false, "Ada"}, "Ada (1234 messages)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(topAppBarTitle(c.state), QString::fromUtf8(c.title));

    // The second argument runs from collapsed (0) to full (1). Collapsed leaves 12 px, and between
    // the ends the height grows evenly: 12 + 0.5 * (60 - 12) = 36.
    EXPECT_EQ(topAppBarHeight(60, 0), 12);
    EXPECT_EQ(topAppBarHeight(60, 1), 60);
    EXPECT_EQ(topAppBarHeight(60, 0.5), 36);
    EXPECT_EQ(topAppBarFullHeight(22), 54);
}

TEST(YardModel, WidthsForModesAndNarrowYards)
{
    // The divider takes 8 px, the rest is shared by ratio, then the left pane is held between 320
    // and the rest less 200. For 644: 636 * 0.5 = 318, raised to 320, leaving 316. At 400 both
    // minimums do not fit into 392, so the right pane keeps its 200 and the left gets 192. A
    // collapsed pane keeps 12 px, and a yard narrower than its divider gives zeros, not negative
    // widths.
    const struct {
        double width;
        Mode mode;
        double ratio;
        double left, right;
    } cases[] = {
        {644, Mode::both, 0.5, 320, 316},   // the narrowest wide layout
        {528, Mode::both, 0.5, 320, 200},   // L = 320: the left pane gets exactly A - 200
        {400, Mode::both, 0.5, 192, 200},   // below the timeline's minimum
        {1000, Mode::both, 0.1, 320, 672},  // kept at the timeline's minimum
        {1000, Mode::both, 0.95, 792, 200}, // kept at the AI pane's minimum
        {1000, Mode::aiOnly, 0.5, 12, 980}, {1000, Mode::chatOnly, 0.5, 980, 12}, {6, Mode::both, 0.5, 0, 0},
    };
    for (const auto &c : cases) {
        const YardGeometry g = yardGeometry(c.width, c.mode, c.ratio);
        EXPECT_DOUBLE_EQ(g.left, c.left) << c.width << " " << int(c.mode);
        EXPECT_DOUBLE_EQ(g.right, c.right) << c.width << " " << int(c.mode);
    }
    EXPECT_DOUBLE_EQ(yardGeometry(644, Mode::both, 0.5).available, 636);
    EXPECT_DOUBLE_EQ(yardGeometry(644, Mode::both, 0.5).largestLeft, 436);
}

TEST(YardModel, DragFromACollapsedPaneOpensItAtItsMinimum)
{
    const YardGeometry aiOnly = yardGeometry(1000, Mode::aiOnly, 0.5);
    // The left pane is 12 px wide here, so a drag of 30 would reach only 42; the ratio must bring
    // it to its minimum of 320.
    const double ratio = yardSplitAfterDrag(aiOnly, Mode::aiOnly, 30);
    EXPECT_DOUBLE_EQ(yardGeometry(1000, Mode::both, ratio).left, 320);
    const YardGeometry both = yardGeometry(1000, Mode::both, 0.5);
    EXPECT_DOUBLE_EQ(yardGeometry(1000, Mode::both, yardSplitAfterDrag(both, Mode::both, -9999)).left, 320);
    EXPECT_DOUBLE_EQ(yardGeometry(1000, Mode::both, yardSplitAfterDrag(both, Mode::both, 9999)).left, 792);
    // Between the limits the drag is followed exactly: 496 + 100 = 596.
    EXPECT_DOUBLE_EQ(yardGeometry(1000, Mode::both, yardSplitAfterDrag(both, Mode::both, 100)).left, 596);
}

TEST(YardModel, DoubleTapNeedsSameSideWithinTimeAndDistance)
{
    const YardGeometry g = yardGeometry(1000, Mode::both, 0.5); // left 496, divider 496..504
    // Each refusal breaks a single condition. 300 ms still counts and 301 does not; the taps at
    // 480 and 520 are near enough to each other but lie on either side of the divider. secondMove
    // is how far the pointer travels between press and release of the second tap.
    const struct {
        const char *name;
        QPointF first, second;
        qint64 gapMs;
        double secondMove;
        bool primaryOnly;
        std::optional<YardPaneSide> side;
    } cases[] = {
        {"timeline", {100, 100}, {110, 120}, 300, 0, true, YardPaneSide::timeline},
        {"ai pane", {700, 100}, {700, 100}, 100, 0, true, YardPaneSide::analysis},
        {"too slow", {100, 100}, {100, 100}, 301, 0, true, std::nullopt},
        {"too far", {100, 100}, {201, 100}, 100, 0, true, std::nullopt},
        {"other pane", {480, 100}, {520, 100}, 100, 0, true, std::nullopt},
        {"on the divider", {500, 100}, {500, 100}, 100, 0, true, std::nullopt},
        {"moved like a drag", {100, 100}, {100, 100}, 100, 19, true, std::nullopt},
        {"secondary button", {100, 100}, {100, 100}, 100, 0, false, std::nullopt},
    };
    for (const auto &c : cases) {
        // A new detector for each row, so that the last tap of one row cannot pair with the first
        // of the next.
        YardDoubleTapDetector detector;
        detector.pointerDown(1, c.first, true);
        EXPECT_FALSE(detector.pointerUp(1, c.first, 1000, g).has_value()) << c.name;
        detector.pointerDown(1, c.second, c.primaryOnly);
        const auto side = detector.pointerUp(1, c.second + QPointF(c.secondMove, 0), 1000 + c.gapMs, g);
        EXPECT_EQ(side, c.side) << c.name;
    }

    // A refused second tap counts as a first tap.
    YardDoubleTapDetector detector;
    // The tap at 400 comes too late after 0 and is refused, but is kept as a new first tap, so 600
    // pairs with it after 200 ms. Had the detector held on to 0 or forgotten both, 600 would be
    // refused too.
    for (const qint64 t : {0, 400, 600}) {
        detector.pointerDown(1, {100, 100}, true);
        const auto side = detector.pointerUp(1, {100, 100}, t, g);
        EXPECT_EQ(side.has_value(), t == 600) << t;
    }

    // In the split view a double tap leaves the tapped pane alone on show; with one pane on show
    // it brings back the split.
    EXPECT_EQ(modeAfterDoubleTap(Mode::both, YardPaneSide::analysis), Mode::aiOnly);
    EXPECT_EQ(modeAfterDoubleTap(Mode::both, YardPaneSide::timeline), Mode::chatOnly);
    EXPECT_EQ(modeAfterDoubleTap(Mode::aiOnly, YardPaneSide::analysis), Mode::both);
    EXPECT_EQ(modeAfterDoubleTap(Mode::chatOnly, YardPaneSide::analysis), Mode::both);

    // With the first field false, the last mode applies whatever the others say. With it true, the
    // optional third mode goes before the second, which counts only when the third is absent.
    EXPECT_EQ(effectiveYardMode({false, Mode::aiOnly, Mode::chatOnly, Mode::both}), Mode::both);
    EXPECT_EQ(effectiveYardMode({true, Mode::aiOnly, Mode::chatOnly, Mode::both}), Mode::chatOnly);
    EXPECT_EQ(effectiveYardMode({true, Mode::aiOnly, std::nullopt, Mode::both}), Mode::aiOnly);
}

TEST(FilterOptions, MessageSheetOrderAndCounts)
{
    const auto counts = [](const QList<std::pair<const char *, qint64>> &entries) {
        QList<NuvraChatMessageTypeCount> out;
        for (const auto &[type, count] : entries)
            out.append({QString::fromUtf8(type), count});
        return out;
    };
    // "From me" and reactions stay out of the total, as they overlap other messages or are none: 5
    // + 3 + 3 = 11. Types with a count of 0 are dropped, while "All" and "From me" always stand
    // first. After text and reactions the larger count comes first and equal counts go by label. A
    // blank type adds to the total (4 + 1 + 6 + 1 = 12) but gets no option.
    const struct {
        QList<NuvraChatMessageTypeCount> counts;
        QStringList options;
    } cases[] = {
        {{}, {"All 0", "From me 0"}},
        {counts({{"text", 5}, {"image", 3}, {"location", 3}, {"audio", 0}, {"From me", 4}, {"reaction", 2}}),
         {"All 11", "From me 4", "Text 5", "Reacted 2", "Images 3", "Location 3"}},
        {counts({{"poll", 2}, {"contact", 2}, {"location", 7}}),
         {"All 11", "From me 0", "Location 7", "Contact 2", "Poll 2"}},
        {counts({{" ", 4}, {"Video", 1}, {"video", 6}, {"unknown", 1}}),
         {"All 12", "From me 0", "Videos 6", "Unsupported 1"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(optionTexts(messageFilterOptions(c.counts)), c.options);

    const auto options = messageFilterOptions({});
    EXPECT_EQ(options[0].value.toString(), QString()) << "All sends the empty filter";
    EXPECT_EQ(options[1].value.toString(), QStringLiteral("from_me"));

    // Filters are matched without regard to case, and a hyphen passes for an underscore. A type
    // without a label of its own is shown as it is, with a capital first letter.
    const struct {
        const char *filter, *label;
    } labels[] = {{"", "All"},
                  {"  ", "All"},
                  {"FROM-ME", "From me"},
                  {"document", "Files"},
                  {"audio", "Voice"},
                  {"location", "Location"},
                  {"poll_creation", "Poll_creation"}};
    for (const auto &l : labels)
        EXPECT_EQ(messageTypeFilterLabel(QString::fromUtf8(l.filter)), QString::fromUtf8(l.label));
    // A blank type means "All" as a filter but "Unknown" as a menu entry.
    EXPECT_EQ(messageTypeFilterMenuLabel(QStringLiteral("  ")), QStringLiteral("Unknown"));
}

TEST(FilterOptions, AiSheetListsEveryModeRephraseLast)
{
    // Unlike the message sheet, this one keeps modes with a count of 0, so its rows stay the same
    // whatever the counts are.
    EXPECT_EQ(optionTexts(aiChatFilterOptions({})),
              (QStringList{"All 0", "Routine 0", "General Chat 0", "Summary 0", "Reply 0", "Table 0", "Rephrase 0"}));
    // The count for "All" is taken as given, not added up: it stays 9 beside a single counted mode
    // of 2.
    const auto options = aiChatFilterOptions({{NuvraChatNavAiMode::all, 9}, {NuvraChatNavAiMode::rephrase, 2}});
    EXPECT_EQ(options.first().countText, QStringLiteral("9"));
    EXPECT_EQ(options.last().countText, QStringLiteral("2"));
    EXPECT_EQ(options.last().value.toInt(), int(NuvraChatNavAiMode::rephrase));
}

// Tab goes pane by pane, and in a pane line by line from the top and left to
// right; controls inside another control (a list's rows) come after it.
TEST(TabOrder, PanesThenLinesThenLeftToRight)
{
    struct Place {
        const char *name;
        int pane;
        QRect rect;
    };
    // In the second case the field has the highest top edge, but the tools lie within its height,
    // so the left edge decides and "media" comes first. In the list case the list spans the height
    // of all its rows; were it treated as an ordinary neighbour, its rows would run together into
    // one line sorted by left edge.
    const struct {
        const char *what;
        QList<Place> places;
        QStringList order;
    } cases[] = {
        {"a pane comes before the next, wherever its controls lie",
         {{"bar button", 5, {0, 0, 40, 40}}, {"list", 1, {0, 500, 100, 300}}, {"title", 0, {0, 900, 200, 30}}},
         {"title", "list", "bar button"}},
        {"tools beside a taller field share its line",
         {{"mic", 2, {300, 52, 40, 40}}, {"field", 2, {80, 30, 200, 62}}, {"media", 2, {0, 64, 28, 28}},
          {"file", 2, {30, 64, 28, 28}}},
         {"media", "file", "field", "mic"}},
        {"a line below starts after the line above",
         {{"rephrase", 2, {200, 100, 80, 28}}, {"clear", 2, {160, 100, 28, 28}}, {"field", 2, {0, 0, 300, 60}},
          {"send", 2, {310, 10, 40, 40}}},
         {"field", "send", "clear", "rephrase"}},
        {"controls inside a list follow it, a line per row",
         {{"insert 2", 4, {60, 300, 40, 20}}, {"list", 4, {0, 0, 400, 600}}, {"copy 1", 4, {10, 100, 40, 20}},
          {"copy 2", 4, {10, 300, 40, 20}}, {"insert 1", 4, {60, 100, 40, 20}}, {"prompt", 4, {0, 610, 400, 40}}},
         {"list", "copy 1", "insert 1", "copy 2", "insert 2", "prompt"}},
        {"a neighbour sharing less than half its height is on a line of its own",
         {{"low", 3, {100, 25, 40, 40}}, {"high", 3, {0, 0, 40, 40}}},
         {"high", "low"}},
        {"equal places keep their order", {{"a", 0, {0, 0, 10, 10}}, {"b", 0, {0, 0, 10, 10}}}, {"a", "b"}},
    };
    for (const auto &c : cases) {
        // Built in the order of the case's places, so the indexes that come back can be turned
        // into names again.
        QList<TabStopPlace> places;
        for (const Place &place : c.places)
            places.append({place.pane, place.rect});
        QStringList order;
        for (const int index : tabVisitOrder(places))
            order.append(QString::fromLatin1(c.places.at(index).name));
        EXPECT_EQ(order, c.order) << c.what;
    }
    EXPECT_TRUE(tabVisitOrder({}).isEmpty());
}
