#pragma once

#include <QThreadPool>

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace nuvra_chat
{

// Frees values on a worker thread of its own, many at a time, rather than on
// the thread that lets go of them last. glibc frees a block under the lock of
// the arena that allocated it, so a thread that frees what busy worker
// threads allocate waits on their locks: in a history flood the window thread
// spent about half of its time freeing the events the parser threads had
// made. One worker, not a pool's several: freeing side by side into the same
// arenas made them wait on each other (a fifth fewer messages a second).
//
// Each shared value holds the disposal until it is freed, and the disposal's
// end waits for its worker: a value must not own a value shared by the same
// disposal, whose end would then wait on its own worker.
class WorkerDisposal : public std::enable_shared_from_this<WorkerDisposal>
{
public:
    // What is collected goes to a worker once `batchSize` values wait, and on
    // flush().
    static std::shared_ptr<WorkerDisposal> create(std::size_t batchSize);

    WorkerDisposal(const WorkerDisposal &) = delete;
    WorkerDisposal &operator=(const WorkerDisposal &) = delete;

    // Shares `value`; when its last owner lets go of it, on whichever thread,
    // it is collected here and freed on a worker.
    template <typename T> std::shared_ptr<const T> share(T value)
    {
        return std::shared_ptr<const T>(new T(std::move(value)), [self = shared_from_this()](const T *object) {
            self->collect(Owned(const_cast<T *>(object), [](void *owned) { delete static_cast<T *>(owned); }));
        });
    }

    // Hands what waits to a worker now (the end of a burst, which may not
    // fill a batch).
    void flush();

private:
    using Owned = std::unique_ptr<void, void (*)(void *)>;

    explicit WorkerDisposal(std::size_t batchSize);
    void collect(Owned object);
    void dispose(std::vector<Owned> objects);

    const std::size_t m_batchSize;
    std::mutex m_mutex;
    std::vector<Owned> m_waiting;
    QThreadPool m_worker;
};

} // namespace nuvra_chat
