#pragma once

#include "auth/nuvra_chat_account_state.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_stream.h"
#include "model/nuvra_chat_chat_records.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace nuvra_chat
{

class NuvraChatHttpClient;

// A failure of the sidecar's account API; its text is the message.
class NuvraChatAuthException : public NuvraChatError
{
public:
    using NuvraChatError::NuvraChatError;
};

// A send whose message went out whole and whose answer never came (it took
// too long, or the sidecar was found to have stopped answering): the message
// may well have been sent, so it is neither failed nor confirmed.
class NuvraChatSendNotConfirmed : public NuvraChatError
{
public:
    NuvraChatSendNotConfirmed()
        : NuvraChatError(QStringLiteral("The sidecar did not confirm the send; the message may already have gone, "
                                        "so check the chat before sending it again"))
    {
    }
};

// The account operations of a WhatsApp runtime.
class NuvraChatAuthApi
{
public:
    virtual ~NuvraChatAuthApi() = default;
    virtual QCoro::Task<NuvraChatAuthSnapshot> startAuth() = 0;
    virtual QCoro::Task<NuvraChatAccountState> fetchAccount() = 0;
    virtual QCoro::Task<NuvraChatAuthSnapshot> logout() = 0;
    virtual QCoro::Task<> clearLocalArchive() = 0;
};

// Link-state changes as they happen; the stream runs while it has a listener.
class NuvraChatAuthEventApi
{
public:
    virtual ~NuvraChatAuthEventApi() = default;
    virtual Stream<NuvraChatAuthSnapshot> watchAuth() = 0;
};

// The account API together with what it knows of its runtime.
class NuvraChatRuntimeDescriptorApi : public NuvraChatAuthApi, public NuvraChatAuthEventApi
{
public:
    virtual QString runtimeBaseURL() const = 0;
    virtual QString runtimeApiToken() const = 0;
    virtual bool usesBrowserRuntime() const = 0;
};

// One "/chats" reply: the primary conversations, and how many elements the
// sidecar's array held before anything was dropped (a page shorter than the
// limit asked for means the sidecar has no more).
struct NuvraChatChatPage {
    QList<NuvraChatChat> chats;
    qsizetype unfilteredCount = 0;
};

// Called with the bytes handed to the request so far and the declared length.
using NuvraChatUploadProgress = std::function<void(qint64 sent, qint64 total)>;

// The chat data of a WhatsApp runtime.
class NuvraChatDataApi
{
public:
    virtual ~NuvraChatDataApi() = default;
    // Limit 0 or less asks for the sidecar's default page.
    virtual QCoro::Task<NuvraChatChatPage> fetchChatPage(int limit) = 0;
    QCoro::Task<QList<NuvraChatChat>> fetchChats(int limit);
    virtual QCoro::Task<QList<NuvraChatContact>> fetchContacts() = 0;
    virtual QCoro::Task<QList<NuvraChatMessage>> fetchMessages(QString chatId, int limit, QString query = {},
                                                               QString type = {}) = 0;
    virtual QCoro::Task<QList<NuvraChatMessageTypeCount>> fetchMessageTypes(QString chatId,
                                                                            std::optional<QDateTime> before = {},
                                                                            QString query = {},
                                                                            std::optional<QDateTime> since = {}) = 0;
    virtual QCoro::Task<NuvraChatSendResult> sendTextMessage(QString chatId, QString text,
                                                             std::optional<NuvraChatReplyReference> replyTo = {}) = 0;
    virtual QCoro::Task<NuvraChatSendResult> sendMediaMessage(QString caption, QString chatId, NuvraChatUploadFile file,
                                                              QString kind, NuvraChatUploadProgress onProgress,
                                                              std::optional<NuvraChatReplyReference> replyTo = {}) = 0;
    virtual QCoro::Task<> markChatRead(QString chatId, QList<NuvraChatReadReceiptTarget> messages) = 0;
};

// A data API that can also ask the runtime for the whole history.
class NuvraChatFullHistoryDataApi : public NuvraChatDataApi
{
public:
    virtual QCoro::Task<> requestFullHistory(int days) = 0;
};

// Durations and size limits of the HTTP APIs; tests shorten them.
struct NuvraChatHttpApiTimings {
    // No bytes moving for this long fails a request (event streams excepted;
    // for sends only until the body is out).
    std::chrono::milliseconds transferTimeout{30000};
    // The whole "/account" exchange.
    std::chrono::milliseconds accountTimeout{5000};
    // The whole exchange of every other request but sends and event streams:
    // a reply dripped a byte at a time must end too.
    std::chrono::milliseconds requestTimeout{std::chrono::minutes(2)};
    // From a send's body being out to its whole answer: the sidecar answers
    // once it has handed the message on, which for a large video on a slow
    // line takes minutes.
    std::chrono::milliseconds sendAnswerTimeout{std::chrono::minutes(10)};
    // The same for a text send, which the sidecar hands on at once: a send
    // that hangs must not hold the composer for long.
    std::chrono::milliseconds textSendAnswerTimeout{30000};
    // The whole media send, the upload included.
    std::chrono::milliseconds uploadTimeout{std::chrono::hours(1)};
    // The largest reply read into memory, and the largest event of the
    // account stream.
    qint64 maxReplyBytes = 32 * 1024 * 1024;
};

// The sidecar's account API over HTTP.
class HttpNuvraChatAuthApi : public QObject, public NuvraChatRuntimeDescriptorApi
{
    Q_OBJECT
public:
    HttpNuvraChatAuthApi(QUrl baseUri, QString token, NuvraChatHttpApiTimings timings = {}, QObject *parent = nullptr);
    ~HttpNuvraChatAuthApi() override;

    const QUrl &baseUri() const { return m_baseUri; }
    const QString &token() const { return m_token; }

    QCoro::Task<NuvraChatAuthSnapshot> startAuth() override;
    QCoro::Task<NuvraChatAccountState> fetchAccount() override;
    QCoro::Task<NuvraChatAuthSnapshot> logout() override;
    QCoro::Task<> clearLocalArchive() override;
    Stream<NuvraChatAuthSnapshot> watchAuth() override;

    QString runtimeBaseURL() const override { return m_baseUri.toString(); }
    QString runtimeApiToken() const override { return m_token; }
    bool usesBrowserRuntime() const override { return false; }

    // Aborts every request and stream still open; later requests fail.
    void close();

private:
    struct AuthWatch;

    const QUrl m_baseUri;
    const QString m_token;
    const NuvraChatHttpApiTimings m_timings;
    NuvraChatHttpClient *m_client;
    std::vector<std::shared_ptr<AuthWatch>> m_watches;
};

// The sidecar's data API over HTTP.
class HttpNuvraChatDataApi : public QObject, public NuvraChatFullHistoryDataApi
{
    Q_OBJECT
public:
    HttpNuvraChatDataApi(QUrl baseUri, QString token, NuvraChatHttpApiTimings timings = {}, QObject *parent = nullptr);
    ~HttpNuvraChatDataApi() override;

    // Read by the media and avatar addresses.
    const QUrl &baseUri() const { return m_baseUri; }
    const QString &token() const { return m_token; }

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

    // Aborts every request still open; later requests fail.
    void close();
    // The sidecar was found to have stopped answering: every send whose
    // message is out and that waits for the sidecar's word fails now as
    // timed out (the message may still arrive), instead of at its deadline.
    void failSendsAwaitingAnswer();

signals:
    // A request passed its deadline without an answer.
    void requestTimedOut();

private:
    const QUrl m_baseUri;
    const QString m_token;
    const NuvraChatHttpApiTimings m_timings;
    NuvraChatHttpClient *m_client;
};

namespace detail
{

// The reply fields of a send, in their wire order; none for an empty reference.
std::vector<std::pair<QString, QString>> replyReferenceFields(const std::optional<NuvraChatReplyReference> &reference);
// The data API's failure text of a non-2xx reply: the body's "error" text
// trimmed when there is one, else "Sidecar returned HTTP <status>".
QString dataFailureMessage(int status, const QByteArray &body);

} // namespace detail

} // namespace nuvra_chat
