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
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace nuvra_chat
{

namespace
{

Q_LOGGING_CATEGORY(logBackground, "nuvra_chat.routines.background")

// A routine starts only while the kept access token stays valid this much
// longer: it is sent with the AI call, which starts within moments.
constexpr std::chrono::minutes kTokenSpanForARun{5};

// How long after the pass's deadline the process ends when something still
// holds the pass.
constexpr std::chrono::minutes kBackgroundPassGrace{2};

// The pass's AI client: each call's time limits end at the pass's deadline
// at the latest.
class PassDeadlineAiApi : public NuvraChatAiApi
{
public:
    PassDeadlineAiApi(NuvraChatCloudAiApi inner, QDeadlineTimer deadline)
        : m_inner(std::move(inner)), m_deadline(deadline)
    {
    }

    QCoro::Task<NuvraChatAiResult> generate(NuvraChatAiRequest request) override
    {
        NuvraChatCloudAiApi call = withinDeadline();
        co_return co_await call.generate(std::move(request));
    }

    QCoro::Task<NuvraChatAiUsageSummary> loadUsageSummary() override
    {
        NuvraChatCloudAiApi call = withinDeadline();
        co_return co_await call.loadUsageSummary();
    }

private:
    NuvraChatCloudAiApi withinDeadline() const
    {
        NuvraChatCloudAiApi call = m_inner;
        NuvraChatCloudAiApi::TimeLimits limits = call.timeLimits();
        const std::chrono::milliseconds left(std::max<qint64>(1, m_deadline.remainingTime()));
        limits.normal = std::min(limits.normal, left);
        limits.streaming = std::min(limits.streaming, left);
        call.setTimeLimits(limits);
        return call;
    }

    NuvraChatCloudAiApi m_inner;
    QDeadlineTimer m_deadline;
};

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

    const QDeadlineTimer deadline(kNuvraChatBackgroundPassDeadline);
    NuvraChatRoutineNotifications notifications;
    // The app renews the cloud session; this process only uses the kept
    // access token (see NuvraChatBackendClient::Options::renewsSession).
    co_await nuvraChatInitializeSupabase(/*renewsSession=*/false);

    std::exception_ptr failure;
    try {
        co_await detail::runBackgroundRoutinePass(*db, notifications, nuvraChatResolveSupabaseClient(), deadline,
                                                  nuvraChatRoutinePassLockPath());
    } catch (...) {
        failure = std::current_exception();
    }
    co_await notifications.dispose();
    db->close();
    if (failure)
        std::rethrow_exception(failure);
    co_return true;
}

QCoro::Task<> detail::runBackgroundRoutinePass(NuvraChatLocalDb &db, NuvraChatRoutineNotifications &notifications,
                                               NuvraChatBackendClient *cloudClient, QDeadlineTimer deadline,
                                               QString lockFilePath)
{
    PassDeadlineAiApi ai(NuvraChatCloudAiApi::fromEnvironment(cloudClient), deadline);
    NuvraChatRoutineRepository routines(db);
    NuvraChatTableRepository tables(db);
    NuvraChatRoutineRunner runner(db, routines, tables, ai);
    NuvraChatRoutinePasses passes(routines, runner, notifications, std::move(lockFilePath));

    // Without an access token that outlasts the next run's call, a run
    // could only fail: the routines stay due for the app, which renews the
    // session. A build without a backend runs them (and records the AI
    // client's own failure) as before. Past the deadline the rest stays due.
    const QPointer<NuvraChatBackendClient> cloud = cloudClient;
    const bool hasCloud = cloudClient != nullptr;
    const auto mayRun = [cloud, hasCloud, deadline] {
        if (deadline.hasExpired()) {
            qCWarning(logBackground) << "Background routine pass reached its deadline: the rest stays due";
            return false;
        }
        return !hasCloud || (cloud && cloud->hasAccessTokenFor(kTokenSpanForARun));
    };
    co_await passes.runDueRoutinesInBackground(mayRun);
}

int nuvraChatRoutineBackgroundCallbackDispatcher()
{
    Run run;
    // The last resort against a pass that something holds past its
    // deadline: the process ends, and with it its hold on the pass lock.
    QTimer backstop;
    backstop.setSingleShot(true);
    QObject::connect(&backstop, &QTimer::timeout, [] {
        qCCritical(logBackground) << "Background routine pass still running past its deadline; ending the process";
        std::fflush(stderr);
        std::_Exit(1);
    });
    backstop.start(kNuvraChatBackgroundPassDeadline + kBackgroundPassGrace);
    QCoro::Task<> task = runAndQuit(&run);
    // The task may have ended before the loop starts (nothing to do).
    if (!run.done)
        run.loop.exec();
    return run.status;
}

} // namespace nuvra_chat
