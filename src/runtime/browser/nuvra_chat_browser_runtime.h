#pragma once

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_json.h"
#include "runtime/nuvra_chat_media_data_api.h"
#include "runtime/nuvra_chat_runtime_api.h"
#include "runtime/nuvra_chat_runtime_event_bus.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

namespace nuvra_chat
{

// The bridge to a WhatsApp runtime hosted inside a web page: one request map
// in, one reply map out, per operation. The operation names are those of the
// constants below.
class NuvraChatBrowserRuntimeBridge
{
public:
    static constexpr auto startAuth = "startAuth";
    static constexpr auto fetchAccount = "fetchAccount";
    static constexpr auto logout = "logout";
    static constexpr auto clearLocalArchive = "clearLocalArchive";
    static constexpr auto pollAuth = "pollAuth";
    static constexpr auto pollEvents = "pollEvents";
    static constexpr auto fetchChats = "fetchChats";
    static constexpr auto fetchContacts = "fetchContacts";
    static constexpr auto fetchMessages = "fetchMessages";
    static constexpr auto fetchMessageTypes = "fetchMessageTypes";
    static constexpr auto markChatRead = "markChatRead";
    static constexpr auto sendTextMessage = "sendTextMessage";
    static constexpr auto sendMediaMessage = "sendMediaMessage";
    static constexpr auto requestFullHistory = "requestFullHistory";
    static constexpr auto downloadMedia = "downloadMedia";
    static constexpr auto resolveMediaObjectURL = "resolveMediaObjectURL";
    static constexpr auto resolveAvatarObjectURL = "resolveAvatarObjectURL";
    static constexpr auto ingestSnapshot = "ingestSnapshot";

    virtual ~NuvraChatBrowserRuntimeBridge() = default;
    virtual QCoro::Task<Json> call(QString operation, Json request) = 0;
};

class NuvraChatBrowserRuntimeBridgeException : public NuvraChatError
{
public:
    using NuvraChatError::NuvraChatError;
};

// The desktop has no page to reach: every call fails.
class StubNuvraChatBrowserRuntimeBridge : public NuvraChatBrowserRuntimeBridge
{
public:
    static QString notLoadedMessage();
    QCoro::Task<Json> call(QString operation, Json request) override;
};

// The account API through the bridge.
class NuvraChatBrowserRuntimeAuthApi : public NuvraChatRuntimeDescriptorApi
{
public:
    NuvraChatBrowserRuntimeAuthApi(QString baseURL, QString apiToken,
                                   std::shared_ptr<NuvraChatBrowserRuntimeBridge> bridge,
                                   std::chrono::milliseconds pollInterval = std::chrono::milliseconds(500));
    ~NuvraChatBrowserRuntimeAuthApi() override;

    QCoro::Task<NuvraChatAuthSnapshot> startAuth() override;
    QCoro::Task<NuvraChatAccountState> fetchAccount() override;
    QCoro::Task<NuvraChatAuthSnapshot> logout() override;
    QCoro::Task<> clearLocalArchive() override;
    // Polls the bridge while listened to; a failing poll ends the stream with
    // that failure.
    Stream<NuvraChatAuthSnapshot> watchAuth() override;

    QString runtimeBaseURL() const override { return m_baseURL; }
    QString runtimeApiToken() const override { return m_apiToken; }
    bool usesBrowserRuntime() const override { return true; }

    // One stream of watchAuth (public for the poll loop beside it).
    struct Watch;

private:
    QCoro::Task<Json> call(const char *operation, Json request = Json::object());

    const QString m_baseURL;
    const QString m_apiToken;
    const std::shared_ptr<NuvraChatBrowserRuntimeBridge> m_bridge;
    const std::chrono::milliseconds m_pollInterval;
    std::vector<std::shared_ptr<Watch>> m_watches;
};

struct NuvraChatBrowserRuntimeIngestSummary {
    qint64 chatCount = 0;
    qint64 contactCount = 0;
    qint64 messageCount = 0;
    bool operator==(const NuvraChatBrowserRuntimeIngestSummary &) const = default;
};

// The data API through the bridge, with the media and avatar operations of a
// runtime that holds its media itself.
class NuvraChatBrowserRuntimeDataApi : public NuvraChatFullHistoryDataApi,
                                       public NuvraChatMediaDataApi,
                                       public NuvraChatAvatarDataApi
{
public:
    explicit NuvraChatBrowserRuntimeDataApi(std::shared_ptr<NuvraChatBrowserRuntimeBridge> bridge);

    QCoro::Task<NuvraChatChatPage> fetchChatPage(int limit) override;
    QCoro::Task<QList<NuvraChatContact>> fetchContacts() override;
    QCoro::Task<QList<NuvraChatMessage>> fetchMessages(QString chatId, int limit, QString query = {},
                                                       QString type = {}) override;
    QCoro::Task<QList<NuvraChatMessageTypeCount>> fetchMessageTypes(QString chatId,
                                                                    std::optional<QDateTime> before = {},
                                                                    QString query = {},
                                                                    std::optional<QDateTime> since = {}) override;
    QCoro::Task<NuvraChatSendResult> sendTextMessage(QString chatId, QString text,
                                                     std::optional<NuvraChatReplyReference> replyTo = {}) override;
    QCoro::Task<NuvraChatSendResult> sendMediaMessage(QString caption, QString chatId, NuvraChatUploadFile file,
                                                      QString kind, NuvraChatUploadProgress onProgress,
                                                      std::optional<NuvraChatReplyReference> replyTo = {}) override;
    QCoro::Task<> markChatRead(QString chatId, QList<NuvraChatReadReceiptTarget> messages) override;
    QCoro::Task<> requestFullHistory(int days) override;
    QCoro::Task<NuvraChatMediaDownloadResult> downloadMedia(QString messageId) override;
    QCoro::Task<NuvraChatMediaObjectURL> resolveMediaObjectURL(QString mediaStoreId) override;
    QCoro::Task<NuvraChatAvatarObjectURL> resolveAvatarObjectURL(QString jid) override;
    // Hands rows of the cache to the page's runtime (row objects as JSON).
    QCoro::Task<NuvraChatBrowserRuntimeIngestSummary> ingestSnapshot(Json chats, Json contacts, Json messages);

private:
    QCoro::Task<Json> call(const char *operation, Json request);

    const std::shared_ptr<NuvraChatBrowserRuntimeBridge> m_bridge;
};

struct NuvraChatBrowserRuntimeEventBusTimings {
    std::chrono::milliseconds idleWait{500};
    std::chrono::milliseconds waitAfterEvents{16};
    std::chrono::milliseconds waitAfterFailure{1000};
};

// The event source through the bridge: polls it for events from the first
// listener on until dispose().
class NuvraChatBrowserRuntimeEventBus : public QObject, public NuvraChatEventSource
{
    Q_OBJECT
public:
    static constexpr int pageSize = 100;

    explicit NuvraChatBrowserRuntimeEventBus(std::shared_ptr<NuvraChatBrowserRuntimeBridge> bridge,
                                             NuvraChatBrowserRuntimeEventBusTimings timings = {},
                                             QObject *parent = nullptr);
    ~NuvraChatBrowserRuntimeEventBus() override;

    Stream<SidecarEvent> events() const override;
    QCoro::Task<> dispose() override;
    qint64 since() const { return m_since; }

signals:
    // Ends the wait between polls.
    void stopRequested();

private:
    QCoro::Task<> runLoop();
    QCoro::Task<bool> poll();
    QCoro::Task<> wait(std::chrono::milliseconds duration);

    const std::shared_ptr<NuvraChatBrowserRuntimeBridge> m_bridge;
    const NuvraChatBrowserRuntimeEventBusTimings m_timings;
    StreamController<SidecarEvent> m_controller;
    qint64 m_since = 0;
    bool m_disposed = false;
    bool m_running = false;
    std::optional<Completion<void>> m_loopDone;
};

namespace detail
{

// Counts and sequence numbers: an integer as is, another number truncated, a
// text parsed after trimming; none otherwise.
std::optional<qint64> browserRuntimeInteger(const Json &value);

} // namespace detail

} // namespace nuvra_chat
