#pragma once

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_stream.h"
#include "data/ai/routines/nuvra_chat_routine_notifications.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "data/sync/nuvra_chat_cache_sync_engine.h"
#include "nuvra_chat_key_holder.h"
#include "nuvra_chat_routine_foreground.h"
#include "nuvra_chat_runtime_bundle.h"
#include "nuvra_chat_shell_seam.h"
#include "nuvra_chat_startup_resources.h"
#include "runtime/browser/nuvra_chat_browser_runtime.h"
#include "runtime/nuvra_chat_auth_controller.h"
#include "runtime/nuvra_chat_launched_runtime.h"
#include "runtime/nuvra_chat_runtime_event_bus.h"

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QStackedLayout;

namespace nuvra_chat
{

class NuvraChatAiApi;

// How the composition root builds its services; the defaults are the app's.
struct NuvraChatCompositionOptions {
    // The main window's content; empty: the app's main shell.
    NuvraChatShellFactory shellFactory;
    // The routine notifications; empty: the desktop's notification service.
    std::function<std::shared_ptr<NuvraChatRoutineNotifications>()> makeNotifications;
    // The page bridge of a browser-hosted runtime; null: the stub, which
    // fails every call (the desktop has no page).
    std::shared_ptr<NuvraChatBrowserRuntimeBridge> browserBridge;
    // Asked where the runtime is; the composition root asks it again to
    // relaunch a sidecar that has exited and how that sidecar ended. None:
    // nothing is relaunched (the shell host sets its own).
    std::shared_ptr<NuvraChatRuntimeBridge> runtimeBridge;
    // The relaunch of a sidecar that exited and the renewal after another
    // user's program took its ports. Their back-off is the event stream's
    // (`eventBusTimings`); the rest is taken from here.
    NuvraChatRuntimeRecoveryTimings runtimeRecovery;
    // The AI client of each endpoint's services; empty: the cloud client of
    // the process-wide backend client.
    std::function<std::unique_ptr<NuvraChatAiApi>()> makeAiApi;
    // Empty: the user-wide lock file of routine passes.
    QString routinePassLockPath;
    NuvraChatRoutineForegroundTimings routineTimings;
    NuvraChatAuthControllerTimings authTimings;
    SidecarEventBusTimings eventBusTimings;
    NuvraChatBrowserRuntimeEventBusTimings browserEventBusTimings;
    std::chrono::milliseconds browserAuthPollInterval{500};
    NuvraChatDataControllerTimings dataControllerTimings;
    NuvraChatCacheSyncTimings syncTimings;
    // The window must have been in the background at least this long for
    // its return to count as a resume that reconnects the event stream and
    // runs the due routines at once.
    std::chrono::milliseconds resumeAbsence{std::chrono::seconds(60)};
    // Where the system says it woke from a suspend ("PrepareForSleep" of
    // the login manager); none: the system bus.
    std::optional<QDBusConnection> systemResumeBus;
    // Opens the cache again after it could not be opened (or first used)
    // for a passing reason (a full disk, a file held elsewhere): first after
    // cacheRetryDelay, then twice as long each time, up to 8 times as long.
    // Empty: the cache is not opened again (the shell host sets its opener).
    NuvraChatLocalDbOpener cacheOpener;
    std::chrono::milliseconds cacheRetryDelay{std::chrono::seconds(5)};
};

namespace detail
{

// Whether the window's return reconnects the event stream: only after a
// real absence (the time away, a suspend included, is known and long
// enough) or when the stream is known to be down. A mere change of the
// active window (alt-tab) is no resume.
bool shouldReconnectEventsOnActivation(std::optional<std::chrono::milliseconds> away,
                                       std::chrono::milliseconds resumeAbsence, bool streamConnected);

} // namespace detail

// The composition root: for the runtime endpoint of its resources it builds
// every client, controller and repository, wires them together, shows the
// main shell with them, feeds it the app's foreground state, rebuilds
// everything for a new endpoint and tears everything down when it goes.
// Until the services stand it shows the start-up placeholder.
//
// A cache that opens after the app ran without it is adopted beside the
// window: its services are built while the window without it stays in
// front, and take the window over only once the user's work there (the
// open chat, the drafts, the AI prompt) is stored in it. A cache that opens
// but cannot store (the disk filled again, another process holds the file)
// is given up and opened again later, and tried at quit, while the user goes
// on working in the window as it is. Keys typed while a window's content is
// built anew reach the field that takes the keyboard in the new one
// (NuvraChatKeyHolder).
class NuvraChatRuntimeBoundShell : public QWidget
{
    Q_OBJECT
public:
    NuvraChatRuntimeBoundShell(NuvraChatStartupResources resources, NuvraChatCompositionOptions options,
                               QWidget *parent = nullptr);
    // Starts the teardown; shutdown() is the way to wait for it.
    ~NuvraChatRuntimeBoundShell() override;

    // A later resolution: the same runtime (base URL and token) keeps its
    // services; another one is torn down and built anew.
    void setResources(NuvraChatStartupResources resources);
    // The runner's answer after a relaunch or renewal (fresh token). Only a
    // sidecar that answers counts: another runtime there rebuilds the
    // services on the same cache, the same one changes nothing. When the
    // runner found none (every port held by another user's programs, say),
    // the services and the cached view stay as they are.
    NuvraChatRenewalOutcome adoptRenewedEndpoint(const NuvraChatRenewedEndpoint &renewed);
    // The app came to the front (active) or left it.
    void handleApplicationState(Qt::ApplicationState state);
    // A tap on a routine notification; kept until the cache services exist.
    void handleRoutineNotificationTap(const NuvraChatRoutineNotificationPayload &payload);
    // Tears everything down and waits for every teardown still running.
    QCoro::Task<> shutdown();

    // The services of the current endpoint (null after shutdown).
    std::shared_ptr<NuvraChatRuntimeBundle> runtime() const { return m_current; }
    // The app's own sidecar across endpoints; null without a runtime bridge.
    NuvraChatLaunchedRuntime *launchedRuntime() const { return m_launched.get(); }
    bool isRuntimeReady() const { return m_current && m_current->ready; }
    // The main shell, or null while the placeholder shows.
    QWidget *content() const { return m_content; }
    const std::optional<NuvraChatRoutineNotificationPayload> &pendingNotificationTap() const { return m_pendingTap; }
    NuvraChatRoutineNotifications *routineNotifications() const { return m_notifications.get(); }

signals:
    // The main shell was built (or rebuilt for a new endpoint).
    void runtimeReady();

private slots:
    // The login manager's word before a suspend (true) and after it (false).
    void handlePrepareForSleep(bool sleeping);

private:
    // The services of the current endpoint over `db` (null: without a cache).
    std::shared_ptr<NuvraChatRuntimeBundle> makeBundle(std::shared_ptr<NuvraChatLocalDb> db);
    void createControllers();
    static QCoro::Task<> initializeLocalCache(QPointer<NuvraChatRuntimeBoundShell> self,
                                              std::shared_ptr<NuvraChatRuntimeBundle> bundle);
    static void buildCacheServices(NuvraChatRuntimeBundle &bundle, const NuvraChatCompositionOptions &options);
    static void dropCacheServices(NuvraChatRuntimeBundle &bundle);
    void showShell(const std::shared_ptr<NuvraChatRuntimeBundle> &bundle);
    // Takes the current bundle out of the root and starts its teardown; the
    // database is closed unless the next bundle keeps using it. At quit the
    // runs over the services are cut short; otherwise they end by themselves.
    void retireCurrent(const std::shared_ptr<NuvraChatLocalDb> &keptDb, bool quitting);
    void retireBundle(std::shared_ptr<NuvraChatRuntimeBundle> bundle, const std::shared_ptr<NuvraChatLocalDb> &keptDb,
                      bool quitting);
    static QCoro::Task<> tearDown(std::shared_ptr<NuvraChatRuntimeBundle> bundle, bool closeDb, bool quitting);
    QCoro::Task<> initializeRoutineNotifications();
    // Says that the services run without the cache, and why: a passing
    // failure as a lasting notice while the cache is opened again later,
    // any other once.
    void tellRunningWithoutCache(const NuvraChatRuntimeBundle &bundle);
    void scheduleCacheRetry();
    static QCoro::Task<> retryCache(QPointer<NuvraChatRuntimeBoundShell> self, NuvraChatLocalDbOpener opener);
    // The cache opened at last: the services are built again over it, and
    // the user's work in the window without it carries on over them.
    void adoptCache(std::shared_ptr<NuvraChatLocalDb> db);
    // Stores the work of the window without the cache through the adopted
    // cache. True once it is stored; false when the adoption was given up
    // (the window goes on without the cache, which is opened again later
    // when it failed for a passing reason: the disk filled again, the file
    // is held) or the root went.
    static QCoro::Task<bool> storeWorkForAdoption(QPointer<NuvraChatRuntimeBoundShell> self,
                                                  std::shared_ptr<NuvraChatRuntimeBundle> bundle);
    // The adopted cache's services take the window over from those without it.
    void takeOverWindow(const std::shared_ptr<NuvraChatRuntimeBundle> &bundle);
    // Stores the work's open chat, drafts and AI prompt in the cache. Every
    // part is tried; the first failure is thrown once all were.
    static QCoro::Task<> storeCarriedWork(NuvraChatNavRepository &navigation, NuvraChatShellWork work);
    // At quit: the work of the window without the cache is stored, through
    // the cache being adopted or one opened for it, if it can be now.
    QCoro::Task<> storeWorkAtQuit();
    // The work of the shell shown now (none without a shell).
    NuvraChatShellWork shownWork() const;
    // Hands the carried work to the shell just shown.
    void resumeCarriedWork();
    // Takes the shown shell's work (open chat, drafts, keyboard) for the next.
    void carryWork();

    NuvraChatStartupResources m_resources;
    const NuvraChatCompositionOptions m_options;
    std::shared_ptr<NuvraChatRoutineNotifications> m_notifications;
    // The notification service is asked after the first shell is shown.
    bool m_notificationsStarted = false;
    Subscription m_tapSubscription;
    std::optional<NuvraChatRoutineNotificationPayload> m_pendingTap;
    std::shared_ptr<NuvraChatRuntimeBundle> m_current;
    // The services being built over a cache that opened late, while the
    // window without it stays in front with the user's work: they take the
    // window over once that work is stored in the cache.
    std::shared_ptr<NuvraChatRuntimeBundle> m_adopting;
    std::shared_ptr<NuvraChatLaunchedRuntime> m_launched;
    std::vector<Completion<void>> m_teardowns;
    QStackedLayout *m_stack = nullptr;
    QWidget *m_placeholder = nullptr;
    QPointer<QWidget> m_content;
    bool m_disposed = false;
    // The user was told that chats are not kept on this device.
    bool m_toldNoCache = false;
    // While the cache cannot be opened for a passing reason, and while its
    // writes fail for a full disk.
    NuvraChatLastingNotice m_cacheNotice;
    NuvraChatLastingNotice m_diskFullNotice;
    bool m_cacheRetryScheduled = false;
    int m_cacheRetries = 0;
    // What the user did in the window (without the cache, or over a runtime
    // that went), until the shell built next carries on with it.
    std::optional<NuvraChatShellWork> m_carriedWork;
    // Keys typed while the window's content is built anew.
    NuvraChatKeyHolder m_keyHolder;
    // When the window last left the front (boot-time clock, so a suspend
    // counts as time away); none while it is in front.
    std::optional<std::chrono::milliseconds> m_inactiveSince;
};

} // namespace nuvra_chat
