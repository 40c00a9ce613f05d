#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace nuvra_chat
{

// Something reachable under a name: the registry keeps endpoints of any
// kind, and each user casts to the kind it expects.
class NuvraChatNamedPort
{
public:
    virtual ~NuvraChatNamedPort() = default;
};

// The process-wide table of named endpoints through which threads find a
// shared server. Every operation is atomic; registering a taken name fails,
// which is what decides between two servers started at the same time.
class NuvraChatPortRegistry
{
public:
    static std::shared_ptr<NuvraChatNamedPort> lookup(const QString &name);
    // False when the name is taken.
    static bool registerPort(const QString &name, std::shared_ptr<NuvraChatNamedPort> port);
    static void removeName(const QString &name);
    // Removes the name only while it still maps to port, so that a server
    // that took the name meanwhile keeps it. True when it was removed.
    static bool removeNameIfOwnedBy(const QString &name, const NuvraChatNamedPort *port);
    static QStringList names();
};

} // namespace nuvra_chat
