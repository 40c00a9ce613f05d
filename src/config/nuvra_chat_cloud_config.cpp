#include "nuvra_chat_cloud_config.h"

#include "core/nuvra_chat_strings.h"

namespace nuvra_chat
{

namespace
{

const QString kBuiltInAiModel = QStringLiteral("qwen3.7-plus");

QString modelFrom(std::initializer_list<QString> settings)
{
    const QString chosen = firstNonEmptyString(settings);
    return chosen.isEmpty() ? kBuiltInAiModel : chosen;
}

} // namespace

QString NuvraChatCloudConfig::supabaseUrl()
{
    return trimWs(QStringLiteral(NUVRA_CHAT_BACKEND_URL));
}

QString NuvraChatCloudConfig::supabasePublishableKey()
{
    return trimWs(QStringLiteral(NUVRA_CHAT_BACKEND_PUBLISHABLE_KEY));
}

bool NuvraChatCloudConfig::isSupabaseConfigured()
{
    return !supabaseUrl().isEmpty() && !supabasePublishableKey().isEmpty();
}

QString NuvraChatCloudConfig::defaultAiModel()
{
    return modelFrom({QStringLiteral(NUVRA_CHAT_AI_DEFAULT_MODEL), QStringLiteral(NUVRA_CHAT_AI_MODEL)});
}

QString NuvraChatCloudConfig::tableAiModel()
{
    return modelFrom({QStringLiteral(NUVRA_CHAT_AI_TABLE_MODEL), QStringLiteral(NUVRA_CHAT_AI_MODEL)});
}

} // namespace nuvra_chat
