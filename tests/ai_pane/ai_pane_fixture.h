#pragma once

#include "controller/controller_test_fixture.h"
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_service_runs.h"
#include "core/nuvra_chat_stream_ops.h"
#include "data/ai/cache/nuvra_chat_table_repository.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "nuvra_chat_fake_backend_sign_in.h"
#include "shell/nuvra_chat_shell/composer/nuvra_chat_composer_handover.h"
#include "shell/nuvra_chat_shell/workbench/nuvra_chat_analysis_pane_controller.h"

#include <memory>
#include <optional>

namespace nuvra_chat::testing
{

// The real cloud client against the demo backend; a test may hold calls at
// a gate to let the user act while a request is in flight.
class GatedAiApi : public NuvraChatAiApi
{
public:
    explicit GatedAiApi(NuvraChatAiApi &inner) : m_inner(inner) {}
    QCoro::Task<NuvraChatAiResult> generate(NuvraChatAiRequest request) override;
    QCoro::Task<NuvraChatAiUsageSummary> loadUsageSummary() override { return m_inner.loadUsageSummary(); }

    void hold()
    {
        m_gate = Completion<void>();
        m_holding = true;
    }
    void release()
    {
        m_holding = false;
        m_gate.complete();
    }
    int waiting() const { return m_waiting; }
    QList<NuvraChatAiRequest> requests;

private:
    NuvraChatAiApi &m_inner;
    Completion<void> m_gate;
    bool m_holding = false;
    int m_waiting = 0;
};

// The shell's holder of the navigation value.
class TestNavHolder : public ChangeNotifier
{
    Q_OBJECT
public:
    NuvraChatEffectiveNavPtr value;
    void set(NuvraChatEffectiveNavPtr next)
    {
        value = std::move(next);
        notifyListeners();
    }
};

// The account as the link controller reports it.
class TestAccount : public ChangeNotifier
{
    Q_OBJECT
public:
    AnalysisPaneAccountFacts facts{true, true, {QStringLiteral("me@s.whatsapp.net")}, QStringLiteral("Mia")};
};

// The data controller over the fake sidecar and an encrypted cache, the
// navigation loop of the shell, the demo backend for the AI, and the pane's
// controller over all of them.
class AiPaneTest : public ControllerTest
{
protected:
    static inline const QString anna = QStringLiteral("anna@s.whatsapp.net");
    static inline const QString ben = QStringLiteral("ben@s.whatsapp.net");

    void SetUp() override;
    void TearDown() override;

    // Two chats (Anna with a conversation, Ben with one message) and the
    // pane; with persistent navigation nothing is selected yet.
    void start(bool persistent = true);
    // The demo account as the demo sidecar serves it, synced into the cache,
    // with persistent navigation; nothing selected yet.
    void startWithDemoAccount();
    // The data controller and the navigation holder follow the stored
    // navigation, the way the shell wires them.
    void followPersistentNav();
    AnalysisPaneServices services(bool persistent);
    // Selects the chat and waits until its messages and log are there.
    void select(const QString &chatId);
    std::vector<AiWorkbenchMessage> storedTurns(const QString &chatId);
    std::optional<AiWorkbenchMessage> storedTurn(const QString &id);
    QString lastNotice() const;
    // Waits for a run that was started without waiting.
    std::optional<NuvraChatAiResult> finish(QCoro::Task<std::optional<NuvraChatAiResult>> run);

    std::unique_ptr<fake_backend::FakeBackendServer> backend;
    std::unique_ptr<NuvraChatBackendClient> client;
    std::unique_ptr<NuvraChatCloudAiApi> cloud;
    std::unique_ptr<GatedAiApi> ai;
    std::unique_ptr<NuvraChatNavRepository> nav;
    std::unique_ptr<NuvraChatTableRepository> tables;
    // The runs that go on over the services after the pane is gone (a table
    // the editor stores as it closes): the services go once they end.
    NuvraChatServiceRuns runs;
    TestNavHolder navHolder;
    TestAccount account;
    ComposerAiActionController composerActions;
    ComposerDraftController composerDrafts;
    Subscription navLoop;
    std::unique_ptr<AnalysisPaneController> pane;
};

} // namespace nuvra_chat::testing
