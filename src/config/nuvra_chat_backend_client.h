#pragma once

#include "config/nuvra_chat_backend_session.h"
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_network_failure.h"
#include "core/nuvra_chat_sidecar_listener_guard.h"
#include "core/nuvra_chat_stream.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QNetworkReply>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

class QNetworkAccessManager;

namespace nuvra_chat
{

// The authentication service refused a request. The message is the
// service's own text (trimmed, possibly empty); never a token or a link.
class NuvraChatBackendAuthError : public NuvraChatError
{
public:
    NuvraChatBackendAuthError(const QString &message, int status, const QString &code)
        : NuvraChatError(message), m_status(status), m_code(code)
    {
    }
    int status() const { return m_status; }
    // The service's machine-readable reason ("over_email_send_rate_limit"), or "".
    const QString &code() const { return m_code; }
    // HTTP 429 or one of the service's rate-limit codes.
    bool isRateLimited() const;

private:
    int m_status;
    QString m_code;
};

// An edge function answered with a status outside 2xx. The details are its
// decoded reply (a JSON value, a text, or null for an empty body).
class NuvraChatBackendFunctionError : public NuvraChatError
{
public:
    NuvraChatBackendFunctionError(int status, Json details);
    int status() const { return m_status; }
    const Json &details() const { return m_details; }

private:
    int m_status;
    Json m_details;
};

// A request that got no HTTP reply: no network, refused, TLS, or the time
// limit of the call passed (the request is then abandoned). kind() says
// which; callers decide on it, not on the message.
class NuvraChatBackendTransportError : public NuvraChatError
{
public:
    NuvraChatBackendTransportError(const QString &message, NuvraChatNetworkFailure kind)
        : NuvraChatError(message), m_kind(kind)
    {
    }
    NuvraChatBackendTransportError(const QString &message, bool timedOut)
        : NuvraChatBackendTransportError(message,
                                         timedOut ? NuvraChatNetworkFailure::timedOut : NuvraChatNetworkFailure::other)
    {
    }
    NuvraChatNetworkFailure kind() const { return m_kind; }
    bool timedOut() const { return m_kind == NuvraChatNetworkFailure::timedOut; }

private:
    NuvraChatNetworkFailure m_kind;
};

// The network failure kind of a failed backend call: the transport's kind,
// or the kind of the HTTP status of a refused auth or function call; none
// for every other failure.
NuvraChatNetworkFailure nuvraChatBackendFailureKind(const std::exception &error);

// There is no signed-in session (or it could no longer be renewed).
class NuvraChatBackendSignedOut : public NuvraChatError
{
public:
    using NuvraChatError::NuvraChatError;
};

// The session cannot be kept because no keychain is available.
class NuvraChatBackendKeychainError : public NuvraChatError
{
public:
    using NuvraChatError::NuvraChatError;
};

enum class NuvraChatBackendAuthEvent {
    initialSession, // the kept session was read at start (or there was none)
    signedIn,
    signedOut,
    tokenRefreshed,
    signInFailed, // a sign-in link for the pending address could not be completed
};

struct NuvraChatBackendAuthChange {
    NuvraChatBackendAuthEvent event = NuvraChatBackendAuthEvent::initialSession;
    std::optional<NuvraChatBackendUser> user; // the session's user; none when there is no session
    // Ready to show: why a sign-in failed (signInFailed), or why the session
    // ended when the backend refused it (signedOut; empty for a sign-out).
    QString error;

    bool operator==(const NuvraChatBackendAuthChange &) const = default;
};

// The app's client of the hosted backend: e-mail link sign-in (implicit
// flow: the link carries the session in its fragment), the session kept in
// the keychain and renewed before it expires, sign-out, and calls to edge
// functions with the session's access token. It never logs or reports a
// token or a link.
class NuvraChatBackendClient : public QObject
{
    Q_OBJECT
public:
    struct Options {
        QUrl url;
        QString publishableKey;
        std::shared_ptr<NuvraChatBackendSessionStore> sessionStore;
        QString redirectUrl = QStringLiteral("nuvrachat://auth/callback");
        // The access token is renewed this long before it expires.
        std::chrono::seconds refreshMargin{60};
        // False for a process that runs beside the app (the background
        // routine pass): it uses the kept access token while it is valid,
        // never renews it and never changes the keychain. The backend
        // rotates refresh tokens, so a second process renewing from the same
        // kept session would have one of the two refused and signed out.
        bool renewsSession = true;
        // Where the pending sign-in (its address and when its link was
        // asked for; no secret) is kept until the link expires, so that a
        // link opened by a later start of the app is still taken. Empty:
        // only in memory.
        QString pendingSignInFile;
        // How long a mailed link stays valid.
        std::chrono::seconds linkLifetime{3600};
        // The deadline of every auth request (sign-in link, user, renewal,
        // sign-out) and of one whole renewal: a backend that accepts and
        // never answers (a half-open connection after suspend) must not
        // hold a call, or every call that waits on a shared renewal.
        std::chrono::milliseconds requestTimeout{std::chrono::seconds(30)};
        // The deadline of a function call that gives none of its own.
        std::chrono::milliseconds functionTimeout{std::chrono::minutes(10)};
    };

    explicit NuvraChatBackendClient(Options options, QObject *parent = nullptr);
    ~NuvraChatBackendClient() override;

    const QUrl &url() const { return m_options.url; }
    const QString &publishableKey() const { return m_options.publishableKey; }

    // Reads the kept session and renews it when it has expired; reports
    // initialSession. A keychain that cannot be read leaves the client
    // signed out. Never fails.
    QCoro::Task<> initialize();

    std::optional<NuvraChatBackendSession> currentSession() const { return m_session; }
    std::optional<NuvraChatBackendUser> currentUser() const;
    Stream<NuvraChatBackendAuthChange> authStateChanges() const { return m_changes.stream(); }

    // Asks the backend to e-mail a one-time sign-in link to the address that
    // opens the redirect address. The address becomes the pending sign-in:
    // only a link that signs in this address is taken. Fails with
    // NuvraChatBackendKeychainError before sending anything when no keychain
    // could keep the session, NuvraChatBackendAuthError when the service
    // refuses, NuvraChatBackendTransportError without a reply.
    QCoro::Task<> signInWithOtp(QString email, Json userData);
    // The address of the pending sign-in; empty when none is. A request
    // stays pending until its link is taken, its link expires (linkLifetime
    // after it was asked for) or another address is asked for: the user
    // leaving the "check your email" view changes nothing about the mail
    // already sent.
    QString pendingSignInEmail() const;

    enum class LinkOutcome { NotASignInLink, Ignored, SignedIn, Failed };
    static bool isSignInLink(const QUrl &link);
    // Takes the session from a sign-in link. Any local program can open such
    // a link, so it is taken only while a sign-in is pending and only when
    // the backend says its session belongs to the pending address; every
    // other link is ignored. Failures for the pending address are reported
    // as signInFailed.
    QCoro::Task<LinkOutcome> handleSignInLink(QUrl link);

    // Renews the access token now, or joins the renewal that runs. The
    // renewal itself ends at requestTimeout (a later call may then renew
    // again); limit bounds only this caller's wait (default requestTimeout)
    // and fails it with a timed-out NuvraChatBackendTransportError. A
    // renewal's answer that comes after its end is still taken (the backend
    // spent the refresh token on it), and a refusal while such an answer is
    // awaited waits for it. The keychain is read first: a session
    // another process renewed meanwhile is taken instead of renewing. A
    // refresh token the backend no longer accepts ends the session
    // (signedOut) and fails with NuvraChatBackendSignedOut, unless the
    // keychain by then holds another refresh token (another process renewed
    // first): that session is taken and nothing is dropped. Other failures
    // keep the session. A client that does not renew fails with
    // NuvraChatBackendSignedOut and keeps its session.
    QCoro::Task<> refreshSession(std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // Drops the session here first (signedOut, keychain entry removed),
    // then ends it on the backend within requestTimeout; a failure of the
    // backend's side is rethrown after that.
    QCoro::Task<> signOut();

    // For a call the backend refused with 401 although its token was not due
    // to expire (the backend forgot or revoked the session): the session
    // renewed once, unless another call renewed it since, and the access
    // token to try once more. Fails as refreshSession does (the wait bounded
    // by limit, default requestTimeout).
    QCoro::Task<QString> renewRefusedToken(QString refused,
                                           std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // The token renewRefusedToken gave was refused too: nothing can use this
    // session, so it ends here (signedOut with the reason) unless the
    // session has moved on meanwhile. Callers then fail with
    // NuvraChatBackendSignedOut.
    QCoro::Task<> endRefusedSession(QString refused);
    // The reason a session the backend refused ended, ready to show.
    static QString sessionEndedText();

    // An access token that is not about to expire (renewed when needed; the
    // wait for a renewal is bounded by limit, default requestTimeout).
    QCoro::Task<QString> freshAccessToken(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // Whether the session's access token stays valid for at least this long.
    bool hasAccessTokenFor(std::chrono::seconds span) const;

    // Calls an edge function with a JSON body and returns its decoded reply.
    // The limit (default functionTimeout) covers the whole call, a renewal
    // of the access token it waits for included. A call the backend answers
    // with 401 renews the session once (as refreshSession does) and is made
    // again; refused again, the session ends (signedOut with its reason).
    // Fails with NuvraChatBackendSignedOut, NuvraChatBackendFunctionError
    // for a status outside 2xx, or NuvraChatBackendTransportError (also when
    // the limit passes).
    QCoro::Task<Json> invokeFunction(QString name, Json body, std::optional<std::chrono::milliseconds> limit);

    // The address of a path under the backend's address.
    QUrl endpoint(const QString &path, const QList<std::pair<QString, QString>> &query = {}) const;

private:
    QCoro::Task<> runRefresh(std::shared_ptr<Completion<void>> done);
    QCoro::Task<QString> accessTokenWithin(QDeadlineTimer deadline);
    QCoro::Task<NuvraChatBackendSession> requestRefresh(QString refreshToken);
    // The session the keychain holds now for this backend, if any.
    QCoro::Task<std::optional<NuvraChatBackendSession>> readKeptSession();
    QCoro::Task<NuvraChatBackendUser> fetchUser(QString accessToken);
    void setSession(std::optional<NuvraChatBackendSession> session, NuvraChatBackendAuthEvent event);
    // Signed out here; `why` is told with the change when the backend ended it.
    QCoro::Task<> dropSession(QString why = {});
    void scheduleRefresh();
    void report(NuvraChatBackendAuthEvent event, const QString &error = {});
    void setPendingSignIn(const QString &email);
    void restorePendingSignIn();

    // A renewal's request the backend has not answered yet. Its callers may
    // have stopped waiting: the answer, when it comes, is still applied, and
    // `over` completes once it has been (or the request failed).
    struct UnansweredRenewal {
        QString refreshToken;
        Completion<void> over;
    };

    Options m_options;
    QNetworkAccessManager *m_network;
    std::optional<NuvraChatBackendSession> m_session;
    QString m_pendingEmail;
    QDateTime m_pendingRequestedAt;
    std::shared_ptr<Completion<void>> m_refreshing;
    QList<std::shared_ptr<UnansweredRenewal>> m_unansweredRenewals;
    QTimer m_refreshTimer;
    StreamController<NuvraChatBackendAuthChange> m_changes;
};

// The process-wide client, made once at start-up when the backend is
// configured; nullptr otherwise.
NuvraChatBackendClient *nuvraChatResolveSupabaseClient();
// Makes the process-wide client from NuvraChatCloudConfig with the system
// keychain and reads its kept session. Does nothing without a configured
// backend or when the client exists already. Never fails. renewsSession as
// in NuvraChatBackendClient::Options.
QCoro::Task<> nuvraChatInitializeSupabase(bool renewsSession = true);
// Installs a client as the process-wide one (nullptr removes it); the caller
// keeps ownership. For processes that make their own, and tests.
void nuvraChatSetSupabaseClient(NuvraChatBackendClient *client);

namespace detail
{

struct BackendHttpResponse {
    int status = 0;
    QByteArray body;

    bool isSuccess() const { return status >= 200 && status <= 299; }
};

struct BackendRequest {
    QByteArray method = "GET";
    QUrl url;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // Every request has one: a reply that never comes fails it as timed out.
    std::chrono::milliseconds limit{std::chrono::seconds(30)};
};

// One request to the backend. Fails with NuvraChatBackendTransportError when
// no HTTP reply came within the limit, and without sending anything when the
// listener guard refuses the address (a backend on loopback whose port
// another user's program, or nobody, listens on).
QCoro::Task<BackendHttpResponse> sendBackendRequest(QNetworkAccessManager *network, BackendRequest request);
// The failure text of a request the listener guard refused.
QString backendRefusalText(NuvraChatSidecarListenerGuard::Listener listener);

// The failure kind of a request that ended with this network error.
NuvraChatNetworkFailure backendTransportFailure(QNetworkReply::NetworkError error);

// Awaits a shared completion for at most the time left of the deadline;
// then fails with a timed-out NuvraChatBackendTransportError carrying the
// message (the completion itself goes on).
QCoro::Task<> awaitWithin(std::shared_ptr<Completion<void>> completion, QDeadlineTimer deadline, QString message);

// The service's message and reason code of a refused auth request.
NuvraChatBackendAuthError backendAuthError(const BackendHttpResponse &response);

// A reply body as JSON: the decoded value, the text itself when it is no
// JSON, null when it is empty.
Json decodeBackendBody(const QByteArray &body);

} // namespace detail

} // namespace nuvra_chat
