#include "nuvra_chat_app_entry.h"

#include "config/nuvra_chat_backend_client.h"
#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_startup_trace.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "database/opening/nuvra_chat_cache_open.h"
#include "nuvra_chat_runtime_shell_host.h"
#include "nuvra_chat_startup_log.h"
#include "shell/nuvra_chat_shell/chrome/nuvra_chat_top_app_bar.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_image_loader.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QUrl>

#include <algorithm>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace nuvra_chat
{

Q_LOGGING_CATEGORY(logStartup, "nuvra_chat.startup")

namespace
{

const QString kUnrequestedSignInLink =
    QStringLiteral("This sign-in link was not asked for from Nuvra Chat, or it has expired. Ask for a new link.");

QCoro::Task<> runThenQuit(QCoro::Task<> task, QPointer<QEventLoop> loop, std::shared_ptr<bool> done)
{
    try {
        co_await std::move(task);
    } catch (...) {
        qCWarning(logStartup).noquote() << "Start-up step failed:" << userFacingMessage(std::current_exception());
    }
    *done = true;
    if (loop)
        loop->quit();
}

// Runs a task to its end (or the limit) on a local event loop; whether it
// ended.
bool runToEnd(QCoro::Task<> task, std::chrono::milliseconds limit)
{
    QEventLoop loop;
    auto done = std::make_shared<bool>(false);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    QCoro::Task<> running = runThenQuit(std::move(task), &loop, done);
    if (!*done)
        loop.exec();
    if (!*done)
        qCWarning(logStartup) << "Start-up or shutdown step still running after" << limit.count() << "ms";
    // An unfinished step keeps running on the application's loop.
    const bool ended = *done;
    detach(std::move(running));
    return ended;
}

// An opening started ahead of the root widget.
struct EarlyCacheOpening {
    Completion<void> done;
    std::unique_ptr<NuvraChatLocalDb> db;
    std::exception_ptr error;
};

std::shared_ptr<EarlyCacheOpening> &earlyCacheOpening()
{
    static std::shared_ptr<EarlyCacheOpening> opening;
    return opening;
}

QCoro::Task<> openEarly(std::shared_ptr<EarlyCacheOpening> opening)
{
    try {
        opening->db = co_await openNuvraChatCacheDb();
    } catch (...) {
        opening->error = std::current_exception();
    }
    opening->done.complete();
}

QCoro::Task<> takeSignInLink(QPointer<NuvraChatBackendClient> backend, QUrl link)
{
    if (!backend)
        co_return;
    const bool pending = !backend->pendingSignInEmail().isEmpty();
    const auto outcome = co_await backend->handleSignInLink(link);
    // A link nobody here asked for (or whose sign-in was cancelled or has
    // expired) changes nothing, but the user who clicked it is told so.
    if (outcome == NuvraChatBackendClient::LinkOutcome::Ignored && !pending && backend && !backend->currentSession())
        AppSnackBars::showWarning(kUnrequestedSignInLink);
}

} // namespace

void startNuvraChatCacheOpening()
{
    if (earlyCacheOpening())
        return;
    earlyCacheOpening() = std::make_shared<EarlyCacheOpening>();
    detach(openEarly(earlyCacheOpening()), QStringLiteral("Opening the cache"));
    // A keychain that answers within the call has its answer queued for the
    // event loop (the channel's reply, then the awaiting coroutine's wake-up),
    // and the loop turns only once the window is built. Delivered now, the
    // key's stretching (most of a start) begins at once and overlaps the
    // appearance and the window. A keychain that answers later (over the
    // session bus) is not waited for. Nothing else is queued this early.
    if (QCoreApplication::instance()) {
        for (int round = 0; round < 3; ++round)
            QCoreApplication::sendPostedEvents();
    }
}

QCoro::Task<std::unique_ptr<NuvraChatLocalDb>> openNuvraChatAppCache()
{
    if (const std::shared_ptr<EarlyCacheOpening> opening = std::exchange(earlyCacheOpening(), nullptr)) {
        co_await opening->done.wait();
        if (opening->error)
            std::rethrow_exception(opening->error);
        co_return std::move(opening->db);
    }
    co_return co_await openNuvraChatCacheDb();
}

void prepareNuvraChatProcess()
{
#ifdef __GLIBC__
    // Decoded pictures and downloads are blocks of megabytes. Left alone,
    // the C library raises its limit for giving a block its own mapping to
    // the largest block freed so far, and from then on keeps such blocks in
    // its per-thread pools after they are freed: the resident memory grows
    // with every large picture shown. A fixed limit gives every large block
    // its own mapping, returned to the system when the block is freed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
    // The symbol font and the desktop's light or dark choice and accent
    // colour are in place before the first view is built.
    startSystemTheme();
    // Every window, and the tray, show the app's own icon.
    QGuiApplication::setWindowIcon(nuvraChatAppIcon());
    markStartupPhase("prepare: window icon drawn");
    // The first use of a font loads its face; done here, while the cache
    // key is stretched, it is not part of building the shell after it.
    QFontMetrics(iconFont(24)).horizontalAdvance(iconText(icons::add));
    QFontMetrics(QGuiApplication::font()).horizontalAdvance(QStringLiteral("Chats"));
    markStartupPhase("prepare: font faces loaded");
    // Copies handed to other programs last as long as the app that made
    // them; one that crashed left its copies for this start.
    media_files::removePrivateCopies();
    // Earlier versions kept downloaded pictures unencrypted on disk.
    QThreadPool::globalInstance()->start([folder = ImageLoader::oldDiskCacheFolder()] {
        ImageLoader::removeOldDiskCache(folder);
    });
    markStartupPhase("prepare: private copies removed");
    runToEnd(nuvraChatInitializeSupabase(), std::chrono::seconds(10));
    markStartupPhase("prepare: backend client ready");
}

QWidget *createNuvraChatRootWidget(QWidget *parent)
{
    startSystemTheme();
    NuvraChatCompositionOptions options;
    // A test seam, as the runner's own (the whole-app tests restart the
    // sidecar themselves): fewer relaunches of an exited sidecar by the app
    // itself, none with 0. Values that do not parse change nothing.
    bool ok = false;
    const int relaunches = qEnvironmentVariableIntValue("NUVRA_CHAT_SIDECAR_RELAUNCH_ATTEMPTS", &ok);
    if (ok && relaunches >= 0)
        options.runtimeRecovery.relaunchAttempts = std::min(relaunches, options.runtimeRecovery.relaunchAttempts);
    return new NuvraChatRuntimeShellHost(std::make_shared<DefaultNuvraChatRuntimeBridge>(), &openNuvraChatAppCache,
                                         std::move(options), parent);
}

bool handleNuvraChatAppLink(const QString &url)
{
    const QUrl link(url);
    if (link.scheme() != QLatin1String("nuvrachat") || link.host() != QLatin1String("auth") ||
        link.path() != QLatin1String("/callback"))
        return false;
    if (NuvraChatBackendClient *client = nuvraChatResolveSupabaseClient()) {
        detach(takeSignInLink(client, link), QStringLiteral("Sign-in link"));
    } else {
        qCInfo(logStartup) << "A sign-in link arrived, but no cloud backend is configured";
    }
    return true;
}

bool finishNuvraChatRootWidget(QWidget *root, std::chrono::milliseconds limit)
{
    media_files::removePrivateCopies();
    auto *host = qobject_cast<NuvraChatRuntimeShellHost *>(root);
    if (!host)
        return true;
    return runToEnd(host->shutdown(), limit);
}

} // namespace nuvra_chat
