#pragma once

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_guarded_reply.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_interactive_swipe_back.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMap>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <exception>
#include <functional>

class QNetworkAccessManager;
class QWidget;

namespace nuvra_chat
{

class MediaStreamBytes;

// Media bytes fetched inside the app. A sidecar address carries the token,
// so it never goes to another program: what another program opens is a
// private copy (a folder only the user may enter, a file only the user may
// read) or the file the user chose.
namespace media_files
{

// One network manager for the media views' own downloads; requests go to
// it only through sendMediaRequest.
QNetworkAccessManager &network();

// The most a download may be (512 MiB); a larger one is stopped and fails
// with tooLargeText(). Tests lower it.
qint64 maxDownloadBytes();
void setMaxDownloadBytesForTesting(qint64 bytes);
QString tooLargeText();
// Whether another attempt may end otherwise than the failure: not for a
// file past the size limit or larger than its disk, which stay so (a page
// offers no Retry).
bool mayRetry(const QString &failure);

// The most a video bubble's poster frame may fetch of a video (4 MiB): the
// frame comes from the first bytes or the bubble keeps its placeholder.
qint64 maxPosterBytes();
void setMaxPosterBytesForTesting(qint64 bytes);
// How much of a video the viewer waits for before it opens the player on
// the bytes still arriving (1 MiB, or the whole when it is shorter).
qint64 streamStartBytes();
void setStreamStartBytesForTesting(qint64 bytes);

// How long a download may bring too little (TransferStallWatch::minBytes,
// 16 KiB) before it ends with stalledText() (30 s): a sidecar that sends a
// head and then nothing, announces more than it sends, or sends a byte now
// and then never leaves a page waiting for ever. Tests shorten it.
std::chrono::milliseconds stallTimeout();
void setStallTimeoutForTesting(std::chrono::milliseconds timeout);
QString stalledText();

// Where media bytes wait while they are used (MediaSpool): "media" in the
// app's cache folder (the temporary folder where there is none), mode
// 0700. On disk, not in the runtime folder: that is memory on a desktop
// session, where a video would take its whole length of memory (or fail
// for want of room).
QString spoolFolder();
// The room a disk has: what an unprivileged program may still write there,
// and its whole size.
struct DiskSpace {
    qint64 free = 0;
    qint64 size = 0;
};
// What the media spools leave free on a disk of `diskSize` bytes: the
// smaller of 256 MiB and 5 % of it. A video never fills the disk the user's
// other programs write to, and a small disk (a 50 MB cache file system)
// still opens a small file.
qint64 spoolReserveBytes(qint64 diskSize);
// The room of the disk that holds the open file, or of the folder. Tests
// replace the answer (an empty function restores it).
DiskSpace diskSpace(int fd);
DiskSpace diskSpace(const QString &folder);
void setDiskSpaceForTesting(std::function<DiskSpace()> probe);
// What a download that would leave too little free space fails with: how
// much to free, and where (the disk of the spools unless another folder is
// named).
QString notEnoughSpaceText(qint64 shortfall, const QString &folder = spoolFolder());
bool isNotEnoughSpaceText(const QString &text);
// What a file of `fileBytes` that does not fit fails with: when the file
// and the reserve are more than the whole disk, no freeing makes room, so
// it says the file is larger than that disk can hold (largerThanDiskText:
// a page offers no Retry); else how much to free (notEnoughSpaceText).
QString noRoomText(qint64 fileBytes, qint64 shortfall, const DiskSpace &disk, const QString &folder = spoolFolder());
QString largerThanDiskText(qint64 fileBytes, qint64 diskBytes, const QString &folder = spoolFolder());
bool isLargerThanDiskText(const QString &text);

// Hands the memory that a closed viewer freed back to the system, once the
// event loop turns (after the viewer's pages and players are deleted). The
// threads that download and decode a large picture, and a video's decoder
// threads, work in the C library's per-thread pools, which keep the blocks
// freed there resident until the pools are trimmed (about 3 MB after the
// long-session benchmark's 20 pictures). Many calls before the turn trim
// once.
void releaseFreedMemorySoon();
// How many trims have run in this process.
int freedMemoryReleasesForTesting();

// Starts a GET of a media address through the app's one guarded request
// path (the listener guard asked for every hop, redirects followed by its
// rules), on network() or the given manager (of the calling thread). Every
// media download goes through it.
NuvraChatGuardedReply *sendMediaRequest(const QUrl &url, const QMap<QByteArray, QByteArray> &headers = {});
NuvraChatGuardedReply *sendMediaRequest(QNetworkAccessManager &manager, const QUrl &url,
                                        const QMap<QByteArray, QByteArray> &headers);

// GETs the address with optional headers into memory (for what needs the
// bytes there: the share sheet, the clipboard); a status other than 200
// fails with "HTTP <status>", a download that stalls with stalledText().
// Error texts never carry the address. With an owner, the download is
// cancelled (and fails) when the owner is destroyed, so a view that goes
// away stops what only it would have shown.
QCoro::Task<QByteArray> fetchBytes(QUrl url, QMap<QByteArray, QByteArray> headers = {}, const QObject *owner = nullptr);

// Writes the bytes to a new private folder (mode 0700) in
// privateCopiesFolder(), or in diskCopiesFolder() for a large copy, as a
// file of mode 0600 and answers its path; throws on failure, and with
// notEnoughSpaceText() when neither has room for it. The second form reads
// a finished download (any thread).
QString writePrivateCopy(const QByteArray &bytes, const QString &fileName);
QString writePrivateCopy(const MediaStreamBytes &bytes, const QString &fileName);
// Where the private copies are: "nuvra_chat-open" in the user's runtime
// folder (the temporary folder where there is none). They are the user's
// media in the clear for another program, so they last only as long as the
// app: it empties the folder when it quits and when it starts (after a
// crash).
QString privateCopiesFolder();
// Where a copy larger than largeCopyBytes() goes (or one the runtime folder
// has no room for): "open" in the app's cache folder, on disk, mode 0700,
// emptied as the other. The runtime folder is memory on a desktop session,
// where a video's copy would take its whole length of memory until quit.
QString diskCopiesFolder();
qint64 largeCopyBytes();
// Removes every private copy (in both folders); answers how many.
int removePrivateCopies();

// Opens the media in the program the desktop picks for it. Addresses of
// the sidecar (and anything that is not http or https) are downloaded here
// (to disk, as a MediaStream) and handed on as a private copy; other web
// addresses go to the link opener. Answers whether something was opened;
// a download or copy that failed throws, and so does a file the desktop
// has no program for (noProgramText(), before anything is downloaded or
// copied). One copy serves every opening of the same address and name, and
// an opening asked for while the same one is under way (a second tap) waits
// for it and shares its outcome: one download, one copy, one program.
QCoro::Task<bool> openExternally(QUrl url, QString fileName);
// The same for bytes the caller already received: no second download. The
// copy is written off the GUI thread; a non-empty `key` (the address they
// came from) reuses the copy made for it before.
QCoro::Task<bool> openExternally(MediaStreamBytes bytes, QString fileName, QString key = {});
QString noProgramText(const QString &fileName);
// What a failed opening tells the user: the failure's own words, or a
// general sentence for a failure that has none.
QString openFailureText(const std::exception_ptr &failure);

// The share sheet of the desktop: a save-as dialog with the suggested name.
// Tests replace it to see what would be shared.
struct SharedFile {
    QByteArray bytes;
    QString mimeType;
    QString fileName;
};
using ShareHandler = std::function<QCoro::Task<>(QWidget *from, SharedFile file)>;
void setShareHandler(ShareHandler handler);
QCoro::Task<> share(QWidget *from, SharedFile file);

// Puts encoded picture bytes on the clipboard as an image; throws when they
// do not decode.
void copyImageToClipboard(const QByteArray &bytes);

} // namespace media_files

// Closes a full-screen page from inside one of its own handlers: the close
// runs on its own, and a page that is gone by then is left alone.
template <typename Page> void closePageSoon(Page *page, const QString &what)
{
    detach(
        [](QPointer<Page> target) -> QCoro::Task<> {
            if (target) {
                auto task = target->close(true);
                co_await std::move(task);
            }
        }(page),
        what);
}

// Pushes a full-screen media page over the window behind a swipe back whose
// dismissal closes the page the way its own Back does; answers the layer.
template <typename Page> OverlayLayer *pushMediaPage(QWidget *from, Page *page)
{
    QPointer<Page> guard(page);
    NuvraChatInteractiveSwipeBack::Options options;
    options.onDismiss = [guard]() -> QCoro::Task<bool> {
        if (!guard)
            co_return false;
        auto task = guard->close(false);
        co_return co_await std::move(task);
    };
    options.canTakeOver = [guard](NuvraChatSwipeBackDirection direction) {
        return guard && guard->canStartBackGesture(direction);
    };
    auto *area = new NuvraChatInteractiveSwipeBack(page, options);
    return NuvraChatSwipeBackPageRoute::push(from, area);
}

} // namespace nuvra_chat
