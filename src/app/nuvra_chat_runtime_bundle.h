#pragma once

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_service_runs.h"
#include "core/nuvra_chat_stream.h"
#include "nuvra_chat_runtime_endpoint.h"

#include <QObject>

#include <memory>

namespace nuvra_chat
{

class NuvraChatAuthController;
class NuvraChatBrowserRuntimeBridge;
class NuvraChatCacheSyncEngine;
class NuvraChatStoppableAiApi;
class NuvraChatDataController;
class NuvraChatEventSource;
class NuvraChatFullHistoryDataApi;
class NuvraChatLaunchedRuntime;
class NuvraChatLocalAiContextSource;
class NuvraChatLocalDb;
class NuvraChatNavRepository;
class NuvraChatRoutineForeground;
class NuvraChatRoutineNotifications;
class NuvraChatRoutinePasses;
class NuvraChatRoutineRepository;
class NuvraChatRoutineRunner;
class NuvraChatRuntimeDescriptorApi;
class NuvraChatTableRepository;

// Every service the app builds for one runtime endpoint. The composition
// root makes one per endpoint and hands it whole to its teardown, so a
// teardown never reaches the services of the endpoint that replaced it.
//
// The members are declared in the order the services depend on each other:
// each is destroyed before everything declared above it. The cache services
// (database to runner) and the sync engine exist only with a cache. Runs
// that the views start over the services (an AI request, a send, a table
// apply) may outlive the views: they are counted in `runs`, and the
// teardown frees nothing before they have ended.
struct NuvraChatRuntimeBundle {
    NuvraChatRuntimeBundle();
    ~NuvraChatRuntimeBundle();
    NuvraChatRuntimeBundle(const NuvraChatRuntimeBundle &) = delete;
    NuvraChatRuntimeBundle &operator=(const NuvraChatRuntimeBundle &) = delete;

    NuvraChatRuntimeEndpoint endpoint;

    // Only for a browser-hosted runtime.
    std::shared_ptr<NuvraChatBrowserRuntimeBridge> browserBridge;
    std::shared_ptr<NuvraChatRuntimeDescriptorApi> accountApi;
    std::unique_ptr<NuvraChatFullHistoryDataApi> dataApi;
    std::unique_ptr<NuvraChatStoppableAiApi> aiApi;

    std::shared_ptr<NuvraChatLocalDb> db;
    std::unique_ptr<NuvraChatLocalAiContextSource> contextSource;
    std::unique_ptr<NuvraChatNavRepository> navRepository;
    std::unique_ptr<NuvraChatTableRepository> tableRepository;
    std::unique_ptr<NuvraChatRoutineRepository> routineRepository;
    std::unique_ptr<NuvraChatRoutineRunner> routineRunner;
    // Shared with the composition root, which keeps it across endpoints.
    std::shared_ptr<NuvraChatRoutineNotifications> notifications;
    std::unique_ptr<NuvraChatRoutinePasses> routinePasses;
    std::unique_ptr<NuvraChatRoutineForeground> routines;

    std::unique_ptr<NuvraChatEventSource> eventSource;
    std::unique_ptr<NuvraChatCacheSyncEngine> syncEngine;

    std::unique_ptr<NuvraChatDataController> dataController;
    std::unique_ptr<NuvraChatAuthController> authController;
    // The app's own sidecar (the composition root's, kept across endpoints;
    // none for a runtime the runner does not look after).
    std::shared_ptr<NuvraChatLaunchedRuntime> launchedRuntime;
    // The runs over these services that have not ended yet.
    NuvraChatServiceRuns runs;

    // Context of the bundle's subscriptions.
    QObject context;
    Subscription accountRow;

    // The services stand and the shell is shown.
    bool ready = false;
    // The teardown has begun: nothing new is built or started.
    bool tearingDown = false;
    // The cache start-up has ended (built everything, or given up).
    Completion<void> cacheStartupEnded;
    // The teardown has ended: nothing of the bundle runs any more.
    Completion<void> tornDown;

    bool isBrowserHosted() const { return endpoint.isBrowserHosted(); }
    bool hasCache() const { return db != nullptr; }
};

} // namespace nuvra_chat
