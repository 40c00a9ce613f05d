// A long session of the whole app over a large account: a page-encrypted
// cache of 5,000 chats behind the fake sidecar, 100 of them long (2,000
// text messages each), the other 4,900 with one message. The session opens
// the 100 long chats one after another and scrolls each through up to 2,000
// rows towards older messages and back, then opens 20 pictures and 3 videos
// in the media viewer. It prints the process's resident memory after each
// phase (the chats in tens), the ratio of the last phase to the first
// (the chats) and, last, the peak in MB with what it was made of.
//
// The parent fills the cache and serves the fake sidecar (in its own
// process, so that neither counts); the session runs the app's root view in
// a child process, as bench_startup does, on the offscreen platform.
//
// `--quick` is a first look in a few minutes: the same phases over a
// smaller account (1,000 chats, 20 of them long), so its figures are not
// the full run's (SQLite's page cache is still filling after 20 chats).

#include "app/nuvra_chat_app_entry.h"
#include "app/nuvra_chat_runtime_shell_host.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "database/cache/nuvra_chat_cache_database.h"
#include "database/opening/nuvra_chat_cache_open.h"
#include "database/sqlite/nuvra_chat_sqlite_page_memory.h"
#include "nuvra_chat_bench_peak_memory.h"
#include "nuvra_chat_fake_sidecar_media.h"
#include "nuvra_chat_fake_sidecar_server.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_addresses.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_viewer.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_video_player.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_zoomable_image.h"
#include "shell/nuvra_chat_shell/nuvra_chat_virtual_list.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_list.h"
#include "support/nuvra_chat_bench_secrets.h"
#include "support/nuvra_chat_bench_support.h"
#include "utils/nuvra_chat_image_loader.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QVariantMap>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <malloc.h>
#include <vector>

using namespace nuvra_chat;
using nuvra_chat::bench::runToEnd;

namespace
{

// The account's size: the full run's, or the quick look's.
struct Scale {
    int chatCount = 5000;
    int longChats = 100;
};
constexpr Scale fullScale;
constexpr Scale quickScale{.chatCount = 1000, .longChats = 20};
const char *const kQuickOption = "--quick";
constexpr int longChatMessages = 2000;
constexpr int scrolledRows = 2000;
constexpr int pictures = 20;
constexpr int videos = 3;
// Chats per printed phase while opening the long chats.
constexpr int chatsPerPhase = 10;
const QString kToken = QStringLiteral("bench-token");

// The fake sidecar's made-up account names the chats; the cache uses the
// same ids, so that its reconciles find every cached chat there.
QString chatIdOf(const fake_sidecar::FakeSidecarData &data, int chat)
{
    return QString::fromStdString(data.chats[size_t(chat)]["id"].get<std::string>());
}

QString mediaId(int index)
{
    return QStringLiteral("media-%1").arg(index);
}

QString messageText(int chat, int index)
{
    switch (index % 9) {
    case 2:
        return QStringLiteral("A longer message %1 in chat %2 with *bold* and _italic_ parts and a link to "
                              "https://example.org/page/%1, long enough to wrap over a few lines in its bubble.\n"
                              "A second paragraph follows.")
            .arg(index)
            .arg(chat);
    case 5:
        return QStringLiteral("Okay");
    default:
        return QStringLiteral("Message %1 of a long conversation").arg(index);
    }
}

// The media messages of the first long chat, as the sidecar lists them
// (newest first) and as the cache holds them.
struct MediaMessage {
    QString id;
    bool video = false;
    QString mediaJson;
    QDateTime time;
};

std::vector<MediaMessage> mediaMessages(fake_sidecar::FakeSidecarServer &sidecar, const QDateTime &newest)
{
    std::vector<MediaMessage> out;
    for (int i = 0; i < pictures + videos; ++i) {
        const bool video = i >= pictures;
        fake_sidecar::FakeMedia file;
        Json media = Json::object();
        if (video) {
            file.bytes = fake_sidecar::generateVideo(20, 854, 480, 40 * i);
            file.mimeType = "video/x-msvideo";
            file.thumbnail = fake_sidecar::generateThumbnail(fake_sidecar::generateVideoPoster(854, 480, 40 * i), 240);
            file.thumbnailMimeType = "image/png";
            media = Json{{"kind", "video"}, {"seconds", 20}, {"width", 854}, {"height", 480}, {"has_thumbnail", true}};
        } else {
            file.bytes = fake_sidecar::generatePicture(2400, 1800, (i * 37) % 360, i);
            file.mimeType = "image/png";
            file.thumbnail = fake_sidecar::generateThumbnail(file.bytes, 96);
            file.thumbnailMimeType = "image/png";
            media = Json{{"kind", "image"}, {"width", 2400}, {"height", 1800}, {"has_thumbnail", true}};
        }
        media["mime_type"] = file.mimeType.toStdString();
        media["file_length"] = file.bytes.size();
        sidecar.data().media.insert(mediaId(i), file);
        out.push_back({mediaId(i), video, QString::fromStdString(media.dump()), newest.addSecs(-30LL * i)});
    }
    return out;
}

void fill(NuvraChatLocalDb &db, const fake_sidecar::FakeSidecarData &data, const std::vector<MediaMessage> &media,
          const QDateTime &now, const Scale &scale)
{
    constexpr int chatsPerTransaction = 20;
    for (int first = 0; first < scale.chatCount; first += chatsPerTransaction) {
        runToEnd(db.transaction([&, first](NuvraChatDbSession &session) {
            for (int chat = first; chat < std::min(scale.chatCount, first + chatsPerTransaction); ++chat) {
                const QString id = chatIdOf(data, chat);
                auto row = CacheChatsCompanion::insert(id, QStringLiteral("default"), id);
                row.name = QString::fromStdString(data.chats[size_t(chat)]["name"].get<std::string>());
                const QDateTime newest = now.addSecs(-60LL * chat);
                row.lastMessageAt = newest;
                session.insert(db.cacheChats, row);
                const int count = chat < scale.longChats ? longChatMessages : 1;
                for (int i = 0; i < count; ++i) {
                    auto message = CacheMessagesCompanion::insert(QStringLiteral("m-%1-%2").arg(chat).arg(i),
                                                                  QStringLiteral("default"), id,
                                                                  newest.addSecs(-600LL * (count - i) - 3600));
                    const bool outgoing = i % 4 == 1;
                    message.senderJid = outgoing ? QStringLiteral("491700000000@s.whatsapp.net") : id;
                    message.direction = outgoing ? QStringLiteral("outgoing") : QStringLiteral("incoming");
                    message.keyFromMe = outgoing;
                    message.keyRemoteJid = id;
                    message.messageText = messageText(chat, i);
                    message.type = QStringLiteral("text");
                    session.insert(db.cacheMessages, message);
                }
                if (chat != 0)
                    continue;
                for (const MediaMessage &item : media) {
                    auto message = CacheMessagesCompanion::insert(item.id, QStringLiteral("default"), id, item.time);
                    message.senderJid = id;
                    message.keyRemoteJid = id;
                    message.type = item.video ? QStringLiteral("video") : QStringLiteral("image");
                    message.mediaJson = item.mediaJson;
                    session.insert(db.cacheMessages, message);
                }
            }
        }));
    }
}

// The sidecar lists the media messages too, so that a reconcile of the chat
// keeps them as they are.
void serveMediaMessages(fake_sidecar::FakeSidecarData &data, const QString &chatId,
                        const std::vector<MediaMessage> &media)
{
    Json list = Json::array();
    for (const MediaMessage &item : media)
        list.push_back(Json{{"id", item.id.toStdString()},
                            {"account_id", "default"},
                            {"chat_id", chatId.toStdString()},
                            {"sender_jid", chatId.toStdString()},
                            {"timestamp", item.time.toUTC().toString(Qt::ISODateWithMs).toStdString()},
                            {"direction", "incoming"},
                            {"type", item.video ? "video" : "image"},
                            {"media_json", item.mediaJson.toStdString()},
                            {"key_remote_jid", chatId.toStdString()},
                            {"key_from_me", false}});
    data.messages.insert(chatId, list);
}

// ---- The session (child process) ----

struct Memory {
    double residentMb = 0;
    double peakMb = 0;
    // The resident memory's parts: anonymous (heaps, stacks, the
    // allocator's pools) and mapped files (the code of the libraries).
    double anonymousMb = 0;
    double filesMb = 0;
    int threads = 0;
};

Memory memory()
{
    Memory out;
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return out;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            out.residentMb = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        else if (line.startsWith("VmHWM:"))
            out.peakMb = line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        else if (line.startsWith("RssAnon:"))
            out.anonymousMb = line.mid(8).trimmed().split(' ').first().toDouble() / 1024.0;
        else if (line.startsWith("RssFile:"))
            out.filesMb = line.mid(8).trimmed().split(' ').first().toDouble() / 1024.0;
        else if (line.startsWith("Threads:"))
            out.threads = line.mid(8).trimmed().toInt();
    }
    return out;
}

// Runs an event loop for about `ms` (0: one turn over what is pending).
// The session's steps run outside any event loop, as the app's never do:
// a deletion asked for there (a viewer layer that closes before its first
// frame of animation ends its exit at once and deletes itself later) is
// carried out only by a running loop, never by processEvents() at the top.
// With processEvents() alone, such closed viewers stayed alive for the rest
// of the session, with their pictures and a playing video.
void turnEventLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Runs the event loop until the condition holds or the time is up.
bool waitFor(const std::function<bool()> &condition, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms)
            return false;
        turnEventLoop(0);
        if (!condition())
            turnEventLoop(5);
    }
    return true;
}

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "long session: %s\n", what);
    std::fflush(stderr);
    std::_Exit(1);
}

// The topmost row on screen. At the end of the list its first row may sit
// below the list's top margin, so this is the highest row that shows, not
// the one under the top edge.
int rowAtTop(NuvraChatVirtualList *list)
{
    int top = -1;
    int topY = 0;
    for (int row : list->liveRows()) {
        const QRect r = list->rowGeometry(row);
        if (r.isEmpty() || r.bottom() < 0 || r.top() >= list->viewport()->height())
            continue;
        if (top < 0 || r.top() < topY) {
            top = row;
            topY = r.top();
        }
    }
    return top;
}

// Scrolls a viewport's height at a time, painting each frame, until the
// row at the top has moved `rows` rows or the list ends (older rows are
// paged in from the cache while it scrolls, so an end is only taken as such
// after the paging had its time). Answers how many rows the top moved.
int scrollRows(QWidget &window, NuvraChatVirtualList *list, int direction, int rows)
{
    const int step = std::max(200, list->height() * 9 / 10) * direction;
    const int start = rowAtTop(list);
    int moved = 0;
    int lastTop = start;
    QElapsedTimer still;
    still.start();
    while (moved < rows) {
        list->scrollBy(step);
        window.repaint();
        turnEventLoop(0);
        const int top = rowAtTop(list);
        if (top >= 0 && top != lastTop) {
            lastTop = top;
            still.restart();
        } else if (still.elapsed() > 3000) {
            break;
        } else {
            turnEventLoop(20);
        }
        moved = std::abs(lastTop - start);
    }
    return moved;
}

void printPhase(const char *name, std::vector<double> &phases)
{
    const Memory now = memory();
    phases.push_back(now.residentMb);
    std::printf("phase %-34s resident %7.1f MB (peak so far %.1f MB)\n", name, now.residentMb, now.peakMb);
    std::printf("      anonymous %.1f MB, mapped files %.1f MB, %d threads\n", now.anonymousMb, now.filesMb,
                now.threads);
    // Where the resident memory is: blocks the program holds, memory the
    // allocator keeps free for later, and the decoded pictures in memory.
    const struct mallinfo2 heap = mallinfo2();
    const auto pages = nuvraChatSqlitePageMemoryStats();
    const double mb = 1024.0 * 1024.0;
    std::printf("      heap in use %.1f MB (mapped blocks %.1f MB), free but kept by the allocator %.1f MB, "
                "decoded pictures %.1f MB, SQLite's page buffers %.1f MB (its region holds %.1f MB, has given "
                "back %.1f MB so far)\n",
                double(heap.uordblks + heap.hblkhd) / mb, double(heap.hblkhd) / mb, double(heap.fordblks) / mb,
                double(ImageLoader::shared().memoryBytes()) / mb, double(pages.regionBytesUsed) / mb,
                double(pages.regionBytesHeld) / mb, double(pages.regionBytesGivenBack) / mb);
    std::fflush(stdout);
}

bool viewerShows(const QPointer<MediaViewerPage> &page, bool video)
{
    if (!page)
        return false;
    QWidget *current = page->currentPage();
    if (!current)
        return false;
    if (video) {
        const auto *player = qobject_cast<VideoMediaPage *>(current);
        if (!player)
            for (auto *child : current->findChildren<VideoMediaPage *>())
                player = child;
        return player && player->hasFrame();
    }
    const auto *image = qobject_cast<ZoomableImage *>(current);
    if (!image)
        for (auto *child : current->findChildren<ZoomableImage *>())
            image = child;
    return image && (image->hasImage() || image->hasFailed());
}

int runSession(int argc, char **argv, const Scale &scale)
{
    const int longChats = scale.longChats;
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("nuvra_chat"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("nuvrad.com"));
    const auto secrets = bench::installFixedKeySecrets();
    const QString baseURL = qEnvironmentVariable("NUVRA_BENCH_SIDECAR_URL");
    engine::ChannelRegistry::instance().setHandler(
        QStringLiteral("com.nuvrad.chat/runtime"),
        [baseURL](const engine::MethodCall &, const engine::MethodResult &r) {
            r.success(QVariantMap{{QStringLiteral("baseURL"), baseURL},
                                  {QStringLiteral("apiToken"), kToken},
                                  {QStringLiteral("mode"), QStringLiteral("native_runtime_bridge")}});
        });

    bench::PeakWatch peakWatch;
    // As the app starts: the cache's opening, then the process's own setup.
    startNuvraChatCacheOpening();
    prepareNuvraChatProcess();
    NuvraChatRuntimeShellHost root(std::make_shared<DefaultNuvraChatRuntimeBridge>(NuvraChatSidecarOverride{}),
                                   &openNuvraChatAppCache);
    root.resize(1280, 800);
    root.show();

    NuvraChatDataController *controller = nullptr;
    if (!waitFor(
            [&] {
                auto *bound = root.boundShell();
                if (!bound || !bound->isRuntimeReady())
                    return false;
                controller = bound->runtime()->dataController.get();
                const auto chats = controller->chats();
                return chats && chats->size() >= NuvraChatDataController::initialChatPageLimit;
            },
            120000))
        fail("the app showed no chat list");
    root.repaint();
    std::vector<double> phases;
    printPhase("start (first chat list)", phases);
    peakWatch.setPhase("the chats");
    std::vector<double> sessionPhases;

    // The long chats are the newest: the chat list pages down to them.
    while (controller->chats()->size() < longChats) {
        const auto before = controller->chats()->size();
        runToEnd(controller->prefetchMoreChats());
        if (!waitFor([&] { return controller->chats()->size() > before; }, 60000))
            fail("the chat list does not grow to the long chats");
    }
    std::vector<NuvraChatChat> chats(controller->chats()->begin(), controller->chats()->begin() + longChats);

    QElapsedTimer sessionTime;
    sessionTime.start();
    int shortScrolls = 0;
    // How deep each chat's scroll got, for the chats of the current phase.
    std::vector<int> depths;
    int reachedOldest = 0;
    QElapsedTimer phaseTime;
    phaseTime.start();
    // NUVRA_BENCH_OPENED_CHATS opens fewer chats, to reach the viewer
    // quickly when looking into it (a heap profile of the child).
    const int opened = std::clamp(qEnvironmentVariableIntValue("NUVRA_BENCH_OPENED_CHATS"), 0, longChats) > 0
                           ? std::clamp(qEnvironmentVariableIntValue("NUVRA_BENCH_OPENED_CHATS"), 1, longChats)
                           : longChats;
    for (int index = 0; index < opened; ++index) {
        const NuvraChatChat chat = chats[size_t(index)];
        nuvra_chat::detach(controller->selectChat(chat));
        if (!waitFor(
                [&] {
                    const auto messages = controller->messages();
                    return controller->selectedChatId() == chat.id && messages && !messages->isEmpty() &&
                           messages->first().chatId == chat.id;
                },
                60000))
            fail("a chat did not open");
        root.repaint();
        auto *timeline = root.findChild<MessageTimelineList *>();
        if (!timeline)
            fail("no timeline in the window");
        if (!waitFor([&] { return rowAtTop(timeline->list()) >= 0; }, 30000))
            fail("the timeline shows no row");
        const int up = scrollRows(root, timeline->list(), 1, scrolledRows);
        // A chat of 2,000 messages ends a few rows short of 2,000 rows up;
        // the end of its list with nothing older to page in is a full scroll.
        const bool atOldest =
            timeline->list()->offset() >= timeline->list()->maxOffset() && !controller->hasMoreRenderedMessages();
        if (up < scrolledRows && !atOldest)
            ++shortScrolls;
        if (atOldest)
            ++reachedOldest;
        depths.push_back(up);
        scrollRows(root, timeline->list(), -1, up);
        if ((index + 1) % chatsPerPhase == 0 || index + 1 == opened) {
            const QByteArray name = QStringLiteral("chats %1-%2 opened and scrolled")
                                        .arg(index / chatsPerPhase * chatsPerPhase + 1)
                                        .arg(index + 1)
                                        .toUtf8();
            printPhase(name.constData(), phases);
            sessionPhases.push_back(phases.back());
            std::sort(depths.begin(), depths.end());
            std::printf("      rows scrolled up: least %d, median %d, most %d (of %d); %d of %d chats to their "
                        "oldest row; %.1f s\n",
                        depths.front(), depths[depths.size() / 2], depths.back(), scrolledRows, reachedOldest,
                        int(depths.size()), phaseTime.nsecsElapsed() / 1e9);
            reachedOldest = 0;
            std::fflush(stdout);
            depths.clear();
            phaseTime.restart();
        }
    }
    std::printf("%d chats scrolled %d rows up and back in %.1f s (%d ended before %d rows or their oldest row)\n",
                opened, scrolledRows, sessionTime.nsecsElapsed() / 1e9, shortScrolls, scrolledRows);
    // Beside the figure the growth is measured from, for what the viewers
    // add to it part by part.
    const bench::Breakdown chatsEnd = bench::breakdownNow("the end of the chats");

    // The first long chat holds the pictures and videos.
    nuvra_chat::detach(controller->selectChat(chats[0]));
    std::vector<NuvraChatMessage> media;
    if (!waitFor(
            [&] {
                media.clear();
                const auto messages = controller->messages();
                if (controller->selectedChatId() != chats[0].id || !messages)
                    return false;
                for (const NuvraChatMessage &m : *messages)
                    if (m.id.startsWith(QStringLiteral("media-")))
                        media.push_back(m);
                return int(media.size()) >= pictures + videos;
            },
            60000))
        fail("the media messages are not in the chat");
    root.repaint();
    auto *timeline = root.findChild<MessageTimelineList *>();
    std::sort(media.begin(), media.end(),
              [](const auto &a, const auto &b) { return a.id.mid(6).toInt() < b.id.mid(6).toInt(); });

    const auto openInViewer = [&](const NuvraChatMessage &message, bool video) {
        std::optional<NuvraChatResolvedMediaURLs> resolved;
        NuvraChatResolvedMediaURLs urls = MediaAddresses::resolveWith(
            controller, timeline, message, [&](const QString &, const NuvraChatResolvedMediaURLs &r) { resolved = r; });
        if (urls.mediaURL.isEmpty())
            waitFor([&] { return resolved.has_value(); }, 30000);
        if (resolved)
            urls = *resolved;
        QPointer<MediaViewerPage> page =
            video ? openVideoPreview(timeline, controller, message, urls.downloadURL, urls.mediaURL)
                  : openImagePreview(timeline, controller, message, urls.downloadURL,
                                     urls.imagePreviewURL().isEmpty() ? urls.mediaURL : urls.imagePreviewURL());
        if (!page)
            fail("the viewer did not open");
        if (!waitFor([&] { return viewerShows(page, video); }, 120000))
            fail(video ? "the viewer showed no video frame" : "the viewer showed no picture");
        root.repaint();
        if (page) {
            runToEnd(page->close(false));
            if (!waitFor([&] { return page.isNull(); }, 30000))
                fail("a closed viewer stayed");
        }
    };
    const double chatsPhaseEnd = phases.back();
    peakWatch.setPhase("the pictures");
    for (int i = 0; i < pictures; ++i)
        openInViewer(media[size_t(i)], false);
    printPhase("20 pictures opened in the viewer", phases);
    sessionPhases.push_back(phases.back());
    static const char *const videoPhases[videos] = {"the first video", "the second video", "the third video"};
    for (int i = 0; i < videos; ++i) {
        peakWatch.setPhase(videoPhases[i]);
        openInViewer(media[size_t(pictures + i)], true);
    }
    printPhase("3 videos opened in the viewer", phases);
    sessionPhases.push_back(phases.back());

    const bench::Breakdown videosEnd = bench::breakdownNow("the end of the videos");
    const Memory end = memory();
    bench::printBreakdown(peakWatch.peak(), end.peakMb);
    bench::printGrowth(chatsEnd, videosEnd);
    // The session's phases are the chats, the pictures and the videos. The
    // chats' first tens are printed too: SQLite's page cache is still
    // filling towards its bound there.
    std::printf("last phase / chats 1-10: %.2f\n", sessionPhases.back() / sessionPhases.front());
    std::printf("last phase / first session phase (all chats opened and scrolled), target at most 1.20: %.2f\n",
                sessionPhases.back() / chatsPhaseEnd);
    std::printf("peak resident memory (VmHWM), target under 150 MB: %.1f MB\n", end.peakMb);
    std::fflush(stdout);
    // The figures are out; the teardown is not part of them.
    std::_Exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    const bool quick = std::any_of(argv + 1, argv + argc, [](const char *a) { return qstrcmp(a, kQuickOption) == 0; });
    const Scale &scale = quick ? quickScale : fullScale;
    if (argc > 1 && qstrcmp(argv[1], "--session") == 0)
        return runSession(argc, argv, scale);

    QApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IONBF, 0);
    QTemporaryDir dir;
    const QString dataHome = dir.filePath(QStringLiteral("data"));
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    QCoreApplication::setApplicationName(QStringLiteral("nuvra_chat"));
    QCoreApplication::setOrganizationDomain(QStringLiteral("nuvrad.com"));

    const QDateTime now = QDateTime::currentDateTimeUtc();
    fake_sidecar::FakeSidecarServer sidecar(kToken);
    sidecar.data() = fake_sidecar::FakeSidecarData::generatedAccount(scale.chatCount, 0, now);
    if (!sidecar.listen()) {
        std::fprintf(stderr, "the fake sidecar could not listen\n");
        return 1;
    }
    QElapsedTimer timer;
    timer.start();
    const std::vector<MediaMessage> media = mediaMessages(sidecar, now.addSecs(-60));
    serveMediaMessages(sidecar.data(), chatIdOf(sidecar.data(), 0), media);
    {
        const auto secrets = bench::installFixedKeySecrets();
        std::unique_ptr<NuvraChatLocalDb> db = runToEnd(openNuvraChatCacheDb());
        fill(*db, sidecar.data(), media, now, scale);
        db->close();
    }
    std::printf("cache%s: %d chats, %d messages (%d chats of %d, %d pictures, %d videos), made in %.1f s\n",
                quick ? " (quick look, not the full run's figures)" : "", scale.chatCount,
                scale.longChats * longChatMessages + (scale.chatCount - scale.longChats) + pictures + videos,
                scale.longChats, longChatMessages, pictures, videos, timer.nsecsElapsed() / 1e9);

    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("NUVRA_BENCH_SIDECAR_URL"), sidecar.baseUrl());
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    // The parent's loop serves the sidecar while the session runs.
    QEventLoop loop;
    QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
    QObject::connect(&child, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
    QStringList childArguments{QStringLiteral("--session")};
    if (quick)
        childArguments.append(QString::fromLatin1(kQuickOption));
    child.start(QCoreApplication::applicationFilePath(), childArguments);
    loop.exec();
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        std::fprintf(stderr, "the session failed\n");
        return 1;
    }
    return 0;
}
