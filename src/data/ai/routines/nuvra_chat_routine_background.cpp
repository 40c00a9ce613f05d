#include "nuvra_chat_routine_background.h"

#include "config/nuvra_chat_backend_client.h"
#include "core/nuvra_chat_exceptions.h"
#include "data/ai/cache/nuvra_chat_table_repository.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "database/opening/nuvra_chat_cache_master_key.h"
#include "database/opening/nuvra_chat_cache_open.h"
#include "nuvra_chat_routine_notifications.h"
#include "nuvra_chat_routine_pass.h"
#include "nuvra_chat_routine_repository.h"
#include "nuvra_chat_routine_runner.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>

#include <memory>

namespace nuvra_chat
{

namespace
{

Q_LOGGING_CATEGORY(logBackground, "nuvra_chat.routines.background")

// A routine starts only while the kept access token stays valid this much
// longer: it is sent with the AI call, which starts within moments.
constexpr std::chrono::minutes kTokenSpanForARun{5};

struct Run {
    QEventLoop loop;
    int status = 0;
    bool done = false;
};

QCoro::Task<> runAndQuit(Run *run)
{
    try {
        co_await nuvraChatRunDueRoutinesInBackground();
    } catch (...) {
        qCWarning(logBackground).noquote()
            << "Background routine pass failed:" << userFacingMessage(std::current_exception());
        run->status = 1;
    }
    run->done = true;
    run->loop.quit();
}

} // namespace

QCoro::Task<> initializeNuvraChatRoutineBackgroundWork()
{
    co_return;
}

QCoro::Task<bool> nuvraChatRunDueRoutinesInBackground()
{
    // No cache: nothing can be due, and making one (and its key) here would
    // only leave an empty cache behind.
    if (!QFileInfo::exists(nuvraChatCacheDbFilePath())) {
        qCInfo(logBackground) << "No cache yet: no routine to run";
        co_return true;
    }
    std::unique_ptr<NuvraChatLocalDb> db;
    try {
        // Only the key the keychain holds: a key made here could never open
        // the cache on disk, and the app would then find a key that is not
        // the cache's.
        db = co_await openExistingNuvraChatCacheDb();
    } catch (...) {
        // A locked or missing keychain, or one without the cache's key,
        // gives no key; the cache is not opened.
        qCWarning(logBackground).noquote() << "Background routine pass skipped: the cache could not be opened:"
                                           << userFacingMessage(std::current_exception());
        co_return true;
    }

    NuvraChatRoutineNotifications notifications;
    // The app renews the cloud session; this process only uses the kept
    // access token (see NuvraChatBackendClient::Options::renewsSession).
    co_await nuvraChatInitializeSupabase(/*renewsSession=*/false);
    NuvraChatCloudAiApi ai = NuvraChatCloudAiApi::fromEnvironment();
    NuvraChatRoutineRepository routines(*db);
    NuvraChatTableRepository tables(*db);
    NuvraChatRoutineRunner runner(*db, routines, tables, ai);
    NuvraChatRoutinePasses passes(routines, runner, notifications);

    // Without an access token that outlasts the next run's call, a run
    // could only fail: the routines stay due for the app, which renews the
    // session. A build without a backend runs them (and records the AI
    // client's own failure) as before.
    const QPointer<NuvraChatBackendClient> cloud = nuvraChatResolveSupabaseClient();
    const bool hasCloud = !cloud.isNull();
    const auto mayRun = [cloud, hasCloud] {
        return !hasCloud || (cloud && cloud->hasAccessTokenFor(kTokenSpanForARun));
    };

    std::exception_ptr failure;
    try {
        co_await passes.runDueRoutinesInBackground(mayRun);
    } catch (...) {
        failure = std::current_exception();
    }
    co_await notifications.dispose();
    db->close();
    if (failure)
        std::rethrow_exception(failure);
    co_return true;
}

int nuvraChatRoutineBackgroundCallbackDispatcher()
{
    Run run;
    QCoro::Task<> task = runAndQuit(&run);
    // The task may have ended before the loop starts (nothing to do).
    if (!run.done)
        run.loop.exec();
    return run.status;
}

} // namespace nuvra_chat
