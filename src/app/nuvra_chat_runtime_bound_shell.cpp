#include "nuvra_chat_runtime_bound_shell.h"

#include "core/nuvra_chat_startup_trace.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "core/nuvra_chat_strings.h"
#include "data/ai/cache/nuvra_chat_local_ai_context_source.h"
#include "data/ai/cache/nuvra_chat_table_repository.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"
#include "data/ai/nuvra_chat_stoppable_ai_api.h"
#include "data/ai/routines/nuvra_chat_routine_background.h"
#include "data/ai/routines/nuvra_chat_routine_pass.h"
#include "data/ai/routines/nuvra_chat_routine_repository.h"
#include "data/ai/routines/nuvra_chat_routine_runner.h"
#include "data/controller/nuvra_chat_avatar_resolver.h"
#include "data/controller/nuvra_chat_cache_hooks.h"
#include "data/nav/nuvra_chat_nav_repository.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "nuvra_chat_browser_hydration.h"
#include "nuvra_chat_startup_log.h"
#include "runtime/nuvra_chat_launched_runtime.h"
#include "utils/nuvra_chat_snack_bars.h"
#include "utils/nuvra_chat_url_opener.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QStackedLayout>
#include <QTimer>

#include <algorithm>
#include <utility>

#include <time.h>

namespace nuvra_chat
{

namespace
{

const QString kCacheWritesGivenUpNotice =
    QStringLiteral("Some messages could not be saved on this computer. They will be loaded again.");
const QString kDiskFullNotice = QStringLiteral(
    "New messages are not being saved on this computer because the disk is full. Free some space; Nuvra Chat keeps "
    "trying.");

void logStartupFailure(const char *what, const std::exception_ptr &failure = std::current_exception())
{
    qCWarning(logStartup).noquote() << what << redactUrl(userFacingMessage(failure));
}

// Ends the bundle's cache start-up however the coroutine leaves.
struct CacheStartupEnd {
    NuvraChatRuntimeBundle &bundle;
    ~CacheStartupEnd() { bundle.cacheStartupEnded.complete(); }
};

// Holds the notifications until their end has run.
QCoro::Task<> disposeNotifications(std::shared_ptr<NuvraChatRoutineNotifications> notifications)
{
    co_await notifications->dispose();
}

// The runner's check before a checked run: the chat's newest messages from
// the sidecar first. Failures leave the run to the data already cached.
QCoro::Task<> reconcileBeforeRun(NuvraChatRuntimeBundle *bundle, QString chatId)
{
    if (bundle->tearingDown || !bundle->syncEngine)
        co_return;
    try {
        co_await bundle->syncEngine->reconcileChat(chatId);
    } catch (...) {
        logStartupFailure("Pulling a routine's chat before its run failed:");
    }
}

// Find-or-launch again with a fresh token (a sidecar that has exited, or
// whose port another user's program took), and move the app to where it came
// up: a new address or token rebuilds the services for it.
QCoro::Task<NuvraChatRenewalOutcome> renewThrough(std::shared_ptr<NuvraChatRuntimeBridge> bridge,
                                                  QPointer<NuvraChatRuntimeBoundShell> shell)
{
    const NuvraChatRenewedEndpoint renewed = co_await bridge->renewEndpoint();
    if (!shell)
        co_return NuvraChatRenewalOutcome::NotFound;
    co_return shell->adoptRenewedEndpoint(renewed);
}

// The sidecar's clients of a bundle stop: requests in flight fail at once.
void closeSidecarClients(NuvraChatRuntimeBundle &bundle)
{
    if (auto *http = dynamic_cast<HttpNuvraChatAuthApi *>(bundle.accountApi.get()))
        http->close();
    if (auto *http = dynamic_cast<HttpNuvraChatDataApi *>(bundle.dataApi.get()))
        http->close();
}

QCoro::Task<std::optional<QString>> launchedExitThrough(std::shared_ptr<NuvraChatRuntimeBridge> bridge)
{
    co_return co_await bridge->launchedRuntimeExit();
}

QCoro::Task<bool> endLaunchedThrough(std::shared_ptr<NuvraChatRuntimeBridge> bridge)
{
    co_return co_await bridge->endLaunchedRuntime();
}

// A clock that goes on while the system sleeps.
std::chrono::milliseconds bootClockNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return std::chrono::milliseconds(qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

} // namespace

namespace detail
{

bool shouldReconnectEventsOnActivation(std::optional<std::chrono::milliseconds> away,
                                       std::chrono::milliseconds resumeAbsence, bool streamConnected)
{
    return !streamConnected || (away && *away >= resumeAbsence);
}

} // namespace detail

NuvraChatRuntimeBundle::NuvraChatRuntimeBundle() = default;
NuvraChatRuntimeBundle::~NuvraChatRuntimeBundle() = default;

NuvraChatRuntimeBoundShell::NuvraChatRuntimeBoundShell(NuvraChatStartupResources resources,
                                                       NuvraChatCompositionOptions options, QWidget *parent)
    : QWidget(parent), m_resources(std::move(resources)), m_options(std::move(options))
{
    setObjectName(QStringLiteral("nuvra_chat-runtime-bound-shell"));
    m_stack = new QStackedLayout(this);
    m_stack->setContentsMargins(0, 0, 0, 0);
    m_placeholder = new NuvraChatStartupPlaceholder(this);
    m_stack->addWidget(m_placeholder);

    m_notifications =
        m_options.makeNotifications ? m_options.makeNotifications() : std::make_shared<NuvraChatRoutineNotifications>();
    if (m_options.runtimeBridge) {
        NuvraChatRuntimeRecoveryTimings timings = m_options.runtimeRecovery;
        timings.initialBackoff = m_options.eventBusTimings.initialBackoff;
        timings.maxBackoff = m_options.eventBusTimings.maxBackoff;
        const std::shared_ptr<NuvraChatRuntimeBridge> bridge = m_options.runtimeBridge;
        const QPointer<NuvraChatRuntimeBoundShell> self(this);
        m_launched = std::make_shared<NuvraChatLaunchedRuntime>(
            NuvraChatLaunchedRuntime::Actions{
                .exitOf = [bridge] { return launchedExitThrough(bridge); },
                .renew = [bridge, self] { return renewThrough(bridge, self); },
                .endLaunched = [bridge] { return endLaunchedThrough(bridge); },
            },
            timings);
    }
    createControllers();
    m_tapSubscription = m_notifications->taps().listen(
        this, [this](const NuvraChatRoutineNotificationPayload &payload) { handleRoutineNotificationTap(payload); });
    detach(initializeNuvraChatRoutineBackgroundWork(), QStringLiteral("Background routine set-up"));
    if (qGuiApp)
        connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
                &NuvraChatRuntimeBoundShell::handleApplicationState);
    // A window that stays in front through a suspend sees no activation:
    // the system's own word on waking counts as a resume. Without a system
    // bus (or a login manager) nothing arrives.
    QDBusConnection resumeBus = m_options.systemResumeBus ? *m_options.systemResumeBus : QDBusConnection::systemBus();
    if (resumeBus.isConnected())
        resumeBus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                          QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"), this,
                          SLOT(handlePrepareForSleep(bool)));
}

NuvraChatRuntimeBoundShell::~NuvraChatRuntimeBoundShell()
{
    if (m_disposed)
        return;
    m_disposed = true;
    m_tapSubscription.cancel();
    if (m_launched)
        m_launched->dispose();
    retireBundle(std::exchange(m_adopting, nullptr), nullptr, true);
    retireCurrent(nullptr, true);
    detach(disposeNotifications(m_notifications), QStringLiteral("Routine notifications end"));
}

void NuvraChatRuntimeBoundShell::createControllers()
{
    m_current = makeBundle(m_resources.localDb);
    detach(initializeLocalCache(this, m_current), QStringLiteral("Cache start-up"));
}

std::shared_ptr<NuvraChatRuntimeBundle> NuvraChatRuntimeBoundShell::makeBundle(std::shared_ptr<NuvraChatLocalDb> db)
{
    auto bundle = std::make_shared<NuvraChatRuntimeBundle>();
    bundle->endpoint = m_resources.endpoint;
    bundle->notifications = m_notifications;
    const QUrl baseUri(bundle->endpoint.baseURL);
    const QString token = bundle->endpoint.apiToken;
    if (bundle->isBrowserHosted()) {
        auto bridge =
            m_options.browserBridge ? m_options.browserBridge : std::make_shared<StubNuvraChatBrowserRuntimeBridge>();
        bundle->browserBridge = bridge;
        bundle->accountApi = std::make_shared<NuvraChatBrowserRuntimeAuthApi>(bundle->endpoint.baseURL, token, bridge,
                                                                              m_options.browserAuthPollInterval);
        bundle->dataApi = std::make_unique<NuvraChatBrowserRuntimeDataApi>(bridge);
    } else {
        bundle->accountApi = std::make_shared<HttpNuvraChatAuthApi>(baseUri, token);
        bundle->dataApi = std::make_unique<HttpNuvraChatDataApi>(baseUri, token);
    }
    bundle->authController = std::make_unique<NuvraChatAuthController>(bundle->accountApi, m_options.authTimings);
    if (auto *http = dynamic_cast<HttpNuvraChatDataApi *>(bundle->dataApi.get())) {
        NuvraChatAuthController *auth = bundle->authController.get();
        // A request past its deadline: the account read tells whether the
        // sidecar still answers at all.
        connect(http, &HttpNuvraChatDataApi::requestTimedOut, auth, [auth] { auth->checkSidecarNow(); });
        // Found silent: a send waiting for the sidecar's word fails now (the
        // composer keeps its draft) instead of at its own, far deadline.
        connect(auth, &ChangeNotifier::changed, http, [auth, http, silent = false]() mutable {
            const bool now = auth->isSidecarNotResponding();
            if (now && !silent)
                http->failSendsAwaitingAnswer();
            silent = now;
        });
    }
    if (m_launched && !bundle->isBrowserHosted()) {
        bundle->launchedRuntime = m_launched;
        NuvraChatLaunchedRuntime *launched = m_launched.get();
        NuvraChatAuthController *auth = bundle->authController.get();
        // Another user's program on the sidecar's port got nothing (the
        // guard refused the token): the app goes back through the launcher
        // for a sidecar with a fresh token elsewhere.
        const QUrl origin = nuvraChatUrlOrigin(QUrl(bundle->endpoint.baseURL));
        connect(
            &NuvraChatSidecarListenerGuard::instance(), &NuvraChatSidecarListenerGuard::foreignListener, auth,
            [auth, launched, origin](const QUrl &refused) {
                if (!auth->isDisposed() && refused == origin)
                    launched->noteAnotherUserListens();
            },
            Qt::QueuedConnection);
        // Out of reach: perhaps the sidecar the runner launched has ended,
        // and it is launched again.
        connect(auth, &ChangeNotifier::changed, launched, [auth, launched] {
            if (auth->hasRuntimeConnectionIssue())
                launched->setReachable(false);
            else if (auth->loaded())
                launched->setReachable(true);
        });
    }
    std::unique_ptr<NuvraChatAiApi> ai =
        m_options.makeAiApi ? m_options.makeAiApi()
                            : std::make_unique<NuvraChatCloudAiApi>(NuvraChatCloudAiApi::fromEnvironment());
    bundle->aiApi = std::make_unique<NuvraChatStoppableAiApi>(std::move(ai));
    bundle->dataController = std::make_unique<NuvraChatDataController>(
        !bundle->isBrowserHosted(), bundle->dataApi.get(), m_options.dataControllerTimings);
    // Addresses of this sidecar carry its token: they never leave the app.
    UrlOpener::shared().setSidecar(baseUri, token);
    bundle->db = std::move(db);
    return bundle;
}

void NuvraChatRuntimeBoundShell::buildCacheServices(NuvraChatRuntimeBundle &bundle,
                                                    const NuvraChatCompositionOptions &options)
{
    NuvraChatLocalDb &db = *bundle.db;
    bundle.contextSource = std::make_unique<NuvraChatLocalAiContextSource>(db);
    bundle.navRepository = std::make_unique<NuvraChatNavRepository>(db);
    bundle.tableRepository = std::make_unique<NuvraChatTableRepository>(db);
    bundle.routineRepository = std::make_unique<NuvraChatRoutineRepository>(db);
    // The runner lives inside the bundle, so the bundle outlives every call
    // of its hook.
    NuvraChatRuntimeBundle *owner = &bundle;
    bundle.routineRunner = std::make_unique<NuvraChatRoutineRunner>(
        db, *bundle.routineRepository, *bundle.tableRepository, *bundle.aiApi,
        [owner](NuvraChatRoutine routine) { return reconcileBeforeRun(owner, routine.chatId); });
    bundle.routinePasses = std::make_unique<NuvraChatRoutinePasses>(
        *bundle.routineRepository, *bundle.routineRunner, *bundle.notifications,
        options.routinePassLockPath.isEmpty() ? nuvraChatRoutinePassLockPath() : options.routinePassLockPath);
}

void NuvraChatRuntimeBoundShell::dropCacheServices(NuvraChatRuntimeBundle &bundle)
{
    bundle.routinePasses.reset();
    bundle.routineRunner.reset();
    bundle.routineRepository.reset();
    bundle.tableRepository.reset();
    bundle.navRepository.reset();
    bundle.contextSource.reset();
}

QCoro::Task<> NuvraChatRuntimeBoundShell::initializeLocalCache(QPointer<NuvraChatRuntimeBoundShell> self,
                                                               std::shared_ptr<NuvraChatRuntimeBundle> bundle)
{
    CacheStartupEnd end{*bundle};
    if (bundle->tearingDown || !self)
        co_return;
    if (bundle->db && bundle == self->m_adopting) {
        buildCacheServices(*bundle, self->m_options);
        const bool stored = co_await storeWorkForAdoption(self, bundle);
        if (!stored || !self || self->m_disposed || bundle != self->m_adopting)
            co_return;
    } else if (bundle->db) {
        buildCacheServices(*bundle, self->m_options);
        // The first statement that reaches the database: a cache that cannot
        // be decrypted or read fails here, and the app goes on without it.
        try {
            markStartupPhase("bound shell: reading the navigation");
            co_await bundle->navRepository->ensureNav();
            markStartupPhase("bound shell: navigation read");
        } catch (...) {
            logStartupFailure("The cache cannot be used; running without it:");
            noteNuvraChatCacheUseFailure();
            dropCacheServices(*bundle);
            bundle->db->close();
            bundle->db.reset();
        }
        if (bundle->tearingDown || !self)
            co_return;
    }
    if (!bundle->db) {
        self->showShell(bundle);
        self->resumeCarriedWork();
        self->tellRunningWithoutCache(*bundle);
        if (!bundle->isBrowserHosted())
            co_await bundle->dataController->reload();
        co_return;
    }
    if (bundle == self->m_adopting)
        self->takeOverWindow(bundle);
    self->m_cacheNotice.clear();

    NuvraChatLocalDb &db = *bundle->db;
    const NuvraChatAvatarResolver resolver(QUrl(bundle->endpoint.baseURL), trimWs(bundle->endpoint.apiToken));
    if (bundle->isBrowserHosted())
        bundle->eventSource = std::make_unique<NuvraChatBrowserRuntimeEventBus>(bundle->browserBridge,
                                                                                self->m_options.browserEventBusTimings);
    else
        bundle->eventSource = std::make_unique<SidecarEventBus>(
            bundle->endpoint.apiToken, QUrl(bundle->endpoint.baseURL), self->m_options.eventBusTimings);
    bundle->syncEngine = std::make_unique<NuvraChatCacheSyncEngine>(
        *bundle->accountApi, *bundle->dataApi, db, bundle->eventSource->events(), self->m_options.syncTimings);
    // Writes that kept failing (a full disk, say) leave the cache behind the
    // sidecar: said once, not at every batch.
    NuvraChatCacheSyncEngine *engine = bundle->syncEngine.get();
    QObject::connect(engine, &NuvraChatCacheSyncEngine::writesGivenUp, &bundle->context,
                     [engine, told = false](int) mutable {
                         // A full disk is said for as long as it lasts.
                         if (engine->isDiskFull() || std::exchange(told, true))
                             return;
                         AppSnackBars::showError(kCacheWritesGivenUpNotice);
                     });
    QObject::connect(engine, &NuvraChatCacheSyncEngine::diskFullChanged, &bundle->context,
                     [shell = self](bool full) {
                         if (!shell || shell->m_disposed)
                             return;
                         if (full)
                             shell->m_diskFullNotice.show(kDiskFullNotice);
                         else
                             shell->m_diskFullNotice.clear();
                     });
    // A sidecar that was late or restarting is pulled from again once its
    // event stream answers; a full history waits for its first answer.
    if (auto *bus = dynamic_cast<SidecarEventBus *>(bundle->eventSource.get())) {
        engine->followEventBus(*bus);
        // What the event stream brings shows the sidecar alive: the link
        // controller's check for a silent sidecar waits.
        NuvraChatAuthController *auth = bundle->authController.get();
        QObject::connect(bus, &SidecarEventBus::sidecarAnswered, auth, [auth] { auth->noteSidecarAnswered(); });
        // A stream that goes unanswered while reads still work: the strip
        // over the messages says that updates have stopped.
        QObject::connect(bus, &SidecarEventBus::updatesStoppedChanged, auth,
                         [auth](bool stopped) { auth->setUpdatesStopped(stopped); });
    }

    // The drafts typed without the cache are stored before the shell reads
    // the navigation, so that its composers start from them.
    if (self->m_carriedWork) {
        auto storing = storeCarriedWork(*bundle->navRepository, *self->m_carriedWork);
        try {
            co_await std::move(storing);
        } catch (...) {
            logStartupFailure("Storing the drafts typed without the cache failed:");
        }
        if (bundle->tearingDown || !self)
            co_return;
    }
    self->showShell(bundle);
    self->resumeCarriedWork();
    markStartupPhase("bound shell: shell shown");
    bundle->routines = std::make_unique<NuvraChatRoutineForeground>(*bundle->routineRepository, *bundle->routinePasses,
                                                                    *bundle->notifications, *bundle->navRepository,
                                                                    self->m_options.routineTimings);
    bundle->routines->start();
    if (self->m_pendingTap) {
        const NuvraChatRoutineNotificationPayload tap = *self->m_pendingTap;
        self->m_pendingTap.reset();
        detach(bundle->routines->handleTap(tap), QStringLiteral("Routine notification tap"));
    }

    nuvraChatEnableLocalCache(*bundle->dataController, db, *bundle->contextSource, *bundle->syncEngine, resolver);
    markStartupPhase("bound shell: data controller on the cache");
    NuvraChatAuthController *auth = bundle->authController.get();
    bundle->accountRow =
        db.watchPrimaryAccount().listen(&bundle->context, [auth](const std::optional<CachedAccount> &row) {
            if (row && !auth->isDisposed())
                auth->applyPersistedIdentity(detail::decodeOwnJids(row->ownJidsJson), row->selfPushName);
        });

    if (auto *browserData = dynamic_cast<NuvraChatBrowserRuntimeDataApi *>(bundle->dataApi.get())) {
        try {
            co_await hydrateNuvraChatBrowserRuntimeSnapshotFromCache(db, *browserData);
        } catch (...) {
            logStartupFailure("Handing the cache to the browser runtime failed:");
        }
        if (bundle->tearingDown)
            co_return;
    }
    // Follows the event stream from here on and runs the first reconcile.
    co_await bundle->syncEngine->start();
}

void NuvraChatRuntimeBoundShell::tellRunningWithoutCache(const NuvraChatRuntimeBundle &bundle)
{
    if (bundle.isBrowserHosted())
        return;
    const QString passing = nuvraChatCacheUnavailableNotice(nuvraChatLastCacheOpenFailureKind());
    if (!passing.isEmpty() && m_options.cacheOpener) {
        // Never a wrong key: the cache is left as it is and opened again.
        m_cacheNotice.show(passing);
        scheduleCacheRetry();
        return;
    }
    m_cacheNotice.clear();
    // Said once, in the window, not only in the log.
    if (!std::exchange(m_toldNoCache, true))
        AppSnackBars::showInfo(nuvraChatNoCacheNotice(nuvraChatLastCacheOpenFailure()), true);
}

void NuvraChatRuntimeBoundShell::scheduleCacheRetry()
{
    if (std::exchange(m_cacheRetryScheduled, true))
        return;
    const int doublings = std::min(m_cacheRetries++, 3);
    QTimer::singleShot(m_options.cacheRetryDelay * (1 << doublings), this, [this] {
        detach(retryCache(this, m_options.cacheOpener), QStringLiteral("Opening the cache again"));
    });
}

QCoro::Task<> NuvraChatRuntimeBoundShell::retryCache(QPointer<NuvraChatRuntimeBoundShell> self,
                                                     NuvraChatLocalDbOpener opener)
{
    std::shared_ptr<NuvraChatLocalDb> db = co_await openNuvraChatStartupLocalDb(std::move(opener));
    // Gone, or the services found the cache meanwhile (a new endpoint's).
    if (!self || self->m_disposed || (self->m_current && self->m_current->db) || self->m_adopting) {
        if (db)
            db->close();
        if (self)
            self->m_cacheRetryScheduled = false;
        co_return;
    }
    self->m_cacheRetryScheduled = false;
    if (db) {
        qCInfo(logStartup) << "The cache opened; building the services over it";
        self->adoptCache(std::move(db));
        co_return;
    }
    if (self->m_current)
        self->tellRunningWithoutCache(*self->m_current);
}

void NuvraChatRuntimeBoundShell::adoptCache(std::shared_ptr<NuvraChatLocalDb> db)
{
    m_cacheRetries = 0;
    // Nothing of the user's work is stored yet, and the cache may not take
    // it (the disk filled again, say): the window stays as it is until it
    // has, and the new services are built meanwhile.
    m_adopting = makeBundle(std::move(db));
    detach(initializeLocalCache(this, m_adopting), QStringLiteral("Cache start-up"));
}

namespace
{

// The parts of the work that the cache keeps.
bool sameStoredWork(const NuvraChatShellWork &a, const NuvraChatShellWork &b)
{
    return a.selectedChatId == b.selectedChatId && a.composerDrafts == b.composerDrafts && a.aiPrompt == b.aiPrompt &&
           a.unconfirmedSends == b.unconfirmedSends;
}

// How a write ended: its failure, or none.
struct WriteOutcome {
    std::exception_ptr failure;
};

QCoro::Task<WriteOutcome> outcomeOf(QCoro::Task<> write)
{
    try {
        co_await std::move(write);
    } catch (...) {
        co_return WriteOutcome{std::current_exception()};
    }
    co_return WriteOutcome{};
}

} // namespace

QCoro::Task<bool> NuvraChatRuntimeBoundShell::storeWorkForAdoption(QPointer<NuvraChatRuntimeBoundShell> self,
                                                                   std::shared_ptr<NuvraChatRuntimeBundle> bundle)
{
    const auto gone = [&self, &bundle] { return !self || self->m_disposed || bundle->tearingDown; };
    // Work done while a store was on its way is stored in turn, a few times
    // at most: what changes after the last one is handed over in memory.
    for (int stores = 0;;) {
        const NuvraChatShellWork work = self->shownWork();
        // The first statement that reaches the database, then the work.
        bool navRead = false;
        std::exception_ptr failure;
        try {
            auto nav = bundle->navRepository->ensureNav();
            co_await std::move(nav);
            navRead = true;
            auto storing = storeCarriedWork(*bundle->navRepository, work);
            co_await std::move(storing);
        } catch (...) {
            noteNuvraChatCacheUseFailure();
            failure = std::current_exception();
        }
        if (gone())
            co_return false;
        if (!failure) {
            if (++stores >= 4 || sameStoredWork(work, self->shownWork()))
                co_return true;
            continue;
        }
        if (navRead && nuvraChatLastCacheOpenFailureKind() == NuvraChatStorageFailure::other) {
            // Not for want of room or of the file: the work goes on in
            // memory over the cache's services.
            logStartupFailure("Storing the work done without the cache failed:", failure);
            co_return true;
        }
        // The window goes on without the cache, and the cache is opened
        // anew later when the cause may pass (a connection whose writes
        // failed for a full disk can keep failing once there is room).
        logStartupFailure(navRead ? "Storing the work done without the cache failed; it stays in the window:"
                                  : "The cache cannot be used; running without it:",
                          failure);
        self->retireBundle(std::exchange(self->m_adopting, nullptr), nullptr, false);
        if (self->m_current)
            self->tellRunningWithoutCache(*self->m_current);
        co_return false;
    }
}

void NuvraChatRuntimeBoundShell::takeOverWindow(const std::shared_ptr<NuvraChatRuntimeBundle> &bundle)
{
    qCInfo(logStartup) << "The work done without the cache is stored; the services over the cache take the window";
    carryWork();
    m_resources.localDb = bundle->db;
    m_adopting.reset();
    retireCurrent(bundle->db, false);
    m_current = bundle;
}

QCoro::Task<> NuvraChatRuntimeBoundShell::storeCarriedWork(NuvraChatNavRepository &navigation, NuvraChatShellWork work)
{
    std::exception_ptr failure;
    const auto note = [&failure](const WriteOutcome &outcome) {
        if (!failure)
            failure = outcome.failure;
    };
    // The open chat first: the window shows it, whatever else fails.
    if (work.selectedChatId) {
        note(co_await outcomeOf(navigation.selectChat(work.selectedChatId)));
        if (!work.aiPrompt.isEmpty())
            note(co_await outcomeOf(navigation.setAiInstructionDraftForChat(*work.selectedChatId, work.aiPrompt)));
    }
    for (auto it = work.composerDrafts.cbegin(); it != work.composerDrafts.cend(); ++it)
        note(co_await outcomeOf(navigation.setComposerDraftForChat(it.key(), it.value())));
    // Beside the drafts, so that the services over the cache say again that
    // those texts may have gone.
    QHash<QString, QList<NuvraChatDataController::UnconfirmedSend>> kept;
    for (const auto &send : std::as_const(work.unconfirmedSends))
        kept[send.chatId].append(send);
    for (auto it = kept.cbegin(); it != kept.cend(); ++it)
        note(co_await outcomeOf(
            navigation.setComposerUnconfirmedSends(it.key(), detail::unconfirmedSendsJson(it.value()))));
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> NuvraChatRuntimeBoundShell::storeWorkAtQuit()
{
    // Only a window without the cache holds work that is not stored, and
    // only a cache kept from it for a passing reason may take it now.
    if (!m_current || m_current->db || !m_options.cacheOpener || !(m_adopting || m_cacheNotice.isActive()))
        co_return;
    const NuvraChatShellWork work = shownWork();
    if (!work.selectedChatId && work.composerDrafts.isEmpty() && work.unconfirmedSends.isEmpty())
        co_return;
    std::shared_ptr<NuvraChatLocalDb> opened;
    if (!m_adopting)
        opened = co_await openNuvraChatStartupLocalDb(m_options.cacheOpener);
    const std::shared_ptr<NuvraChatLocalDb> db = m_adopting ? m_adopting->db : opened;
    if (!db)
        co_return;
    try {
        NuvraChatNavRepository navigation(*db);
        auto nav = navigation.ensureNav();
        co_await std::move(nav);
        auto storing = storeCarriedWork(navigation, work);
        co_await std::move(storing);
        qCInfo(logStartup) << "The work done without the cache is stored at quit";
    } catch (...) {
        logStartupFailure("Storing the work done without the cache at quit failed:");
    }
    if (opened)
        opened->close();
}

NuvraChatShellWork NuvraChatRuntimeBoundShell::shownWork() const
{
    if (auto *shell = qobject_cast<NuvraChatShell *>(m_content.data()))
        return shell->work();
    return {};
}

void NuvraChatRuntimeBoundShell::resumeCarriedWork()
{
    if (!m_carriedWork)
        return;
    if (auto *shell = qobject_cast<NuvraChatShell *>(m_content.data())) {
        shell->resumeWork(*m_carriedWork);
        const QPointer<NuvraChatShell> shown = shell;
        m_keyHolder.handTo(shell, [shown]() -> QWidget * {
            if (!shown)
                return nullptr;
            QWidget *focused = shown->window()->focusWidget();
            return focused && shown->isAncestorOf(focused) ? focused : shown->mainField();
        });
    }
    m_carriedWork.reset();
}

void NuvraChatRuntimeBoundShell::showShell(const std::shared_ptr<NuvraChatRuntimeBundle> &bundle)
{
    bundle->ready = true;
    NuvraChatShellServices services;
    services.authController = bundle->authController.get();
    services.dataController = bundle->dataController.get();
    services.aiApi = bundle->aiApi.get();
    services.navRepository = bundle->navRepository.get();
    services.tableRepository = bundle->tableRepository.get();
    services.routineRepository = bundle->routineRepository.get();
    services.routineRunner = bundle->routineRunner.get();
    services.launchedRuntime = bundle->launchedRuntime.get();
    services.runs = &bundle->runs;
    const NuvraChatShellFactory factory = m_options.shellFactory ? m_options.shellFactory : nuvraChatMainShellFactory();
    m_content = factory(services, this);
    m_stack->addWidget(m_content);
    m_stack->setCurrentWidget(m_content);
    // The desktop notification service is asked once the window has had its
    // turn to draw: it is not needed for the first frame, and where there is
    // none (or it is slow) its failure is only logged. Until then a
    // notification shown asks the service itself.
    if (!std::exchange(m_notificationsStarted, true))
        QTimer::singleShot(0, this, [this] {
            detach(initializeRoutineNotifications(), QStringLiteral("Routine notifications start"));
        });
    emit runtimeReady();
}

void NuvraChatRuntimeBoundShell::setResources(NuvraChatStartupResources resources)
{
    if (m_disposed)
        return;
    const bool sameRuntime = resources.endpoint.sameRuntimeAs(m_resources.endpoint);
    if (sameRuntime) {
        // The running services keep the database they started with; a
        // second one opened meanwhile would otherwise stay open for nobody.
        if (resources.localDb && m_current && resources.localDb != m_current->db &&
            resources.localDb != m_resources.localDb)
            resources.localDb->close();
        m_resources.endpoint = resources.endpoint;
        return;
    }
    m_resources = std::move(resources);
    // The cache that was being adopted for the old runtime is opened again
    // for the new one.
    retireBundle(std::exchange(m_adopting, nullptr), m_resources.localDb, false);
    // A runtime that came up anew (relaunched after a crash, Retry) gets a
    // shell of its own: the user carries on where they were, keyboard too.
    carryWork();
    retireCurrent(m_resources.localDb, false);
    createControllers();
}

void NuvraChatRuntimeBoundShell::carryWork()
{
    if (auto *shell = qobject_cast<NuvraChatShell *>(m_content.data()))
        m_carriedWork = shell->work();
}

NuvraChatRenewalOutcome NuvraChatRuntimeBoundShell::adoptRenewedEndpoint(const NuvraChatRenewedEndpoint &renewed)
{
    if (m_disposed)
        return NuvraChatRenewalOutcome::NotFound;
    // The address of a runner that found no sidecar is only where it looked
    // first: services moved there would be refused again (another user's
    // program holds it) or find nothing, and the cached view would go for
    // an empty shell each time.
    if (!renewed.found)
        return renewed.portsHeldByAnotherUser ? NuvraChatRenewalOutcome::PortsHeldByAnotherUser
                                              : NuvraChatRenewalOutcome::NotFound;
    if (!renewed.endpoint.sameRuntimeAs(m_resources.endpoint)) {
        qCInfo(logStartup) << "The runtime came up anew; rebuilding the services for it";
        // The cache the running services use (none when it could not be used).
        std::shared_ptr<NuvraChatLocalDb> db = m_current ? m_current->db : m_resources.localDb;
        setResources(NuvraChatStartupResources{renewed.endpoint, std::move(db)});
    }
    return NuvraChatRenewalOutcome::Found;
}

void NuvraChatRuntimeBoundShell::retireCurrent(const std::shared_ptr<NuvraChatLocalDb> &keptDb, bool quitting)
{
    if (!m_current)
        return;
    std::shared_ptr<NuvraChatRuntimeBundle> bundle = std::move(m_current);
    m_current.reset();
    // The next services say it again should their writes fail too.
    m_diskFullNotice.clear();
    // The shell reads the controllers: it goes first. Keys typed until the
    // next one's field takes the keyboard are kept for that field.
    if (m_carriedWork && m_carriedWork->keyboard != NuvraChatShellWork::Keyboard::elsewhere && !quitting)
        m_keyHolder.hold(window());
    if (m_content) {
        m_stack->removeWidget(m_content);
        delete m_content;
    }
    m_stack->setCurrentWidget(m_placeholder);
    retireBundle(std::move(bundle), keptDb, quitting);
}

void NuvraChatRuntimeBoundShell::retireBundle(std::shared_ptr<NuvraChatRuntimeBundle> bundle,
                                              const std::shared_ptr<NuvraChatLocalDb> &keptDb, bool quitting)
{
    if (!bundle)
        return;
    bundle->tearingDown = true;
    bundle->authController->dispose();
    bundle->dataController->dispose();
    const bool closeDb = bundle->db && bundle->db != keptDb;
    m_teardowns.push_back(bundle->tornDown);
    detach(tearDown(std::move(bundle), closeDb, quitting), QStringLiteral("Runtime teardown"));
}

QCoro::Task<> NuvraChatRuntimeBoundShell::tearDown(std::shared_ptr<NuvraChatRuntimeBundle> bundle, bool closeDb,
                                                   bool quitting)
{
    bundle->accountRow.cancel();
    // The runs the views started (an AI request, a send, a table apply)
    // go on after the views went, over these services: nothing is closed or
    // freed before they end. At quit everything is cut short first: the AI
    // calls and the sidecar's requests that the runs, a routine pass and the
    // engine's fetches await fail at once (each run stores its failure), so
    // a sidecar that never answers (stopped, or a port whose listener takes
    // no more connections) holds up no step below.
    if (quitting) {
        bundle->aiApi->stopCalls();
        closeSidecarClients(*bundle);
    }
    // A routine pass or a tapped routine in flight ends before the runner,
    // the repositories and the database go.
    if (bundle->routines)
        co_await bundle->routines->stop();
    // The engine goes before the APIs it calls and the database it writes.
    if (bundle->syncEngine)
        co_await bundle->syncEngine->dispose();
    if (bundle->eventSource)
        co_await bundle->eventSource->dispose();
    co_await bundle->runs.idle();
    co_await bundle->cacheStartupEnded.wait();
    if (closeDb && bundle->db)
        bundle->db->close();
    closeSidecarClients(*bundle);
    bundle->tornDown.complete();
}

QCoro::Task<> NuvraChatRuntimeBoundShell::shutdown()
{
    if (!m_disposed) {
        m_disposed = true;
        m_tapSubscription.cancel();
        if (m_launched)
            m_launched->dispose();
        auto storing = storeWorkAtQuit();
        co_await std::move(storing);
        retireBundle(std::exchange(m_adopting, nullptr), nullptr, true);
        retireCurrent(nullptr, true);
        co_await m_notifications->dispose();
    }
    const std::vector<Completion<void>> teardowns = m_teardowns;
    for (const Completion<void> &teardown : teardowns)
        co_await teardown.wait();
}

void NuvraChatRuntimeBoundShell::handleApplicationState(Qt::ApplicationState state)
{
    const bool resumed = state == Qt::ApplicationActive;
    std::optional<std::chrono::milliseconds> away;
    if (!resumed) {
        if (!m_inactiveSince)
            m_inactiveSince = bootClockNow();
    } else if (m_inactiveSince) {
        away = bootClockNow() - *m_inactiveSince;
        m_inactiveSince.reset();
    }
    if (!m_current)
        return;
    m_current->dataController->setAppForeground(resumed);
    if (!resumed)
        return;
    if (auto *bus = dynamic_cast<SidecarEventBus *>(m_current->eventSource.get());
        bus && detail::shouldReconnectEventsOnActivation(away, m_options.resumeAbsence, bus->isConnected()))
        bus->kick();
    // Switching windows is not coming back: the minute timer keeps routines on
    // time while the user works, so only a real absence starts a pass at once.
    if (m_current->routines && away && *away >= m_options.resumeAbsence)
        m_current->routines->startPass(QStringLiteral("resume"));
}

void NuvraChatRuntimeBoundShell::handlePrepareForSleep(bool sleeping)
{
    if (sleeping || !m_current)
        return;
    if (auto *bus = dynamic_cast<SidecarEventBus *>(m_current->eventSource.get()))
        bus->kick();
}

void NuvraChatRuntimeBoundShell::handleRoutineNotificationTap(const NuvraChatRoutineNotificationPayload &payload)
{
    if (m_disposed)
        return;
    if (!m_current || !m_current->routines) {
        // The cache services do not exist yet: handled once they do.
        m_pendingTap = payload;
        return;
    }
    detach(m_current->routines->handleTap(payload), QStringLiteral("Routine notification tap"));
}

QCoro::Task<> NuvraChatRuntimeBoundShell::initializeRoutineNotifications()
{
    const std::shared_ptr<NuvraChatRoutineNotifications> notifications = m_notifications;
    QPointer<NuvraChatRuntimeBoundShell> self = this;
    co_await notifications->initialize();
    const auto launch = co_await notifications->takeLaunchPayload();
    if (launch && self)
        self->handleRoutineNotificationTap(*launch);
}

} // namespace nuvra_chat
