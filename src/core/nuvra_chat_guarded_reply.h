#pragma once

#include "core/nuvra_chat_sidecar_listener_guard.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <optional>

class QHttpMultiPart;
class QNetworkAccessManager;

namespace nuvra_chat
{

struct NuvraChatGuardedRequest {
    QNetworkRequest request = {}; // the address, headers and limits of the first hop
    QByteArray method = "GET";
    QByteArray body = {};
    QHttpMultiPart *multiPart = nullptr; // taken over by the reply
    // A GET whose redirects are followed (else a redirect is the answer).
    bool followRedirects = false;
};

// A reply of the one request path that may carry the sidecar's token (in a
// header or in the address): the HTTP client, the event streams, uploads,
// pictures, files, documents and video streams all send through
// nuvraChatSendGuarded, and read this like any QNetworkReply.
//
// Before each hop the listener guard is asked about the hop's address, so
// the token never goes to a port another user's program holds (a refused
// first hop sends nothing and finishes with ConnectionRefusedError a turn of
// the event loop later; refusal() tells at once). Redirects are followed
// here, never by Qt: Qt would ask no one about the new address, and keeps
// "Authorization" when the host changes. A hop to another origin (scheme,
// host or port) goes without the credential headers and without the query
// items that carry a secret of the first request; one whose address would
// still carry a secret elsewhere is refused, as is a step from https down to
// http and more than maxRedirects hops.
class NuvraChatGuardedReply : public QNetworkReply
{
    Q_OBJECT
public:
    static constexpr int maxRedirects = 8;
    using Listener = NuvraChatSidecarListenerGuard::Listener;

    ~NuvraChatGuardedReply() override;

    // Why the guard refused the first hop, before anything was sent.
    std::optional<Listener> refusal() const { return m_refusal; }

    void abort() override;
    void close() override;
    void setReadBufferSize(qint64 size) override;
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    friend NuvraChatGuardedReply *nuvraChatSendGuarded(QNetworkAccessManager &manager, NuvraChatGuardedRequest request);
    NuvraChatGuardedReply(QNetworkAccessManager &manager, NuvraChatGuardedRequest request);

    void startHop(QNetworkRequest request);
    void hopMetaData(QNetworkReply *hop);
    void hopFinished(QNetworkReply *hop);
    void followRedirect(QNetworkReply *hop);
    void dropHop();
    void fail(NetworkError error, const QString &text);
    void finishNow();
    bool readsFromHop() const;

    QPointer<QNetworkAccessManager> m_manager;
    NuvraChatGuardedRequest m_first;
    QNetworkRequest m_hopRequest;
    QPointer<QNetworkReply> m_hop; // the manager's child; gone with the manager
    bool m_hopIsAnswer = false;    // the hop's head is in: it is no redirect followed
    bool m_redirecting = false;
    int m_redirects = 0;
    QStringList m_secrets;
    std::optional<Listener> m_refusal;
};

// Sends the request through `manager` by the rules above. The reply's parent
// is the manager, as with the manager's own replies.
NuvraChatGuardedReply *nuvraChatSendGuarded(QNetworkAccessManager &manager, NuvraChatGuardedRequest request);

namespace detail
{
// The address of a redirect hop to another origin: without the query items
// that carry one of the secrets; none when a secret stands elsewhere in it.
std::optional<QUrl> withoutSecrets(const QUrl &url, const QStringList &secrets);
// The secrets a request carries: the credential of its "Authorization"
// header and the values of its address's token parameters.
QStringList requestSecrets(const QNetworkRequest &request);
} // namespace detail

} // namespace nuvra_chat
