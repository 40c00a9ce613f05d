#pragma once

#include "data/ai/nuvra_chat_ai_usage_sync.h"
#include "data/nav/nuvra_chat_nav_repository.h"

namespace nuvra_chat
{

// The navigation repository's usage rows as the store of the usage sync.
class NuvraChatNavAiUsageStore : public NuvraChatAiUsageStore
{
public:
    // The repository must outlive the store.
    explicit NuvraChatNavAiUsageStore(NuvraChatNavRepository &navRepository) : m_navRepository(navRepository) {}

    QCoro::Task<std::optional<NuvraChatAiUsageSummary>> loadLatestAiUsageSummary(QString userId) override;
    QCoro::Task<> replaceAiUsageSummary(NuvraChatAiUsageSummary summary) override;

private:
    NuvraChatNavRepository &m_navRepository;
};

} // namespace nuvra_chat
