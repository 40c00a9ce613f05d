/*
 * Checks the functions that derive display texts, map links and view decisions from message and
 * state values, without building a widget. A scope bundles the messages, contacts, own addresses
 * and push name that the text functions consult, and scopeOf builds a small one for several tests.
 * Most tests are tables: each row gives an input and the exact result, so a change of wording,
 * spacing or precedence shows up as a failing row. The timeline model tests start from a filled
 * state, change one part of it and ask the decision functions again.
 */
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_location.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_texts.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_model.h"
#include "support/nuvra_chat_test_support.h"
#include "timeline_test_messages.h"

#include <gtest/gtest.h>

#include <tuple>

using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// The scope gets its own list built from the messages, so changing a message afterwards does not
// change what the scope holds. The address book has a single entry, Ada Quist, and kTestOwn is the
// only own address.
ChatMessagesScope scopeOf(const QList<NuvraChatMessage> &messages, const QString &pushName = QStringLiteral("Me"))
{
    auto contacts = std::make_shared<NuvraChatContactsByJid>();
    NuvraChatContact ada;
    // The index is keyed by the full address including its domain, while mentions in a text carry
    // just the digits; the lookups under test have to bridge the two.
    ada.jid = ada.id = QStringLiteral("4915551111@s.whatsapp.net");
    ada.fullName = QStringLiteral("Ada Quist");
    contacts->insert(ada.jid, ada);
    return ChatMessagesScope(std::make_shared<const NuvraChatMessageList>(messages), contacts, {kTestOwn},
                             QStringLiteral("token"), pushName);
}

} // namespace

// Splits a text into runs that carry a highlight flag. The names are keyed by bare digits, as they
// stand after the @ in a message.
TEST(MessageTexts, RichTextSpansHighlightEveryMention)
{
    const QHash<QString, QString> names = {{QStringLiteral("4915551111"), QStringLiteral("Ada")}};
    using Spans = QList<RichTextSpan>;
    // An empty text gives no span at all, not one empty span, so a caller may not count on a first
    // element.
    EXPECT_EQ(richTextSpans(QString(), names), Spans{});
    EXPECT_EQ(richTextSpans(QStringLiteral("no mention"), names), (Spans{{QStringLiteral("no mention"), false}}));
    EXPECT_EQ(richTextSpans(QStringLiteral("@4915551111"), names), (Spans{{QStringLiteral("@Ada"), true}}));
    // Five runs come out in text order. 4915551111 is replaced by its name, 12345 has no name and
    // keeps its digits but is highlighted all the same, and the exclamation mark ends the number
    // and starts a plain run of its own.
    EXPECT_EQ(richTextSpans(QStringLiteral("hi @4915551111 and @12345!"), names),
              (Spans{{QStringLiteral("hi "), false},
                     {QStringLiteral("@Ada"), true},
                     {QStringLiteral(" and "), false},
                     {QStringLiteral("@12345"), true},
                     {QStringLiteral("!"), false}}));
}

// A mention is named by who wrote in the conversation first, then by the
// names earlier lists of it taught, then by the address book; a number known
// nowhere, or known only as a number, stays digits.
TEST(MessageTexts, MentionsAreNamedAsTheConversationAndTheAddressBookKnowThem)
{
    // Bruno's name in the message differs from "Bruno Book" in the address book, so the result
    // tells which of the two sources was used.
    NuvraChatMessage bruno = testMessage("m1", "text", utc("2024-05-10T12:00:00Z"), "4915552222@s.whatsapp.net");
    bruno.senderDisplayName = QStringLiteral("Bruno");
    auto contacts = std::make_shared<NuvraChatContactsByJid>();
    // The third contact has an empty full name and only a redacted phone. It proves that such an
    // entry does not count as a name: the mention keeps its own digits and the redacted form is
    // not put in their place.
    for (const auto &[jid, name, redacted] : {std::tuple{"4915551111@s.whatsapp.net", "Ada Quist", ""},
                                              std::tuple{"4915552222@s.whatsapp.net", "Bruno Book", ""},
                                              std::tuple{"4915553333@s.whatsapp.net", "", "+49 *** 33"}}) {
        NuvraChatContact contact;
        contact.jid = contact.id = QString::fromUtf8(jid);
        contact.fullName = QString::fromUtf8(name);
        contact.redactedPhone = QString::fromUtf8(redacted);
        contacts->insert(contact.jid, contact);
    }
    // Learned names are keyed by digits too. One competes with the address book (Ada L. against
    // Ada Quist), the other, Dora, appears in no other source.
    const auto learned = std::make_shared<const QHash<QString, QString>>(
        QHash<QString, QString>{{QStringLiteral("4915551111"), QStringLiteral("Ada L.")},
                                {QStringLiteral("4915554444"), QStringLiteral("Dora")}});
    const ChatMessagesScope scope(std::make_shared<const NuvraChatMessageList>(NuvraChatMessageList{bruno}), contacts,
                                  {kTestOwn}, QStringLiteral("token"), QStringLiteral("Me"), learned);
    // This scope differs from the one above only in the learned names, so a difference between the
    // two expected columns can come from nothing else.
    const ChatMessagesScope unlearned(std::make_shared<const NuvraChatMessageList>(NuvraChatMessageList{bruno}),
                                      contacts, {kTestOwn}, QStringLiteral("token"), QStringLiteral("Me"));
    // The rows walk down the precedence. For 4915551111 the learned scope gives Ada L. and the
    // other falls through to Ada Quist; for 4915554444 there is nothing to fall through to and the
    // digits remain.
    const struct {
        const char *text;
        const char *shown;
        const char *shownWithoutLearned;
    } cases[] = {
        {"@4915552222", "@Bruno", "@Bruno"},              // wrote here: the name in the messages
        {"@4915551111", "@Ada L.", "@Ada Quist"},         // learned before, else the address book
        {"@4915554444 hi", "@Dora hi", "@4915554444 hi"}, // learned only
        {"@4915553333", "@4915553333", "@4915553333"},    // known only as a number
        {"@4915559999", "@4915559999", "@4915559999"},    // known nowhere
    };
    for (const auto &c : cases) {
        EXPECT_EQ(messageDisplayText(scope, QString::fromUtf8(c.text)), QString::fromUtf8(c.shown)) << c.text;
        EXPECT_EQ(messageDisplayText(unlearned, QString::fromUtf8(c.text)), QString::fromUtf8(c.shownWithoutLearned))
            << c.text;
    }
}

TEST(MessageTexts, HeaderLabels)
{
    // The instant is given in UTC and the labels are expected two hours later, 12:34:56Z as
    // 14:34:56, so the expected values hold for a wall clock at UTC+2 on that date.
    NuvraChatMessage incoming = testMessage("m1", "text", utc("2024-05-10T12:34:56Z"));
    incoming.senderDisplayName = QStringLiteral("Ada");
    NuvraChatMessage own = testMessage("m2", "text", utc("2024-05-10T12:34:56Z"), kTestOwn);
    const ChatMessagesScope scope = scopeOf({incoming, own});
    // The message member is a reference, so both messages have to outlive the table. For the
    // incoming message the name depends on showSender alone, in either time format. The own
    // message ignores that flag: collapsed it shows just the time even when a sender is asked for,
    // expanded it is headed by "Me", the push name in the scope, although no sender is asked for.
    const struct {
        const NuvraChatMessage &message;
        bool expanded;
        bool showSender;
        const char *label;
    } cases[] = {
        {incoming, false, false, "14:34"},
        {incoming, false, true, "Ada   14:34"},
        {incoming, true, false, "2024-05-10 14:34:56"},
        {incoming, true, true, "Ada   2024-05-10 14:34:56"},
        {own, false, true, "14:34"},
        {own, true, false, "Me   2024-05-10 14:34:56"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(bubbleHeaderLabelText(scope, c.message, c.expanded, c.showSender), QString::fromUtf8(c.label));
}

TEST(MessageTexts, ReplyPreviewTexts)
{
    // The fallbacks are tried one after the other on the same message: with neither quoted text
    // nor type the preview says "Message", a type alone is trimmed and capitalised, and a text,
    // once present, wins over the type that is still set.
    NuvraChatMessage m = testMessage("m", "text", utc("2024-05-10T12:00:00Z"));
    EXPECT_EQ(replyPreviewText(m), QStringLiteral("Message"));
    m.replyToType = QStringLiteral(" image ");
    EXPECT_EQ(replyPreviewText(m), QStringLiteral("Image"));
    m.replyToText = QStringLiteral("  quoted  ");
    EXPECT_EQ(replyPreviewText(m), QStringLiteral("quoted"));

    // Cut by code points: an emoji is one and is never split.
    m.replyToText = QString(60, QLatin1Char('a'));
    // Exactly 60 code points is the longest text that passes unchanged and gets no ellipsis.
    EXPECT_EQ(replyPreviewTextTruncated(m), m.replyToText);
    // 59 letters, the emoji and the b make 61 code points, so the first 60 stay and the ellipsis
    // replaces the b. In UTF-16 the emoji takes units 60 and 61; cutting after 60 units would
    // leave half a surrogate pair.
    m.replyToText = QString(59, QLatin1Char('a')) + QString::fromUtf8("\U0001F600") + QStringLiteral("b");
    EXPECT_EQ(replyPreviewTextTruncated(m), QString(59, QLatin1Char('a')) + QString::fromUtf8("\U0001F600\u2026"));

    // Both parts are trimmed before they are joined with three spaces, and the separator appears
    // only when both are left non-empty; a time of one blank counts as missing.
    EXPECT_EQ(replyPreviewMetaLabel(QStringLiteral(" Ada "), QStringLiteral("12:00")), QStringLiteral("Ada   12:00"));
    EXPECT_EQ(replyPreviewMetaLabel(QString(), QStringLiteral("12:00")), QStringLiteral("12:00"));
    EXPECT_EQ(replyPreviewMetaLabel(QStringLiteral("Ada"), QStringLiteral(" ")), QStringLiteral("Ada"));

    // The push name is empty here, which is why the own address is labelled "You" in the table
    // below.
    const ChatMessagesScope scope = scopeOf({m}, QString());
    // The quoted name wins, trimmed, whatever the address is. Next come the own address and the
    // address book, which need the scope, and last the number with a plus sign. The second row
    // carries a device suffix, ":3", which is dropped both for recognising the own address and for
    // the printed number. A blank address gives an empty label, not a lone plus.
    const struct {
        const char *displayName;
        const char *jid;
        const char *inScope;
        const char *outsideScope;
    } senders[] = {
        {" Named ", "4915551111@s.whatsapp.net", "Named", "Named"},
        {"", "4915559999:3@s.whatsapp.net", "You", "+4915559999"},
        {"", "4915551111@s.whatsapp.net", "Ada Quist", "+4915551111"},
        {"", "4915557777@s.whatsapp.net", "+4915557777", "+4915557777"},
        {"", "  ", "", ""},
    };
    for (const auto &s : senders) {
        m.replyToSenderDisplayName = QString::fromUtf8(s.displayName);
        m.replyToSenderJid = QString::fromUtf8(s.jid);
        EXPECT_EQ(replySenderLabel(scope, m), QString::fromUtf8(s.inScope)) << s.jid;
        // A default-constructed scope knows neither own addresses nor contacts, so just the quoted
        // name and the number are left as sources.
        EXPECT_EQ(replySenderLabel(ChatMessagesScope(), m), QString::fromUtf8(s.outsideScope)) << s.jid;
    }
}

TEST(MessageTexts, ReactionBadgeAndDetails)
{
    const QDateTime t = utc("2024-05-10T12:00:00Z");
    const auto reactor = [](int n) {
        return QStringLiteral("49155500%1@s.whatsapp.net").arg(n, 2, 10, QLatin1Char('0'));
    };
    // The times are out of list order on purpose: newest first the reactors are Ada, Cy, Bo, while
    // the list has Ada, Bo, Cy. That separates the order of the badge label from the order of the
    // detail items.
    QList<NuvraChatMessage> reactions = {
        testReaction("r1", "m", "\U0001F44D", t.addSecs(3), reactor(1)),
        testReaction("r2", "m", "\u2764", t.addSecs(1), reactor(2)),
        testReaction("r3", "m", "\U0001F44D", t.addSecs(2), reactor(3)),
    };
    for (int i = 0; i < 3; ++i)
        reactions[i].senderDisplayName = QStringList{"Ada", "Bo", "Cy"}[i];
    const ChatMessagesScope scope = scopeOf(reactions);
    // The pointers refer to elements inside reactions, so that list must not be changed or grown
    // while they are in use.
    MessagePointers pointers;
    for (const auto &r : reactions)
        pointers.append(&r);

    // The thumb counts two and the heart one, which puts the thumb first. The badge shows each
    // emoji once, and the number counts reactions, not kinds of emoji.
    ReactionBadgeSummary three = reactionBadgeSummary(scope, pointers);
    EXPECT_EQ(three.emojis, QString::fromUtf8("\U0001F44D \u2764"));
    EXPECT_EQ(three.countText, QStringLiteral("3"));
    EXPECT_EQ(three.label, QStringLiteral("Ada, Bo, Cy and 3 reactions"));

    // A single reaction leaves the count text empty, since a badge with one emoji already says it,
    // and the label names the emoji instead of a number.
    ReactionBadgeSummary one = reactionBadgeSummary(scope, {pointers[1]});
    EXPECT_EQ(one.countText, QString());
    EXPECT_EQ(one.label, QString::fromUtf8("Bo reacted with \u2764"));

    // Five distinct emojis with equal counts: the first three by text, then " +";
    // six reactors: four names and the full count.
    QList<NuvraChatMessage> many;
    // The letters run backwards and "a" comes twice. It leads with a count of two; the rest tie at
    // one each and go by text, so b and c follow. Keeping the order of arrival on a tie would give
    // "a e d" instead.
    const char *emojis[] = {"e", "d", "c", "b", "a", "a"};
    for (int i = 0; i < 6; ++i) {
        many.append(testReaction(QStringLiteral("x%1").arg(i), "m", QString::fromLatin1(emojis[i]), t, reactor(i)));
        many.last().senderDisplayName = QStringLiteral("P%1").arg(i);
    }
    MessagePointers manyPointers;
    for (const auto &r : many)
        manyPointers.append(&r);
    // The scope was built from the first three reactions and knows none of these six, so the names
    // P0 to P3 are taken from the messages passed in.
    const ReactionBadgeSummary six = reactionBadgeSummary(scope, manyPointers);
    EXPECT_EQ(six.emojis, QStringLiteral("a b c +"));
    EXPECT_EQ(six.label, QStringLiteral("P0, P1, P2, P3 and 6 reactions"));
    EXPECT_TRUE(reactionBadgeSummary(scope, {}).isEmpty());

    // Details are sorted newest first, with t+3 for Ada, t+2 for Cy and t+1 for Bo, unlike the
    // badge label above.
    const QList<ReactionDetailItem> items = reactionDetailItems(scope, pointers);
    ASSERT_EQ(items.size(), 3);
    EXPECT_EQ(items[0].title, QStringLiteral("Ada"));
    EXPECT_EQ(items[1].title, QStringLiteral("Cy"));
    EXPECT_EQ(items[2].emoji, QString::fromUtf8("\u2764"));

    // A row is 54 high and neighbours are parted by one pixel: three rows make 3 * 54 + 2 = 164.
    // Forty rows would need 40 * 54 + 39 = 2199 and are held to the maximum of 500.
    EXPECT_EQ(reactionDetailsListHeight(1, 500), 54);
    EXPECT_EQ(reactionDetailsListHeight(3, 500), 164);
    EXPECT_EQ(reactionDetailsListHeight(40, 500), 500);
    // The maximum is the available height less the third argument and a fixed 292: 900 - 16 - 292
    // = 592. For 300 that would be -8, and the result stops at 54 so that one row always fits.
    EXPECT_EQ(reactionDetailsMaxListHeight(900, 0, 16), 592);
    EXPECT_EQ(reactionDetailsMaxListHeight(300, 0, 16), 54);
}

TEST(MessageLocation, TitlesSubtitlesAndAddresses)
{
    // Builds the parsed location from a message type, its media JSON and an optional message text;
    // the text is empty unless a case is about it.
    const auto location = [](const char *type, const char *media, const char *text = "") {
        NuvraChatMessage m = testMessage("l", type, utc("2024-05-10T12:00:00Z"));
        m.mediaJson = QString::fromUtf8(media);
        m.text = QString::fromUtf8(text);
        return MessageLocation::fromMessage(m);
    };
    // Coordinates may come as JSON numbers or as numeric strings, as the first row mixes both. If
    // one of them cannot be read, neither is used: latitude "x" beside longitude 2 leads to the
    // same address as no coordinates at all.
    const struct {
        MessageLocation location;
        // The title is the message text or the location name where there is one, otherwise the
        // words for the type.
        const char *title;
        // Coordinates are printed with six decimals when there are any. Address and comment are
        // joined by a middle dot, but an address that equals the title apart from letter case is
        // left out, as with the café, where only the live note remains.
        const char *subtitle;
        // With coordinates the query repeats them and adds the title in brackets. Without them the
        // address is geo:0,0 and the title alone is searched for. A whole number keeps one decimal
        // here, 10 becoming 10.0.
        const char *maps;
        // An https link in the message is used as it is; otherwise this is a search on the given
        // host, for the coordinates if known and for the title if not.
        const char *fallback;
    } cases[] = {
        {location("location", R"({"location_latitude":48.8584,"location_longitude":"2.2945"})"), "Location",
         "48.858400, 2.294500", "geo:48.8584,2.2945?q=48.8584%2C2.2945%28Location%29",
         "https://maps.test/maps/search/?api=1&query=48.8584%2C2.2945"},
        {location("live_location", "{}"), "Live location", "", "geo:0,0?q=Live+location",
         "https://maps.test/maps/search/?api=1&query=Live+location"},
        {location("location",
                  R"({"location_is_live":"1","location_name":"Caf\u00e9 R","location_address":"caf\u00e9 r"})"),
         "Caf\u00e9 R", "Live location", "geo:0,0?q=Caf%C3%A9+R",
         "https://maps.test/maps/search/?api=1&query=Caf%C3%A9+R"},
        {location(
             "location",
             R"({"location_address":"Main St 1","location_comment":"Door 2","location_latitude":"x","location_longitude":2})",
             " Home "),
         "Home", "Main St 1 \u00B7 Door 2", "geo:0,0?q=Home", "https://maps.test/maps/search/?api=1&query=Home"},
        {location("location", R"({"location_name":"Pier","location_url":"https://pier.example/map"})"), "Pier", "",
         "geo:0,0?q=Pier", "https://pier.example/map"},
        // A link of another scheme, or without one, is never opened.
        {location("location", R"({"location_name":"Pier","location_url":"file:///etc/passwd"})"), "Pier", "",
         "geo:0,0?q=Pier", "https://maps.test/maps/search/?api=1&query=Pier"},
        {location("location", R"({"location_name":"Pier","location_url":"pier.example/map"})"), "Pier", "",
         "geo:0,0?q=Pier", "https://maps.test/maps/search/?api=1&query=Pier"},
        {location("location", R"json({"location_latitude":10,"location_longitude":-3.5,"location_name":"A (b)"})json"),
         "A (b)", "10.000000, -3.500000", "geo:10.0,-3.5?q=10.0%2C-3.5%28A+%28b%29%29",
         "https://maps.test/maps/search/?api=1&query=10.0%2C-3.5"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.location.title, QString::fromUtf8(c.title));
        EXPECT_EQ(c.location.subtitle, QString::fromUtf8(c.subtitle)) << c.title;
        EXPECT_TRUE(c.location.canOpen());
        // The fully encoded form is compared so that escapes such as %2C and %28 stay visible; the
        // brackets of the title in "A (b)" must not be confused with those that enclose the label.
        EXPECT_EQ(c.location.mapsUri()->toString(QUrl::FullyEncoded), QString::fromUtf8(c.maps)) << c.title;
        EXPECT_EQ(c.location.fallbackUri(QStringLiteral("maps.test"))->toString(QUrl::FullyEncoded),
                  QString::fromUtf8(c.fallback))
            << c.title;
    }

    // The maps application first; the web search only when it cannot open.
    QStringList opened;
    // The opener reads this flag by reference, so setting it later changes the answer of the same
    // opener. Only geo addresses depend on it; others always succeed.
    bool mapsAnswer = false;
    const auto opener = [&](const QUrl &url) {
        opened.append(url.scheme());
        // The answer is handed to the coroutine as a parameter because parameters are copied into
        // its frame. A capture would live in the temporary lambda, which is gone before the task
        // is awaited.
        return QCoro::Task<bool>([](bool answer) -> QCoro::Task<bool> {
            co_return answer;
        }(url.scheme() == QLatin1String("geo") ? mapsAnswer : true));
    };
    // Row 4 is the pier with its own https link, so the fallback has a scheme that can be told
    // from geo in the recorded list.
    const MessageLocation pier = cases[4].location;
    EXPECT_TRUE(nuvra_chat::testing::runTask(openLocation(pier, opener, QStringLiteral("maps.test"))));
    EXPECT_EQ(opened, (QStringList{"geo", "https"}));
    opened.clear();
    mapsAnswer = true;
    EXPECT_TRUE(nuvra_chat::testing::runTask(openLocation(pier, opener, QStringLiteral("maps.test"))));
    EXPECT_EQ(opened, (QStringList{"geo"}));
}

TEST(MessageTimelineModel, MessageAreaDecisions)
{
    const auto messages = std::make_shared<const NuvraChatMessageList>(
        NuvraChatMessageList{testMessage("m", "text", utc("2024-05-10T12:00:00Z"))});
    // A connected, fully read chat without messages. Unchanged it is decided as NoMessages, so
    // each row below shows the effect of its own change.
    const auto base = [&] {
        MessageTimelineState s;
        s.firstAccountReadFinished = true;
        s.linkConnected = true;
        s.selectedChatId = kTestChat;
        s.chatsLoadedOnce = true;
        return s;
    };
    using V = MessageAreaView;
    // The rows fix the precedence between conditions that can hold together. Messages at hand win
    // over a lost link, stopped updates and hydration. The second value of the decision is true
    // for stopped updates, with or without a chat, and for a lost link with messages.
    const struct {
        const char *what;
        std::function<void(MessageTimelineState &)> change;
        MessageAreaDecision decision;
    } cases[] = {
        {"account not read yet", [](auto &s) { s.firstAccountReadFinished = false; }, {V::Nothing, false}},
        {"navigation pending", [](auto &s) { s.navigationPending = true; }, {V::Nothing, false}},
        {"link down, nothing cached", [](auto &s) { s.linkConnected = false; }, {V::SignInPanel, false}},
        {"runtime unreachable", [](auto &s) { s.runtimeConnectionIssue = true; }, {V::RuntimePanel, false}},
        {"link down with cached messages",
         [&](auto &s) {
             s.linkConnected = false;
             s.messages = messages;
         },
         {V::Messages, true}},
        {"updates stopped with messages",
         [&](auto &s) {
             s.updatesStopped = true;
             s.messages = messages;
         },
         {V::Messages, true}},
        {"hydrating", [](auto &s) { s.hydratingMessages = true; }, {V::Nothing, false}},
        {"hydrating with messages",
         [&](auto &s) {
             s.hydratingMessages = true;
             s.messages = messages;
         },
         {V::Messages, false}},
        {"no chat before any chat list",
         [](auto &s) {
             // Without a loaded chat list it is not yet known whether a chat will be selected, so
             // nothing is shown; the next row has the list and gets NoChatSelected.
             s.selectedChatId.reset();
             s.chatsLoadedOnce = false;
         },
         {V::Nothing, false}},
        {"no chat", [](auto &s) { s.selectedChatId.reset(); }, {V::NoChatSelected, false}},
        {"updates stopped, no chat",
         [](auto &s) {
             s.selectedChatId.reset();
             s.updatesStopped = true;
         },
         {V::NoChatSelected, true}},
        {"updates stopped, empty chat", [](auto &s) { s.updatesStopped = true; }, {V::NoMessages, true}},
        {"read error", [](auto &s) { s.messagesError = QStringLiteral("boom"); }, {V::ReadError, false}},
        {"empty chat", [](auto &) {}, {V::NoMessages, false}},
        {"search without a match",
         [](auto &s) { s.messageSearchQuery = QStringLiteral("crag"); },
         {V::NoSearchMatches, false}},
        {"search while loading",
         [](auto &s) {
             s.messageSearchQuery = QStringLiteral("crag");
             // While messages are loading, an empty result is not final, and "no matches" would be
             // a premature answer.
             s.loadingMessages = true;
         },
         {V::Nothing, false}},
    };
    for (const auto &c : cases) {
        // Every row starts from a fresh base, so no change carries over to the next one.
        MessageTimelineState state = base();
        c.change(state);
        EXPECT_EQ(decideMessageArea(state), c.decision) << c.what;
    }

    // The composer needs the link even though a chat is still selected.
    MessageTimelineState state = base();
    EXPECT_EQ(composerChatId(state), kTestChat);
    state.linkConnected = false;
    EXPECT_EQ(composerChatId(state), std::nullopt);
}

TEST(MessageTimelineModel, NavigationState)
{
    MessageTimelineState state;
    // Navigation counts as pending only when the last argument is true and no navigation value has
    // come; with false, or with a value, the flag is cleared.
    applyEffectiveNav(state, std::nullopt, true);
    EXPECT_TRUE(state.navigationPending);
    EXPECT_TRUE(state.showTimeToggleHint);
    EXPECT_FALSE(state.contextMarksOn);
    applyEffectiveNav(state, std::nullopt, false);
    EXPECT_FALSE(state.navigationPending);

    NuvraChatEffectiveNav nav;
    nav.aiContextMarksEnabled = true;
    nav.aiContextWindow = NuvraChatNavAiContextWindow::recentN(20);
    nav.messageTimeToggleCount = 4;
    applyEffectiveNav(state, nav, true);
    EXPECT_FALSE(state.navigationPending);
    EXPECT_TRUE(state.contextMarksOn);
    EXPECT_EQ(state.contextWindow, NuvraChatNavAiContextWindow::recentN(20));
    EXPECT_TRUE(state.showTimeToggleHint);
    // After five recorded toggles the hint is gone for every chat.
    nav.messageTimeToggleCount = 5;
    applyEffectiveNav(state, nav, true);
    EXPECT_FALSE(state.showTimeToggleHint);
}

TEST(MessageTimelineModel, ContextMarks)
{
    // m0 is the newest and each following message is one second older. The reaction goes in at
    // index 3, so m3 to m13 move up by one place.
    NuvraChatMessageList list;
    for (int i = 0; i < 14; ++i)
        list.append(testMessage(QStringLiteral("m%1").arg(i), "text", utc("2024-05-10T12:00:00Z").addSecs(-i)));
    list.insert(3, testReaction("r", "m0", "x", utc("2024-05-10T12:00:01Z")));
    MessageTimelineState state;
    state.messages = std::make_shared<const NuvraChatMessageList>(list);
    // Marks that are switched off give no set at all, which callers can tell from an empty set.
    EXPECT_EQ(markedRowKeys(state, utc("2024-05-10T13:00:00Z")), std::nullopt);
    state.contextMarksOn = true;
    const auto marked = markedRowKeys(state, utc("2024-05-10T13:00:00Z"));
    ASSERT_TRUE(marked);
    // Ten rows are marked and the reaction does not use up a place: indexes 0 to 2 and 4 to 10
    // make 3 + 7 = 10. That is why index 10, message m9, is still inside and index 11 is not.
    EXPECT_EQ(marked->size(), 10);
    EXPECT_TRUE(marked->contains(messageDetailsKey(list[0])));
    EXPECT_FALSE(marked->contains(messageDetailsKey(list[3])));
    EXPECT_TRUE(marked->contains(messageDetailsKey(list[10])));
    EXPECT_FALSE(marked->contains(messageDetailsKey(list[11])));
}
