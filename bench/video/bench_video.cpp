// Media of every kind arriving from the fake sidecar (served from a thread
// of its own, as a separate sidecar would be), each opened where the app
// shows it: on the video page a short clip, a clip whose head is followed by
// garbage, a 500 MB video with its length declared, an endless stream and a
// sidecar that falls silent (ended by the app's own stall time, 30 s); in
// an audio bubble a 400 MB voice note. For each: how long until it played
// or failed, the GUI thread's share of processor time meanwhile, the
// longest gap between the ticks of a 10 ms timer on the GUI thread, how far
// the resident memory rose above where it stood before (the kernel's peak,
// reset before each), and the most the files the process held without a
// name took: on disk, and in memory-backed file systems (tmpfs).
// Targets: gap under 100 ms, growth under 64 MB, nothing in memory-backed
// file systems.
// Then a PDF whose page never ends drawing (nested forms): how long until
// the page says it could not be shown, the GUI thread's longest gap
// meanwhile (the page repainted at every tick), the app's resident growth
// and the renderer process's peak.
// Last a 5,000-page PDF scrolled fast (300 px every 10 ms, for 30 s): the
// app's resident growth while the pages drawn on the way are kept (target
// under 64 MB, as for the other media), and the renderer's peak.
//
// A case is a name, the sidecar's reply and how to open it (a Subject that
// says when it is over); a new kind of media is a new Subject.

#include "nuvra_chat_fake_sidecar_media.h"
#include "nuvra_chat_fake_sidecar_server.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_audio_bubble.h"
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
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <linux/magic.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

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

const char kUsage[] = R"(Usage: bench_video [--help]

Opens media from a fake sidecar where the app shows them and prints, for each
case, the GUI thread's busy share, its longest gap (target under 100 ms), the
growth of the resident memory (target under 64 MB) and the peak of the files
the process held without a name, on disk and in memory-backed file systems
(target: none there). The cases: a short clip, a clip with a garbage tail, a
500 MB video, an endless stream, a sidecar that falls silent (30 s, the app's
stall time) and a 400 MB voice note. Then a PDF whose page never ends
drawing (nested forms): the time until its page says so, the GUI thread's
longest gap meanwhile, the app's resident growth and the renderer's peak; and
a 5,000-page PDF scrolled fast for 30 s: the app's growth (target under
64 MB) and the renderer's peak.
The media wait in the cache folder ($XDG_CACHE_HOME); without
XDG_RUNTIME_DIR a private folder in /dev/shm stands for a desktop session's
runtime folder. Build in Release for figures.
)";

// A field of /proc/<process>/status in MB (0 once the process is gone).
double statusMb(const char *field, const QString &process = QStringLiteral("self"))
{
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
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

// What the files the process holds open without a name (the media spools)
// take, sampled on a thread of its own so that the looking costs the GUI
// thread nothing: the peak on disk and in memory-backed file systems.
class UnnamedFilesPeak
{
public:
    UnnamedFilesPeak()
        : m_thread([this] {
              std::unique_lock lock(m_mutex);
              while (!m_stop) {
                  lock.unlock();
                  sample();
                  lock.lock();
                  m_wake.wait_for(lock, std::chrono::milliseconds(50));
              }
          })
    {
    }
    ~UnnamedFilesPeak()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void reset()
    {
        m_onDisk = 0;
        m_inMemory = 0;
    }
    double onDiskMb() const { return double(m_onDisk) / kMiB; }
    double inMemoryMb() const { return double(m_inMemory) / kMiB; }

private:
    void sample()
    {
        qint64 onDisk = 0;
        qint64 inMemory = 0;
        const QDir descriptors(QStringLiteral("/proc/self/fd"));
        for (const QString &entry : descriptors.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
            const int fd = entry.toInt();
            struct stat file = {};
            struct statfs system = {};
            if (::fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || file.st_nlink != 0 || ::fstatfs(fd, &system) != 0)
                continue;
            const qint64 bytes = qint64(file.st_blocks) * 512;
            if (system.f_type == TMPFS_MAGIC || system.f_type == RAMFS_MAGIC)
                inMemory += bytes;
            else
                onDisk += bytes;
        }
        m_onDisk = std::max<qint64>(m_onDisk, onDisk);
        m_inMemory = std::max<qint64>(m_inMemory, inMemory);
    }

    std::atomic<qint64> m_onDisk{0};
    std::atomic<qint64> m_inMemory{0};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

// What a case opens; asked every 100 ms whether it is over, and how.
class Subject
{
public:
    virtual ~Subject() = default;
    virtual std::optional<QString> outcome(qint64 elapsedMs) = 0;
    // At every tick of the GUI thread's timer.
    virtual void tick() {}
    // The peak resident memory of a helper process it started, in MB.
    virtual double helperPeakMb() const { return 0; }
};

// Over a second after the whole download arrived, or when it failed.
std::optional<QString> outcomeOf(const QString &failure, const MediaStream *stream, qint64 elapsedMs,
                                 std::optional<qint64> &wholeAt, bool playing)
{
    if (!failure.isEmpty())
        return QStringLiteral("failed: ") + failure;
    if (!wholeAt && stream && stream->isDone())
        wholeAt = elapsedMs;
    if (wholeAt && elapsedMs - *wholeAt >= 1000)
        return playing ? QStringLiteral("plays") : QStringLiteral("arrived, shows nothing");
    return std::nullopt;
}

class VideoSubject : public Subject
{
public:
    explicit VideoSubject(const QString &address)
    {
        media::GalleryMedia item;
        item.kind = media::MediaKind::video;
        item.previewURL = address;
        item.message.id = address;
        item.message.type = QStringLiteral("video");
        m_page = std::make_unique<VideoMediaPage>(item, nullptr, MediaPageCallbacks{});
        m_page->resize(854, 480);
        m_page->show();
    }
    std::optional<QString> outcome(qint64 elapsedMs) override
    {
        return outcomeOf(m_page->errorText(), m_page->stream(), elapsedMs, m_wholeAt,
                         m_page->player() && m_page->hasFrame());
    }

private:
    std::unique_ptr<VideoMediaPage> m_page;
    std::optional<qint64> m_wholeAt;
};

class VoiceNoteSubject : public Subject
{
public:
    explicit VoiceNoteSubject(const QString &address)
    {
        NuvraChatMessage message;
        message.id = address;
        message.type = QStringLiteral("audio");
        message.mediaJson = QStringLiteral(R"({"media_url":"%1","seconds":12500})").arg(address);
        MediaSlot slot;
        slot.kind = MediaSlot::Kind::audio;
        slot.rect = QRectF(0, 0, 220, 48);
        slot.messages = {message};
        m_bubble = std::make_unique<AudioBubbleView>();
        m_bubble->resize(220, 48);
        m_bubble->bind(slot);
        m_bubble->show();
        m_bubble->handleTap();
    }
    std::optional<QString> outcome(qint64 elapsedMs) override
    {
        return outcomeOf(m_bubble->errorText(), m_bubble->stream(), elapsedMs, m_wholeAt, m_bubble->isPlaying());
    }

private:
    std::unique_ptr<AudioBubbleView> m_bubble;
    std::optional<qint64> m_wholeAt;
};

// The PDF preview in a window of its own; the renderer's peak is read at
// every tick while it lives.
class PdfPageSubject : public Subject
{
public:
    PdfPageSubject(const QString &address, const QString &name)
    {
        m_window.resize(800, 700);
        m_window.show();
        m_page = new PdfPreviewScreen(QUrl(address), name, {}, &m_window);
        m_page->resize(m_window.size());
        m_page->show();
    }
    void tick() override
    {
        if (const qint64 pid = m_page->rendererProcessId())
            m_helperPeakMb = std::max(m_helperPeakMb, statusMb("VmHWM:", QString::number(pid)));
    }
    double helperPeakMb() const override { return m_helperPeakMb; }

protected:
    // The opening's failure, if it failed.
    std::optional<QString> openFailure() const
    {
        if (m_page->state() == PdfPreviewScreen::State::error)
            return QStringLiteral("failed to open: ") + m_page->errorText();
        return std::nullopt;
    }

    QWidget m_window;
    PdfPreviewScreen *m_page = nullptr;

private:
    double m_helperPeakMb = 0;
};

// A document whose page never ends drawing: over once the page (or the
// opening) says it could not be shown. The page repaints at every tick
// (the renderer is ended at the limit).
class PdfSubject : public PdfPageSubject
{
public:
    explicit PdfSubject(const QString &address) : PdfPageSubject(address, QStringLiteral("bomb.pdf")) {}
    std::optional<QString> outcome(qint64) override
    {
        if (const std::optional<QString> failure = openFailure())
            return failure;
        const PdfPagesView *view = m_page->view();
        if (!view || view->pageState(0) == PdfPagesView::PageState::waiting)
            return std::nullopt;
        return view->pageState(0) == PdfPagesView::PageState::failed ? view->pageFailure(0) : QStringLiteral("shown");
    }
    void tick() override
    {
        m_page->update();
        PdfPageSubject::tick();
    }
};

// A long document scrolled fast: 300 px every tick of the GUI thread's
// timer (some 30 pages a second), for 30 s or to the end. The pages drawn
// on the way are kept up to the view's budget: the app's growth shows
// whether it holds.
class PdfScrollSubject : public PdfPageSubject
{
public:
    explicit PdfScrollSubject(const QString &address) : PdfPageSubject(address, QStringLiteral("pages.pdf")) {}
    std::optional<QString> outcome(qint64) override
    {
        if (const std::optional<QString> failure = openFailure())
            return failure;
        const PdfPagesView *view = m_page->view();
        if (!view || !m_scrolling.isValid())
            return std::nullopt;
        const QScrollBar *bar = view->verticalScrollBar();
        if (m_scrolling.elapsed() < 30000 && bar->value() < bar->maximum())
            return std::nullopt;
        return QStringLiteral("scrolled to page %1 of %2 in %3 s")
            .arg(view->currentPage() + 1)
            .arg(view->pageCount())
            .arg(double(m_scrolling.elapsed()) / 1000, 0, 'f', 1);
    }
    void tick() override
    {
        PdfPageSubject::tick();
        const PdfPagesView *view = m_page->view();
        if (!view)
            return;
        if (!m_scrolling.isValid())
            m_scrolling.start();
        QScrollBar *bar = view->verticalScrollBar();
        bar->setValue(bar->value() + 300);
    }

private:
    QElapsedTimer m_scrolling;
};

struct Case {
    const char *name;
    FakeReply reply;
    std::function<std::unique_ptr<Subject>(const QString &address)> open;
};

std::unique_ptr<Subject> openVideo(const QString &address)
{
    return std::make_unique<VideoSubject>(address);
}

std::unique_ptr<Subject> openVoiceNote(const QString &address)
{
    return std::make_unique<VoiceNoteSubject>(address);
}

std::unique_ptr<Subject> openPdf(const QString &address)
{
    return std::make_unique<PdfSubject>(address);
}

std::unique_ptr<Subject> scrollPdf(const QString &address)
{
    return std::make_unique<PdfScrollSubject>(address);
}

struct Figures {
    double seconds = 0;
    double longestGapMs = 0;
    double longestGapAt = 0;
    // The GUI thread's own processor time over the load, per second of it.
    double guiBusy = 0;
    double growthMb = 0;
    double unnamedOnDiskMb = 0;
    double unnamedInMemoryMb = 0;
    double helperPeakMb = 0;
    QString outcome;
};

Figures run(const Case &scenario, const QString &address, UnnamedFilesPeak &files)
{
    turn(200);
#ifdef __GLIBC__
    malloc_trim(0);
#endif
    const double before = statusMb("VmRSS:");
    resetPeak();
    files.reset();

    QElapsedTimer sinceTick;
    QElapsedTimer clock;
    Figures figures;
    const double guiCpuBefore = threadCpuSeconds();
    std::unique_ptr<Subject> subject;
    QTimer ticks;
    ticks.setInterval(10);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const double gap = double(sinceTick.nsecsElapsed()) / 1e6;
        sinceTick.restart();
        if (gap > figures.longestGapMs) {
            figures.longestGapMs = gap;
            figures.longestGapAt = double(clock.nsecsElapsed()) / 1e9;
        }
        if (subject)
            subject->tick();
    });
    clock.start();
    sinceTick.start();
    ticks.start();

    subject = scenario.open(address);
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
        if (const std::optional<QString> outcome = subject->outcome(clock.elapsed())) {
            figures.outcome = *outcome;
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
    figures.unnamedOnDiskMb = files.onDiskMb();
    figures.unnamedInMemoryMb = files.inMemoryMb();
    figures.helperPeakMb = subject->helperPeakMb();
    subject.reset();
    turn(500);
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const bool help = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
        std::fputs(kUsage, help ? stdout : stderr);
        if (!help)
            std::fprintf(stderr, "bench_video: unknown argument %s\n", argv[i]);
        return help ? 0 : 2;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A desktop session's runtime folder is memory (tmpfs); without one, a
    // private folder in /dev/shm stands for it.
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
    // No sound device here: the voice note's player runs on its own clock.
    setAudioOutputCheck([] { return true; });

    const QByteArray clip = fake_sidecar::generateVideo(8, 640, 480, 200, false);
    const fake_sidecar::StreamedBody longVideo = fake_sidecar::generateLongVideo(500 * 1000 * 1000, 854, 480, 40);
    const fake_sidecar::StreamedBody garbageHead = fake_sidecar::generateLongVideo(64 * kMiB, 640, 480, 120);
    const fake_sidecar::StreamedBody voiceNote = fake_sidecar::generateLongVoiceNote(400 * 1000 * 1000);
    const auto streamed = [](const char *type, const fake_sidecar::StreamedBody &body) {
        FakeReply reply;
        reply.contentType = type;
        reply.bodyLength = body.length;
        reply.bodyPiece = body.piece;
        return reply;
    };
    FakeReply garbage = streamed("video/x-msvideo", garbageHead);
    garbage.bodyPiece = [garbageHead](qint64 offset, qint64 wanted) {
        // The first 64 KiB are the video's; the rest is noise.
        QByteArray piece = garbageHead.piece(offset, wanted);
        for (qint64 i = std::max<qint64>(0, 64 * 1024 - offset); i < piece.size(); ++i)
            piece[i] = char((offset + i) * 2654435761u >> 13);
        return piece;
    };
    QStringList pdfLines;
    for (int line = 0; line < 30; ++line)
        pdfLines.append(QStringLiteral("Line %1 of a page among thousands, read at speed").arg(line + 1));
    const QByteArray longPdf = fake_sidecar::generatePdf(QStringLiteral("Pages"), pdfLines, 5000);
    FakeReply silence{200, "video/x-msvideo", clip, false, {}};
    silence.holdBodyAfter = 0;
    const Case cases[] = {
        {"short clip", FakeReply{200, "video/x-msvideo", clip, false, {}}, openVideo},
        {"valid head, then garbage", garbage, openVideo},
        {"500 MB, length declared", streamed("video/x-msvideo", longVideo), openVideo},
        {"endless, fast", fake_sidecar::endlessReply("video/x-msvideo"), openVideo},
        {"head, then silence", silence, openVideo},
        {"400 MB voice note", streamed("audio/wav", voiceNote), openVoiceNote},
        {"PDF bomb (nested forms)", FakeReply{200, "application/pdf", fake_sidecar::generatePdfRenderBomb(), false, {}},
         openPdf},
        {"PDF, 5,000 pages scrolled", FakeReply{200, "application/pdf", longPdf, false, {}}, scrollPdf},
    };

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
            for (const Case &scenario : cases)
                server->setReply("GET", QStringLiteral("/media/%1").arg(&scenario - cases), scenario.reply);
        },
        Qt::BlockingQueuedConnection);

    setPdfRendererProgramForTesting(QStringLiteral(NUVRA_BENCH_PDF_RENDERER));
    UnnamedFilesPeak files;
    std::printf("spool folder: %s\n", qPrintable(media_files::spoolFolder()));
    std::printf("%-26s %8s %9s %20s %11s %19s  %s\n", "media", "seconds", "GUI busy", "longest gap (at s)",
                "RSS growth", "unnamed disk / RAM", "outcome");
    double worstGap = 0;
    double worstGrowth = 0;
    double worstInMemory = 0;
    bool ended = true;
    for (const Case &scenario : cases) {
        const QString address = QStringLiteral("%1/media/%2?token=tok").arg(server->baseUrl()).arg(&scenario - cases);
        const Figures figures = run(scenario, address, files);
        worstGap = std::max(worstGap, figures.longestGapMs);
        worstGrowth = std::max(worstGrowth, figures.growthMb);
        worstInMemory = std::max(worstInMemory, figures.unnamedInMemoryMb);
        ended = ended && !figures.outcome.startsWith(QStringLiteral("no end"));
        std::printf("%-26s %8.1f %8.0f%% %9.0f ms (%6.1f) %8.1f MB %7.0f / %6.1f MB  %s\n", scenario.name,
                    figures.seconds, 100 * figures.guiBusy, figures.longestGapMs, figures.longestGapAt,
                    figures.growthMb, figures.unnamedOnDiskMb, figures.unnamedInMemoryMb, qPrintable(figures.outcome));
        if (figures.helperPeakMb > 0)
            std::printf("%-26s renderer peak %.1f MB (limit %.0f MB beyond the document), page limit %.0f s\n", "",
                        figures.helperPeakMb, double(PdfRenderer::memoryLimitBytes()) / kMiB,
                        std::chrono::duration<double>(PdfRenderer::timeLimit()).count());
        std::fflush(stdout);
    }
    QMetaObject::invokeMethod(
        &anchor, [&] { delete server; }, Qt::BlockingQueuedConnection);
    sidecarThread.quit();
    sidecarThread.wait();
    std::printf("most in memory-backed file systems, target none: %.1f MB\n", worstInMemory);
    std::printf("longest GUI gap, target under %.0f ms: %.0f ms\n", kGapTargetMs, worstGap);
    std::printf("largest resident memory growth, target under %.0f MB: %.1f MB\n", kGrowthTargetMb, worstGrowth);
    return ended ? 0 : 1;
}
