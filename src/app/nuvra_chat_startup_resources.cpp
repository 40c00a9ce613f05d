/*
 * Opens the local cache at start-up and lets the app go on without it: a failure becomes a null
 * database, a warning in the log and a recorded text and kind. That record is one pair of values
 * for the whole process; a success resets it, and a failed first use overwrites it. The notice
 * functions turn the text or the kind into words for the user, and NuvraChatLastingNotice keeps
 * such words on screen by posting them again when the snack bar center falls empty. The
 * placeholder paints a plain themed surface.
 */
#include "nuvra_chat_startup_resources.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_log.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "database/opening/nuvra_chat_encrypted_connection.h"
#include "nuvra_chat_startup_log.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QLoggingCategory>
#include <QPainter>

namespace nuvra_chat
{

namespace
{

QString &lastCacheOpenFailure()
{
    static QString failure;
    return failure;
}

NuvraChatStorageFailure &lastCacheOpenFailureKind()
{
    static NuvraChatStorageFailure kind = NuvraChatStorageFailure::other;
    return kind;
}

// The kind of the failure being handled: the opening names it, a first
// statement reports SQLite's own.
NuvraChatStorageFailure currentFailureKind()
{
    // Rethrowing lets the handlers pick by type, so this works only inside a catch block: with no
    // exception being handled, the bare throw ends the process.
    try {
        throw;
    } catch (const NuvraChatCacheUnavailableError &error) {
        return error.failure();
    } catch (...) {
        return storageFailureOf(std::current_exception());
    }
}

} // namespace

QCoro::Task<std::shared_ptr<NuvraChatLocalDb>> openNuvraChatStartupLocalDb(NuvraChatLocalDbOpener opener)
{
    try {
        std::unique_ptr<NuvraChatLocalDb> db = co_await opener();
        lastCacheOpenFailure().clear();
        // The kind is other before the first opening as well, so it does not mark a success by
        // itself; the emptied text does.
        lastCacheOpenFailureKind() = NuvraChatStorageFailure::other;
        co_return std::shared_ptr<NuvraChatLocalDb>(std::move(db));
    } catch (...) {
        lastCacheOpenFailure() = redactUrl(userFacingMessage(std::current_exception()));
        lastCacheOpenFailureKind() = currentFailureKind();
        qCWarning(logStartup).noquote() << "The cache could not be opened; running without it:"
                                        << lastCacheOpenFailure();
    }
    co_return std::shared_ptr<NuvraChatLocalDb>();
}

QString nuvraChatLastCacheOpenFailure()
{
    return lastCacheOpenFailure();
}

NuvraChatStorageFailure nuvraChatLastCacheOpenFailureKind()
{
    return lastCacheOpenFailureKind();
}

void noteNuvraChatCacheUseFailure()
{
    lastCacheOpenFailure() = redactUrl(userFacingMessage(std::current_exception()));
    lastCacheOpenFailureKind() = currentFailureKind();
}

QString nuvraChatCacheUnavailableNotice(NuvraChatStorageFailure failure)
{
    switch (failure) {
    case NuvraChatStorageFailure::diskFull:
        return QStringLiteral("Your disk is full. Free some space; Nuvra Chat will try again.");
    case NuvraChatStorageFailure::ioError:
        return QStringLiteral("The disk could not read the chats kept on this computer. Check the disk; Nuvra Chat "
                              "will try again.");
    case NuvraChatStorageFailure::busy:
        return QStringLiteral("Another program is using the chats kept on this computer. Nuvra Chat will try again "
                              "in a moment.");
    case NuvraChatStorageFailure::cannotOpen:
        return QStringLiteral("Nuvra Chat cannot open the file that keeps your chats on this computer. Check that "
                              "its folder is yours and can be written; Nuvra Chat will try again.");
    // An unclassified failure has no lasting notice: the result is empty, and
    // nuvraChatNoCacheNotice() has the words for a run without the cache.
    case NuvraChatStorageFailure::other:
        break;
    }
    return {};
}

NuvraChatLastingNotice::NuvraChatLastingNotice()
{
    // Queued: the center tells of a change while it makes it.
    QObject::connect(
        &SnackBarCenter::instance(), &SnackBarCenter::changed, &m_context,
        [this] {
            // Another notice in the center is left alone; when it goes, a further change arrives
            // and this one is posted then.
            if (isActive() && !SnackBarCenter::instance().current())
                post();
        },
        Qt::QueuedConnection);
}

NuvraChatLastingNotice::~NuvraChatLastingNotice()
{
    clear();
}

void NuvraChatLastingNotice::show(const QString &text)
{
    // The same text alone is no reason to return: it is posted again when its snack bar was
    // replaced or has gone.
    const auto &current = SnackBarCenter::instance().current();
    if (text == m_text && current && current->id == m_handle.id)
        return;
    m_text = text;
    post();
}

void NuvraChatLastingNotice::clear()
{
    if (m_text.isEmpty())
        return;
    // With the text empty, the queued handler of the change that dismissing causes finds
    // isActive() false and does not post again.
    m_text.clear();
    m_handle.dismiss();
}

void NuvraChatLastingNotice::post()
{
    m_handle = AppSnackBars::showInfo(m_text, true);
}

// Chosen by the words of the failure, in upper or lower case: "Key storage is locked" leads to the
// keyring advice, "database is locked" to the general text.
QString nuvraChatNoCacheNotice(const QString &failure)
{
    // The key of the cache lives only in the system keychain.
    if (failure.contains(QLatin1String("key storage"), Qt::CaseInsensitive))
        return QStringLiteral("Chats are not kept on this device: the system keychain (Secret Service) is not "
                              "available to hold the key of the encrypted cache. Start and unlock a keyring (for "
                              "example GNOME Keyring or KWallet), then restart Nuvra Chat.");
    return QStringLiteral("Chats are not kept on this device: the encrypted cache could not be opened. They are read "
                          "from the runtime while Nuvra Chat runs.");
}

NuvraChatStartupPlaceholder::NuvraChatStartupPlaceholder(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("nuvra_chat-startup-placeholder"));
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
}

void NuvraChatStartupPlaceholder::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const auto &colors = appTheme().colors;
    // A theme without a valid container colour falls back to its surface colour.
    const QColor background = colors.surfaceContainerHigh.isValid() ? colors.surfaceContainerHigh : colors.surface;
    painter.fillRect(rect(), background);
}

} // namespace nuvra_chat
