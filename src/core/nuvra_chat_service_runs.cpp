/*
 * Counts the runs under way and lets coroutines wait until none is left. Each Run holds the shared
 * State, so it can end after the counting object is gone. The count is a plain int without a lock,
 * so runs must start and end on one thread.
 */
#include "nuvra_chat_service_runs.h"

#include "nuvra_chat_async.h"

#include <optional>

namespace nuvra_chat
{

struct NuvraChatServiceRuns::State {
    int running = 0;
    // Made when the first run starts after an idle moment, completed when
    // the last one ends.
    std::optional<Completion<void>> idle;
};

NuvraChatServiceRuns::Run::Run(std::shared_ptr<State> state) : m_state(std::move(state))
{
    // Only the step from 0 to 1 makes a new completion; later runs share it.
    if (m_state && m_state->running++ == 0)
        m_state->idle.emplace();
}

NuvraChatServiceRuns::Run::~Run()
{
    end();
}

NuvraChatServiceRuns::Run &NuvraChatServiceRuns::Run::operator=(Run &&other) noexcept
{
    if (this != &other) {
        end();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void NuvraChatServiceRuns::Run::end()
{
    const std::shared_ptr<State> state = std::exchange(m_state, nullptr);
    if (!state || --state->running > 0)
        return;
    // Taken out before completing, so that a waiter resumed here can start a run and find the slot
    // empty.
    if (const std::optional<Completion<void>> idle = std::exchange(state->idle, std::nullopt))
        idle->complete();
}

NuvraChatServiceRuns::NuvraChatServiceRuns() : m_state(std::make_shared<State>()) {}

NuvraChatServiceRuns::~NuvraChatServiceRuns() = default;

NuvraChatServiceRuns::Run NuvraChatServiceRuns::start(NuvraChatServiceRuns *runs)
{
    return runs ? Run(runs->m_state) : Run();
}

QCoro::Task<> NuvraChatServiceRuns::counted(NuvraChatServiceRuns *runs, QCoro::Task<> work)
{
    const Run run = start(runs);
    co_await std::move(work);
}

int NuvraChatServiceRuns::running() const
{
    return m_state->running;
}

QCoro::Task<> NuvraChatServiceRuns::idle() const
{
    const std::optional<Completion<void>> idle = m_state->idle;
    if (idle)
        co_await idle->wait();
}

} // namespace nuvra_chat
