#pragma once

#include "config/nuvra_chat_backend_client.h"
#include "core/nuvra_chat_async.h"
#include "model/ai/nuvra_chat_ai_records.h"
#include "model/ai/nuvra_chat_ai_usage.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <memory>
#include <optional>

namespace nuvra_chat
{

class NuvraChatAiApi;

// Where pulled usage summaries are kept: the navigation repository's usage
// rows (one row per user and period).
class NuvraChatAiUsageStore
{
public:
    virtual ~NuvraChatAiUsageStore() = default;
    // The user's latest stored period, or none.
    virtual QCoro::Task<std::optional<NuvraChatAiUsageSummary>> loadLatestAiUsageSummary(QString userId) = 0;
    // Keeps this summary as the user's only period.
    virtual QCoro::Task<> replaceAiUsageSummary(NuvraChatAiUsageSummary summary) = 0;
};

// Pulls a fresh usage summary for the AI pane and keeps it, with a throttle
// per reason so that pulls stay rare: the sheet at most once a minute, the
// timer and resumes at most every five minutes, a sign-in always. One pull
// runs at a time; callers that arrive meanwhile share its result.
class NuvraChatAiUsageSync : public QObject
{
    Q_OBJECT
public:
    // Without an AI client each pull makes one for the backend client.
    NuvraChatAiUsageSync(NuvraChatBackendClient *client, NuvraChatAiUsageStore *store,
                         std::shared_ptr<NuvraChatAiApi> aiApi = {}, QObject *parent = nullptr);

    // True when a non-empty summary was fetched and kept. Never fails.
    QCoro::Task<bool> pull(NuvraChatAiUsagePullType reason);

    static std::optional<std::chrono::seconds> throttleOf(NuvraChatAiUsagePullType reason);
    // How long a pull waits for the service (20 seconds).
    void setFetchLimit(std::chrono::milliseconds limit) { m_fetchLimit = limit; }

private:
    QCoro::Task<bool> runPull(NuvraChatAiUsagePullType reason);

    QPointer<NuvraChatBackendClient> m_client;
    NuvraChatAiUsageStore *m_store;
    std::shared_ptr<NuvraChatAiApi> m_aiApi;
    std::shared_ptr<Completion<bool>> m_inFlight;
    QHash<QString, QDateTime> m_lastPullAt; // "<user id>:<reason>" -> UTC
    std::chrono::milliseconds m_fetchLimit{std::chrono::seconds(20)};
};

} // namespace nuvra_chat
