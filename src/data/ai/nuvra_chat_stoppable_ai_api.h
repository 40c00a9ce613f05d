#pragma once

#include "nuvra_chat_cloud_ai_api.h"

#include <functional>
#include <memory>
#include <vector>

namespace nuvra_chat
{

// The AI client of one runtime's services, in front of the real one. At
// quit, stopCalls() fails every call in flight at once, and every later one:
// the runs awaiting them store their failure and end instead of holding the
// quit for the rest of a request that may take minutes. The call of the
// client behind keeps what it needs and ends by itself; its answer is dropped.
class NuvraChatStoppableAiApi : public NuvraChatAiApi
{
public:
    explicit NuvraChatStoppableAiApi(std::unique_ptr<NuvraChatAiApi> inner);
    ~NuvraChatStoppableAiApi() override;

    QCoro::Task<NuvraChatAiResult> generate(NuvraChatAiRequest request) override;
    QCoro::Task<NuvraChatAiUsageSummary> loadUsageSummary() override;

    void stopCalls();
    bool isStopped() const { return m_stopped; }
    NuvraChatAiApi &inner() const { return *m_inner; }

private:
    template <typename T> QCoro::Task<T> stoppable(QCoro::Task<T> call);

    std::unique_ptr<NuvraChatAiApi> m_inner;
    bool m_stopped = false;
    // Fails a call still in flight; says whether it was still in flight.
    std::vector<std::function<bool(std::exception_ptr)>> m_inFlight;
};

} // namespace nuvra_chat
