#pragma once

#include <QCoreApplication>

namespace nuvra_chat
{

// The one object of an app-wide service, made on first use by `make` and
// parented to the application, so that it is destroyed before the
// application is.
template <typename T, typename Make> T &applicationSingleton(Make make)
{
    static T *object = [&] {
        T *made = make();
        if (QCoreApplication *app = QCoreApplication::instance())
            made->setParent(app);
        return made;
    }();
    return *object;
}

} // namespace nuvra_chat
