#include "nuvra_chat_auth_controller.h"

#include "nuvra_chat_runtime_api.h"
#include "nuvra_chat_runtime_http.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_log.h"
#include "core/nuvra_chat_strings.h"
#include "core/nuvra_chat_time.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <array>

namespace nuvra_chat
{

namespace detail
{

bool isRuntimeConnectionIssue(const QString &error)
{
    static const std::array<QLatin1String, 9> markers = {
        QLatin1String("failed to fetch"),    QLatin1String("load failed"),
        QLatin1String("browser runtime"),    QLatin1String("xmlhttprequest error"),
        QLatin1String("connection refused"), QLatin1String("couldn't connect to server"),
        QLatin1String("socketexception"),    QLatin1String("timeoutexception"),
        QLatin1String("http 401"),
    };
    const QString lower = error.toLower();
    if (lower.isEmpty())
        return false;
    for (const QLatin1String &marker : markers) {
        if (lower.contains(marker))
            return true;
    }
    return false;
}

bool shouldIgnoreTransientAuthEvent(const NuvraChatAuthSnapshot &held, const NuvraChatAuthSnapshot &incoming)
{
    return held.isConnected() && canUseConnectedAccountFallback(trimWs(incoming.state)) && !incoming.canSend;
}

} // namespace detail

namespace
{

QString pushNameOf(const Json &account)
{
    const Json &value = member(account, "push_name");
    return value.is_string() ? trimWs(toQString(value.get_ref<const std::string &>())) : QString();
}

bool sameList(const std::shared_ptr<const QStringList> &a, const std::shared_ptr<const QStringList> &b)
{
    return a == b || (a && b && *a == *b);
}

// The sidecar took the request and let its deadline pass without an answer.
bool isUnanswered(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const NuvraChatHttpException &error) {
        return error.kind() == NuvraChatHttpException::Kind::TimedOut;
    } catch (...) {
    }
    return false;
}

} // namespace

bool NuvraChatAuthController::State::operator==(const State &other) const
{
    return snapshot == other.snapshot && busy == other.busy && loaded == other.loaded && error == other.error &&
           selfPushName == other.selfPushName && sameList(ownJids, other.ownJids) && deviceId == other.deviceId &&
           reconnecting == other.reconnecting && notResponding == other.notResponding &&
           updatesStopped == other.updatesStopped;
}

NuvraChatAuthController::NuvraChatAuthController(std::shared_ptr<NuvraChatRuntimeDescriptorApi> api,
                                                 NuvraChatAuthControllerTimings timings, QObject *parent)
    : ChangeNotifier(parent), m_api(std::move(api)), m_timings(timings)
{
    m_state.ownJids = std::make_shared<const QStringList>();
    m_published = m_state;
    m_lastAnswer.start();
    m_quietTimer = new QTimer(this);
    m_quietTimer->setSingleShot(true);
    connect(m_quietTimer, &QTimer::timeout, this, &NuvraChatAuthController::onQuietCheckDue);
    detach(bootstrap(), QStringLiteral("Link controller start"));
}

NuvraChatAuthController::~NuvraChatAuthController()
{
    dispose();
}

bool NuvraChatAuthController::hasRuntimeConnectionIssue() const
{
    return detail::isRuntimeConnectionIssue(m_state.error);
}

QString NuvraChatAuthController::apiToken() const
{
    return m_api->runtimeApiToken();
}

QString NuvraChatAuthController::runtimeBaseURL() const
{
    return m_api->runtimeBaseURL();
}

bool NuvraChatAuthController::usesBrowserRuntime() const
{
    return m_api->usesBrowserRuntime();
}

QCoro::Task<> NuvraChatAuthController::refresh()
{
    return request(Operation::ReadAccount);
}

QCoro::Task<> NuvraChatAuthController::startSignIn()
{
    return request(Operation::StartAuth);
}

QCoro::Task<> NuvraChatAuthController::logout()
{
    return request(Operation::Logout);
}

QCoro::Task<> NuvraChatAuthController::clearLocalArchive()
{
    return request(Operation::ClearArchive);
}

bool NuvraChatAuthController::userOperationPending() const
{
    const auto isUserOperation = [](const Run &run) { return run.operation != Operation::ReadAccount; };
    return (m_current && isUserOperation(*m_current)) ||
           std::any_of(m_pending.begin(), m_pending.end(), isUserOperation);
}

QCoro::Task<> NuvraChatAuthController::request(Operation operation)
{
    if (m_disposed)
        co_return;
    std::optional<Completion<void>> joined;
    if (m_current && m_current->operation == operation)
        joined = m_current->done;
    for (const Run &run : m_pending) {
        if (!joined && run.operation == operation)
            joined = run.done;
    }
    if (!joined) {
        m_pending.push_back(Run{operation, Completion<void>()});
        joined = m_pending.back().done;
    }
    // A user-started operation shows itself at once, even while it waits
    // for the one ahead of it; the quiet reads never blank the last error.
    if (operation != Operation::ReadAccount)
        m_state.error.clear();
    m_state.busy = userOperationPending();
    publish();
    const Completion<void> done = *joined;
    startNextRun();
    co_await done.wait();
}

void NuvraChatAuthController::startNextRun()
{
    if (m_disposed || m_current || m_pending.empty())
        return;
    m_current = std::move(m_pending.front());
    m_pending.pop_front();
    detach(execute(*m_current), QStringLiteral("Link operation"));
}

QCoro::Task<> NuvraChatAuthController::execute(Run run)
{
    QPointer<NuvraChatAuthController> self(this);
    // The API stays alive for the reply even if the controller goes first.
    const std::shared_ptr<NuvraChatRuntimeDescriptorApi> api = m_api;
    const quint64 snapshotVersionAtStart = m_snapshotVersion;
    std::optional<NuvraChatAccountState> account;
    std::optional<NuvraChatAuthSnapshot> snapshot;
    std::exception_ptr failure;
    try {
        switch (run.operation) {
        case Operation::ReadAccount:
            account = co_await api->fetchAccount();
            break;
        case Operation::StartAuth:
            snapshot = co_await api->startAuth();
            break;
        case Operation::Logout:
            snapshot = co_await api->logout();
            break;
        case Operation::ClearArchive:
            co_await api->clearLocalArchive();
            if (self)
                account = co_await api->fetchAccount();
            break;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        if (failure) {
            // Kept as text: that is how readers tell a runtime out of reach.
            m_state.error = redactUrl(userFacingMessage(failure));
            m_state.notResponding = isUnanswered(failure);
        } else {
            m_lastAnswer.restart();
            m_state.notResponding = false;
            if (account)
                applyAccount(*account, snapshotVersionAtStart);
            if (snapshot)
                applyRunSnapshot(*snapshot, snapshotVersionAtStart);
            m_state.error.clear();
            // The sidecar answers again after its link-state stream ended:
            // stream again instead of polling for the rest of the session,
            // once the back-off after a stream that brought nothing is over.
            if (m_pollTimer && (!m_streamEnded.isValid() || m_streamEnded.elapsed() >= qint64(m_streamBackoff.count())))
                resumeEventStream();
        }
        m_state.loaded = true;
        m_current.reset();
        m_state.busy = userOperationPending();
        publish();
    }
    run.done.complete();
    if (self)
        startNextRun();
}

void NuvraChatAuthController::applyRunSnapshot(const NuvraChatAuthSnapshot &snapshot, quint64 snapshotVersionAtStart)
{
    // A link event taken while the request was out is at least as new as
    // the reply, which the sidecar may have written before that event.
    if (m_snapshotVersion == snapshotVersionAtStart)
        setSnapshot(snapshot);
}

void NuvraChatAuthController::applyAccount(const NuvraChatAccountState &account, quint64 snapshotVersionAtStart)
{
    applyRunSnapshot(account.authSnapshot, snapshotVersionAtStart);
    m_state.selfPushName = pushNameOf(account.account);
    if (*m_state.ownJids != account.ownJids)
        m_state.ownJids = std::make_shared<const QStringList>(account.ownJids);
    m_state.deviceId = account.deviceId;
}

void NuvraChatAuthController::setSnapshot(const NuvraChatAuthSnapshot &snapshot)
{
    m_state.snapshot = snapshot;
    ++m_snapshotVersion;
}

QCoro::Task<> NuvraChatAuthController::bootstrap()
{
    QPointer<NuvraChatAuthController> self(this);
    co_await refresh();
    if (!self || m_disposed)
        co_return;
    // Polling starts when the stream ends or fails, and after a first read
    // that failed: the stream brings changes only, so a sidecar that was
    // slow to answer at start (still starting, or on a busy machine) would
    // otherwise show no link until the link next changes. The first read
    // that answers stops the poll again.
    startEventStream();
    if (!m_state.error.isEmpty())
        startPolling();
    armQuietCheck();
}

void NuvraChatAuthController::startEventStream()
{
    if (m_disposed || m_authSubscription.isActive())
        return;
    m_streamBrought = false;
    StreamListener<NuvraChatAuthSnapshot> listener;
    listener.onValue = [this](const NuvraChatAuthSnapshot &snapshot) { onLinkEvent(snapshot); };
    listener.onError = [this](std::exception_ptr) { onLinkStreamEnded(); };
    listener.onDone = [this] { onLinkStreamEnded(); };
    m_authSubscription = m_api->watchAuth().listen(this, std::move(listener));
}

void NuvraChatAuthController::onLinkEvent(const NuvraChatAuthSnapshot &incoming)
{
    if (m_disposed)
        return;
    m_streamBrought = true;
    noteSidecarAnswered();
    if (detail::shouldIgnoreTransientAuthEvent(m_state.snapshot, incoming))
        return;
    setSnapshot(incoming);
    m_state.loaded = true;
    m_state.error.clear();
    publish();
    if (incoming.isConnected())
        detach(refreshConnectedIdentity(), QStringLiteral("Link identity read"));
}

void NuvraChatAuthController::onLinkStreamEnded()
{
    // A stream that ended is no failure to show: the poll takes over quietly.
    // One that brought nothing (a sidecar answering its stream with
    // garbage) is opened again only after a growing back-off.
    m_authSubscription = Subscription();
    m_streamBackoff = m_streamBrought
                          ? std::chrono::milliseconds(0)
                          : std::clamp(m_streamBackoff * 2, m_timings.streamInitialBackoff, m_timings.streamMaxBackoff);
    m_streamEnded.start();
    if (!m_disposed)
        startPolling();
}

void NuvraChatAuthController::resumeEventStream()
{
    m_pollTimer->stop();
    m_pollTimer->deleteLater();
    m_pollTimer = nullptr;
    startEventStream();
}

void NuvraChatAuthController::startPolling()
{
    if (m_disposed || m_pollTimer)
        return;
    m_pollTimer = new QTimer(this);
    connect(m_pollTimer, &QTimer::timeout, this, [this] { detach(refresh(), QStringLiteral("Link poll")); });
    m_pollTimer->start(m_timings.pollInterval);
}

QCoro::Task<> NuvraChatAuthController::refreshConnectedIdentity()
{
    QPointer<NuvraChatAuthController> self(this);
    co_await refresh();
    const auto stillWithoutIds = [&] {
        return self && !m_disposed && m_state.snapshot.isConnected() && m_state.ownJids->isEmpty();
    };
    if (!stillWithoutIds())
        co_return;
    co_await delayUnlessGone(this, m_timings.identityRetryDelay);
    if (stillWithoutIds())
        co_await refresh();
}

void NuvraChatAuthController::applyPersistedIdentity(const QStringList &ownJids, const QString &pushName)
{
    if (m_disposed)
        return;
    if (m_state.ownJids->isEmpty()) {
        QStringList cleaned;
        for (const QString &jid : ownJids) {
            const QString trimmed = trimWs(jid);
            if (!trimmed.isEmpty())
                cleaned.append(trimmed);
        }
        if (!cleaned.isEmpty())
            m_state.ownJids = std::make_shared<const QStringList>(std::move(cleaned));
    }
    if (m_state.selfPushName.isEmpty())
        m_state.selfPushName = trimWs(pushName);
    publish();
}

QCoro::Task<> NuvraChatAuthController::reconnectRuntime()
{
    if (m_disposed)
        co_return;
    if (!m_reconnect) {
        m_reconnect = Completion<void>();
        m_state.reconnecting = true;
        publish();
        detach(reconnectLoop(*m_reconnect), QStringLiteral("Runtime reconnect"));
    }
    const Completion<void> done = *m_reconnect;
    co_await done.wait();
}

QCoro::Task<> NuvraChatAuthController::reconnectLoop(Completion<void> done)
{
    QPointer<NuvraChatAuthController> self(this);
    const qint64 deadline = appClock().nowMicros() +
                            std::chrono::duration_cast<std::chrono::microseconds>(m_timings.reconnectWindow).count();
    while (self && !m_disposed) {
        co_await refresh();
        if (!self || m_disposed)
            break;
        if (!hasRuntimeConnectionIssue()) {
            startEventStream();
            break;
        }
        if (appClock().nowMicros() >= deadline)
            break;
        co_await delayUnlessGone(this, m_timings.reconnectPause);
    }
    if (self) {
        m_reconnect.reset();
        m_state.reconnecting = false;
        publish();
    }
    done.complete();
}

void NuvraChatAuthController::noteSidecarAnswered()
{
    if (m_disposed)
        return;
    // Life after a read went unanswered: the sidecar may be back, which
    // only an answered read tells (and clears what the window says).
    if (m_state.notResponding) {
        checkSidecarNow();
        return;
    }
    m_lastAnswer.restart();
}

void NuvraChatAuthController::setUpdatesStopped(bool stopped)
{
    if (m_disposed)
        return;
    m_state.updatesStopped = stopped;
    publish();
}

void NuvraChatAuthController::checkSidecarNow()
{
    if (m_disposed || m_checking || m_timings.quietCheckAfter.count() <= 0)
        return;
    m_quietTimer->stop();
    detach(quietCheck(), QStringLiteral("Sidecar check"));
}

void NuvraChatAuthController::armQuietCheck()
{
    if (m_disposed || m_checking || m_timings.quietCheckAfter.count() <= 0)
        return;
    const qint64 left = qint64(m_timings.quietCheckAfter.count()) - m_lastAnswer.elapsed();
    m_quietTimer->start(int(std::max<qint64>(0, left)));
}

void NuvraChatAuthController::onQuietCheckDue()
{
    if (m_disposed)
        return;
    // Polling reads the account anyway.
    if (m_pollTimer) {
        m_quietTimer->start(m_timings.quietCheckAfter);
        return;
    }
    // Something came meanwhile: quiet for less than the whole spell.
    if (m_lastAnswer.elapsed() < qint64(m_timings.quietCheckAfter.count())) {
        armQuietCheck();
        return;
    }
    detach(quietCheck(), QStringLiteral("Sidecar check"));
}

QCoro::Task<> NuvraChatAuthController::quietCheck()
{
    QPointer<NuvraChatAuthController> self(this);
    m_checking = true;
    co_await refresh();
    if (!self || m_disposed)
        co_return;
    m_checking = false;
    // The next check comes after another quiet spell, also after a read
    // that went unanswered (which took its whole deadline already).
    m_quietTimer->start(m_timings.quietCheckAfter);
}

void NuvraChatAuthController::dispose()
{
    if (m_disposed)
        return;
    m_disposed = true;
    m_quietTimer->stop();
    delete m_pollTimer;
    m_pollTimer = nullptr;
    m_authSubscription.cancel();
    // Callers waiting for runs that will never start are let go.
    for (const Run &run : m_pending)
        run.done.complete();
    m_pending.clear();
}

void NuvraChatAuthController::publish()
{
    if (m_disposed || m_state == m_published)
        return;
    m_published = m_state;
    notifyListeners();
}

} // namespace nuvra_chat
