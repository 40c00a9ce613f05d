#pragma once

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace nuvra_chat {

// Ends a listening when it goes out of scope (or on cancel()).
class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : m_cancel(std::move(cancel)) {}
    ~Subscription() { cancel(); }
    Subscription(Subscription &&other) noexcept : m_cancel(std::exchange(other.m_cancel, {})) {}
    Subscription &operator=(Subscription &&other) noexcept
    {
        if (this != &other) {
            cancel();
            m_cancel = std::exchange(other.m_cancel, {});
        }
        return *this;
    }
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;

    void cancel()
    {
        if (auto cancel = std::exchange(m_cancel, {}))
            cancel();
    }
    bool isActive() const { return bool(m_cancel); }

private:
    std::function<void()> m_cancel;
};

template <typename T>
struct StreamListener {
    std::function<void(const T &)> onValue;
    std::function<void(std::exception_ptr)> onError;
    std::function<void()> onDone;
};

namespace detail {

template <typename T>
class StreamCore : public std::enable_shared_from_this<StreamCore<T>> {
public:
    struct Entry {
        // Cleared, under the mutex, while the context is being destroyed: a
        // producer on another thread posts under the same mutex, so it never
        // posts to a context that is already gone.
        std::mutex contextMutex;
        QObject *context = nullptr;
        QMetaObject::Connection contextWatch;
        StreamListener<T> listener;
        std::atomic_bool active = true;
    };

    std::function<void()> onListen; // first listener arrived
    std::function<void()> onCancel; // last listener left
    bool replayLast = false;

    Subscription listen(QObject *context, StreamListener<T> listener)
    {
        auto entry = std::make_shared<Entry>();
        entry->context = context;
        entry->listener = std::move(listener);
        if (context) {
            std::weak_ptr<Entry> weakEntry = entry;
            entry->contextWatch = QObject::connect(context, &QObject::destroyed, [weakEntry] {
                if (auto e = weakEntry.lock()) {
                    std::lock_guard contextLock(e->contextMutex);
                    e->context = nullptr;
                }
            });
        }
        bool first = false;
        bool closed = false;
        std::optional<T> replay;
        {
            std::lock_guard lock(mutex);
            closed = this->closed;
            if (!closed) {
                first = entries.empty();
                entries.push_back(entry);
            }
            if (replayLast && last)
                replay = last;
        }
        if (replay)
            post(entry, [value = *replay](const Entry &e) {
                if (e.listener.onValue)
                    e.listener.onValue(value);
            });
        if (closed) {
            // The entry ends with its queued done; ending it here would drop
            // the replay and the done before they are delivered.
            post(entry, [](const Entry &e) {
                if (e.listener.onDone)
                    e.listener.onDone();
            }, /*deactivate=*/true);
            return Subscription();
        }
        if (first && onListen)
            onListen();
        std::weak_ptr<StreamCore> weak = this->shared_from_this();
        return Subscription([weak, entry] {
            entry->active = false;
            forgetContext(*entry);
            if (auto core = weak.lock())
                core->remove(entry);
        });
    }

    // By value, so that a caller's temporary moves in; every listener's
    // delivery then shares that one copy instead of taking its own.
    void add(T value)
    {
        const auto current = snapshot(&value);
        if (current.empty())
            return;
        deliver(current, std::make_shared<const T>(std::move(value)));
    }

    // A value its producer already shares (one that must be freed elsewhere
    // than where its last listener lets go of it).
    void addShared(std::shared_ptr<const T> value)
    {
        const auto current = snapshot(value.get());
        if (!current.empty())
            deliver(current, value);
    }

    void addError(std::exception_ptr error)
    {
        for (const auto &entry : snapshot(nullptr))
            post(entry, [error](const Entry &e) {
                if (e.listener.onError)
                    e.listener.onError(error);
            });
    }

    void close()
    {
        std::vector<std::shared_ptr<Entry>> current;
        {
            std::lock_guard lock(mutex);
            if (closed)
                return;
            closed = true;
            current.swap(entries);
        }
        for (const auto &entry : current) {
            post(entry, [](const Entry &e) {
                if (e.listener.onDone)
                    e.listener.onDone();
            }, /*deactivate=*/true);
        }
        if (!current.empty() && onCancel)
            onCancel();
    }

    bool hasListener() const
    {
        std::lock_guard lock(mutex);
        return !entries.empty();
    }

    bool isClosed() const
    {
        std::lock_guard lock(mutex);
        return closed;
    }

    std::optional<T> lastValue() const
    {
        std::lock_guard lock(mutex);
        return last;
    }

private:
    static void deliver(const std::vector<std::shared_ptr<Entry>> &current, const std::shared_ptr<const T> &shared)
    {
        for (const auto &entry : current)
            post(entry, [shared](const Entry &e) {
                if (e.listener.onValue)
                    e.listener.onValue(*shared);
            });
    }

    std::vector<std::shared_ptr<Entry>> snapshot(const T *newValue)
    {
        std::lock_guard lock(mutex);
        if (closed)
            return {};
        if (newValue && replayLast)
            last = *newValue;
        return entries;
    }

    void remove(const std::shared_ptr<Entry> &entry)
    {
        bool emptied = false;
        {
            std::lock_guard lock(mutex);
            const auto before = entries.size();
            std::erase(entries, entry);
            emptied = before != entries.size() && entries.empty();
        }
        if (emptied && onCancel)
            onCancel();
    }

    // Once the watch on the context's end is gone, nothing may post to the
    // context any more: a producer on another thread that took the entry
    // before it was removed would otherwise post to an object deleted since.
    static void forgetContext(Entry &entry)
    {
        QObject::disconnect(entry.contextWatch);
        std::lock_guard contextLock(entry.contextMutex);
        entry.context = nullptr;
    }

    // Delivery is always queued to the listener's context, so values arrive on
    // its thread, in order, and never re-enter the code that produced them.
    template <typename F>
    static void post(const std::shared_ptr<Entry> &entry, F deliver, bool deactivate = false)
    {
        std::lock_guard contextLock(entry->contextMutex);
        if (!entry->context)
            return;
        QMetaObject::invokeMethod(
            entry->context,
            [entry, deliver = std::move(deliver), deactivate] {
                if (!entry->active)
                    return;
                if (deactivate) {
                    entry->active = false;
                    forgetContext(*entry);
                }
                deliver(*entry);
            },
            Qt::QueuedConnection);
    }

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<Entry>> entries;
    std::optional<T> last;
    bool closed = false;
};

} // namespace detail

// The listening side of a stream of values, errors and one done. Copies share
// one stream. A listener's callbacks run on its context object's thread and
// stop when the context is destroyed or the subscription ends.
template <typename T>
class Stream {
public:
    Stream() = default;
    explicit Stream(std::shared_ptr<detail::StreamCore<T>> core) : m_core(std::move(core)) {}

    [[nodiscard]] Subscription listen(QObject *context, StreamListener<T> listener) const
    {
        if (!m_core)
            return Subscription();
        return m_core->listen(context, std::move(listener));
    }

    [[nodiscard]] Subscription listen(QObject *context, std::function<void(const T &)> onValue) const
    {
        return listen(context, StreamListener<T>{std::move(onValue), {}, {}});
    }

    bool isValid() const { return bool(m_core); }

private:
    std::shared_ptr<detail::StreamCore<T>> m_core;
};

// The producing side. onListen/onCancel run when the first listener arrives
// and when the last one leaves (lazy sources start and stop there).
template <typename T>
class StreamController {
public:
    StreamController() : m_core(std::make_shared<detail::StreamCore<T>>()) {}
    StreamController(std::function<void()> onListen, std::function<void()> onCancel) : StreamController()
    {
        m_core->onListen = std::move(onListen);
        m_core->onCancel = std::move(onCancel);
    }
    ~StreamController() { m_core->close(); }
    StreamController(const StreamController &) = delete;
    StreamController &operator=(const StreamController &) = delete;

    Stream<T> stream() const { return Stream<T>(m_core); }
    void add(T value) const { m_core->add(std::move(value)); }
    void addShared(std::shared_ptr<const T> value) const { m_core->addShared(std::move(value)); }
    void addError(std::exception_ptr error) const { m_core->addError(error); }
    void close() const { m_core->close(); }
    bool hasListener() const { return m_core->hasListener(); }
    bool isClosed() const { return m_core->isClosed(); }

protected:
    std::shared_ptr<detail::StreamCore<T>> m_core;
};

// A stream that keeps its last value and hands it to every new listener first
// (a replaying subject).
template <typename T>
class ReplayValue : public StreamController<T> {
public:
    ReplayValue() { this->m_core->replayLast = true; }
    explicit ReplayValue(const T &initial) : ReplayValue() { this->add(initial); }
    std::optional<T> value() const { return this->m_core->lastValue(); }
};

} // namespace nuvra_chat
