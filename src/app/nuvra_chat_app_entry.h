#pragma once

#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>

class QWidget;

namespace nuvra_chat
{

// Prepares the process before the first window: the symbol font and the
// desktop's appearance, and the hosted backend's client with its kept
// session (when a backend is configured). Waits for both.
void prepareNuvraChatProcess();

class NuvraChatLocalDb;

// Starts opening the cache now, for the first root widget to take: a start
// calls it before the steps that come ahead of the window, so that the
// cache key's stretching runs meanwhile. Needs the secure-key plug-in.
void startNuvraChatCacheOpening();

// The root widget's cache opener: takes the opening started above when there
// is one (once), else opens the cache.
QCoro::Task<std::unique_ptr<NuvraChatLocalDb>> openNuvraChatAppCache();

// The app library's entry: the root widget that the runner's main window
// shows as its content. It finds the runtime, opens the cache and shows the
// main shell once both are known.
QWidget *createNuvraChatRootWidget(QWidget *parent = nullptr);

// A link the app itself takes (the cloud sign-in's "nuvrachat://auth/callback");
// false for every other link, which the runner handles.
bool handleNuvraChatAppLink(const QString &url);

// Tears the root widget's services down and waits for it, at most `limit`,
// before the process ends: the cache is closed and the launched work ends.
// False when a step was still running at the limit.
[[nodiscard]] bool finishNuvraChatRootWidget(QWidget *root,
                                             std::chrono::milliseconds limit = std::chrono::seconds(5));

} // namespace nuvra_chat
