#pragma once

#include "core/nuvra_chat_stream.h"
#include "data/ai/cache/nuvra_chat_local_ai_context_source.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "support/nuvra_chat_test_support.h"
#include "sync/sync_test_fixture.h"

#include <QObject>

#include <functional>
#include <memory>

namespace nuvra_chat::testing
{

// The two peers the controller tests chat with.
inline const QString anna = QStringLiteral("anna@s.whatsapp.net");
inline const QString ben = QStringLiteral("ben@s.whatsapp.net");

// The data controller over the fake sidecar on loopback and a page-encrypted
// cache, with the sync engine between them as in the app.
class ControllerTest : public SyncEngineTest
{
protected:
    void TearDown() override
    {
        effectiveNav.cancel();
        controller.reset();
        SyncEngineTest::TearDown();
    }

    static NuvraChatDataControllerTimings fastTimings()
    {
        NuvraChatDataControllerTimings timings;
        timings.settleDelay = std::chrono::milliseconds(20);
        return timings;
    }

    NuvraChatAvatarResolver resolver() const { return NuvraChatAvatarResolver(QUrl(server.baseUrl()), server.token()); }

    NuvraChatDataController &makeController(bool remoteEnabled = true)
    {
        controller = std::make_unique<NuvraChatDataController>(remoteEnabled, dataApi.get(), fastTimings());
        notifications = 0;
        QObject::connect(controller.get(), &ChangeNotifier::changed, [this] { ++notifications; });
        return *controller;
    }

    // The controller in cache mode over the engine (made when missing).
    // `listen` connects to the controller before it goes on the cache, as
    // the app's window does: what the cache settles at the start may be
    // said within that call already.
    NuvraChatDataController &makeCacheController(bool remoteEnabled = true,
                                                 const std::function<void(NuvraChatDataController &)> &listen = {})
    {
        if (!engine)
            makeEngine(Feed::eventBus);
        if (!contextSource)
            contextSource = std::make_unique<NuvraChatLocalAiContextSource>(cache.db());
        auto &c = makeController(remoteEnabled);
        if (listen)
            listen(c);
        nuvraChatEnableLocalCache(c, cache.db(), *contextSource, *engine, resolver());
        return c;
    }

    // The navigation loop of the shell: the controller writes its choices
    // to the repository and mirrors every value of its watch.
    void connectNavigation(NuvraChatNavRepository &nav)
    {
        NuvraChatNavRepository *repository = &nav;
        controller->enablePersistentNavigation(
            [repository](std::optional<QString> id) { return repository->selectChat(std::move(id)); },
            [repository](QString query) { return repository->setMessageSearchQuery(std::move(query)); },
            [repository](QString filter) { return repository->setMessageTypeFilter(std::move(filter)); });
        effectiveNav = nav.watchEffectiveNav().listen(&context, [this](const NuvraChatEffectiveNavPtr &value) {
            if (controller)
                controller->applyEffectiveNav(*value);
        });
    }

    QStringList chatIds() const
    {
        QStringList ids;
        for (const auto &chat : *controller->chats())
            ids << chat.id;
        return ids;
    }

    QStringList messageIds() const
    {
        QStringList ids;
        for (const auto &message : *controller->messages())
            ids << message.id;
        return ids;
    }

    // Waits generously: the whole suite runs in parallel under sanitizers.
    static bool eventually(const std::function<bool()> &condition) { return waitUntil(condition); }

    std::unique_ptr<NuvraChatLocalAiContextSource> contextSource;
    std::unique_ptr<NuvraChatDataController> controller;
    Subscription effectiveNav;
    QObject context;
    int notifications = 0;
};

} // namespace nuvra_chat::testing
