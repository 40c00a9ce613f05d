#pragma once

#include <QCoro/QCoroTask>

#include <memory>

namespace nuvra_chat
{

// Counts the runs that use services owned elsewhere (an AI request and what
// its answer stores, a send, a table apply, over the services built for one
// runtime endpoint). Such a run may outlive the view that started it and
// keeps using the services it started with, so their owner frees them only
// once idle() has completed: every run holds a Run from its start to its end.
class NuvraChatServiceRuns
{
    struct State;

public:
    // One run; ends when destroyed. Moves, never copies.
    class Run
    {
    public:
        Run() = default;
        ~Run();
        Run(Run &&other) noexcept = default;
        Run &operator=(Run &&other) noexcept;
        Run(const Run &) = delete;
        Run &operator=(const Run &) = delete;

    private:
        friend class NuvraChatServiceRuns;
        explicit Run(std::shared_ptr<State> state);
        void end();
        std::shared_ptr<State> m_state;
    };

    NuvraChatServiceRuns();
    ~NuvraChatServiceRuns();
    NuvraChatServiceRuns(const NuvraChatServiceRuns &) = delete;
    NuvraChatServiceRuns &operator=(const NuvraChatServiceRuns &) = delete;

    // A run of `runs`; an empty one without (services whose owner outlives
    // every run, as in tests).
    static Run start(NuvraChatServiceRuns *runs);
    // Awaits `work` as a run of `runs`: for a write that a view hands off as
    // it goes (the work has started already; nothing can end between).
    static QCoro::Task<> counted(NuvraChatServiceRuns *runs, QCoro::Task<> work);
    int running() const;
    // Completes once no run is left; at once when none runs.
    QCoro::Task<> idle() const;

private:
    // Shared with the runs, so that a run may end after this object.
    std::shared_ptr<State> m_state;
};

} // namespace nuvra_chat
