/*
 * Answers with what is known now and delivers resolved addresses later, through one process-wide
 * registry. The first caller for a key starts runResolution; callers that come while it runs only
 * join the waiting list, and later ones get the finished result directly. When it ends, the
 * waiters are taken out, the result is stored and the callbacks run. The registry has no lock, so
 * its calls belong on one thread.
 */
#include "nuvra_chat_media_addresses.h"

#include "core/nuvra_chat_async.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_rules.h"

#include <QHash>
#include <QPointer>

namespace nuvra_chat
{

namespace
{

struct Waiter {
    // With a null or destroyed context the callback is skipped.
    QPointer<QObject> context;
    MediaAddresses::Callback done;
};

struct Registry {
    // Finished and pending resolutions by controller, then resolution key.
    QHash<const NuvraChatDataController *, QHash<QString, NuvraChatResolvedMediaURLs>> finished;
    QHash<const NuvraChatDataController *, QHash<QString, QList<Waiter>>> pending;
    QSet<const NuvraChatDataController *> watched;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

// A controller that goes away takes its results along: another one made at
// the same address must not find them.
void watch(NuvraChatDataController *controller)
{
    Registry &reg = registry();
    if (reg.watched.contains(controller))
        return;
    reg.watched.insert(controller);
    // The captured pointer serves only as a key here; the controller is already being destroyed
    // and must not be used through it.
    QObject::connect(controller, &QObject::destroyed, controller, [controller] {
        Registry &r = registry();
        r.finished.remove(controller);
        r.pending.remove(controller);
        r.watched.remove(controller);
    });
}

QCoro::Task<> runResolution(QPointer<NuvraChatDataController> controller, NuvraChatMessage message, QString key)
{
    const NuvraChatDataController *id = controller.data();
    std::optional<NuvraChatResolvedMediaURLs> urls;
    try {
        auto task = controller->resolveMediaURLs(message);
        urls = co_await std::move(task);
    } catch (const std::exception &) {
        // The direct addresses stay; nothing is reported.
    }
    if (!controller)
        co_return;
    Registry &reg = registry();
    // Taken out before the outcome is looked at: after a failure the key is free again, and the
    // next resolve starts a new attempt.
    const QList<Waiter> waiters = reg.pending[id].take(key);
    if (!urls)
        co_return;
    QHash<QString, NuvraChatResolvedMediaURLs> &done = reg.finished[id];
    // Bounded: a long scroll through a large chat keeps the recent ones.
    if (done.size() >= 4096)
        done.clear();
    // Stored before the callbacks run, so one that asks again for the same key gets the result
    // instead of starting over.
    done.insert(key, *urls);
    for (const Waiter &waiter : waiters) {
        // A caller that only wants the addresses known now passes no callback.
        if (waiter.context && waiter.done)
            waiter.done(key, *urls);
    }
}

} // namespace

NuvraChatResolvedMediaURLs MediaAddresses::resolve(QObject *context, const NuvraChatMessage &message, Callback done)
{
    return resolveWith(NuvraChatDataControllerScope::maybeOf(context), context, message, std::move(done));
}

NuvraChatResolvedMediaURLs MediaAddresses::resolveWith(NuvraChatDataController *controller, QObject *context,
                                                       const NuvraChatMessage &message, Callback done)
{
    const NuvraChatResolvedMediaURLs direct = media::directResolvedMediaURLs(message);
    if (!controller)
        return direct;
    Registry &reg = registry();
    const QString key = media::messageMediaResolutionKey(message);
    const auto finished = reg.finished.constFind(controller);
    if (finished != reg.finished.constEnd()) {
        const auto it = finished->constFind(key);
        if (it != finished->constEnd())
            return *it;
    }
    watch(controller);
    QList<Waiter> &waiters = reg.pending[controller][key];
    const bool start = waiters.isEmpty();
    // Queued before the start, so that a resolution that finishes at once finds its waiter. The
    // list reference is not used after that, as the hashes may have changed.
    waiters.append({context, std::move(done)});
    if (start)
        detach(runResolution(controller, message, key), QStringLiteral("media addresses"));
    return direct;
}

NuvraChatDataController *MediaAddresses::controllerOf(const QObject *context)
{
    return NuvraChatDataControllerScope::maybeOf(context);
}

void MediaAddresses::clear()
{
    // Pending and watched stay: running resolutions still deliver, and a known controller is not
    // connected twice.
    registry().finished.clear();
}

} // namespace nuvra_chat
