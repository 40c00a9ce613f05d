#pragma once

#include "model/nuvra_chat_chat_records.h"

#include <QObject>
#include <QString>

#include <functional>

namespace nuvra_chat
{

class NuvraChatDataController;

// The addresses of a message's media as a view shows them: the direct ones
// at once, then what the data controller of the view's window resolves. A
// resolution runs once per controller and resolution key for the whole
// process, so recycled rows and rebuilt layouts never resolve again.
class MediaAddresses
{
public:
    // Called with the resolution key it was asked for and the addresses.
    using Callback = std::function<void(const QString &key, const NuvraChatResolvedMediaURLs &)>;

    // The addresses known now: a finished resolution, else the direct ones.
    // When a resolution is still needed it starts, and `done` runs once it
    // succeeds while `context` is alive. A failed one leaves the direct
    // addresses and reports nothing.
    static NuvraChatResolvedMediaURLs resolve(QObject *context, const NuvraChatMessage &message, Callback done);
    // The same with a controller given (none: the direct addresses are final).
    static NuvraChatResolvedMediaURLs resolveWith(NuvraChatDataController *controller, QObject *context,
                                                  const NuvraChatMessage &message, Callback done);
    // The data controller of the window a view is in, if any.
    static NuvraChatDataController *controllerOf(const QObject *context);
    // Forgets every finished resolution (tests).
    static void clear();
};

} // namespace nuvra_chat
