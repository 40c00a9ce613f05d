/*
 * Turns a message's stored media fields, and plain numbers such as widths and milliseconds, into
 * the answers a media view needs: addresses, sizes, time labels, seek targets, gallery items and
 * swipe decisions. The functions keep no state between calls, so a result depends on the arguments
 * alone. Message-based functions read the media JSON first and then apply fallbacks and clamps.
 * The gallery functions build on each other: galleryMediaFromMessage fills one item,
 * galleryItemFromMessage picks its kind and default title, and the list functions call that for
 * each message they keep.
 */
#include "nuvra_chat_media_rules.h"

#include "core/nuvra_chat_strings.h"
#include "model/nuvra_chat_message_media.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"

#include <QSet>

#include <algorithm>
#include <cmath>

namespace nuvra_chat::media
{

namespace
{

constexpr double kPictureWidth = 240;
constexpr double kPictureMaxHeight = 320;

// The order of the keys is the precedence: the first one with a non-empty value wins, and later
// keys are not read.
QString firstNonBlankMediaText(const Json &media, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        const QString value = detail::messageMediaString(media, key);
        if (!value.isEmpty())
            return value;
    }
    return {};
}

// Pads but never cuts, so 7 gives "07" while 123 would stay "123"; callers pass remainders below
// 60.
QString twoDigits(qint64 value)
{
    return QString::number(value).rightJustified(2, QLatin1Char('0'));
}

} // namespace

QString mediaURL(const NuvraChatMessage &message)
{
    return detail::stringMediaField(message, "media_url");
}

QString thumbnailURL(const NuvraChatMessage &message)
{
    return detail::stringMediaField(message, "thumbnail_url");
}

QString downloadURL(const NuvraChatMessage &message)
{
    return detail::stringMediaField(message, "download_url");
}

NuvraChatResolvedMediaURLs directResolvedMediaURLs(const NuvraChatMessage &message)
{
    const Json media = message.media();
    NuvraChatResolvedMediaURLs urls;
    urls.mediaURL = detail::messageMediaString(media, "media_url");
    urls.thumbnailURL = detail::messageMediaString(media, "thumbnail_url");
    const QString download = detail::messageMediaString(media, "download_url");
    // Only the download address has a fallback here; a missing thumbnail stays empty.
    urls.downloadURL = download.isEmpty() ? urls.mediaURL : download;
    return urls;
}

QString messageMediaResolutionKey(const NuvraChatMessage &message)
{
    // The separator keeps the two parts apart: without it, id "a" with text "bc" and id "ab" with
    // text "c" would give the same key.
    return message.id + QChar(u'\0') + message.mediaJson;
}

std::optional<double> mediaAspectRatio(const NuvraChatMessage &message)
{
    const Json media = message.media();
    const std::optional<double> width = detail::numMediaValue(media, "width");
    const std::optional<double> height = detail::numMediaValue(media, "height");
    // Written as !(x > 0) so that NaN is rejected along with zero and negative sizes, and the
    // division below never sees a zero height.
    if (!width || !height || !(*width > 0) || !(*height > 0))
        return std::nullopt;
    return *width / *height;
}

QString inlineImagePreviewURL(const QString &media, const QString &thumbnail)
{
    return media.isEmpty() ? thumbnail : media;
}

QString imageFallbackURL(const QString &preview, const QString &thumbnail)
{
    return !thumbnail.isEmpty() && thumbnail != preview ? thumbnail : QString();
}

QString openableMediaURL(const NuvraChatMessage &message)
{
    const Json media = message.media();
    return firstNonBlankMediaText(media, {"download_url", "media_url"});
}

QSizeF pictureSize(const NuvraChatMessage &message, double maxWidth)
{
    // Without usable dimensions the picture is laid out as 4:3. At the full 240 px, a 1200x400
    // image has ratio 3, clamped to 4/3, and gets 240x180; a 400x1200 one is clamped to 0.75 and
    // gets 240x320, exactly the height limit.
    const double ratio = std::clamp(mediaAspectRatio(message).value_or(4.0 / 3.0), 0.75, 4.0 / 3.0);
    // A negative row width becomes 0, which gives an empty size instead of a negative one.
    const double width = std::max(0.0, std::min(kPictureWidth, maxWidth));
    const double height = std::min(kPictureMaxHeight, width / ratio);
    return QSizeF(width, height);
}

QSizeF stickerSize(const NuvraChatMessage &message, double maxWidth)
{
    const double ratio = std::clamp(mediaAspectRatio(message).value_or(1.0), 0.65, 1.35);
    // The longer side is 180 px (less when the row is narrower), never
    // below 72 px.
    const double side = std::clamp(std::min(180.0, maxWidth), 72.0, 180.0);
    // The ratio decides which side is the long one; the short side is rounded and held at 72 px.
    // With side 180 and ratio 1.35 the height is 133; with side 72 it would be 53, so the floor
    // makes the sticker square.
    if (ratio >= 1)
        return QSizeF(side, std::max(72.0, std::round(side / ratio)));
    return QSizeF(std::max(72.0, std::round(side * ratio)), side);
}

BurstGrid burstGrid(int count, double maxWidth)
{
    BurstGrid grid;
    if (count <= 0)
        return grid;
    const double width = std::min(240.0, maxWidth);
    // Two square tiles and a 2 px gap fill the width: 240 gives tiles of 119, the second starting
    // at 121.
    const double side = (width - 2) / 2;
    // One row, half as high as the full grid. A single message takes the left tile only, but the
    // size still spans the whole width.
    if (count <= 2) {
        grid.size = QSizeF(width, side);
        for (int i = 0; i < count; ++i)
            grid.tiles.append(QRectF(i * (side + 2), 0, side, side));
        return grid;
    }
    grid.size = QSizeF(width, width);
    if (count == 3) {
        // The first tile runs down both rows, gap included (2 * 119 + 2 = 240), and the other two
        // stack to its right. Tile order follows message order.
        grid.tiles = {QRectF(0, 0, side, 2 * side + 2), QRectF(side + 2, 0, side, side),
                      QRectF(side + 2, side + 2, side, side)};
        return grid;
    }
    grid.tiles = {QRectF(0, 0, side, side), QRectF(side + 2, 0, side, side), QRectF(0, side + 2, side, side),
                  QRectF(side + 2, side + 2, side, side)};
    // The fourth message has a tile of its own, so it is not counted: 7 messages give 4 tiles and
    // an overflow of 3, and 4 messages give 0.
    grid.overflow = count - 4;
    return grid;
}

int mediaSeconds(const NuvraChatMessage &message)
{
    const Json media = message.media();
    // The conditional produces a temporary Json, a copy when the key exists, and the const
    // reference keeps it alive to the end of the function. The default Json is no number, so a
    // missing value ends at the final return 0.
    const Json &value = media.is_object() && media.contains("seconds") ? media.at("seconds") : Json();
    if (value.is_number_integer())
        return int(std::clamp<qint64>(value.get<qint64>(), INT_MIN, INT_MAX));
    if (value.is_number_float()) {
        const double seconds = value.get<double>();
        // Infinity and NaN read as 0. The clamp has to come before the cast, because converting a
        // double outside the int range is undefined. 7.6 gives 8.
        return std::isfinite(seconds) ? int(std::clamp(std::round(seconds), double(INT_MIN), double(INT_MAX))) : 0;
    }
    return 0;
}

std::optional<QString> formatDuration(int seconds)
{
    if (seconds < 1)
        return std::nullopt;
    // 65 seconds reads "1:05"; 3725 is 62 minutes and 5 seconds and reads "1:02:05".
    const int minutes = seconds / 60;
    const QString ss = twoDigits(seconds % 60);
    if (minutes < 60)
        return QString::number(minutes) + u':' + ss;
    return QString::number(minutes / 60) + u':' + twoDigits(minutes % 60) + u':' + ss;
}

QString formatAudioTime(std::chrono::milliseconds duration)
{
    // Whole seconds are cut off, not rounded: 1999 ms still shows as 1 second.
    const qint64 total = std::max<qint64>(0, duration.count() / 1000);
    const qint64 minutes = total / 60;
    if (minutes < 60)
        return QString::number(minutes) + u':' + twoDigits(total % 60);
    return QString::number(minutes / 60) + u':' + twoDigits(minutes % 60) + u':' + twoDigits(total % 60);
}

QString formatPlayerTime(std::chrono::milliseconds duration)
{
    const qint64 total = std::max<qint64>(0, duration.count() / 1000);
    const qint64 hours = total / 3600;
    // Minutes are padded even below an hour, unlike in formatAudioTime: 65 s reads "01:05" here
    // and "1:05" there.
    const QString tail = twoDigits(total / 60 % 60) + u':' + twoDigits(total % 60);
    return hours > 0 ? QString::number(hours) + u':' + tail : tail;
}

double audioBubbleWidth(int seconds)
{
    // Held as a double so the division by 60 keeps its fraction: 30 s gives 128 + 46 = 174. At 20
    // s the formula gives about 158.7, and the 160 px minimum takes over.
    const double s = std::clamp(seconds, 0, 60);
    return std::max(160.0, 128 + 92 * s / 60);
}

int waveformFilledBars(double progress)
{
    // Rounds to the nearest bar, halves upwards: 0.25 gives 3 bars and 0.04 gives none.
    return int(std::lround(std::clamp(progress, 0.0, 1.0) * 10));
}

double playbackProgress(std::chrono::milliseconds position, std::optional<std::chrono::milliseconds> duration)
{
    if (!duration || duration->count() <= 0)
        return 0;
    return std::clamp(double(position.count()) / double(duration->count()), 0.0, 1.0);
}

std::chrono::milliseconds seekTarget(std::chrono::milliseconds position, std::chrono::milliseconds delta,
                                     std::chrono::milliseconds duration)
{
    const auto target = position + delta;
    // With a position of 3 s and a delta of -10 s the target is -7 s and becomes 0; 55 s plus 10 s
    // in a 60 s video stops at 60 s.
    if (target.count() < 0)
        return std::chrono::milliseconds(0);
    return std::min(target, duration);
}

std::chrono::milliseconds fractionToDuration(double fraction, std::chrono::milliseconds total)
{
    // The fraction is clamped first, so a drag past either end stays within the total; 0.25 of
    // 90000 ms is 22500 ms.
    return std::chrono::milliseconds(std::llround(double(total.count()) * std::clamp(fraction, 0.0, 1.0)));
}

QString speedLabel(double speed)
{
    if (speed == std::floor(speed))
        return QString::number(qint64(speed)) + u'x';
    // Four significant digits without trailing zeros: 1.25 stays "1.25x" and 0.5 is not written as
    // "0.500x".
    return QString::number(speed, 'g', 4) + u'x';
}

const QList<double> &playbackSpeeds()
{
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const QList<double> speeds = {0.5, 0.75, 1.0, 1.25, 1.5, 2.0};
    return speeds;
}

bool isPdfMessage(const NuvraChatMessage &message)
{
    // The type must match in full, ignoring case; a type with parameters after it fails here and
    // is left to the label test below.
    if (detail::stringMediaField(message, "mime_type").toLower() == QLatin1String("application/pdf"))
        return true;
    return detail::mediaPreviewLabel(message, QString()).toLower().endsWith(QLatin1String(".pdf"));
}

QString pdfTitle(const QString &title, int page, std::optional<int> pageCount)
{
    if (!pageCount)
        return title;
    return title + QStringLiteral(" (Page ") + QString::number(page) + u'/' + QString::number(*pageCount) + u')';
}

QString pdfHttpError(int status, const QString &reason)
{
    // Only a null reason prints "null"; an empty but non-null one leaves nothing after the colon.
    return QStringLiteral("Bad state: HTTP ") + QString::number(status) + QStringLiteral(": ") +
           (reason.isNull() ? QStringLiteral("null") : reason);
}

GalleryMedia galleryMediaFromMessage(const NuvraChatMessage &message, const QString &fallbackTitle, MediaKind kind,
                                     const QString &previewURLOverride, const QString &downloadURLOverride)
{
    const Json media = message.media();
    GalleryMedia item;
    item.message = message;
    item.kind = kind;
    // An override made only of white space counts as none, since it is trimmed before the test.
    item.previewURL = trimWs(previewURLOverride);
    if (item.previewURL.isEmpty())
        item.previewURL = firstNonBlankMediaText(media, {"media_url", "thumbnail_url"});
    item.downloadURL = trimWs(downloadURLOverride);
    if (item.downloadURL.isEmpty())
        item.downloadURL = detail::messageMediaString(media, "download_url");
    // Must run after the preview is settled: the last resort is whatever address was chosen there,
    // which may be an override or the thumbnail.
    if (item.downloadURL.isEmpty())
        item.downloadURL = item.previewURL;
    item.title = firstNonBlankMediaText(media, {"file_name", "filename", "name"});
    if (item.title.isEmpty())
        item.title = fallbackTitle;
    item.mimeType = firstNonBlankMediaText(media, {"mime_type", "mimetype"});
    item.caption = trimWs(message.text);
    item.timestamp = message.timestamp;
    return item;
}

GalleryMedia galleryItemFromMessage(const NuvraChatMessage &message)
{
    if (message.normalizedType() == QLatin1String("video"))
        return galleryMediaFromMessage(message, QStringLiteral("Video"), MediaKind::video);
    return galleryMediaFromMessage(message, QStringLiteral("Image"), MediaKind::image);
}

QList<GalleryMedia> freshGalleryItems(const QList<GalleryMedia> &items, const QList<NuvraChatMessage> &messages)
{
    QSet<QString> known;
    for (const GalleryMedia &item : items) {
        if (!item.message.id.isEmpty())
            known.insert(item.message.id);
    }
    QList<GalleryMedia> fresh;
    for (const NuvraChatMessage &message : messages) {
        // A message without an id cannot be matched against the known ones, so it is always taken
        // as new.
        if (!message.id.isEmpty() && known.contains(message.id))
            continue;
        fresh.append(galleryItemFromMessage(message));
    }
    return fresh;
}

std::optional<GalleryWindow> galleryWindowForSeed(const GalleryMedia &seed, const QList<NuvraChatMessage> &older,
                                                  const QList<NuvraChatMessage> &newer)
{
    if (older.isEmpty() && newer.isEmpty())
        return std::nullopt;
    GalleryWindow window;
    // The bounds of both pages take in the seed's own second, so a message
    // may come in both lists: each id is taken once.
    QSet<QString> taken;
    // Marked before either list is walked, so a copy of the seed in `older` or `newer` is dropped
    // and the seed keeps its own place.
    if (!seed.message.id.isEmpty())
        taken.insert(seed.message.id);
    const auto take = [&](const NuvraChatMessage &message) {
        if (!message.id.isEmpty()) {
            if (taken.contains(message.id))
                return;
            taken.insert(message.id);
        }
        window.items.append(galleryItemFromMessage(message));
    };
    for (const NuvraChatMessage &message : older)
        take(message);
    // Taken after duplicates are dropped: three older messages of which one is the seed leave two
    // items, and the seed gets index 2.
    window.index = int(window.items.size());
    window.items.append(seed);
    for (const NuvraChatMessage &message : newer)
        take(message);
    return window;
}

QString shareFileName(const GalleryMedia &item)
{
    const QString title = trimWs(item.title);
    // A dot anywhere in the title is the whole test. A video titled "clip" becomes "clip.mp4", and
    // one with a blank title "video.mp4".
    if (!title.isEmpty() && title.contains(u'.'))
        return title;
    const bool video = item.kind == MediaKind::video;
    const QString base = title.isEmpty() ? (video ? QStringLiteral("video") : QStringLiteral("image")) : title;
    return base + (video ? QStringLiteral(".mp4") : QStringLiteral(".jpg"));
}

QString shareMimeType(const GalleryMedia &item)
{
    if (!item.mimeType.isEmpty())
        return item.mimeType;
    return item.kind == MediaKind::video ? QStringLiteral("video/mp4") : QStringLiteral("image/jpeg");
}

HorizontalBoundary horizontalBoundary(std::optional<double> viewportWidth, double scale, double translateX)
{
    // The default result means no panning and both edges reached. A scale up to 1.05 is treated as
    // not zoomed.
    if (!viewportWidth || *viewportWidth <= 0 || scale <= 1.05)
        return {};
    const double overflow = *viewportWidth * (scale - 1);
    if (overflow <= 1)
        return {};
    // translateX runs from 0 at the left edge to -overflow at the right one, with 2 px of
    // tolerance. A 400 px viewport at scale 2 overflows by 400: -2 and above is the left edge,
    // -398 and below the right.
    return {true, translateX >= -2, translateX <= -overflow + 2};
}

bool canStartMediaBackGesture(bool zoomed, const std::optional<HorizontalBoundary> &boundary, bool towardsRight)
{
    if (!zoomed)
        return true;
    // Zoomed with the edges still unknown: the swipe is refused, since it may be meant to pan the
    // picture.
    if (!boundary)
        return false;
    if (!boundary->canPan)
        return true;
    // Dragging right uncovers what lies to the left, so that swipe is free for going back only
    // once the left edge is reached; the other direction mirrors this.
    return towardsRight ? boundary->atLeftEdge : boundary->atRightEdge;
}

} // namespace nuvra_chat::media
