/*
 * Puts a stop between callers and the AI client behind. Each call runs detached in settle(), which
 * hands its answer or error to a Completion; the caller waits on that same Completion, which
 * stopCalls() can fail first through the closures in m_inFlight. Both public calls test m_stopped
 * before they start anything.
 */
#include "nuvra_chat_stoppable_ai_api.h"

#include "core/nuvra_chat_async.h"

#include <algorithm>

namespace nuvra_chat
{

namespace
{

NuvraChatAiException stoppedFailure()
{
    return NuvraChatAiException(QStringLiteral("Nuvra Chat closed before the AI answered."));
}

template <typename T> QCoro::Task<> settle(QCoro::Task<T> call, Completion<T> outcome)
{
    try {
        T value = co_await std::move(call);
        outcome.complete(std::move(value));
    } catch (...) {
        outcome.fail(std::current_exception());
    }
}

} // namespace

NuvraChatStoppableAiApi::NuvraChatStoppableAiApi(std::unique_ptr<NuvraChatAiApi> inner) : m_inner(std::move(inner)) {}

NuvraChatStoppableAiApi::~NuvraChatStoppableAiApi() = default;

template <typename T> QCoro::Task<T> NuvraChatStoppableAiApi::stoppable(QCoro::Task<T> call)
{
    Completion<T> outcome;
    // Those that ended are forgotten here, so the list holds only calls in flight.
    std::erase_if(m_inFlight, [](const auto &fail) { return !fail(nullptr); });
    // The closure shares the outcome with settle(). A null error only asks whether the call is
    // still open, which is what the sweep above does.
    m_inFlight.push_back([outcome](std::exception_ptr error) {
        if (outcome.isCompleted())
            return false;
        if (error)
            outcome.fail(error);
        return true;
    });
    detach(settle(std::move(call), outcome), QStringLiteral("AI call"));
    co_return co_await outcome.wait();
}

QCoro::Task<NuvraChatAiResult> NuvraChatStoppableAiApi::generate(NuvraChatAiRequest request)
{
    if (m_stopped)
        throw stoppedFailure();
    co_return co_await stoppable(m_inner->generate(std::move(request)));
}

QCoro::Task<NuvraChatAiUsageSummary> NuvraChatStoppableAiApi::loadUsageSummary()
{
    if (m_stopped)
        throw stoppedFailure();
    co_return co_await stoppable(m_inner->loadUsageSummary());
}

void NuvraChatStoppableAiApi::stopCalls()
{
    // Set before any waiter is failed, so a caller that resumes and tries again is refused.
    m_stopped = true;
    const std::exception_ptr stopped = std::make_exception_ptr(stoppedFailure());
    // Taking the list out first keeps the loop apart from m_inFlight and leaves nothing for a
    // second stop.
    for (const auto &fail : std::exchange(m_inFlight, {}))
        fail(stopped);
}

} // namespace nuvra_chat
