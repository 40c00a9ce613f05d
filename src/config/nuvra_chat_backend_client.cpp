#include "nuvra_chat_backend_client.h"

#include "config/nuvra_chat_cloud_config.h"
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>
#include <QUrlQuery>

namespace nuvra_chat
{

Q_LOGGING_CATEGORY(logCloud, "nuvra_chat.cloud")

namespace
{

const QString kKeychainMissing =
    QStringLiteral("Signing in needs the system keychain (Secret Service), which is not available.");
const QString kLinkExpired = QStringLiteral("The sign-in link is invalid or has expired. Please request a new one.");
const QString kLinkFailed = QStringLiteral("The sign-in could not be completed. Please request a new link.");
const QString kSessionEnded = QStringLiteral("Your session has ended. Sign in again.");
const QString kNotSignedIn = QStringLiteral("You are not signed in to the cloud account.");
const QString kRenewedByApp = QStringLiteral("The cloud session has expired; the app renews it when it next runs.");
const QString kNoAnswer = QStringLiteral("The cloud service did not answer in time.");
// A session renewal that failed for want of a network is tried again after this.
constexpr std::chrono::seconds kRefreshRetry{30};
// How long a renewal's own request waits for its answer, long past the
// renewal's deadline: the backend spends the refresh token when it takes the
// request, so an answer that comes late carries the only pair that is still
// valid. Not much longer: each unanswered request holds one of the few
// connections to the backend, and a backend that never answers gets a new
// renewal every half minute.
constexpr std::chrono::minutes kLateRenewalAnswer{2};

QString emailKey(const QString &email)
{
    return trimWs(email).toCaseFolded();
}

// A session from the backend's token reply or a sign-in link's fragment:
// the expiry is "expires_at" (unix seconds) or "expires_in" from now.
std::optional<NuvraChatBackendSession> sessionFrom(const QString &accessToken, const QString &refreshToken,
                                                   std::optional<qint64> expiresAt, std::optional<qint64> expiresIn)
{
    if (isBlank(accessToken) || isBlank(refreshToken))
        return std::nullopt;
    NuvraChatBackendSession session;
    session.accessToken = trimWs(accessToken);
    session.refreshToken = trimWs(refreshToken);
    const QDateTime now = appClock().nowUtc();
    if (expiresAt && *expiresAt > 0)
        session.expiresAt = fromUnixSecondsUtc(*expiresAt);
    else
        session.expiresAt = now.addSecs(expiresIn.value_or(3600));
    return session;
}

bool expiresWithin(const NuvraChatBackendSession &session, std::chrono::seconds margin)
{
    return appClock().nowUtc().addSecs(margin.count()) >= session.expiresAt;
}

// The refresh token is dead when the service refuses it outright; a server
// failure or a missing network says nothing about it.
bool refusesToken(int status)
{
    return status == 400 || status == 401 || status == 403 || status == 404;
}

NuvraChatBackendClient *g_sharedClient = nullptr;

} // namespace

bool NuvraChatBackendAuthError::isRateLimited() const
{
    return status() == 429 || code().endsWith(QLatin1String("rate_limit"));
}

NuvraChatNetworkFailure nuvraChatBackendFailureKind(const std::exception &error)
{
    if (const auto *transport = dynamic_cast<const NuvraChatBackendTransportError *>(&error))
        return transport->kind();
    if (const auto *function = dynamic_cast<const NuvraChatBackendFunctionError *>(&error))
        return nuvraChatNetworkFailureForStatus(function->status());
    if (const auto *auth = dynamic_cast<const NuvraChatBackendAuthError *>(&error))
        return nuvraChatNetworkFailureForStatus(auth->status());
    return NuvraChatNetworkFailure::none;
}

NuvraChatBackendFunctionError::NuvraChatBackendFunctionError(int status, Json details)
    : NuvraChatError(QStringLiteral("Edge function returned HTTP %1").arg(status)), m_status(status),
      m_details(std::move(details))
{
}

NuvraChatBackendClient::NuvraChatBackendClient(Options options, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_network(new QNetworkAccessManager(this))
{
    if (!m_options.sessionStore)
        m_options.sessionStore = std::make_shared<NuvraChatMemoryBackendSessionStore>();
    restorePendingSignIn();
    m_refreshTimer.setSingleShot(true);
    connect(&m_refreshTimer, &QTimer::timeout, this, [this] {
        detach(
            [](QPointer<NuvraChatBackendClient> self) -> QCoro::Task<> {
                try {
                    co_await self->refreshSession();
                } catch (const NuvraChatBackendSignedOut &) {
                    // Reported as signedOut already.
                } catch (const std::exception &error) {
                    qCInfo(logCloud).noquote() << "Cloud session renewal failed:" << userFacingMessage(error);
                    if (self && self->m_session)
                        self->m_refreshTimer.start(kRefreshRetry);
                }
            }(this),
            QStringLiteral("Cloud session renewal"));
    });
}

NuvraChatBackendClient::~NuvraChatBackendClient()
{
    if (g_sharedClient == this)
        g_sharedClient = nullptr;
    m_changes.close();
}

std::optional<NuvraChatBackendUser> NuvraChatBackendClient::currentUser() const
{
    if (!m_session)
        return std::nullopt;
    return m_session->user;
}

QUrl NuvraChatBackendClient::endpoint(const QString &path, const QList<std::pair<QString, QString>> &query) const
{
    QUrl url = m_options.url;
    QString base = url.path();
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    url.setPath(base + path);
    QUrlQuery items;
    for (const auto &[key, value] : query)
        items.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value)));
    url.setQuery(query.isEmpty() ? QString() : items.query(QUrl::FullyEncoded));
    url.setFragment(QString());
    return url;
}

void NuvraChatBackendClient::report(NuvraChatBackendAuthEvent event, const QString &error)
{
    m_changes.add(NuvraChatBackendAuthChange{event, currentUser(), error});
}

void NuvraChatBackendClient::setSession(std::optional<NuvraChatBackendSession> session, NuvraChatBackendAuthEvent event)
{
    m_session = std::move(session);
    scheduleRefresh();
    report(event);
}

void NuvraChatBackendClient::scheduleRefresh()
{
    m_refreshTimer.stop();
    if (!m_session || !m_options.renewsSession)
        return;
    const qint64 dueMs =
        appClock().nowUtc().msecsTo(m_session->expiresAt) - std::chrono::milliseconds(m_options.refreshMargin).count();
    // QTimer counts in int milliseconds; a far expiry is checked again later.
    m_refreshTimer.start(int(std::clamp<qint64>(dueMs, 0, 24LL * 3600 * 1000)));
}

QCoro::Task<> NuvraChatBackendClient::initialize()
{
    QPointer<NuvraChatBackendClient> self(this);
    const auto store = m_options.sessionStore;
    const QString backend = m_options.url.toString();
    const NuvraChatBackendSessionStore::Read read = co_await store->read();
    if (!self)
        co_return;
    std::optional<NuvraChatBackendSession> kept;
    switch (read.status) {
    case NuvraChatBackendSessionStore::Read::Status::Unavailable:
        qCWarning(logCloud) << "The system keychain is not available; the cloud account stays signed out";
        break;
    case NuvraChatBackendSessionStore::Read::Status::NotFound:
        break;
    case NuvraChatBackendSessionStore::Read::Status::Found:
        kept = detail::decodeStoredSession(read.data, backend);
        if (!kept && m_options.renewsSession) {
            qCInfo(logCloud) << "Dropped a kept cloud session that this backend cannot use";
            co_await store->remove();
            if (!self)
                co_return;
        }
        break;
    }
    if (kept && m_session) // a sign-in finished meanwhile
        kept.reset();
    if (!kept) {
        report(NuvraChatBackendAuthEvent::initialSession);
        co_return;
    }
    m_session = kept;
    if (m_options.renewsSession && expiresWithin(*kept, m_options.refreshMargin)) {
        try {
            co_await refreshSession();
        } catch (const NuvraChatBackendSignedOut &) {
            // Reported as signedOut; the start still reports its (empty) session.
        } catch (const std::exception &error) {
            // Without a network the session is kept and renewed later.
            qCInfo(logCloud).noquote() << "Cloud session renewal at start failed:" << userFacingMessage(error);
        }
        if (!self)
            co_return;
    }
    scheduleRefresh();
    report(NuvraChatBackendAuthEvent::initialSession);
}

QCoro::Task<> NuvraChatBackendClient::signInWithOtp(QString email, Json userData)
{
    QPointer<NuvraChatBackendClient> self(this);
    const auto store = m_options.sessionStore;
    // Sending a link that can never sign in would only confuse: check first
    // that the keychain can keep the session.
    const NuvraChatBackendSessionStore::Read read = co_await store->read();
    if (read.status == NuvraChatBackendSessionStore::Read::Status::Unavailable)
        throw NuvraChatBackendKeychainError(kKeychainMissing);
    if (!self)
        throw StateError(QStringLiteral("The cloud client was closed."));

    Json body = Json::object();
    body["email"] = toStd(trimWs(email));
    body["data"] = userData.is_object() ? userData : Json::object();
    body["create_user"] = true;
    const QUrl url = endpoint(QStringLiteral("/auth/v1/otp"), {{QStringLiteral("redirect_to"), m_options.redirectUrl}});
    detail::BackendRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {{"apikey", m_options.publishableKey.toUtf8()}, {"Content-Type", "application/json"}};
    request.body = QByteArray::fromStdString(body.dump());
    request.limit = m_options.requestTimeout;
    const detail::BackendHttpResponse response = co_await detail::sendBackendRequest(m_network, std::move(request));
    if (!self)
        throw StateError(QStringLiteral("The cloud client was closed."));
    if (!response.isSuccess())
        throw detail::backendAuthError(response);
    setPendingSignIn(trimWs(email));
}

QString NuvraChatBackendClient::pendingSignInEmail() const
{
    if (m_pendingEmail.isEmpty() ||
        m_pendingRequestedAt.secsTo(appClock().nowUtc()) >= qint64(m_options.linkLifetime.count()))
        return QString();
    return m_pendingEmail;
}

void NuvraChatBackendClient::setPendingSignIn(const QString &email)
{
    m_pendingEmail = email;
    m_pendingRequestedAt = appClock().nowUtc();
    const QString file = m_options.pendingSignInFile;
    if (file.isEmpty())
        return;
    if (email.isEmpty()) {
        QFile::remove(file);
        return;
    }
    Json kept = Json::object();
    kept["email"] = toStd(email);
    kept["requested_at"] = toStd(toIso8601(m_pendingRequestedAt));
    kept["backend"] = toStd(m_options.url.toString());
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray::fromStdString(kept.dump())) < 0 || !out.commit())
        qCInfo(logCloud) << "The pending sign-in could not be kept for a later start";
}

void NuvraChatBackendClient::restorePendingSignIn()
{
    const QString file = m_options.pendingSignInFile;
    if (file.isEmpty())
        return;
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly))
        return;
    const Json kept = parseJsonObjectOrEmpty(QString::fromUtf8(in.read(64 * 1024)));
    in.close();
    const auto text = [&kept](std::string_view key) {
        const Json &value = member(kept, key);
        return value.is_string() ? trimWs(toQString(value.get_ref<const std::string &>())) : QString();
    };
    const QString email = text("email");
    const QDateTime requestedAt = QDateTime::fromString(text("requested_at"), Qt::ISODateWithMs).toUTC();
    const QDateTime now = appClock().nowUtc();
    // A link of another backend, or one that has expired, cannot sign in.
    const bool usable = !email.isEmpty() && requestedAt.isValid() && requestedAt <= now &&
                        requestedAt.secsTo(now) < qint64(m_options.linkLifetime.count()) &&
                        text("backend") == m_options.url.toString();
    if (usable) {
        m_pendingEmail = email;
        m_pendingRequestedAt = requestedAt;
    } else {
        QFile::remove(file);
    }
}

bool NuvraChatBackendClient::isSignInLink(const QUrl &link)
{
    return link.scheme() == QLatin1String("nuvrachat") && link.host() == QLatin1String("auth") &&
           link.path() == QLatin1String("/callback");
}

QCoro::Task<NuvraChatBackendClient::LinkOutcome> NuvraChatBackendClient::handleSignInLink(QUrl link)
{
    if (!isSignInLink(link))
        co_return LinkOutcome::NotASignInLink;
    const QString pending = pendingSignInEmail();
    if (pending.isEmpty()) {
        qCInfo(logCloud) << "Ignored a sign-in link: no sign-in is pending";
        co_return LinkOutcome::Ignored;
    }
    // The session travels in the fragment; the service reports failures in
    // the fragment or in the query.
    const QUrlQuery fragment(link.fragment(QUrl::FullyEncoded));
    const QUrlQuery query(link.query(QUrl::FullyEncoded));
    const auto value = [&](const QString &key) {
        const QUrlQuery &source = fragment.hasQueryItem(key) ? fragment : query;
        return source.queryItemValue(key, QUrl::FullyDecoded);
    };
    if (!value(QStringLiteral("error")).isEmpty() || !value(QStringLiteral("error_code")).isEmpty()) {
        const bool expired = value(QStringLiteral("error_code")) == QLatin1String("otp_expired");
        qCInfo(logCloud) << "A sign-in link reported a failure";
        report(NuvraChatBackendAuthEvent::signInFailed, expired ? kLinkExpired : kLinkFailed);
        co_return LinkOutcome::Failed;
    }
    const auto toInt = [](const QString &text) -> std::optional<qint64> {
        bool ok = false;
        const qint64 number = text.toLongLong(&ok);
        return ok ? std::optional<qint64>(number) : std::nullopt;
    };
    auto session = sessionFrom(value(QStringLiteral("access_token")), value(QStringLiteral("refresh_token")),
                               toInt(value(QStringLiteral("expires_at"))), toInt(value(QStringLiteral("expires_in"))));
    if (!session) {
        qCInfo(logCloud) << "Ignored a sign-in link without a session";
        co_return LinkOutcome::Ignored;
    }

    QPointer<NuvraChatBackendClient> self(this);
    const auto store = m_options.sessionStore;
    try {
        session->user = co_await fetchUser(session->accessToken);
    } catch (const NuvraChatBackendAuthError &) {
        qCInfo(logCloud) << "Ignored a sign-in link whose session the backend does not know";
        co_return LinkOutcome::Ignored;
    } catch (const NuvraChatBackendTransportError &error) {
        if (self && pendingSignInEmail() == pending)
            report(NuvraChatBackendAuthEvent::signInFailed, error.message());
        co_return LinkOutcome::Failed;
    }
    if (!self)
        co_return LinkOutcome::Failed;
    if (pendingSignInEmail() != pending || emailKey(session->user.email) != emailKey(pending)) {
        qCInfo(logCloud) << "Ignored a sign-in link that is not for the pending sign-in";
        co_return LinkOutcome::Ignored;
    }
    const bool kept = co_await store->write(detail::encodeStoredSession(*session, m_options.url.toString()));
    if (!self)
        co_return LinkOutcome::Failed;
    if (!kept) {
        report(NuvraChatBackendAuthEvent::signInFailed, kKeychainMissing);
        co_return LinkOutcome::Failed;
    }
    setPendingSignIn(QString());
    setSession(std::move(session), NuvraChatBackendAuthEvent::signedIn);
    qCInfo(logCloud) << "Signed in to the cloud account";
    co_return LinkOutcome::SignedIn;
}

QCoro::Task<NuvraChatBackendUser> NuvraChatBackendClient::fetchUser(QString accessToken)
{
    detail::BackendRequest request;
    request.url = endpoint(QStringLiteral("/auth/v1/user"));
    request.headers = {{"apikey", m_options.publishableKey.toUtf8()},
                       {"Authorization", "Bearer " + accessToken.toUtf8()}};
    request.limit = m_options.requestTimeout;
    const detail::BackendHttpResponse response = co_await detail::sendBackendRequest(m_network, std::move(request));
    if (!response.isSuccess())
        throw detail::backendAuthError(response);
    co_return NuvraChatBackendUser::fromJson(detail::decodeBackendBody(response.body));
}

QCoro::Task<NuvraChatBackendSession> NuvraChatBackendClient::requestRefresh(QString refreshToken)
{
    const Json body{{"refresh_token", toStd(refreshToken)}};
    detail::BackendRequest request;
    request.method = "POST";
    request.url = endpoint(QStringLiteral("/auth/v1/token"), {{QStringLiteral("grant_type"), "refresh_token"}});
    request.headers = {{"apikey", m_options.publishableKey.toUtf8()}, {"Content-Type", "application/json"}};
    request.body = QByteArray::fromStdString(body.dump());
    // Not the renewal's deadline: its callers stop waiting then, while the
    // answer is still taken when it comes.
    request.limit = std::max<std::chrono::milliseconds>(m_options.requestTimeout, kLateRenewalAnswer);
    const detail::BackendHttpResponse response = co_await detail::sendBackendRequest(m_network, std::move(request));
    if (!response.isSuccess())
        throw detail::backendAuthError(response);
    const Json reply = detail::decodeBackendBody(response.body);
    auto session =
        sessionFrom(lenientString(member(reply, "access_token")), lenientString(member(reply, "refresh_token")),
                    lenientInt(member(reply, "expires_at")), lenientInt(member(reply, "expires_in")));
    if (!session)
        throw NuvraChatBackendAuthError(QStringLiteral("The cloud service sent no session."), response.status, {});
    session->user = NuvraChatBackendUser::fromJson(member(reply, "user"));
    co_return *session;
}

QCoro::Task<std::optional<NuvraChatBackendSession>> NuvraChatBackendClient::readKeptSession()
{
    const auto store = m_options.sessionStore;
    const QString backend = m_options.url.toString();
    const NuvraChatBackendSessionStore::Read read = co_await store->read();
    if (read.status != NuvraChatBackendSessionStore::Read::Status::Found)
        co_return std::nullopt;
    co_return detail::decodeStoredSession(read.data, backend);
}

QCoro::Task<> NuvraChatBackendClient::refreshSession(std::optional<std::chrono::milliseconds> limit)
{
    const QDeadlineTimer deadline(limit.value_or(m_options.requestTimeout));
    std::shared_ptr<Completion<void>> running = m_refreshing;
    if (!running) {
        if (!m_session)
            throw NuvraChatBackendSignedOut(kNotSignedIn);
        if (!m_options.renewsSession)
            throw NuvraChatBackendSignedOut(kRenewedByApp);
        running = std::make_shared<Completion<void>>();
        m_refreshing = running;
        // The renewal is shared by every caller that comes while it runs;
        // it ends at its own deadline, each caller's wait at the caller's.
        QTimer::singleShot(m_options.requestTimeout, this, [this, running] {
            if (running->fail(std::make_exception_ptr(
                    NuvraChatBackendTransportError(kNoAnswer, NuvraChatNetworkFailure::timedOut))))
                qCInfo(logCloud) << "A cloud session renewal got no answer in time; the next call renews again";
            if (m_refreshing == running)
                m_refreshing.reset();
        });
        detach(runRefresh(running), QStringLiteral("Cloud session renewal"));
    }
    co_await detail::awaitWithin(std::move(running), deadline, kNoAnswer);
}

QCoro::Task<> NuvraChatBackendClient::runRefresh(std::shared_ptr<Completion<void>> done)
{
    QPointer<NuvraChatBackendClient> self(this);
    const auto store = m_options.sessionStore;
    const NuvraChatBackendSession before = *m_session;
    // The session this client holds still, or was replaced while a step ran
    // (a sign-in, a sign-out): then the step's outcome is not applied.
    const auto unchanged = [&] { return self && m_session && m_session->refreshToken == before.refreshToken; };
    // Another process (a second instance, the background routine pass)
    // shares the kept session; the backend rotates refresh tokens, so
    // whoever renews second is refused. The keychain tells which one is
    // current.
    const auto takeKept = [&](const NuvraChatBackendSession &kept) {
        qCInfo(logCloud) << "Took the cloud session another process renewed";
        setSession(kept, NuvraChatBackendAuthEvent::tokenRefreshed);
    };
    std::exception_ptr failure;
    bool tokenRefused = false;
    QString refused = before.refreshToken;
    // Registered while this renewal's request is unanswered, and until a
    // session it brought is applied.
    std::shared_ptr<UnansweredRenewal> unanswered;
    const auto answered = [&] {
        if (!unanswered)
            return;
        if (self) {
            m_unansweredRenewals.removeOne(unanswered);
            // Once the session has moved on from the token, a refusal of it
            // waits for no other renewal of it (one may never be answered).
            if (m_session && m_session->refreshToken != unanswered->refreshToken) {
                for (const auto &other : std::as_const(m_unansweredRenewals)) {
                    if (other->refreshToken == unanswered->refreshToken)
                        other->over.complete();
                }
            }
        }
        unanswered->over.complete();
    };
    try {
        const std::optional<NuvraChatBackendSession> kept = co_await readKeptSession();
        if (!self)
            throw StateError(QStringLiteral("The cloud client was closed."));
        const bool newerKept = kept && kept->refreshToken != before.refreshToken;
        if (newerKept && unchanged() && !expiresWithin(*kept, m_options.refreshMargin)) {
            takeKept(*kept);
        } else {
            if (newerKept)
                refused = kept->refreshToken;
            unanswered = std::make_shared<UnansweredRenewal>(UnansweredRenewal{refused, {}});
            m_unansweredRenewals.append(unanswered);
            NuvraChatBackendSession renewed = co_await requestRefresh(refused);
            if (!self)
                throw StateError(QStringLiteral("The cloud client was closed."));
            if (renewed.user.id.isEmpty())
                renewed.user = before.user;
            if (unchanged()) {
                const QString backend = m_options.url.toString();
                if (!co_await store->write(detail::encodeStoredSession(renewed, backend)))
                    qCWarning(logCloud) << "The renewed cloud session could not be kept in the keychain";
                if (unchanged()) {
                    setSession(renewed, NuvraChatBackendAuthEvent::tokenRefreshed);
                } else if (self) {
                    // Signed out (or in again) while the keychain was
                    // written: the keychain keeps what this client holds now.
                    if (m_session)
                        co_await store->write(detail::encodeStoredSession(*m_session, backend));
                    else
                        co_await store->remove();
                }
            }
        }
    } catch (const NuvraChatBackendAuthError &error) {
        failure = std::current_exception();
        tokenRefused = refusesToken(error.status());
    } catch (...) {
        failure = std::current_exception();
    }
    answered();
    if (tokenRefused && unchanged()) {
        // An earlier renewal of this refresh token whose answer is late (its
        // callers stopped waiting) made the backend spend the token: its
        // answer carries the session, so the refusal waits for it.
        for (;;) {
            const auto earlier =
                std::find_if(m_unansweredRenewals.cbegin(), m_unansweredRenewals.cend(), [&](const auto &renewal) {
                    return renewal->refreshToken == refused && !renewal->over.isCompleted();
                });
            if (earlier == m_unansweredRenewals.cend())
                break;
            qCInfo(logCloud) << "A cloud session renewal was refused while an earlier one is still unanswered; "
                                "waiting for that one";
            const std::shared_ptr<UnansweredRenewal> awaited = *earlier;
            co_await awaited->over.wait();
            if (!unchanged())
                break;
        }
    }
    if (tokenRefused && !unchanged() && self && m_session) {
        // The session moved on meanwhile (a late answer was kept, or another
        // process renewed): the refused token is no loss.
        failure = nullptr;
    } else if (tokenRefused && unchanged()) {
        // Refused: unless another process has stored a newer session
        // meanwhile, the session has ended. A session whose stored refresh
        // token differs from the refused one is never dropped or deleted.
        const std::optional<NuvraChatBackendSession> kept = co_await readKeptSession();
        if (kept && kept->refreshToken != refused && unchanged()) {
            takeKept(*kept);
            failure = nullptr;
        } else if (unchanged()) {
            qCInfo(logCloud) << "The backend no longer accepts the cloud session; signed out";
            co_await dropSession(kSessionEnded);
            failure = std::make_exception_ptr(NuvraChatBackendSignedOut(kSessionEnded));
        }
    }
    if (self && m_refreshing == done)
        m_refreshing.reset();
    // Every caller, this one's first, learns the outcome through done.
    if (failure)
        done->fail(failure);
    else
        done->complete();
}

QCoro::Task<> NuvraChatBackendClient::dropSession(QString why)
{
    const auto store = m_options.sessionStore;
    m_session.reset();
    m_refreshTimer.stop();
    report(NuvraChatBackendAuthEvent::signedOut, why);
    if (!co_await store->remove())
        qCWarning(logCloud) << "The ended cloud session could not be removed from the keychain";
}

bool NuvraChatBackendClient::hasAccessTokenFor(std::chrono::seconds span) const
{
    return m_session && !expiresWithin(*m_session, span);
}

QCoro::Task<QString> NuvraChatBackendClient::freshAccessToken(std::optional<std::chrono::milliseconds> limit)
{
    return accessTokenWithin(QDeadlineTimer(limit.value_or(m_options.requestTimeout)));
}

QCoro::Task<QString> NuvraChatBackendClient::accessTokenWithin(QDeadlineTimer deadline)
{
    if (!m_session)
        throw NuvraChatBackendSignedOut(kNotSignedIn);
    if (expiresWithin(*m_session, std::chrono::seconds(10))) {
        QPointer<NuvraChatBackendClient> self(this);
        co_await refreshSession(std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())));
        if (!self || !m_session)
            throw NuvraChatBackendSignedOut(kNotSignedIn);
    }
    // A copy: QCoro moves from a non-const lvalue given to co_return.
    const QString token = m_session->accessToken;
    co_return token;
}

QCoro::Task<> NuvraChatBackendClient::signOut()
{
    if (!m_session)
        co_return;
    const QString accessToken = m_session->accessToken;
    // Signed out here first, whatever the backend does: a backend that
    // never answers must not keep the session on this device.
    QPointer<NuvraChatBackendClient> self(this);
    co_await dropSession();
    if (!self)
        co_return;
    std::exception_ptr failure;
    try {
        // Ends this device's session only; other devices stay signed in.
        detail::BackendRequest request;
        request.method = "POST";
        request.url = endpoint(QStringLiteral("/auth/v1/logout"), {{QStringLiteral("scope"), "local"}});
        request.headers = {{"apikey", m_options.publishableKey.toUtf8()},
                           {"Authorization", "Bearer " + accessToken.toUtf8()}};
        request.limit = m_options.requestTimeout;
        const detail::BackendHttpResponse response = co_await detail::sendBackendRequest(m_network, std::move(request));
        // A session the backend no longer knows is signed out already.
        if (!response.isSuccess() && !refusesToken(response.status))
            throw detail::backendAuthError(response);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        std::rethrow_exception(failure);
}

QString NuvraChatBackendClient::sessionEndedText()
{
    return kSessionEnded;
}

QCoro::Task<QString> NuvraChatBackendClient::renewRefusedToken(QString refused,
                                                               std::optional<std::chrono::milliseconds> limit)
{
    QPointer<NuvraChatBackendClient> self(this);
    if (!m_session)
        throw NuvraChatBackendSignedOut(kNotSignedIn);
    // Another call renewed the session since this one was sent: its token serves.
    if (m_session->accessToken == refused) {
        qCInfo(logCloud) << "The backend refused the cloud session's access token; renewing the session";
        // Reads the keychain first: another process may hold a newer session.
        co_await refreshSession(limit);
        if (!self || !m_session)
            throw NuvraChatBackendSignedOut(kNotSignedIn);
    }
    const QString token = m_session->accessToken;
    co_return token;
}

QCoro::Task<> NuvraChatBackendClient::endRefusedSession(QString refused)
{
    if (!m_session || m_session->accessToken != refused)
        co_return;
    qCInfo(logCloud) << "The backend refused a renewed cloud session; signed out";
    co_await dropSession(kSessionEnded);
}

QCoro::Task<Json> NuvraChatBackendClient::invokeFunction(QString name, Json body,
                                                         std::optional<std::chrono::milliseconds> limit)
{
    // The limit covers the whole call, a renewal it waits for included.
    const QDeadlineTimer deadline(limit.value_or(m_options.functionTimeout));
    QPointer<NuvraChatBackendClient> self(this);
    QString accessToken = co_await accessTokenWithin(deadline);
    if (!self)
        throw StateError(QStringLiteral("The cloud client was closed."));
    const QString path = QStringLiteral("/functions/v1/") + QString::fromLatin1(QUrl::toPercentEncoding(name));
    const auto send = [&](const QString &token) {
        detail::BackendRequest request;
        request.method = "POST";
        request.url = endpoint(path);
        request.headers = {{"apikey", m_options.publishableKey.toUtf8()},
                           {"Authorization", "Bearer " + token.toUtf8()},
                           {"Content-Type", "application/json"}};
        request.body = QByteArray::fromStdString(body.dump());
        request.limit = std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
        return detail::sendBackendRequest(m_network, std::move(request));
    };
    detail::BackendHttpResponse response = co_await send(accessToken);
    // The backend no longer takes a token that the clock calls valid (it
    // forgot its sessions, or revoked this one): the session is renewed
    // once and the call made again. A token refused again after a renewal
    // the backend granted leaves a session nothing can use: it ends here, so
    // that the window asks for a sign-in instead of failing every call.
    if (response.status == 401 && self && m_options.renewsSession) {
        accessToken = co_await renewRefusedToken(
            accessToken, std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime())));
        if (!self)
            throw StateError(QStringLiteral("The cloud client was closed."));
        response = co_await send(accessToken);
        if (response.status == 401 && self && m_session && m_session->accessToken == accessToken) {
            co_await endRefusedSession(accessToken);
            throw NuvraChatBackendSignedOut(kSessionEnded);
        }
    }
    Json data = detail::decodeBackendBody(response.body);
    if (!response.isSuccess())
        throw NuvraChatBackendFunctionError(response.status, std::move(data));
    co_return data;
}

NuvraChatBackendClient *nuvraChatResolveSupabaseClient()
{
    return g_sharedClient;
}

void nuvraChatSetSupabaseClient(NuvraChatBackendClient *client)
{
    g_sharedClient = client;
}

QCoro::Task<> nuvraChatInitializeSupabase(bool renewsSession)
{
    if (g_sharedClient || !NuvraChatCloudConfig::isSupabaseConfigured())
        co_return;
    NuvraChatBackendClient::Options options;
    options.url = QUrl(NuvraChatCloudConfig::supabaseUrl());
    options.publishableKey = NuvraChatCloudConfig::supabasePublishableKey();
    options.sessionStore = makeSystemBackendSessionStore();
    options.renewsSession = renewsSession;
    // A link opened by a later start (the app quit from the tray meanwhile)
    // still finds its sign-in.
    if (const QString config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation); !config.isEmpty())
        options.pendingSignInFile = config + QStringLiteral("/cloud_pending_sign_in.json");
    if (!options.url.isValid() || options.url.host().isEmpty()) {
        qCWarning(logCloud) << "The configured backend address is not usable; cloud features are off";
        co_return;
    }
    // Lives as long as the application.
    auto *client = new NuvraChatBackendClient(std::move(options), QCoreApplication::instance());
    g_sharedClient = client;
    co_await client->initialize();
}

} // namespace nuvra_chat
