/*
 * Shows routine results through the desktop's notification service over D-Bus and turns a click on
 * one into a payload naming the routine, chat and run. Showing and cancelling first go through
 * initialize(), which connects the service's signals. Two maps then carry the state:
 * m_serviceIdByKey leads from our stable key to the id the service gave, and m_payloadByServiceId
 * from that id to the encoded payload. They must change together, because clicks and closings
 * arrive with the service's id alone. Methods that touch members after waiting check through a
 * QPointer that the object still exists.
 */
#include "nuvra_chat_routine_notifications.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_strings.h"

#include <QCoro/QCoroDBus>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QLoggingCategory>
#include <QPointer>
#include <QVariantMap>

namespace nuvra_chat
{

namespace
{

Q_LOGGING_CATEGORY(logNotifications, "nuvra_chat.routines.notifications")

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// Used both when a notification is sent and when a click is matched. In the desktop notification
// specification this key stands for a click on the notification itself.
const QString kDefaultAction = QStringLiteral("default");

QDBusMessage notificationsCall(const QString &method)
{
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

// A failed call of the service as an error the caller sees.
void throwOnError(const QDBusMessage &reply, const char *what)
{
    if (reply.type() == QDBusMessage::ErrorMessage)
        throw StateError(QStringLiteral("The desktop notification service failed to %1: %2")
                             .arg(QLatin1String(what), reply.errorMessage()));
}

} // namespace

Json NuvraChatRoutineNotificationPayload::toJson() const
{
    Json json = Json::object();
    json["routine_id"] = toStd(routineId);
    json["chat_id"] = toStd(chatId);
    // A routine-level notification has no run, so the key is left out rather than written empty.
    if (const QString run = trimWs(runId); !run.isEmpty())
        json["run_id"] = toStd(run);
    return json;
}

NuvraChatRoutineNotificationPayload NuvraChatRoutineNotificationPayload::fromJson(const Json &json)
{
    requireJsonObject(json, "notification payload");
    return {trimWs(readString(json, "routine_id")), trimWs(readString(json, "chat_id")),
            trimWs(readString(json, "run_id"))};
}

QString NuvraChatRoutineNotificationPayload::encode() const
{
    return writeJsonCompact(toJson());
}

// Gives nothing for blank text, broken JSON, JSON that is not an object, or an object fromJson()
// rejects, so a click handler needs no error handling of its own.
std::optional<NuvraChatRoutineNotificationPayload> NuvraChatRoutineNotificationPayload::decode(const QString &text)
{
    const QString trimmed = trimWs(text);
    if (trimmed.isEmpty())
        return std::nullopt;
    const auto json = tryParseJson(trimmed);
    if (!json || !json->is_object())
        return std::nullopt;
    try {
        return fromJson(*json);
    } catch (const NuvraChatError &) {
        return std::nullopt;
    }
}

// The run id alone makes the key when there is one; the routine id counts only without it. The
// FNV-1a hash takes no seed, unlike Qt's own hashing, so the same id gives the same key in every
// process.
int nuvraChatRoutineNotificationId(const QString &routineId, const QString &runId)
{
    const QString run = trimWs(runId);
    const QString key = run.isEmpty() ? trimWs(routineId) : run;
    quint32 hash = 0x811c9dc5u;
    for (const QChar unit : key) {
        hash ^= unit.unicode();
        hash *= 16777619u;
    }
    // Clearing the top bit keeps the key from being negative as an int: 0x80000005 becomes 5.
    return int(hash & 0x7fffffffu);
}

NuvraChatRoutineNotifications::NuvraChatRoutineNotifications(QDBusConnection bus, QObject *parent)
    : QObject(parent), m_bus(std::move(bus))
{
}

NuvraChatRoutineNotifications::~NuvraChatRoutineNotifications() = default;

QCoro::Task<> NuvraChatRoutineNotifications::initialize(bool requestPermission)
{
    Q_UNUSED(requestPermission)
    if (m_initialized)
        co_return;
    QPointer<NuvraChatRoutineNotifications> self(this);
    const QDBusMessage call = notificationsCall(QStringLiteral("GetCapabilities"));
    const QDBusMessage reply = co_await m_bus.asyncCall(call);
    if (!self)
        co_return;
    throwOnError(reply, "answer");
    // Two callers may both have been waiting for the answer. The later one stops here, so the
    // signals are not connected again.
    if (m_initialized)
        co_return;
    const QStringList capabilities = reply.arguments().value(0).toStringList();
    // Where the service renders markup in bodies, a body is escaped so that
    // text from a chat or an AI answer is shown as written, never as markup.
    m_bodyMarkup = capabilities.contains(QStringLiteral("body-markup"));
    // Connected before any Notify call can go out, so an early click or closing is not missed.
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                  SLOT(onActionInvoked(uint, QString)));
    m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                  SLOT(onNotificationClosed(uint, uint)));
    // Set last: when the service answers with an error, the flag stays false and the next call
    // asks again.
    m_initialized = true;
}

QCoro::Task<std::optional<NuvraChatRoutineNotificationPayload>> NuvraChatRoutineNotifications::takeLaunchPayload()
{
    co_await initialize(false);
    // The exchange empties the member, so one payload is handed out only once.
    co_return std::exchange(m_launchPayload, std::nullopt);
}

// The strings are taken by value because the coroutine outlives the call expression; references
// could dangle once it suspends.
QCoro::Task<> NuvraChatRoutineNotifications::showRoutineCompleted(QString title, QString body, QString chatId,
                                                                  QString routineId, QString runId)
{
    const QString shownTitle = trimWs(title).isEmpty() ? QStringLiteral("Routine completed") : trimWs(title);
    const QString shownBody =
        trimWs(body).isEmpty() ? QStringLiteral("Nuvra Chat AI finished this routine.") : trimWs(body);
    co_await show(shownTitle, shownBody, chatId, routineId, runId);
}

QCoro::Task<> NuvraChatRoutineNotifications::showRoutineOpenApp(QString title, QString body, QString chatId,
                                                                QString routineId, QString runId)
{
    const QString shownTitle = trimWs(title).isEmpty() ? QStringLiteral("Nuvra Chat") : trimWs(title);
    const QString shownBody = trimWs(body).isEmpty() ? QStringLiteral("Open App") : trimWs(body);
    co_await show(shownTitle, shownBody, chatId, routineId, runId);
}

QCoro::Task<> NuvraChatRoutineNotifications::show(QString title, QString body, QString chatId, QString routineId,
                                                  QString runId)
{
    QPointer<NuvraChatRoutineNotifications> self(this);
    co_await initialize(false);
    if (!self)
        co_return;
    // A run's notification takes the place of the routine-level one.
    if (!trimWs(runId).isEmpty()) {
        const int routineKey = nuvraChatRoutineNotificationId(routineId, QString());
        co_await close(routineKey);
        if (!self)
            co_return;
    }
    // With a run id this key differs from the routine-level one, so each run has its own entry,
    // while showing the same run again replaces its notification.
    const int key = nuvraChatRoutineNotificationId(routineId, runId);
    const QString payload = NuvraChatRoutineNotificationPayload{routineId, chatId, runId}.encode();
    QDBusMessage call = notificationsCall(QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("com.nuvrad.chat"));
    // An id of 0 asks the service for a new notification; a known id replaces the one on screen.
    // The actions are pairs of key and label, and -1 leaves the display time to the service.
    call << QStringLiteral("Nuvra Chat") << m_serviceIdByKey.value(key, 0u) << QString() << title
         << (m_bodyMarkup ? body.toHtmlEscaped() : body) << QStringList{kDefaultAction, QStringLiteral("Open")} << hints
         << int(-1);
    const QDBusMessage reply = co_await m_bus.asyncCall(call);
    if (!self)
        co_return;
    throwOnError(reply, "show a notification");
    const uint serviceId = reply.arguments().value(0).toUInt();
    // The service may return another id than the one to be replaced. The old id's payload goes
    // first, or it would stay behind with no key leading to it; when the id is the same, the
    // insert below writes the new payload.
    if (const auto previous = m_serviceIdByKey.constFind(key); previous != m_serviceIdByKey.constEnd())
        m_payloadByServiceId.remove(previous.value());
    m_serviceIdByKey.insert(key, serviceId);
    m_payloadByServiceId.insert(serviceId, payload);
}

QCoro::Task<> NuvraChatRoutineNotifications::cancelRoutine(QString routineId)
{
    QPointer<NuvraChatRoutineNotifications> self(this);
    co_await initialize(false);
    if (!self)
        co_return;
    // Only the routine-level notification is withdrawn; those of single runs have keys of their
    // own and stay.
    const int routineKey = nuvraChatRoutineNotificationId(routineId, QString());
    co_await close(routineKey);
}

QCoro::Task<> NuvraChatRoutineNotifications::close(int key)
{
    const auto found = m_serviceIdByKey.constFind(key);
    if (found == m_serviceIdByKey.constEnd())
        co_return;
    const uint serviceId = found.value();
    // Both entries go before the wait, so a click or closing signal arriving meanwhile finds
    // nothing, and a failed call does not bring them back. No member is used after the wait, so no
    // QPointer is needed here.
    m_serviceIdByKey.remove(key);
    m_payloadByServiceId.remove(serviceId);
    QDBusMessage call = notificationsCall(QStringLiteral("CloseNotification"));
    call << serviceId;
    const QDBusMessage reply = co_await m_bus.asyncCall(call);
    throwOnError(reply, "remove a notification");
}

QCoro::Task<> NuvraChatRoutineNotifications::dispose()
{
    // Clicks that arrive later are dropped by this flag instead of reaching the closed m_taps.
    // Notifications already on screen are left there.
    m_disposed = true;
    m_taps.close();
    co_return;
}

void NuvraChatRoutineNotifications::onActionInvoked(uint serviceId, const QString &actionKey)
{
    const auto found = m_payloadByServiceId.constFind(serviceId);
    if (found == m_payloadByServiceId.constEnd())
        return; // another program's notification, or one we no longer show
    if (actionKey != kDefaultAction)
        return;
    const auto payload = NuvraChatRoutineNotificationPayload::decode(found.value());
    if (!payload || m_disposed)
        return;
    qCDebug(logNotifications) << "routine notification clicked";
    m_taps.add(*payload);
}

void NuvraChatRoutineNotifications::onNotificationClosed(uint serviceId, uint)
{
    // An unknown id includes one that close() has already forgotten.
    if (!m_payloadByServiceId.remove(serviceId))
        return;
    // The map is keyed the other way, so the id is searched by value. The loop ends right after
    // the erase, which makes the iterator invalid.
    for (auto it = m_serviceIdByKey.begin(); it != m_serviceIdByKey.end(); ++it) {
        if (it.value() == serviceId) {
            m_serviceIdByKey.erase(it);
            break;
        }
    }
}

} // namespace nuvra_chat
