/*
 * Keeps one process-wide map from names to shared endpoints, with a single mutex around each
 * access. The first registration of a name wins, and a lookup hands out shared ownership, so an
 * endpoint already found outlives the removal of its name.
 */
#include "nuvra_chat_port_registry.h"

#include <QHash>

#include <mutex>

namespace nuvra_chat
{

namespace
{

struct Registry {
    std::mutex mutex;
    QHash<QString, std::shared_ptr<NuvraChatNamedPort>> ports;
};

Registry &registry()
{
    static Registry instance;
    return instance;
}

} // namespace

std::shared_ptr<NuvraChatNamedPort> NuvraChatPortRegistry::lookup(const QString &name)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    return r.ports.value(name);
}

bool NuvraChatPortRegistry::registerPort(const QString &name, std::shared_ptr<NuvraChatNamedPort> port)
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    // Refusing null here means that a null from lookup() can only stand for a free name.
    if (!port || r.ports.contains(name))
        return false;
    r.ports.insert(name, std::move(port));
    return true;
}

void NuvraChatPortRegistry::removeName(const QString &name)
{
    std::shared_ptr<NuvraChatNamedPort> removed;
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    // The endpoint is released after the lock, since its destructor may in
    // turn touch the registry.
    removed = r.ports.take(name);
}

bool NuvraChatPortRegistry::removeNameIfOwnedBy(const QString &name, const NuvraChatNamedPort *port)
{
    // Declared before the lock and so destroyed after it: the mutex is not recursive, and a
    // destructor calling back here would deadlock.
    std::shared_ptr<NuvraChatNamedPort> removed;
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    const auto it = r.ports.find(name);
    if (it == r.ports.end() || it->get() != port)
        return false;
    removed = std::move(*it);
    r.ports.erase(it);
    return true;
}

QStringList NuvraChatPortRegistry::names()
{
    Registry &r = registry();
    std::lock_guard lock(r.mutex);
    QStringList result = r.ports.keys();
    result.sort();
    return result;
}

} // namespace nuvra_chat
