/*
 * Forwards the usage sync's reads and writes to the navigation repository, moving each argument on
 * and adding no checks or state itself.
 */
#include "nuvra_chat_nav_ai_usage_store.h"

namespace nuvra_chat
{

QCoro::Task<std::optional<NuvraChatAiUsageSummary>> NuvraChatNavAiUsageStore::loadLatestAiUsageSummary(QString userId)
{
    co_return co_await m_navRepository.loadLatestAiUsageSummary(std::move(userId));
}

QCoro::Task<> NuvraChatNavAiUsageStore::replaceAiUsageSummary(NuvraChatAiUsageSummary summary)
{
    co_await m_navRepository.replaceAiUsageSummary(std::move(summary));
}

} // namespace nuvra_chat
