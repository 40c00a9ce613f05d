// The navigation rows, the per-chat state rows and the merged navigation
// value, on the real encrypted cache file.

#include "nav_test_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <thread>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_nav_repository
{
using namespace nuvra_chat;
using nuvra_chat::testing::drainEvents;
using nuvra_chat::testing::runTask;
using nuvra_chat::testing::waitUntil;

namespace
{

class NavRepository : public nuvra_chat::testing::NavTest
{
protected:
    // Holds the database thread until release(), so that writes posted
    // meanwhile queue up behind it as a sync burst does.
    void blockDatabase()
    {
        // Set before the job is posted; otherwise the loop could find false and end at once.
        m_blocked = true;
        // No one awaits this job, so a test has to call release() before it waits for other
        // database work, or it hangs.
        nuvra_chat::detach(db->run([this](NuvraChatDbSession &) {
            while (m_blocked)
                std::this_thread::yield();
        }));
    }
    void release() { m_blocked = false; }

private:
    // Atomic because the test thread clears it while the database thread spins on it.
    std::atomic_bool m_blocked = false;
};

// Checks one set of defaults twice: on the row that ensureNav() makes, and again after the
// navigation table has been emptied.
TEST_F(NavRepository, AFreshRowReadsAsTheDefaultsAndAMissingRowReadsTheSame)
{
    runTask(nav->ensureNav());
    const auto row = navRow();
    EXPECT_EQ(row.aiMode, "all");
    EXPECT_EQ(row.defaultYardLayoutMode, "both");
    EXPECT_EQ(row.selectedChatId, std::nullopt);

    const auto check = [](const NuvraChatEffectiveNav &v) {
        EXPECT_EQ(v.navId, "main");
        EXPECT_EQ(v.selectedChatId, std::nullopt);
        EXPECT_FALSE(v.selectedChat || v.selectedChatState);
        EXPECT_EQ(v.aiContextWindow.wire(), "recent10");
        EXPECT_EQ(v.defaultAiContextWindow.wire(), "recent10");
        EXPECT_EQ(v.replyStyle, NuvraChatNavReplyStyle::likeMe);
        EXPECT_EQ(v.defaultReplyStyle, NuvraChatNavReplyStyle::likeMe);
        EXPECT_EQ(v.defaultYardLayoutMode, NuvraChatNavYardLayoutMode::both);
        // The layout override stays empty although the default is "both". The reply style and the
        // context window differ here: their merged values are filled in from the defaults.
        EXPECT_EQ(v.yardLayoutMode, std::nullopt);
        EXPECT_EQ(v.aiMode, NuvraChatNavAiMode::all);
        EXPECT_EQ(v.aiScope, NuvraChatNavAiScope::thisChat);
        EXPECT_TRUE(v.voiceInputEnabled);
        EXPECT_FALSE(v.aiContextMarksEnabled || v.voiceAutoTranscribeEnabled ||
                     v.voiceTranscriptionTerminalPunctuationEnabled || v.selectedChatMissing);
        EXPECT_EQ(v.messageTimeToggleCount, 0);
        EXPECT_EQ(v.composerDraftRevision, 0);
        EXPECT_TRUE(v.messageTypeFilter.isEmpty() && v.messageSearchQuery.isEmpty() && v.composerDraft.isEmpty() &&
                    v.aiInstructionDraft.isEmpty() && v.aiUserPreference.isEmpty());
        EXPECT_TRUE(v.contextChats.isEmpty());
        EXPECT_TRUE(v.pinnedChatRanks.isEmpty());
    };
    check(*load());

    // With the row gone, load() still has to give a complete value rather than fail.
    runTask(db->go(sql::deleteFrom(db->navs)));
    check(*load());
}

// Sets app-wide and per-chat values, closes and opens the file, then reads them back as one merged
// value. The chat is selected early because the per-chat setters write to the selected chat's
// state row and do nothing without a selection.
TEST_F(NavRepository, EveryChoiceSurvivesARestart)
{
    addChat("a@s.whatsapp.net", "Anna");
    runTask(nav->selectChat(QStringLiteral("  a@s.whatsapp.net \n")));
    runTask(nav->setMessageSearchQuery(QStringLiteral("  hello  ")));
    // Trimmed and compared without regard to case, this text means no filter, so it reads back as
    // an empty one.
    runTask(nav->setMessageTypeFilter(QStringLiteral(" ALL Messages ")));
    runTask(nav->setDefaultAiContextWindow(NuvraChatNavAiContextWindow::fromWire("days7")));
    runTask(nav->setDefaultReplyStyle(NuvraChatNavReplyStyle::formal));
    runTask(nav->setDefaultYardLayoutMode(NuvraChatNavYardLayoutMode::chatOnly));
    runTask(nav->setAiUserPreference(QStringLiteral("  I write short. ")));
    runTask(nav->setAiContextMarksEnabled(true));
    runTask(nav->setVoiceAutoTranscribeEnabled(true));
    runTask(nav->setVoiceTranscriptionTerminalPunctuationEnabled(true));
    // Ten calls leave the count at 5, where it stops; three calls in a later test give 3.
    for (int i = 0; i < 10; ++i)
        runTask(nav->recordMessageTimeToggle());
    runTask(nav->setAiMode(NuvraChatNavAiMode::summary));
    runTask(nav->setAiContextWindow(NuvraChatNavAiContextWindow::recentN(37)));
    runTask(nav->setReplyStyle(NuvraChatNavReplyStyle::likeMe));
    runTask(nav->setYardLayoutMode(NuvraChatNavYardLayoutMode::aiOnly));
    runTask(nav->setAiInstructionDraft(QStringLiteral(" draft ")));
    // The push takes the draft revision from 0 to 1. The typed draft after it replaces the text
    // and leaves the revision at 1.
    runTask(nav->pushComposerDraft(QStringLiteral("pushed")));
    runTask(nav->setComposerDraft(QStringLiteral("typed ")));
    // The pin goes to the chat named here, not to the selected one. It makes a state row for b
    // although b has no chat row.
    runTask(nav->setChatPinRank(QStringLiteral("b@s.whatsapp.net"), 12.5));

    reopen();
    const auto v = load();
    EXPECT_EQ(v->selectedChatId, "a@s.whatsapp.net") << "stored trimmed";
    ASSERT_TRUE(v->selectedChat);
    EXPECT_EQ(v->selectedChat->name, "Anna");
    EXPECT_EQ(v->messageSearchQuery, "hello");
    EXPECT_EQ(v->messageTypeFilter, "");
    EXPECT_EQ(v->defaultAiContextWindow.wire(), "days7");
    EXPECT_EQ(v->aiContextWindow.wire(), "recent_n:37");
    EXPECT_EQ(v->defaultReplyStyle, NuvraChatNavReplyStyle::formal);
    // A stored "like_me" is an override, even where the default differs.
    EXPECT_EQ(v->replyStyle, NuvraChatNavReplyStyle::likeMe);
    EXPECT_EQ(v->defaultYardLayoutMode, NuvraChatNavYardLayoutMode::chatOnly);
    EXPECT_EQ(v->yardLayoutMode, NuvraChatNavYardLayoutMode::aiOnly);
    EXPECT_EQ(v->aiUserPreference, "  I write short. ");
    EXPECT_TRUE(v->aiContextMarksEnabled && v->voiceAutoTranscribeEnabled &&
                v->voiceTranscriptionTerminalPunctuationEnabled && v->voiceInputEnabled);
    EXPECT_EQ(v->messageTimeToggleCount, 5);
    EXPECT_EQ(v->aiMode, NuvraChatNavAiMode::summary);
    EXPECT_EQ(v->aiInstructionDraft, " draft ");
    EXPECT_EQ(v->composerDraft, "typed ");
    EXPECT_EQ(v->composerDraftRevision, 1) << "saving typed text keeps the revision";
    EXPECT_EQ(v->pinnedChatRanks, (QHash<QString, double>{{"b@s.whatsapp.net", 12.5}}));
    EXPECT_EQ(v->contextChats.size(), 1);

    // Only the trimmed id has a state row (plus the pinned chat's).
    const auto states = chatStates();
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(states[0].chatId, "a@s.whatsapp.net");
    EXPECT_EQ(states[1].chatId, "b@s.whatsapp.net");
    EXPECT_EQ(states[1].replyStyle, "") << "a new chat row follows the app-wide reply style";
    EXPECT_EQ(states[1].aiMode, "all");

    // Without its override the context window falls back to the app-wide days7. The layout becomes
    // empty instead, even though its default is set to chatOnly.
    runTask(nav->clearAiContextWindow());
    runTask(nav->clearYardLayoutMode());
    const auto cleared = load();
    EXPECT_EQ(cleared->aiContextWindow.wire(), "days7");
    EXPECT_EQ(cleared->yardLayoutMode, std::nullopt);
    EXPECT_EQ(chatStates()[0].aiContextWindow, std::nullopt);
}

// A missing selection and a blank one come to the same thing: selectChat() stores none for either,
// and the per-chat setters then have no row to write to.
TEST_F(NavRepository, WithoutASelectionPerChatSettersWriteNothing)
{
    for (const std::optional<QString> &none : {std::optional<QString>(), std::optional<QString>("   ")}) {
        runTask(nav->selectChat(none));
        runTask(nav->setAiMode(NuvraChatNavAiMode::table));
        runTask(nav->pushComposerDraft(QStringLiteral("x")));
        runTask(nav->setYardLayoutMode(NuvraChatNavYardLayoutMode::aiOnly));
        // The pin methods take an id of their own, so it is the blank id that stops these two
        // calls, not the missing selection.
        runTask(nav->setChatPinRank(QStringLiteral("  "), 3.0));
        runTask(nav->toggleChatPin(QString()));
        EXPECT_TRUE(chatStates().empty());
        EXPECT_EQ(navRow().selectedChatId, std::nullopt);
    }
}

TEST_F(NavRepository, QuickSettersNeverLoseEachOthersChange)
{
    runTask(nav->selectChat(QStringLiteral("a")));
    // Started together: each one's read and write happen in one job, so
    // none works on a value the other has already replaced.
    auto first = nav->pushComposerDraft(QStringLiteral("one"));
    auto second = nav->pushComposerDraft(QStringLiteral("two"));
    std::vector<QCoro::Task<>> toggles;
    for (int i = 0; i < 3; ++i)
        toggles.push_back(nav->recordMessageTimeToggle());
    // b finds no pins and takes 1000, then c sees b and takes half of that, 500. If both had read
    // before either wrote, both would hold 1000.
    auto pinB = nav->toggleChatPin(QStringLiteral("b"));
    auto pinC = nav->toggleChatPin(QStringLiteral("c"));
    auto search = nav->setMessageSearchQuery(QStringLiteral("cat"));
    // Stored in lower case, as the check below shows.
    auto filter = nav->setMessageTypeFilter(QStringLiteral("Image"));
    runTask(std::move(first));
    runTask(std::move(second));
    for (auto &toggle : toggles)
        runTask(std::move(toggle));
    runTask(std::move(pinB));
    runTask(std::move(pinC));
    runTask(std::move(search));
    runTask(std::move(filter));

    const auto v = load();
    EXPECT_EQ(v->composerDraftRevision, 2);
    EXPECT_EQ(v->composerDraft, "two");
    EXPECT_EQ(v->messageTimeToggleCount, 3);
    EXPECT_EQ(v->pinnedChatRanks, (QHash<QString, double>{{"b", 1000.0}, {"c", 500.0}}));
    EXPECT_EQ(v->messageSearchQuery, "cat");
    EXPECT_EQ(v->messageTypeFilter, "image");
}

TEST_F(NavRepository, PinsGoAboveEveryPinnedChat)
{
    // A new pin takes half of the lowest rank: 1000 and 500 give 250. With no pins, or with ranks
    // of zero and below, it starts at 1000, since halving those would not give a lower positive
    // rank. NaN is passed over, so NaN and 8 give 4.
    const struct {
        QHash<QString, double> ranks;
        double next;
    } cases[] = {
        {{}, 1000.0},
        {{{"a", 1000.0}, {"b", 500.0}}, 250.0},
        {{{"a", 0.0}, {"b", -4.0}}, 1000.0},
        {{{"a", std::nan("")}, {"b", 8.0}}, 4.0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(detail::nextPinRank(c.ranks), c.next);

    runTask(nav->toggleChatPin(QStringLiteral(" a ")));
    runTask(nav->toggleChatPin(QStringLiteral("b")));
    runTask(nav->toggleChatPin(QStringLiteral("c")));
    EXPECT_EQ(load()->pinnedChatRanks, (QHash<QString, double>{{"a", 1000.0}, {"b", 500.0}, {"c", 250.0}}));
    // Unpinning b leaves the other ranks alone, so a keeps 1000 and c keeps 250 with a gap between
    // them.
    runTask(nav->toggleChatPin(QStringLiteral("b")));
    EXPECT_EQ(load()->pinnedChatRanks, (QHash<QString, double>{{"a", 1000.0}, {"c", 250.0}}));
}

// A chat's state and the chat itself live in separate tables and meet only in the merged value.
// The chat is therefore selected, and given a draft, before any chat row exists for it.
TEST_F(NavRepository, MergedValueForAChatWithAndWithoutItsRow)
{
    runTask(nav->setDefaultReplyStyle(NuvraChatNavReplyStyle::warm));
    runTask(nav->setDefaultAiContextWindow(NuvraChatNavAiContextWindow::fromWire("today")));
    runTask(nav->selectChat(QStringLiteral("gone@s")));
    runTask(nav->setComposerDraft(QStringLiteral("kept")));

    auto v = load();
    EXPECT_EQ(v->selectedChatId, "gone@s");
    EXPECT_FALSE(v->selectedChat);
    EXPECT_TRUE(v->selectedChatMissing);
    EXPECT_TRUE(v->contextChats.isEmpty());
    EXPECT_EQ(v->composerDraft, "kept") << "the chat's own state still applies";
    EXPECT_EQ(v->replyStyle, NuvraChatNavReplyStyle::warm) << "an empty override follows the default";
    EXPECT_EQ(v->aiContextWindow.wire(), "today");

    // The missing flag is worked out when loading, so adding the chat row is enough and the chat
    // need not be selected again.
    addChat("gone@s");
    v = load();
    EXPECT_FALSE(v->selectedChatMissing);
    ASSERT_EQ(v->contextChats.size(), 1);
    EXPECT_EQ(v->contextChats[0].id, "gone@s");

    // An empty stored id is a selection of a chat that does not exist.
    NavsCompanion empty;
    // Written past the repository, because selectChat() turns a blank id into no selection and
    // could not produce this state.
    empty.selectedChatId = std::optional<QString>(QString());
    runTask(db->write(sql::update(db->navs), empty));
    v = load();
    EXPECT_TRUE(v->selectedChatMissing);
    EXPECT_TRUE(v->contextChats.isEmpty());
}

// Whether a stored selection still counts is decided when loading. The test writes ids straight
// into the state row, wrong ones included, and checks which of them come through in the merged
// value.
TEST_F(NavRepository, SelectedItemsCountOnlyForTheSelectedChatAndTheirKind)
{
    addChat("a");
    runTask(nav->selectChat(QStringLiteral("a")));
    auto artifact = [&](const QString &id, const QString &chat, const QString &kind) {
        runTask(db->insert(db->aiArtifacts, AiArtifactsCompanion::insert(id, chat, kind)));
    };
    artifact("reply-of-a", "a", "reply");
    artifact("summary-of-b", "b", "summary");
    // A fitting summary of the selected chat exists but is not the stored id. The empty result
    // below therefore also shows that load() does not pick a substitute.
    artifact("summary-of-a", "a", "summary");
    auto proposal = AiTableProposalsCompanion::insert("p1", "a", "update");
    runTask(db->insert(db->aiTableProposals, proposal));

    NavChatStatesCompanion state;
    state.selectedSummaryArtifactId = std::optional<QString>("reply-of-a");
    state.selectedReplyArtifactId = std::optional<QString>("reply-of-a");
    state.selectedTableExplanationArtifactId = std::optional<QString>("summary-of-b");
    state.selectedTableProposalId = std::optional<QString>("p1");
    // The update has no condition, which is fine here because selecting "a" made the only state
    // row.
    runTask(db->write(sql::update(db->navChatStates), state));

    auto v = load();
    EXPECT_FALSE(v->selectedSummaryArtifact) << "a reply artifact is no summary";
    ASSERT_TRUE(v->selectedReplyArtifact);
    EXPECT_EQ(v->selectedReplyArtifact->id, "reply-of-a");
    EXPECT_FALSE(v->selectedTableExplanationArtifact) << "another chat's artifact";
    ASSERT_TRUE(v->selectedTableProposal);

    AiTableProposalsCompanion applied;
    applied.status = QStringLiteral("applied");
    runTask(db->write(sql::update(db->aiTableProposals), applied));
    EXPECT_FALSE(load()->selectedTableProposal) << "an applied proposal is no longer selected";
    // The id stays in the row. Only the merged value leaves the applied proposal out, so loading
    // does not tidy up the table.
    EXPECT_EQ(chatStates()[0].selectedTableProposalId, "p1");
}

// Sameness leaves out the draft text and the fields of the chat row other than its id, so typing
// or a rename does not make two values differ. The draft revision does count, which is how a
// pushed draft is told from a typed one.
TEST_F(NavRepository, SamenessIgnoresTheDraftTextAndTheChatRow)
{
    NuvraChatEffectiveNav a;
    a.selectedChatId = QStringLiteral("a");
    CachedChat chat{};
    chat.id = QStringLiteral("a");
    a.selectedChat = chat;
    NuvraChatEffectiveNav b = a;
    b.composerDraft = QStringLiteral("typing");
    b.selectedChat->name = QStringLiteral("Renamed");
    EXPECT_TRUE(detail::sameEffectiveNav(a, b));

    // Each change is made on a new copy of a, so a field that the comparison misses cannot hide
    // behind another. The copies have a selected chat, which the second entry needs.
    const std::function<void(NuvraChatEffectiveNav &)> changes[] = {
        [](auto &v) { v.composerDraftRevision = 1; },
        [](auto &v) { v.selectedChat->id = QStringLiteral("other"); },
        [](auto &v) { v.pinnedChatRanks.insert(QStringLiteral("x"), 1.0); },
        [](auto &v) { v.aiContextWindow = NuvraChatNavAiContextWindow::fromWire("days7"); },
        [](auto &v) { v.yardLayoutMode = NuvraChatNavYardLayoutMode::both; },
        [](auto &v) { v.contextChats.append(CachedChat{}); },
        [](auto &v) {
            AiTable table{};
            table.id = QStringLiteral("t");
            v.selectedTable = table;
        },
    };
    for (const auto &change : changes) {
        NuvraChatEffectiveNav changed = a;
        change(changed);
        EXPECT_FALSE(detail::sameEffectiveNav(a, changed));
    }
}

TEST_F(NavRepository, TheWatchPublishesOnlyRealChanges)
{
    addChat("a");
    std::vector<NuvraChatEffectiveNavPtr> values;
    auto subscription =
        nav->watchEffectiveNav().listen(&context, [&](const NuvraChatEffectiveNavPtr &v) { values.push_back(v); });
    // The first value has to arrive before anything is written; otherwise the selection could be
    // part of it and the count of two would not be reached.
    ASSERT_TRUE(waitUntil([&] { return values.size() == 1; }));

    runTask(nav->selectChat(QStringLiteral("a")));
    ASSERT_TRUE(waitUntil([&] { return values.size() == 2; }));
    EXPECT_EQ(values.back()->selectedChatId, "a");

    // Typing into the composer and renaming the selected chat: nothing new.
    runTask(nav->setComposerDraft(QStringLiteral("t")));
    runTask(nav->setComposerDraft(QStringLiteral("ty")));
    addChat("a", "Renamed");
    // Pinning another chat and pushing a draft: one value each.
    runTask(nav->toggleChatPin(QStringLiteral("z")));
    // The two drafts and the rename come before the pin. Had one of them published a value, it
    // would be the third one and lack the pin, or the count at the end would go past four.
    ASSERT_TRUE(waitUntil([&] { return values.size() == 3; }));
    EXPECT_TRUE(values.back()->pinnedChatRanks.contains("z"));
    runTask(nav->pushComposerDraft(QStringLiteral("from ai")));
    ASSERT_TRUE(waitUntil([&] { return values.size() == 4; }));
    EXPECT_EQ(values.back()->composerDraftRevision, 1);
    // There is no event to wait for when nothing should happen, so the loop runs a while longer to
    // let an unwanted fifth value arrive before the count.
    drainEvents(50);
    EXPECT_EQ(values.size(), 4u);
}

TEST_F(NavRepository, ABurstOfWritesGivesFewValuesEndingInTheLastState)
{
    std::vector<NuvraChatEffectiveNavPtr> values;
    auto subscription =
        nav->watchEffectiveNav().listen(&context, [&](const NuvraChatEffectiveNavPtr &v) { values.push_back(v); });
    ASSERT_TRUE(waitUntil([&] { return values.size() == 1; }));

    // Called only after the first value is in, since the watch needs the database thread to
    // produce it.
    blockDatabase();
    std::vector<QCoro::Task<>> writes;
    for (int i = 0; i < 200; ++i) {
        writes.push_back(nav->setMessageSearchQuery(QStringLiteral("q%1").arg(i)));
        // A sync engine writing chat rows meanwhile.
        auto chat = CacheChatsCompanion::insert(QStringLiteral("c%1").arg(i), "default", "j");
        // chat is copied into the job because it dies at the end of this loop pass, while the job
        // still waits in the queue. The database outlives the job and is taken by reference.
        writes.push_back(db->run([&, chat](NuvraChatDbSession &session) { session.insert(db->cacheChats, chat); }));
    }
    release();
    for (auto &write : writes)
        runTask(std::move(write));
    ASSERT_TRUE(waitUntil([&] { return values.back()->messageSearchQuery == "q199"; }));
    drainEvents(100);
    // 400 writes behind one held job: the watch re-runs once after them.
    EXPECT_LE(values.size(), 3u);
    EXPECT_EQ(values.back()->messageSearchQuery, "q199");
}

TEST_F(NavRepository, EachWatchStartsWithTheNavigationRowInPlace)
{
    // Both watches start on an empty table and each needs the row. Together they must leave
    // exactly one, not one apiece.
    runTask(db->go(sql::deleteFrom(db->navs)));
    std::vector<NuvraChatEffectiveNavPtr> first, second;
    auto a = nav->watchEffectiveNav().listen(&context, [&](const auto &v) { first.push_back(v); });
    auto b = nav->watchEffectiveNav().listen(&context, [&](const auto &v) { second.push_back(v); });
    ASSERT_TRUE(waitUntil([&] { return !first.empty() && !second.empty(); }));
    EXPECT_EQ(runTask(db->get(sql::select(db->navs))).size(), 1u);
    drainEvents(50);
    EXPECT_EQ(first.size(), 1u) << "the row's insert publishes no second, equal value";

    // Cancelling one watch must not disturb the other: the next change reaches b's listener, and
    // a's list stays at one value.
    a.cancel();
    runTask(nav->setMessageSearchQuery(QStringLiteral("x")));
    ASSERT_TRUE(waitUntil([&] { return second.size() == 2; }));
    EXPECT_EQ(first.size(), 1u);
}

} // namespace

// setComposerDraftForChat() finds its row by the given id, whereas setComposerDraft() follows the
// selection. A late save for a chat that was just left would otherwise overwrite the draft of the
// chat now open.
TEST_F(NavRepository, ADraftAddressedToAChatLandsThereWhicheverChatIsSelected)
{
    addChat("a");
    addChat("b");
    runTask(nav->selectChat(QStringLiteral("b")));
    runTask(nav->pushComposerDraft(QStringLiteral("pushed into b")));
    // The composer of a chat that was just left stores its last keystrokes.
    runTask(nav->setComposerDraftForChat(QStringLiteral(" a "), QStringLiteral("typed in a ")));
    runTask(nav->setComposerDraftForChat(QStringLiteral("  "), QStringLiteral("nowhere")));

    const auto states = chatStates();
    ASSERT_EQ(states.size(), 2u) << "a blank chat id writes nothing";
    EXPECT_EQ(states[0].chatId, "a");
    EXPECT_EQ(states[0].composerDraft, "typed in a ");
    // The revision counts pushes, not typing: a has had none and stays at 0, while b stands at 1
    // from its push.
    EXPECT_EQ(states[0].composerDraftRevision, 0);
    EXPECT_EQ(states[1].composerDraft, "pushed into b");
    auto v = load();
    EXPECT_EQ(v->selectedChatId, "b");
    EXPECT_EQ(v->composerDraft, "pushed into b");

    // Into the selected chat it keeps the revision, as typing does.
    runTask(nav->setComposerDraftForChat(QStringLiteral("b"), QStringLiteral("typed in b")));
    v = load();
    EXPECT_EQ(v->composerDraft, "typed in b");
    EXPECT_EQ(v->composerDraftRevision, 1);
}

// Sending takes time, and the user may have typed something else meanwhile. The draft is therefore
// cleared only if it matches the sent text, and the result tells whether that happened.
TEST_F(NavRepository, ASentDraftIsClearedOnlyWhileItStillHoldsTheSentText)
{
    addChat("a");
    runTask(nav->selectChat(QStringLiteral("a")));
    // In the first case the stored text ends with a space and the sent one begins with one. They
    // match, so spaces around the text do not count, and neither do those around the chat id.
    const struct {
        const char *name;
        QString stored;
        QString chatId;
        QString sent;
        bool cleared;
    } cases[] = {
        {"the sent text", QStringLiteral("see you at 5 "), QStringLiteral(" a "), QStringLiteral(" see you at 5"),
         true},
        {"a newer draft", QStringLiteral("see you at 6"), QStringLiteral("a"), QStringLiteral("see you at 5"), false},
        {"an empty draft", QString(), QStringLiteral("a"), QStringLiteral("see you at 5"), false},
        {"a blank text", QStringLiteral("  "), QStringLiteral("a"), QStringLiteral(" "), false},
        {"another chat", QStringLiteral("see you at 5"), QStringLiteral("b"), QStringLiteral("see you at 5"), false},
    };
    for (const auto &c : cases) {
        runTask(nav->setComposerDraftForChat(QStringLiteral("a"), c.stored));
        // Read again in each case, because the cases share one row and an earlier clear has
        // already raised its revision.
        const qint64 revision = load()->composerDraftRevision;
        EXPECT_EQ(runTask(nav->clearSentComposerDraft(c.chatId, c.sent)), c.cleared) << c.name;
        const auto v = load();
        // A clear raises the revision: a composer that shows the text takes
        // the empty draft; a kept draft keeps its revision too.
        EXPECT_EQ(v->composerDraft, c.cleared ? QString() : c.stored) << c.name;
        EXPECT_EQ(v->composerDraftRevision, revision + (c.cleared ? 1 : 0)) << c.name;
    }
    EXPECT_EQ(chatStates().size(), 1u) << "no row is made for a chat without a draft";
}

} // namespace test_nav_repository
