// The video page while videos of every kind arrive from the fake sidecar
// (served from a thread of its own, as a separate sidecar would be): a
// short clip, a clip whose head is followed by garbage, a 500 MB video with
// its length declared, an endless stream, and a sidecar that falls silent.
// For each: how long until it played or failed, the GUI thread's share of
// processor time meanwhile, the longest gap between the ticks of a 10 ms
// timer on the GUI thread, and how far the resident memory rose above where
// it stood before the page opened (the kernel's peak, reset before each).
// Targets: gap under 100 ms, growth under 64 MB.
// Then a PDF whose page never ends drawing (nested forms): how long until
// the page says it could not be shown, the GUI thread's longest gap
// meanwhile (the page repainted at every tick), the app's resident growth
// and the renderer process's peak.

#include "nuvra_chat_fake_sidecar_media.h"
#include "nuvra_chat_fake_sidecar_server.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_stream.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_pages_view.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_preview.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_renderer.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_threaded_player.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_video_player.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_zoomable_image.h"
#include "support/nuvra_chat_bench_support.h"
#include "theme/nuvra_chat_icon_font.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>

#include <sys/resource.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace nuvra_chat;
using fake_sidecar::FakeReply;

namespace
{

constexpr qint64 kMiB = 1024 * 1024;
constexpr double kGapTargetMs = 100;
constexpr double kGrowthTargetMb = 64;

double statusMb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

double threadCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Sets the kernel's peak of the resident memory back to what is resident now.
void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Turns the event loop for about `ms`.
void turn(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

struct Scenario {
    const char *name;
    FakeReply reply;
};

struct Figures {
    double seconds = 0;
    double longestGapMs = 0;
    double longestGapAt = 0;
    // The GUI thread's own processor time over the load, per second of it.
    double guiBusy = 0;
    double growthMb = 0;
    QString outcome;
};

Figures run(const Scenario &scenario, const QString &address)
{
    media::GalleryMedia item;
    item.kind = media::MediaKind::video;
    item.previewURL = address;
    item.message.id = QString::fromLatin1(scenario.name);
    item.message.type = QStringLiteral("video");

    turn(200);
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    const double before = statusMb("VmRSS:");
    resetPeak();

    QElapsedTimer sinceTick;
    QElapsedTimer clock;
    Figures figures;
    const double guiCpuBefore = threadCpuSeconds();
    QTimer ticks;
    ticks.setInterval(10);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const double gap = double(sinceTick.nsecsElapsed()) / 1e6;
        sinceTick.restart();
        if (gap > figures.longestGapMs) {
            figures.longestGapMs = gap;
            figures.longestGapAt = double(clock.nsecsElapsed()) / 1e9;
        }
    });
    clock.start();
    sinceTick.start();
    ticks.start();

    auto page = std::make_unique<VideoMediaPage>(item, nullptr, MediaPageCallbacks{});
    page->resize(854, 480);
    page->show();
    // Over: the page says why it failed, or a second after the whole file
    // arrived it plays (or shows nothing).
    qint64 wholeAt = -1;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (!page->errorText().isEmpty()) {
            figures.outcome = QStringLiteral("failed: ") + page->errorText();
            loop.quit();
            return;
        }
        const MediaStream *stream = page->stream();
        if (wholeAt < 0 && stream && stream->isDone())
            wholeAt = clock.elapsed();
        if (wholeAt >= 0 && clock.elapsed() - wholeAt >= 1000) {
            figures.outcome =
                page->player() && page->hasFrame() ? QStringLiteral("plays") : QStringLiteral("arrived, shows nothing");
            loop.quit();
        }
    });
    check.start(100);
    QTimer::singleShot(std::chrono::minutes(10), &loop, [&] {
        figures.outcome = QStringLiteral("no end after 10 minutes");
        loop.quit();
    });
    loop.exec();
    check.stop();
    ticks.stop();
    figures.seconds = double(clock.nsecsElapsed()) / 1e9;
    figures.guiBusy = (threadCpuSeconds() - guiCpuBefore) / figures.seconds;
    figures.growthMb = statusMb("VmHWM:") - before;
    page.reset();
    turn(500);
    return figures;
}

double processStatusMb(qint64 pid, const char *field)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

struct PdfFigures {
    double seconds = 0;
    double longestGapMs = 0;
    double growthMb = 0;
    double rendererPeakMb = 0;
    QString outcome;
};

PdfFigures runPdfBomb(const QString &address)
{
    turn(200);
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    const double before = statusMb("VmRSS:");
    resetPeak();
    PdfFigures figures;
    QElapsedTimer clock;
    QElapsedTimer sinceTick;
    QWidget window;
    window.resize(800, 700);
    window.show();
    auto *page = new PdfPreviewScreen(QUrl(address), QStringLiteral("bomb.pdf"), {}, &window);
    page->resize(window.size());
    page->show();
    QTimer ticks;
    ticks.setInterval(10);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        figures.longestGapMs = std::max(figures.longestGapMs, double(sinceTick.nsecsElapsed()) / 1e6);
        sinceTick.restart();
        page->update();
        // The renderer's own peak, read while it lives (it is ended at the limit).
        if (const qint64 pid = page->rendererProcessId())
            figures.rendererPeakMb = std::max(figures.rendererPeakMb, processStatusMb(pid, "VmHWM:"));
    });
    clock.start();
    sinceTick.start();
    ticks.start();
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (page->state() == PdfPreviewScreen::State::error) {
            figures.outcome = QStringLiteral("failed to open: ") + page->errorText();
            loop.quit();
        } else if (page->view() && page->view()->pageState(0) != PdfPagesView::PageState::waiting) {
            figures.outcome = page->view()->pageState(0) == PdfPagesView::PageState::failed
                                  ? page->view()->pageFailure(0)
                                  : QStringLiteral("shown");
            loop.quit();
        }
    });
    check.start(20);
    QTimer::singleShot(std::chrono::minutes(2), &loop, [&] {
        figures.outcome = QStringLiteral("no end after 2 minutes");
        loop.quit();
    });
    loop.exec();
    ticks.stop();
    figures.seconds = double(clock.nsecsElapsed()) / 1e9;
    figures.growthMb = statusMb("VmHWM:") - before;
    delete page;
    turn(500);
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A desktop session's runtime folder is memory (tmpfs), where the
    // videos wait while they play; without one, a private folder in
    // /dev/shm stands for it.
    std::unique_ptr<QTemporaryDir> runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && QFileInfo(QStringLiteral("/dev/shm")).isWritable()) {
        runtime = std::make_unique<QTemporaryDir>(QStringLiteral("/dev/shm/bench_video-XXXXXX"));
        QFile::setPermissions(runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime->path().toUtf8());
    }
#ifdef __GLIBC__
    // As the app sets it (prepareNuvraChatProcess).
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
    QApplication app(argc, argv);
    QFontDatabase::addApplicationFont(QStringLiteral(NUVRA_BENCH_FONT_DIR "/material-symbols-outlined.woff2"));
    // The app has its fonts loaded before its first view, and each size of
    // the symbol font is unpacked on its first use (some 100 ms): the page's
    // failure with its Retry is drawn once before anything is measured.
    loadIconFont();
    {
        QWidget page;
        page.resize(400, 300);
        AppActionButton *retry = makeMediaPageRetry(&page, QStringLiteral("warm-up"), [] {});
        retry->resize(retry->sizeHint());
        retry->grab();
    }
    // A sidecar that falls silent fails here after 5 s instead of 30.
    media_files::setStallTimeoutForTesting(std::chrono::seconds(5));

    const QByteArray clip = fake_sidecar::generateVideo(8, 640, 480, 200, false);
    const fake_sidecar::StreamedBody longVideo = fake_sidecar::generateLongVideo(500 * 1000 * 1000, 854, 480, 40);
    const fake_sidecar::StreamedBody garbageHead = fake_sidecar::generateLongVideo(64 * kMiB, 640, 480, 120);
    Scenario scenarios[] = {
        {"short clip", FakeReply{200, "video/x-msvideo", clip, false, {}}},
        {"valid head, then garbage", FakeReply{}},
        {"500 MB, length declared", FakeReply{}},
        {"endless, fast", fake_sidecar::endlessReply("video/x-msvideo")},
        {"head, then silence", FakeReply{200, "video/x-msvideo", clip, false, {}}},
    };
    scenarios[1].reply.contentType = "video/x-msvideo";
    scenarios[1].reply.bodyLength = garbageHead.length;
    scenarios[1].reply.bodyPiece = [garbageHead](qint64 offset, qint64 wanted) {
        // The first 64 KiB are the video's; the rest is noise.
        QByteArray piece = garbageHead.piece(offset, wanted);
        for (qint64 i = std::max<qint64>(0, 64 * 1024 - offset); i < piece.size(); ++i)
            piece[i] = char((offset + i) * 2654435761u >> 13);
        return piece;
    };
    scenarios[2].reply.contentType = "video/x-msvideo";
    scenarios[2].reply.bodyLength = longVideo.length;
    scenarios[2].reply.bodyPiece = longVideo.piece;
    scenarios[4].reply.holdBodyAfter = 0;

    // The sidecar on a thread of its own: its sending costs the GUI thread
    // nothing, as a separate process's would.
    QThread sidecarThread;
    sidecarThread.start();
    QObject anchor;
    anchor.moveToThread(&sidecarThread);
    fake_sidecar::FakeSidecarServer *server = nullptr;
    QMetaObject::invokeMethod(
        &anchor,
        [&] {
            server = new fake_sidecar::FakeSidecarServer(QStringLiteral("tok"));
            server->listen();
            for (const Scenario &scenario : scenarios)
                server->setReply("GET", QStringLiteral("/media/%1").arg(&scenario - scenarios), scenario.reply);
            server->setReply("GET", QStringLiteral("/media/pdf-bomb"),
                             FakeReply{200, "application/pdf", fake_sidecar::generatePdfRenderBomb(), false, {}});
        },
        Qt::BlockingQueuedConnection);

    std::printf("spool folder: %s\n", qPrintable(media_files::spoolFolder()));
    std::printf("%-26s %8s %9s %20s %11s  %s\n", "video", "seconds", "GUI busy", "longest gap (at s)", "RSS growth",
                "outcome");
    double worstGap = 0;
    double worstGrowth = 0;
    bool ended = true;
    for (const Scenario &scenario : scenarios) {
        const QString address =
            QStringLiteral("%1/media/%2?token=tok").arg(server->baseUrl()).arg(&scenario - scenarios);
        const Figures figures = run(scenario, address);
        worstGap = std::max(worstGap, figures.longestGapMs);
        worstGrowth = std::max(worstGrowth, figures.growthMb);
        ended = ended && !figures.outcome.startsWith(QStringLiteral("no end"));
        std::printf("%-26s %8.1f %8.0f%% %9.0f ms (%6.1f) %8.1f MB  %s\n", scenario.name, figures.seconds,
                    100 * figures.guiBusy, figures.longestGapMs, figures.longestGapAt, figures.growthMb,
                    qPrintable(figures.outcome));
        std::fflush(stdout);
    }
    setPdfRendererProgramForTesting(QStringLiteral(NUVRA_BENCH_PDF_RENDERER));
    const PdfFigures pdf = runPdfBomb(server->baseUrl() + QStringLiteral("/media/pdf-bomb?token=tok"));
    worstGap = std::max(worstGap, pdf.longestGapMs);
    worstGrowth = std::max(worstGrowth, pdf.growthMb);
    ended = ended && !pdf.outcome.startsWith(QStringLiteral("no end"));
    std::printf("PDF bomb: %.1f s to the message (page limit %.0f s), longest GUI gap %.0f ms, app RSS growth %.1f MB, "
                "renderer peak %.1f MB (limit %.0f MB): %s\n",
                pdf.seconds, std::chrono::duration<double>(PdfRenderer::timeLimit()).count(), pdf.longestGapMs,
                pdf.growthMb, pdf.rendererPeakMb, double(PdfRenderer::memoryLimitBytes()) / kMiB,
                qPrintable(pdf.outcome));
    QMetaObject::invokeMethod(
        &anchor, [&] { delete server; }, Qt::BlockingQueuedConnection);
    sidecarThread.quit();
    sidecarThread.wait();
    std::printf("longest GUI gap, target under %.0f ms: %.0f ms\n", kGapTargetMs, worstGap);
    std::printf("largest resident memory growth, target under %.0f MB: %.1f MB\n", kGrowthTargetMb, worstGrowth);
    return ended ? 0 : 1;
}
