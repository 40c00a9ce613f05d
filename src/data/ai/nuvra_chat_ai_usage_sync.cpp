/*
 * Fetches the signed-in user's AI usage summary and writes it to the store. Unless it comes from a
 * sign-in, a pull first passes two throttle checks, one on the age of the stored summary and one
 * on the last attempt, and then asks the AI service under a time limit. An empty answer is not
 * written. A shared completion joins callers to a pull that is already running, and the coroutines
 * test a weak pointer to the object after a wait before they touch its members again.
 */
#include "nuvra_chat_ai_usage_sync.h"

#include "config/nuvra_chat_backend_client.h"
#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_time.h"
#include "data/ai/nuvra_chat_cloud_ai_api.h"

#include <QTimer>

namespace nuvra_chat
{

namespace
{

// Waits for the usage at most `limit`; a later answer is dropped.
QCoro::Task<NuvraChatAiUsageSummary> loadWithin(std::shared_ptr<NuvraChatAiApi> api, std::chrono::milliseconds limit)
{
    const auto done = std::make_shared<Completion<NuvraChatAiUsageSummary>>();
    // Runs apart from the waiting caller, so reaching the limit does not stop the request; its own
    // reference keeps the API object alive until it ends. The values are parameters, not captures,
    // because a coroutine does not keep its lambda's captures alive.
    detach([](std::shared_ptr<NuvraChatAiApi> api,
              std::shared_ptr<Completion<NuvraChatAiUsageSummary>> done) -> QCoro::Task<> {
        try {
            done->complete(co_await api->loadUsageSummary());
        } catch (...) {
            done->fail(std::current_exception());
        }
    }(api, done));
    // An early answer does not cancel the timer: it still fires and then finds the completion
    // already settled.
    QTimer::singleShot(limit, [done] {
        done->fail(std::make_exception_ptr(NuvraChatAiException(QStringLiteral("AI usage request timed out."),
                                                                     NuvraChatNetworkFailure::timedOut)));
    });
    co_return co_await done->wait();
}

} // namespace

NuvraChatAiUsageSync::NuvraChatAiUsageSync(NuvraChatBackendClient *client, NuvraChatAiUsageStore *store,
                                           std::shared_ptr<NuvraChatAiApi> aiApi, QObject *parent)
    : QObject(parent), m_client(client), m_store(store), m_aiApi(std::move(aiApi))
{
}

std::optional<std::chrono::seconds> NuvraChatAiUsageSync::throttleOf(NuvraChatAiUsagePullType reason)
{
    switch (reason) {
    case NuvraChatAiUsagePullType::sheetOpen:
        return std::chrono::seconds(60);
    case NuvraChatAiUsagePullType::periodic:
    case NuvraChatAiUsagePullType::resume:
        return std::chrono::seconds(300);
    case NuvraChatAiUsagePullType::signIn:
        return std::nullopt;
    }
    return std::nullopt;
}

QCoro::Task<bool> NuvraChatAiUsageSync::pull(NuvraChatAiUsagePullType reason)
{
    // A caller that joins a running pull gets the result decided by the first caller's reason; its
    // own reason is not looked at.
    std::shared_ptr<Completion<bool>> running = m_inFlight;
    if (!running) {
        running = std::make_shared<Completion<bool>>();
        // Set before the coroutine starts, because that may finish without waiting, for example
        // with no session. Set afterwards, the finished completion would stay here and answer
        // later pulls.
        m_inFlight = running;
        detach([](QPointer<NuvraChatAiUsageSync> self, NuvraChatAiUsagePullType reason,
                  std::shared_ptr<Completion<bool>> done) -> QCoro::Task<> {
            bool stored = false;
            try {
                stored = co_await self->runPull(reason);
            } catch (const std::exception &error) {
                qCInfo(logCore).noquote() << "AI usage pull failed:" << redactUrl(userFacingMessage(error));
            }
            // Cleared before the waiters are released, so one that pulls again on waking starts a
            // new run.
            if (self && self->m_inFlight == done)
                self->m_inFlight.reset();
            done->complete(stored);
        }(this, reason, running));
    }
    const bool stored = co_await running->wait();
    co_return stored;
}

QCoro::Task<bool> NuvraChatAiUsageSync::runPull(NuvraChatAiUsagePullType reason)
{
    QPointer<NuvraChatAiUsageSync> self(this);
    const QPointer<NuvraChatBackendClient> client = m_client;
    const auto session = client ? client->currentSession() : std::nullopt;
    if (!session)
        co_return false;
    const std::shared_ptr<NuvraChatAiApi> api =
        m_aiApi ? m_aiApi : std::make_shared<NuvraChatCloudAiApi>(NuvraChatCloudAiApi::fromEnvironment(client));
    const QString userId = session->user.id;
    const QDateTime now = appClock().nowUtc();

    if (const auto throttle = throttleOf(reason)) {
        std::optional<NuvraChatAiUsageSummary> latest;
        try {
            latest = co_await m_store->loadLatestAiUsageSummary(userId);
        } catch (const std::exception &error) {
            // With no stored summary to judge by, the attempt times below still limit the pulls.
            qCInfo(logCore).noquote() << "AI usage read failed:" << userFacingMessage(error);
        }
        if (!self)
            co_return false;
        // For an opened sheet, a summary stored 40 seconds ago stops the pull and one stored 60
        // seconds ago lets it go on. This check looks at the summary's age whatever reason fetched
        // it, while the one below counts attempts per user and reason.
        if (latest && latest->updatedAt && latest->updatedAt->secsTo(now) < throttle->count())
            co_return false;
        const QString key = userId + QLatin1Char(':') + nameOf(reason);
        if (const auto last = m_lastPullAt.constFind(key);
            last != m_lastPullAt.cend() && last->secsTo(now) < throttle->count())
            co_return false;
        // Recorded before the request: a failed pull counts too.
        m_lastPullAt.insert(key, now);
    }

    NuvraChatAiUsageSummary summary;
    try {
        summary = co_await loadWithin(api, m_fetchLimit);
    } catch (const std::exception &error) {
        qCInfo(logCore).noquote() << "AI usage request failed:" << redactUrl(userFacingMessage(error));
        co_return false;
    }
    // An empty summary must not replace the stored one.
    if (!self || summary.isEmpty())
        co_return false;
    co_await m_store->replaceAiUsageSummary(summary);
    co_return true;
}

} // namespace nuvra_chat
