#pragma once

#include <QCoreApplication>

#include <mutex>
#include <utility>

namespace nuvra_chat
{

namespace detail
{
template <typename T> struct ApplicationSingletonSlot
{
    static inline std::mutex mutex;
    static inline T *object = nullptr;

    static void destroy()
    {
        T *gone = nullptr;
        {
            const std::lock_guard lock(mutex);
            gone = std::exchange(object, nullptr);
        }
        delete gone;
    }
};
} // namespace detail

// The one object of an app-wide service, made on first use by `make`.
//
// It is destroyed at the very start of the application object's destructor
// (a post routine), while the application still delivers events. Being a
// child of the application would be too late: children die after the
// application has let go of itself, and a service that owns a thread (a
// network manager's HTTP thread) could then have that thread deliver an
// event through an application that is half gone. Should something ask for
// the service after that, it is made again, as a child of whatever
// application is left.
template <typename T, typename Make> T &applicationSingleton(Make make)
{
    using Slot = detail::ApplicationSingletonSlot<T>;
    const std::lock_guard lock(Slot::mutex);
    if (!Slot::object) {
        T *made = make();
        if (QCoreApplication *app = QCoreApplication::instance()) {
            made->setParent(app);
            if (!QCoreApplication::closingDown())
                qAddPostRoutine(&Slot::destroy);
        }
        Slot::object = made;
    }
    return *Slot::object;
}

} // namespace nuvra_chat
