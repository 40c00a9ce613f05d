#pragma once

#include "config/nuvra_chat_backend_client.h"
#include "model/ai/nuvra_chat_ai_records.h"
#include "model/ai/nuvra_chat_ai_usage.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>

#include <chrono>
#include <exception>

namespace nuvra_chat
{

// The AI client interface that the AI pane, the routine runner and the usage
// sync call.
class NuvraChatAiApi
{
public:
    virtual ~NuvraChatAiApi() = default;
    // One AI call; fails with NuvraChatAiException carrying the user-facing text.
    virtual QCoro::Task<NuvraChatAiResult> generate(NuvraChatAiRequest request) = 0;
    // The month's usage of the signed-in user; fails with NuvraChatAiException.
    virtual QCoro::Task<NuvraChatAiUsageSummary> loadUsageSummary() = 0;
};

// The hosted backend's AI edge function "nuvra_chat-ai", called with the
// signed-in session. The function holds the model provider's credentials and
// meters the usage; the app never talks to a provider itself. Every failure
// text that comes from the service is made provider-neutral first.
//
// The client keeps no state between calls; a call in flight keeps what it
// needs, so the object may go away while one runs.
class NuvraChatCloudAiApi : public NuvraChatAiApi
{
public:
    struct TimeLimits {
        std::chrono::milliseconds normal{std::chrono::seconds(45)};
        std::chrono::milliseconds streaming{std::chrono::seconds(420)}; // the table task
    };

    // A client of the given backend client, or of the process-wide one when
    // none is given; models from the build settings.
    static NuvraChatCloudAiApi fromEnvironment(NuvraChatBackendClient *client = nullptr);

    NuvraChatCloudAiApi(NuvraChatBackendClient *client, QString defaultModel, QString tableModel);

    QCoro::Task<NuvraChatAiResult> generate(NuvraChatAiRequest request) override;
    QCoro::Task<NuvraChatAiUsageSummary> loadUsageSummary() override;

    NuvraChatBackendClient *client() const { return m_client; }
    const QString &defaultModel() const { return m_defaultModel; }
    const QString &tableModel() const { return m_tableModel; }
    void setTimeLimits(TimeLimits limits) { m_limits = limits; }
    const TimeLimits &timeLimits() const { return m_limits; }

private:
    QPointer<NuvraChatBackendClient> m_client;
    QString m_defaultModel;
    QString m_tableModel;
    TimeLimits m_limits;
};

// The user-facing text of a failed edge-function call.
QString nuvraChatCloudAiFunctionErrorMessage(const std::exception &error);

namespace detail
{

// Rewrites a service text so that it names no provider, address, key or model.
QString aiProviderNeutralErrorDetail(const QString &text);
// "45s", "7m", "1m 30s".
QString formatAiDuration(std::chrono::milliseconds duration);
// A random UUID version 4 from the system's secure source, lower-case hex.
QString newAiClientRequestId();
// The body sent to the AI function for a request whose task is normalized.
Json cloudAiRequestBody(const NuvraChatAiRequest &request, const QString &task, const QString &model,
                        const QString &clientRequestId);

} // namespace detail

} // namespace nuvra_chat
