// Runs that outlive the view that started them, across a rebuild of the
// runtime's services (a renewed endpoint, a relaunched sidecar): an AI run,
// the composer's rephrase, a send and a table apply each end over the
// services they started with, and those go only after the run has ended.

#include "ai_pane/ai_pane_fixture.h"
#include "core/nuvra_chat_stream_ops.h"
#include "data/ai/cache/nuvra_chat_table_repository.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "data/sync/nuvra_chat_cache_sync_engine.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "nuvra_chat_fake_backend_sign_in.h"
#include "runtime/nuvra_chat_auth_controller.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_manual_composer.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_analysis_pane.h"
#include "startup_fixture.h"
#include "support/nuvra_chat_test_support.h"

#include <future>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_startup_runs
{
using namespace nuvra_chat;
using namespace nuvra_chat::testing;

namespace
{

// What each endpoint's services get: the test's held client, which outlives them.
class ForwardingAi : public NuvraChatAiApi
{
public:
    // Keeps a reference and owns nothing, so when a bundle destroys its wrapper the gated client
    // and the runs waiting in it are untouched.
    explicit ForwardingAi(NuvraChatAiApi &target) : m_target(target) {}
    // Not a coroutine: it hands back the target's own task, which needs nothing from this wrapper
    // once the call has returned.
    QCoro::Task<NuvraChatAiResult> generate(NuvraChatAiRequest request) override
    {
        return m_target.generate(std::move(request));
    }
    QCoro::Task<NuvraChatAiUsageSummary> loadUsageSummary() override { return m_target.loadUsageSummary(); }

private:
    NuvraChatAiApi &m_target;
};

// Turns a task with a result into one without, for detach(). The task is taken by value, so the
// coroutine's frame owns it until it has ended.
template <typename T> QCoro::Task<> discardResult(QCoro::Task<T> task)
{
    co_await std::move(task);
}

// Each test brings one piece of work to a held point (the AI gate, a reply's body or the database
// thread), swaps the runtime to the second sidecar with rebuild(), lets the work go and waits for
// the old bundle to expire. What the work left behind is checked after that.
class RunsAcrossARebuild : public StartupTest
{
protected:
    void SetUp() override
    {
        StartupTest::SetUp();
        // A skip in the base SetUp() returns from that function alone, so this one has to stop by
        // itself.
        if (IsSkipped())
            return;
        backend = std::make_unique<fake_backend::FakeBackendServer>(QStringLiteral("test-publishable-key"));
        ASSERT_TRUE(backend->listen());
        // Built as a chain: the client talks to the backend, the cloud API uses the client, and
        // the gate wraps the cloud API.
        client = fake_backend::makeFakeBackendClient(*backend);
        runTask(fake_backend::signInThroughFakeBackend(*client, *backend, QStringLiteral("mia@example.com")));
        cloud = std::make_unique<NuvraChatCloudAiApi>(client.get(), QStringLiteral("test-model"),
                                                      QStringLiteral("test-table-model"));
        ai = std::make_unique<GatedAiApi>(*cloud);
        // Held at the gate while the test rebuilds the runtime under the run.
        ai->hold();
        // Has to be set before startApp(). The first bundle and the rebuilt one each get their own
        // wrapper over the same gate, so one release() frees a run whichever bundle started it.
        adjustOptions = [this](NuvraChatCompositionOptions &options) {
            options.makeAiApi = [this] { return std::make_unique<ForwardingAi>(*ai); };
        };
        first = startSidecar();
        second = startSidecar(QStringLiteral("renewed-token"));
    }

    void TearDown() override
    {
        // A test that stopped at a failed assertion may leave a run at the gate, so it is opened
        // before the base tears the app down. The pointer is null when SetUp() was skipped or
        // ended early.
        if (ai)
            ai->release();
        StartupTest::TearDown();
    }

    // Made for polling: no bundle, a bundle not yet ready, or chats not yet loaded all read as
    // false. Comparing the base URL tells the rebuilt services from the old ones.
    bool answersOn(const fake_sidecar::FakeSidecarServer &sidecar) const
    {
        const auto bundle = runtime();
        if (!bundle || !bundle->ready || bundle->endpoint.baseURL != sidecar.baseUrl())
            return false;
        const auto chats = bundle->dataController->chats();
        return !bundle->authController->hasRuntimeConnectionIssue() && chats && !chats->empty();
    }

    // Dereferences the lookup, so a pane must exist: openChat() checks for one before it calls
    // this. The pane is looked up anew on each call, not kept across a rebuild.
    AnalysisPaneController &pane() const { return host->findChild<AnalysisPane *>()->controller(); }

    // The app on the first sidecar, its first chat open in the conversation
    // and in the AI pane.
    void openChat()
    {
        answerEndpoint(first->baseUrl(), first->token());
        startApp();
        ASSERT_TRUE(eventually([&] { return answersOn(*first); }));
        chatId = runtime()->dataController->chats()->front().id;
        runTask(runtime()->navRepository->selectChat(chatId));
        // The tests use the pane and the composer straight away, so this waits for both, and for
        // the chat's messages, not just for the selection.
        ASSERT_TRUE(eventually([&] {
            const auto bundle = runtime();
            return host->findChild<AnalysisPane *>() && pane().selectedChatId() == chatId &&
                   !bundle->dataController->messages()->isEmpty() && !pane().conversationLoading() &&
                   composer() != nullptr;
        }));
    }

    // The object name ends in the chat's id, so chatId must be set first; null while that chat has
    // no composer.
    ManualComposer *composer() const
    {
        return host->findChild<ManualComposer *>(QStringLiteral("nuvra_chat-manual-composer-") + chatId);
    }

    // The runner's answer after a renewal: a sidecar with a fresh token
    // elsewhere. The services are built anew; the old ones wait for the runs.
    std::weak_ptr<NuvraChatRuntimeBundle> rebuild()
    {
        // A weak pointer, so that the test does not itself keep the old services alive: expired()
        // turns true once the last run holding them has let go.
        const std::weak_ptr<NuvraChatRuntimeBundle> old = runtime();
        const NuvraChatRenewedEndpoint renewed{
            {second->baseUrl(), second->token(), QStringLiteral("native_runtime_bridge")}};
        EXPECT_EQ(bound()->adoptRenewedEndpoint(renewed), NuvraChatRenewalOutcome::Found);
        return old;
    }

    // Takes one snapshot from the watch, through whichever bundle is current: after a rebuild, the
    // new one.
    std::vector<AiWorkbenchMessage> storedTurns()
    {
        return runTask(firstValueOf(runtime()->navRepository->watchAiWorkbenchMessages(chatId, 1000)));
    }

    // Members are destroyed in reverse order, so the gate goes before the cloud API, the client
    // and the backend it rests on.
    std::unique_ptr<fake_backend::FakeBackendServer> backend;
    std::unique_ptr<NuvraChatBackendClient> client;
    std::unique_ptr<NuvraChatCloudAiApi> cloud;
    std::unique_ptr<GatedAiApi> ai;
    std::unique_ptr<fake_sidecar::FakeSidecarServer> first;
    std::unique_ptr<fake_sidecar::FakeSidecarServer> second;
    QString chatId;
};

TEST_F(RunsAcrossARebuild, AnAiRunStoresItsAnswerOverTheServicesItStartedWith)
{
    openChat();
    detach(discardResult(pane().generate(AiWorkbenchMode::summary, false)), QStringLiteral("summary"));
    // The run must have reached the gate before the rebuild, or it would not be under way when the
    // services change.
    ASSERT_TRUE(eventually([&] { return ai->waiting() == 1; }));

    const std::weak_ptr<NuvraChatRuntimeBundle> old = rebuild();
    ASSERT_TRUE(eventually([&] { return answersOn(*second); }));
    EXPECT_FALSE(old.expired()) << "the run holds its services";
    ai->release();
    // Expiry also marks the end of the run, so the turns read next include what it stored.
    ASSERT_TRUE(eventually([&] { return old.expired(); }));
    const auto turns = storedTurns();
    // A completion time and an artifact together tell the finished answer from a turn still
    // pending.
    EXPECT_TRUE(std::any_of(turns.begin(), turns.end(), [](const AiWorkbenchMessage &turn) {
        return turn.role == QLatin1String("assistant") && turn.completedAt && turn.artifactId;
    })) << "the summary was stored";
}

TEST_F(RunsAcrossARebuild, TheComposersRephraseHandsItsSuggestionToTheChatItWasAskedFor)
{
    openChat();
    const QString draft = QStringLiteral("can u come 2morrow");
    composer()->setDraftText(draft);
    detach(composer()->rephraseDraft(), QStringLiteral("rephrase"));
    ASSERT_TRUE(eventually([&] { return ai->waiting() == 1; }));

    const std::weak_ptr<NuvraChatRuntimeBundle> old = rebuild();
    ASSERT_TRUE(eventually([&] { return answersOn(*second); }));
    ai->release();
    ASSERT_TRUE(eventually([&] { return old.expired(); }));
    const auto nav = runTask(firstValueOf(runtime()->navRepository->watchEffectiveNav()));
    EXPECT_EQ(nav->selectedChatId, chatId);
    // An empty draft would also differ from the typed one, so both checks are needed.
    EXPECT_FALSE(nav->composerDraft.isEmpty());
    EXPECT_NE(nav->composerDraft, draft) << "the suggestion replaced the draft";
}

TEST_F(RunsAcrossARebuild, ASendEndsOverTheServicesItStartedWith)
{
    openChat();
    // The sidecar takes the send and answers only when the test lets it.
    fake_sidecar::FakeReply held;
    held.body = R"({"ledger_id":"ledger-held","status":"queued","message_id":"sent-held"})";
    held.holdBodyAfter = 0;
    first->setReply("POST", QStringLiteral("/messages/send"), held);
    composer()->setDraftText(QStringLiteral("Sent while the runtime moved"));
    composer()->sendComposer();
    // One held body means the request has reached the first sidecar and its answer is still
    // outstanding.
    ASSERT_TRUE(eventually([&] { return first->heldBodyCount() == 1; }));

    const std::weak_ptr<NuvraChatRuntimeBundle> old = rebuild();
    ASSERT_TRUE(eventually([&] { return answersOn(*second); }));
    EXPECT_FALSE(old.expired()) << "the send holds its services";
    first->releaseHeldBodies();
    ASSERT_TRUE(eventually([&] { return old.expired(); }));
    // Counted on the first sidecar: a send repeated there would make it two.
    EXPECT_EQ(first->requestsTo(QStringLiteral("/messages/send")).size(), 1);
}

TEST_F(RunsAcrossARebuild, ATableApplyEndsOverTheServicesItStartedWith)
{
    openChat();
    // This strong reference keeps the two repositories below valid while the test prepares the
    // table; it is given up before the rebuild.
    auto bundle = runtime();
    NuvraChatTableRepository &tables = *bundle->tableRepository;
    NuvraChatNavRepository &nav = *bundle->navRepository;
    const auto created = runTask(tables.createTableWithColumns(
        chatId, {{QStringLiteral("item"), QStringLiteral("Item"), 0}}, QString(), QStringLiteral("Packing"),
        {{QStringLiteral("tent"), {{QStringLiteral("item"), QStringLiteral("Tent")}}, 0}}));
    Json json = Json::object();
    // The table holds one row, "tent", whose "item" cell reads "Tent"; applying this operation
    // makes it "Big tent", which the last check reads back.
    json["table_proposal"] = Json::parse(R"({"kind":"update_table","operations":[{"type":"set_cell",
        "row_key":"tent","column_key":"item","value":"Big tent"}]})");
    const auto result = NuvraChatAiResult::fromJson(json);
    const auto proposal = runTask(tables.saveProposal(chatId, NuvraChatTableProposalKind::updateTable,
                                                      result.tableProposal.proposal.payload, created.id));
    // The pending assistant turn needs the user turn's id, and completing it ties the saved
    // proposal to it, so these steps go in this order.
    const auto user = runTask(nav.appendAiWorkbenchUserMessage(chatId, NuvraChatNavAiMode::table, {}, "Update"));
    const auto pending =
        runTask(nav.appendPendingAiWorkbenchAssistant(chatId, std::nullopt, NuvraChatNavAiMode::table, user->id));
    NuvraChatAiWorkbenchCompletion completion;
    completion.tableProposalId = proposal.id;
    runTask(nav.completeAiWorkbenchAssistant(pending->id, aiResultToPersistedJson(result), completion));
    std::optional<AiConversationMessage> turn;
    ASSERT_TRUE(eventually([&] {
        for (const auto &shown : pane().conversationTurns()) {
            // The turn may be listed before its result is, so one without a result is passed over.
            if (shown.id == pending->id && shown.result)
                turn = shown;
        }
        return turn.has_value();
    }));

    // The database thread is held: the apply waits at its first step.
    std::promise<void> gate;
    // A shared future can be copied into the callable, which then waits on its own copy.
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> holding = false;
    detach(discardResult(bundle->db->run([opened, &holding](NuvraChatDbSession &) {
               holding = true;
               opened.wait();
           })),
           QStringLiteral("database gate"));
    // Waits until the callable is really running, so that the apply started next finds the
    // database thread taken.
    ASSERT_TRUE(eventually([&] { return holding.load(); }));
    detach(pane().applyTableProposal(*turn), QStringLiteral("table apply"));
    // With the test's own reference kept, the old bundle could never expire. The repository
    // references above must not be used from here on.
    bundle.reset();

    const std::weak_ptr<NuvraChatRuntimeBundle> old = rebuild();
    EXPECT_FALSE(old.expired()) << "the apply holds its services";
    gate.set_value();
    ASSERT_TRUE(eventually([&] { return old.expired(); }));
    ASSERT_TRUE(eventually([&] { return answersOn(*second); }));
    // Read through the new services: the status shows the proposal was marked as applied, the cell
    // that the table itself changed.
    EXPECT_EQ(runTask(runtime()->tableRepository->loadProposal(proposal.id))->status, QStringLiteral("applied"));
    EXPECT_EQ(runTask(runtime()->tableRepository->loadTable(created.id))->rows.first().cells.value("item"),
              QStringLiteral("Big tent"));
}

} // namespace

} // namespace test_startup_runs
