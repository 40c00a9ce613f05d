/*
 * Gathers values whose last owner has let go and frees them in batches on a single pool thread.
 * The deleters set by share() call collect() from whichever thread they run on; a full batch
 * leaves the list under the mutex and goes to dispose() as one job, while flush() sends whatever
 * is waiting. The mutex guards only that list.
 */
#include "nuvra_chat_worker_disposal.h"

#include <QRunnable>
#include <QThreadPool>

#include <algorithm>
#include <utility>

namespace nuvra_chat
{

namespace
{

// Frees its objects when it runs, or when it is dropped unrun (a pool being
// cleared): nothing handed to it is lost.
template <typename Objects> class DisposalJob : public QRunnable
{
public:
    explicit DisposalJob(Objects objects) : m_objects(std::move(objects)) {}
    void run() override { m_objects.clear(); }

private:
    Objects m_objects;
};

} // namespace

std::shared_ptr<WorkerDisposal> WorkerDisposal::create(std::size_t batchSize)
{
    return std::shared_ptr<WorkerDisposal>(new WorkerDisposal(std::max<std::size_t>(1, batchSize)));
}

WorkerDisposal::WorkerDisposal(std::size_t batchSize) : m_batchSize(batchSize)
{
    m_worker.setMaxThreadCount(1);
    m_worker.setObjectName(QStringLiteral("Disposal"));
}

void WorkerDisposal::collect(Owned object)
{
    std::vector<Owned> full;
    {
        std::lock_guard lock(m_mutex);
        if (m_waiting.empty())
            m_waiting.reserve(m_batchSize);
        m_waiting.push_back(std::move(object));
        if (m_waiting.size() < m_batchSize)
            return;
        // Swapping leaves an empty list for the next collectors, and the job is queued after the
        // lock is released.
        full.swap(m_waiting);
    }
    dispose(std::move(full));
}

void WorkerDisposal::flush()
{
    std::vector<Owned> waiting;
    {
        std::lock_guard lock(m_mutex);
        waiting.swap(m_waiting);
    }
    if (!waiting.empty())
        dispose(std::move(waiting));
}

void WorkerDisposal::dispose(std::vector<Owned> objects)
{
    m_worker.start(new DisposalJob<std::vector<Owned>>(std::move(objects)));
}

} // namespace nuvra_chat
