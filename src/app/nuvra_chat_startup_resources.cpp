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

QCoro::Task<std::shared_ptr<NuvraChatLocalDb>> openNuvraChatStartupLocalDb(NuvraChatLocalDbOpener opener)
{
    try {
        std::unique_ptr<NuvraChatLocalDb> db = co_await opener();
        co_return std::shared_ptr<NuvraChatLocalDb>(std::move(db));
    } catch (...) {
        qCWarning(logStartup).noquote() << "The cache could not be opened; running without it:"
                                        << redactUrl(userFacingMessage(std::current_exception()));
    }
    co_return std::shared_ptr<NuvraChatLocalDb>();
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
