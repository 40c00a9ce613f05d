#include "nuvra_chat_routine_pass.h"

#include "core/nuvra_chat_exceptions.h"
#include "nuvra_chat_routine_notifications.h"
#include "nuvra_chat_routine_repository.h"
#include "nuvra_chat_routine_runner.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QLoggingCategory>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace nuvra_chat
{

namespace
{

Q_LOGGING_CATEGORY(logRoutines, "nuvra_chat.routines")

const QString kCompleted = QStringLiteral("Completed");
const QString kOpenApp = QStringLiteral("Open App");

QString descriptionOf(const NuvraChatRoutine &routine)
{
    const NuvraChatRoutineConfig &config = routine.config;
    return nuvraChatRoutineClip(nuvraChatRoutineDescription(config.instruction, config.sourceMode, config.tableName),
                                NuvraChatRoutinePasses::descriptionLength);
}

QString openAppBody(const QString &chatTitle)
{
    return nuvraChatRoutineClip(nuvraChatRoutineNotificationBody(chatTitle, QString(), kOpenApp),
                                NuvraChatRoutinePasses::bodyLength);
}

} // namespace

QString nuvraChatRoutinePassLockPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
           QStringLiteral("/nuvra_chat_routines.lock");
}

// Held for the length of one pass; released when it goes. An advisory lock
// (flock) on the file, not the file's existence: the kernel releases it when
// its holder dies, so a crash, a kill or a holder on another machine sharing
// the home folder never leaves it held. The file is opened without following
// a symbolic link, and a link found in its place is replaced.
class NuvraChatRoutinePasses::PassLock
{
public:
    PassLock(bool &running, const QString &path) : m_running(running)
    {
        if (m_running)
            return;
        QDir().mkpath(QFileInfo(path).absolutePath());
        const QByteArray name = QFile::encodeName(path);
        m_fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0 && errno == ELOOP && ::unlink(name.constData()) == 0)
            m_fd = ::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            qCWarning(logRoutines) << "The routine pass lock could not be opened:" << ::strerror(errno);
            return;
        }
        if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(m_fd);
            m_fd = -1;
            return;
        }
        m_running = true;
        m_held = true;
    }
    ~PassLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // closing the descriptor releases the lock
        if (m_held)
            m_running = false;
    }
    PassLock(const PassLock &) = delete;
    PassLock &operator=(const PassLock &) = delete;
    bool held() const { return m_held; }

private:
    bool &m_running;
    int m_fd = -1;
    bool m_held = false;
};

NuvraChatRoutinePasses::NuvraChatRoutinePasses(NuvraChatRoutineRepository &routines, NuvraChatRoutineRunner &runner,
                                               NuvraChatRoutineNotifications &notifications, QString lockFilePath)
    : m_routines(routines), m_runner(runner), m_notifications(notifications), m_lockFilePath(std::move(lockFilePath))
{
}

NuvraChatRoutinePasses::~NuvraChatRoutinePasses() = default;

QCoro::Task<NuvraChatRoutinePasses::Outcome> NuvraChatRoutinePasses::runDueRoutines(QString trigger)
{
    PassLock lock(m_passRunning, m_lockFilePath);
    if (!lock.held()) {
        qCInfo(logRoutines) << "Routine pass dropped: another pass is running";
        co_return Outcome::dropped;
    }
    co_await reconcileAbandonedRuns(/*manualRunsToo=*/true);
    const std::vector<NuvraChatRoutine> due = co_await m_routines.loadDueRoutines(foregroundLimit);
    for (const auto &routine : due)
        co_await runAndNotify(routine, trigger);
    co_return Outcome::ran;
}

QCoro::Task<NuvraChatRoutinePasses::Outcome>
NuvraChatRoutinePasses::runDueRoutinesInBackground(std::function<bool()> mayRun)
{
    PassLock lock(m_passRunning, m_lockFilePath);
    if (!lock.held()) {
        qCInfo(logRoutines) << "Background routine pass skipped: another pass is running";
        co_return Outcome::dropped;
    }
    // Manual runs are only ever the app's, which may be running one now.
    co_await reconcileAbandonedRuns(/*manualRunsToo=*/false);
    const std::vector<NuvraChatRoutine> due = co_await m_routines.loadDueRoutines(backgroundLimit);
    for (const auto &routine : due) {
        if (mayRun && !mayRun()) {
            qCInfo(logRoutines) << "Background routine pass ended early: the rest stays due for the app";
            break;
        }
        const QString chatTitle = co_await m_routines.loadChatTitle(routine.chatId);
        const QString description = descriptionOf(routine);
        co_await cancelRoutineNotification(routine.id);
        // Nobody watches a background run: it runs only on fresh chat data.
        const QString trigger = QStringLiteral("background");
        NuvraChatRoutineRunResult result = co_await m_runner.runRoutine(routine, /*checkFirst=*/true, trigger);
        if (result.leftDue) {
            // Stale or missing chat data: the app runs it at its next pass.
            qCInfo(logRoutines).noquote() << "Background routine left due:" << result.error;
            continue;
        }
        co_await announce(routine, chatTitle, description, std::move(result));
    }
    co_return Outcome::ran;
}

QCoro::Task<NuvraChatRoutinePasses::Outcome> NuvraChatRoutinePasses::runRoutineAndNotify(NuvraChatRoutine routine,
                                                                                        QString trigger)
{
    PassLock lock(m_passRunning, m_lockFilePath);
    if (!lock.held()) {
        qCInfo(logRoutines) << "Routine run dropped: another pass is running";
        co_return Outcome::dropped;
    }
    co_await reconcileAbandonedRuns(/*manualRunsToo=*/true);
    co_await runAndNotify(std::move(routine), std::move(trigger));
    co_return Outcome::ran;
}

QCoro::Task<> NuvraChatRoutinePasses::reconcileAbandonedRuns(bool manualRunsToo)
{
    try {
        co_await m_routines.reconcileAbandonedRuns(detail::routinesRunningHere(), manualRunsToo);
    } catch (...) {
        qCWarning(logRoutines).noquote() << "Abandoned routine runs not reconciled:"
                                         << userFacingMessage(std::current_exception());
    }
}

QCoro::Task<> NuvraChatRoutinePasses::runAndNotify(NuvraChatRoutine routine, QString trigger)
{
    QString chatTitle = routine.chatId;
    QString description;
    std::optional<NuvraChatRoutineRunResult> result;
    std::exception_ptr failure;
    try {
        chatTitle = co_await m_routines.loadChatTitle(routine.chatId);
        description = descriptionOf(routine);
        co_await cancelRoutineNotification(routine.id);
        result = co_await m_runner.runRoutine(routine, /*checkFirst=*/false, trigger);
    } catch (...) {
        failure = std::current_exception();
    }
    if (result) {
        co_await announce(routine, chatTitle, description, std::move(*result));
        co_return;
    }
    // The failure becomes a run of its own, so the user can see and retry it.
    const QString error = userFacingMessage(failure);
    qCWarning(logRoutines).noquote() << "Routine run failed:" << error;
    const std::optional<NuvraChatRoutineFreshness> noVerdict;
    const AiRoutineRun run =
        co_await m_routines.createRun(routine, trigger, noVerdict, NuvraChatRoutineRunStatus::failed);
    const std::optional<QDateTime> noRetry;
    co_await m_routines.failRun(error, routine, run.id, noRetry);
    NuvraChatRoutineRunResult failed{run, false, error};
    co_await announce(routine, chatTitle, description, std::move(failed));
}

QCoro::Task<> NuvraChatRoutinePasses::announce(NuvraChatRoutine routine, QString chatTitle, QString description,
                                               NuvraChatRoutineRunResult result)
{
    const QString title = nuvraChatRoutineScheduledTitle(routine.config.sourceMode);
    // Notifications are best effort: a desktop without a notification
    // service (or one that has gone away) still gets its routines run and
    // recorded; the failure is only logged, never recorded as a run.
    try {
        if (result.ok) {
            const QString body =
                nuvraChatRoutineClip(nuvraChatRoutineNotificationBody(chatTitle, description, kCompleted), bodyLength);
            co_await m_notifications.showRoutineCompleted(title, body, routine.chatId, routine.id, result.run.id);
        } else {
            const QString body = openAppBody(chatTitle);
            co_await m_notifications.showRoutineOpenApp(title, body, routine.chatId, routine.id, result.run.id);
        }
    } catch (...) {
        qCWarning(logRoutines).noquote() << "Routine notification not shown:"
                                         << userFacingMessage(std::current_exception());
    }
}

QCoro::Task<> NuvraChatRoutinePasses::cancelRoutineNotification(QString routineId)
{
    try {
        co_await m_notifications.cancelRoutine(routineId);
    } catch (...) {
        qCInfo(logRoutines).noquote() << "Routine notification not removed:"
                                      << userFacingMessage(std::current_exception());
    }
}

} // namespace nuvra_chat
