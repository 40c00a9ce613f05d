#pragma once

#include "core/nuvra_chat_json.h"
#include "core/nuvra_chat_stream.h"

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

#include <optional>

namespace nuvra_chat
{

// What a routine notification carries back when the user clicks it.
struct NuvraChatRoutineNotificationPayload {
    QString routineId;
    QString chatId;
    QString runId;

    // {"routine_id", "chat_id", "run_id"}; run_id only when not blank.
    Json toJson() const;
    // Every member trimmed, an absent one empty. Throws JsonTypeError when a
    // member is not a text.
    static NuvraChatRoutineNotificationPayload fromJson(const Json &json);
    QString encode() const;
    // None for a blank text, no JSON, no object or members that are no texts.
    static std::optional<NuvraChatRoutineNotificationPayload> decode(const QString &text);

    bool operator==(const NuvraChatRoutineNotificationPayload &) const = default;
};

// The stable key of a notification: its run's, else its routine's. A
// non-negative 31-bit FNV-1a hash of the trimmed run id, or of the trimmed
// routine id when the run id is blank.
int nuvraChatRoutineNotificationId(const QString &routineId, const QString &runId);

// Routine results as desktop notifications (the freedesktop notification
// service on the session bus). Clicking one puts its payload on taps().
//
// The service hands out its own notification numbers and knows them only
// for the process that made them, so this object keeps, per process, which
// number shows which of our keys: showing a key again replaces its
// notification, and cancelling closes it.
class NuvraChatRoutineNotifications : public QObject
{
    Q_OBJECT
public:
    explicit NuvraChatRoutineNotifications(QDBusConnection bus = QDBusConnection::sessionBus(),
                                           QObject *parent = nullptr);
    ~NuvraChatRoutineNotifications() override;

    // Connects to the service once (idempotent after the first success);
    // fails when no notification service answers. The permission flag has
    // no effect here: the desktop asks no permission.
    QCoro::Task<> initialize(bool requestPermission = true);
    bool isInitialized() const { return m_initialized; }

    Stream<NuvraChatRoutineNotificationPayload> taps() const { return m_taps.stream(); }
    // The payload of a click that launched the app, once. The desktop
    // service cannot launch the app from a click, so there is none.
    QCoro::Task<std::optional<NuvraChatRoutineNotificationPayload>> takeLaunchPayload();

    // A finished run: an empty title reads "Routine completed", an empty
    // body "Nuvra Chat AI finished this routine.".
    QCoro::Task<> showRoutineCompleted(QString title, QString body, QString chatId, QString routineId, QString runId);
    // A run that needs the user: "Nuvra Chat" and "Open App" by default.
    QCoro::Task<> showRoutineOpenApp(QString title, QString body, QString chatId, QString routineId, QString runId);
    // Removes the routine-level notification (the one of no run).
    QCoro::Task<> cancelRoutine(QString routineId);
    // Ends taps(); clicks after that are dropped.
    QCoro::Task<> dispose();

private slots:
    void onActionInvoked(uint serviceId, const QString &actionKey);
    void onNotificationClosed(uint serviceId, uint reason);

private:
    QCoro::Task<> show(QString title, QString body, QString chatId, QString routineId, QString runId);
    QCoro::Task<> close(int key);

    QDBusConnection m_bus;
    bool m_initialized = false;
    bool m_bodyMarkup = false;
    bool m_disposed = false;
    std::optional<NuvraChatRoutineNotificationPayload> m_launchPayload;
    StreamController<NuvraChatRoutineNotificationPayload> m_taps;
    QHash<int, uint> m_serviceIdByKey;
    QHash<uint, QString> m_payloadByServiceId;
};

} // namespace nuvra_chat
