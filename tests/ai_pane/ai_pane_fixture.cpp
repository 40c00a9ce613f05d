/*
 * Sets up and tears down what the AI pane tests run on: a signed-in client of the demo backend,
 * the navigation and table repositories over the test cache, and the pane's controller. An AI
 * request goes from the pane through GatedAiApi, which notes it and may hold it, then to the cloud
 * client and the backend. With persistent navigation, a stored change reaches the data controller
 * first and then navHolder, from which the pane reads it. SetUp must run before start(), and
 * start() before select(), which needs both the controller and the pane.
 */
#include "ai_pane_fixture.h"

#include "nuvra_chat_fake_sidecar_data.h"
#include "utils/nuvra_chat_snack_bars.h"

namespace nuvra_chat::testing
{

// The request is noted before the gate, so a test can inspect it while the call is still held.
QCoro::Task<NuvraChatAiResult> GatedAiApi::generate(NuvraChatAiRequest request)
{
    requests.append(request);
    if (m_holding) {
        ++m_waiting;
        // Each call keeps the gate it met. A later hold() puts a new gate in the member, and this
        // call still waits on its own.
        const auto gate = m_gate;
        co_await gate.wait();
        --m_waiting;
    }
    co_return co_await m_inner.generate(request);
}

void AiPaneTest::SetUp()
{
    ControllerTest::SetUp();
    backend = std::make_unique<fake_backend::FakeBackendServer>(QStringLiteral("test-publishable-key"));
    ASSERT_TRUE(backend->listen());
    client = fake_backend::makeFakeBackendClient(*backend);
    runTask(fake_backend::signInThroughFakeBackend(*client, *backend, QStringLiteral("anna@example.com")));
    cloud = std::make_unique<NuvraChatCloudAiApi>(client.get(), QStringLiteral("test-model"),
                                                  QStringLiteral("test-table-model"));
    ai = std::make_unique<GatedAiApi>(*cloud);
    nav = std::make_unique<NuvraChatNavRepository>(cache.db());
    tables = std::make_unique<NuvraChatTableRepository>(cache.db());
    // The snack bar center is one per process, so a notice left by an earlier test would otherwise
    // show up in lastNotice().
    SnackBarCenter::instance().dismiss();
}

void AiPaneTest::TearDown()
{
    pane.reset();
    // Stores that outlived the pane finish before the services and the
    // cache go.
    runTask(runs.idle());
    // The navigation loop's callback uses the controller and navHolder, so it stops before the
    // repository it listens to goes.
    navLoop.cancel();
    tables.reset();
    nav.reset();
    ControllerTest::TearDown();
}

AnalysisPaneServices AiPaneTest::services(bool persistent)
{
    AnalysisPaneServices s;
    s.account = {&account, [this] { return account.facts; }};
    s.dataController = controller.get();
    s.aiApi = ai.get();
    // Without these two the pane has no stored navigation and keeps its turns itself.
    if (persistent) {
        s.navRepository = nav.get();
        s.effectiveNav = {&navHolder, [this] { return navHolder.value; }};
    }
    s.tableRepository = tables.get();
    s.composerAiActionController = &composerActions;
    s.composerDraftController = &composerDrafts;
    s.runs = &runs;
    return s;
}

void AiPaneTest::followPersistentNav()
{
    NuvraChatNavRepository *repository = nav.get();
    controller->enablePersistentNavigation(
        [repository](std::optional<QString> id) { return repository->selectChat(std::move(id)); },
        [repository](QString query) { return repository->setMessageSearchQuery(std::move(query)); },
        [repository](QString filter) { return repository->setMessageTypeFilter(std::move(filter)); });
    // As the shell does: the data controller first, then the panes.
    navLoop = nav->watchEffectiveNav().listen(&context, [this](const NuvraChatEffectiveNavPtr &value) {
        if (controller)
            controller->applyEffectiveNav(*value);
        navHolder.set(value);
    });
}

void AiPaneTest::start(bool persistent)
{
    serveChats({chatJson(anna, 30, QStringLiteral("Anna")), chatJson(ben, 20, QStringLiteral("Ben"))},
               {messageJson(QStringLiteral("a1"), anna, 10, QStringLiteral("Are we still on for Saturday?")),
                [] {
                    Json own = messageJson(QStringLiteral("a2"), anna, 12, QStringLiteral("Yes, 10 am at the lake"));
                    own["direction"] = "outgoing";
                    own["key_from_me"] = true;
                    // The same id is in TestAccount's ownJids, so the message counts as the user's
                    // own.
                    own["sender_jid"] = "me@s.whatsapp.net";
                    return own;
                }(),
                messageJson(QStringLiteral("a3"), anna, 30, QStringLiteral("Great, I'll bring the tent")),
                messageJson(QStringLiteral("b1"), ben, 20, QStringLiteral("Lunch tomorrow?"))});
    makeCacheController();
    if (persistent)
        followPersistentNav();
    runTask(engine->start());
    // Both chats must be there before the pane is built over the controller.
    ASSERT_TRUE(eventually([&] { return chatIds().size() == 2; }));
    pane = std::make_unique<AnalysisPaneController>(services(persistent));
}

void AiPaneTest::startWithDemoAccount()
{
    const QString path =
        qEnvironmentVariable("NUVRA_CHAT_SOURCE_DIR") + QStringLiteral("/tools/fake_sidecar/demo/demo_data.json");
    server.data() = fake_sidecar::FakeSidecarData::loadDataSet(path);
    // The default own id belongs to the Anna and Ben data, so it goes before the demo ids are
    // added. This start makes no pane; a test that needs one builds it from services().
    account.facts.ownJids.clear();
    for (const Json &own : server.data().ownJids)
        account.facts.ownJids << toQString(own.get<std::string>());
    account.facts.pushName = QStringLiteral("Demo User");
    makeCacheController();
    followPersistentNav();
    runTask(engine->start());
    ASSERT_TRUE(eventually([&] { return controller->chats()->size() > 5; }));
}

void AiPaneTest::select(const QString &chatId)
{
    std::optional<NuvraChatChat> chat;
    for (const auto &candidate : *controller->chats()) {
        if (candidate.id == chatId)
            chat = candidate;
    }
    ASSERT_TRUE(chat);
    runTask(controller->selectChat(chat));
    // The selection reaches the controller, the pane and navHolder at different times. Waiting for
    // them all keeps a test from acting on the chat before.
    ASSERT_TRUE(eventually([&] {
        return pane->selectedChatId() == chatId && !controller->isHydratingSelectedMessages() &&
               !controller->messages()->isEmpty() && !pane->conversationLoading() &&
               (!pane->usesPersistentNav() || (navHolder.value && navHolder.value->selectedChatId == chatId));
    }));
}

std::vector<AiWorkbenchMessage> AiPaneTest::storedTurns(const QString &chatId)
{
    return runTask(firstValueOf(nav->watchAiWorkbenchMessages(chatId, 1000)));
}

std::optional<AiWorkbenchMessage> AiPaneTest::storedTurn(const QString &id)
{
    // Looks through Anna's and Ben's chats, whichever is selected; a turn of another chat gives
    // nullopt.
    for (const QString &chat : {anna, ben}) {
        for (const auto &turn : storedTurns(chat)) {
            if (turn.id == id)
                return turn;
        }
    }
    return std::nullopt;
}

QString AiPaneTest::lastNotice() const
{
    const auto &current = SnackBarCenter::instance().current();
    return current ? current->message : QString();
}

std::optional<NuvraChatAiResult> AiPaneTest::finish(QCoro::Task<std::optional<NuvraChatAiResult>> run)
{
    return runTask(std::move(run));
}

} // namespace nuvra_chat::testing
