#pragma once

#include "auth/nuvra_chat_account_state.h"
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_notifier.h"
#include "core/nuvra_chat_stream.h"

#include <QCoro/QCoroTask>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>

class QTimer;

namespace nuvra_chat
{

class NuvraChatRuntimeDescriptorApi;

// Durations of the link controller; tests shorten them.
struct NuvraChatAuthControllerTimings {
    // The fallback read of "/account" while the link-state stream is down.
    std::chrono::milliseconds pollInterval{2000};
    // Second look for the user's own ids after a connect that came without them.
    std::chrono::milliseconds identityRetryDelay{250};
    // A reconnect reads again this long after a failed read ...
    std::chrono::milliseconds reconnectPause{1000};
    // ... until the runtime answers or this much time has passed.
    std::chrono::milliseconds reconnectWindow{30000};
    // While the link-state stream is open and nothing has come from the
    // sidecar for this long (noteSidecarAnswered, link events, answers), the
    // account is read: a sidecar that stopped answering is noticed by that
    // read's deadline. Zero: never.
    std::chrono::milliseconds quietCheckAfter{5000};
    // A link-state stream that ended without bringing a change is opened
    // again only after this back-off, doubled per such stream up to the cap.
    std::chrono::milliseconds streamInitialBackoff{500};
    std::chrono::milliseconds streamMaxBackoff{8000};
};

// The one observable model of the WhatsApp link: the sidecar's link state,
// the QR code to scan, the user's own ids, push name and device id, the last
// failure, and whether the sidecar itself cannot be reached or has stopped
// answering. Emits changed() only when something a reader can see has changed.
//
// A sidecar that hangs keeps its connections open and says nothing, so
// silence alone proves nothing: after a quiet spell (no link event, no
// answer, nothing on the event stream) the account is read, and that read's
// deadline tells a quiet sidecar from one that stopped answering.
//
// Account operations run one at a time in the order asked; asking for an
// operation that is already in flight or waiting joins it. So an answer that
// was read before a newer one can never replace it, and a link-state event
// that arrived while an operation ran is not overwritten by that operation's
// (older) reply.
class NuvraChatAuthController : public ChangeNotifier
{
    Q_OBJECT
public:
    // Starts the first account read at once, then opens the link-state stream.
    explicit NuvraChatAuthController(std::shared_ptr<NuvraChatRuntimeDescriptorApi> api,
                                     NuvraChatAuthControllerTimings timings = {}, QObject *parent = nullptr);
    ~NuvraChatAuthController() override;

    const NuvraChatAuthSnapshot &snapshot() const { return m_state.snapshot; }
    // A sign-in, log-out or archive clearing started by the user is running.
    bool busy() const { return m_state.busy; }
    // At least one operation has ended or one link event was taken.
    bool loaded() const { return m_state.loaded; }
    // The text of the last failure; empty after every success and taken event.
    const QString &error() const { return m_state.error; }
    const QString &selfPushName() const { return m_state.selfPushName; }
    // Replaced only when the ids differ, so an unchanged list is the same object.
    std::shared_ptr<const QStringList> ownJids() const { return m_state.ownJids; }
    const QString &deviceId() const { return m_state.deviceId; }
    bool isDisposed() const { return m_disposed; }
    // A reconnect loop (reconnectRuntime) is running.
    bool isReconnecting() const { return m_state.reconnecting; }

    // The failure text says the sidecar could not be reached or refused the token.
    bool hasRuntimeConnectionIssue() const;
    // The sidecar is there but left the last account read unanswered past
    // its deadline (it hangs); cleared by the next answer.
    bool isSidecarNotResponding() const { return m_state.notResponding; }
    // The sidecar's event stream goes unanswered (told by the event stream's
    // owner): reads and sends may work, but nothing new arrives by itself.
    bool areUpdatesStopped() const { return m_state.updatesStopped; }
    QString apiToken() const;
    QString runtimeBaseURL() const;
    bool usesBrowserRuntime() const;

    // A quiet account read: neither busy nor a blanked error while it runs.
    QCoro::Task<> refresh();
    // Asks the sidecar for a (fresh) QR code.
    QCoro::Task<> startSignIn();
    QCoro::Task<> logout();
    // Clears the sidecar's archive, then reads the account again.
    QCoro::Task<> clearLocalArchive();
    // Reads the account until the runtime answers or the reconnect window has
    // passed; reopens the link-state stream once it answers. A call while a
    // reconnect runs joins it.
    QCoro::Task<> reconnectRuntime();
    // Fills in the identity from the cached account row where the sidecar has
    // not given one yet; never replaces what the sidecar said.
    void applyPersistedIdentity(const QStringList &ownJids, const QString &pushName);
    // Something came from the sidecar elsewhere (its event stream): it lives,
    // so the quiet check waits.
    void noteSidecarAnswered();
    // Another request to the sidecar passed its deadline: the account is
    // read now to learn whether the sidecar still answers.
    void checkSidecarNow();
    void setUpdatesStopped(bool stopped);
    // Stops the poll and the stream; nothing is published afterwards.
    void dispose();

private:
    enum class Operation { ReadAccount, StartAuth, Logout, ClearArchive };
    struct Run {
        Operation operation;
        Completion<void> done;
    };
    // Everything a reader can see; compared to decide whether to notify.
    struct State {
        NuvraChatAuthSnapshot snapshot;
        bool busy = false;
        bool loaded = false;
        QString error;
        QString selfPushName;
        std::shared_ptr<const QStringList> ownJids;
        QString deviceId;
        bool reconnecting = false;
        bool notResponding = false;
        bool updatesStopped = false;

        bool operator==(const State &other) const;
    };

    QCoro::Task<> request(Operation operation);
    void startNextRun();
    QCoro::Task<> execute(Run run);
    void applyAccount(const NuvraChatAccountState &account, quint64 snapshotVersionAtStart);
    void applyRunSnapshot(const NuvraChatAuthSnapshot &snapshot, quint64 snapshotVersionAtStart);
    void setSnapshot(const NuvraChatAuthSnapshot &snapshot);
    bool userOperationPending() const;
    QCoro::Task<> bootstrap();
    void startEventStream();
    void onLinkEvent(const NuvraChatAuthSnapshot &incoming);
    void onLinkStreamEnded();
    void startPolling();
    // Stops the poll and opens the link-state stream again.
    void resumeEventStream();
    QCoro::Task<> refreshConnectedIdentity();
    QCoro::Task<> reconnectLoop(Completion<void> done);
    void publish();
    void armQuietCheck();
    void onQuietCheckDue();
    QCoro::Task<> quietCheck();

    const std::shared_ptr<NuvraChatRuntimeDescriptorApi> m_api;
    const NuvraChatAuthControllerTimings m_timings;
    State m_state;
    State m_published;
    bool m_disposed = false;
    // Counts every change of the snapshot, whoever made it.
    quint64 m_snapshotVersion = 0;
    std::optional<Run> m_current;
    std::deque<Run> m_pending;
    std::optional<Completion<void>> m_reconnect;
    QTimer *m_pollTimer = nullptr;
    Subscription m_authSubscription;
    // The quiet check: when the sidecar last showed life, and the timer
    // that reads the account once it has been quiet for long enough.
    QElapsedTimer m_lastAnswer;
    QTimer *m_quietTimer = nullptr;
    bool m_checking = false;
    // The link-state stream in use brought a change; when the last one
    // ended, and how long the next waits after such an end.
    bool m_streamBrought = false;
    QElapsedTimer m_streamEnded;
    std::chrono::milliseconds m_streamBackoff{0};
};

namespace detail
{

// The texts by which a failure says the runtime is out of reach (or rejects
// the token): those of our HTTP layer, of a browser fetch, and "HTTP 401".
bool isRuntimeConnectionIssue(const QString &error);
// A connected link keeps its state through pre-link events that cannot send.
bool shouldIgnoreTransientAuthEvent(const NuvraChatAuthSnapshot &held, const NuvraChatAuthSnapshot &incoming);

} // namespace detail

} // namespace nuvra_chat
