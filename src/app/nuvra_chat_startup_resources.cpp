#include "nuvra_chat_startup_resources.h"

#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_log.h"
#include "database/cache/nuvra_chat_cache_database.h"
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

} // namespace

QCoro::Task<std::shared_ptr<NuvraChatLocalDb>> openNuvraChatStartupLocalDb(NuvraChatLocalDbOpener opener)
{
    try {
        std::unique_ptr<NuvraChatLocalDb> db = co_await opener();
        lastCacheOpenFailure().clear();
        co_return std::shared_ptr<NuvraChatLocalDb>(std::move(db));
    } catch (...) {
        lastCacheOpenFailure() = redactUrl(userFacingMessage(std::current_exception()));
        qCWarning(logStartup).noquote() << "The cache could not be opened; running without it:"
                                        << lastCacheOpenFailure();
    }
    co_return std::shared_ptr<NuvraChatLocalDb>();
}

QString nuvraChatLastCacheOpenFailure()
{
    return lastCacheOpenFailure();
}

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
    const QColor background = colors.surfaceContainerHigh.isValid() ? colors.surfaceContainerHigh : colors.surface;
    painter.fillRect(rect(), background);
}

} // namespace nuvra_chat
