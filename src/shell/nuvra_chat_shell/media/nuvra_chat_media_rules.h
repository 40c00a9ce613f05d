#pragma once

#include "model/nuvra_chat_chat_records.h"

#include <QDateTime>
#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <chrono>
#include <optional>

// The pure rules of the media bubbles, the viewer and the PDF preview: which
// address a view loads, how big a picture is, how a duration reads. Widgets
// only draw what these answer.
namespace nuvra_chat::media
{

// How far (px) a press may move and still count as a tap.
inline constexpr double tapSlop = 18;

// The media object's own addresses, trimmed; "" when absent.
QString mediaURL(const NuvraChatMessage &message);
QString thumbnailURL(const NuvraChatMessage &message);
QString downloadURL(const NuvraChatMessage &message);
// The addresses a message carries before anything is resolved; the download
// address falls back to the media address.
NuvraChatResolvedMediaURLs directResolvedMediaURLs(const NuvraChatMessage &message);
// Two versions of a message resolve to the same addresses exactly when these
// are equal: the id, U+0000, the media JSON text as stored.
QString messageMediaResolutionKey(const NuvraChatMessage &message);
// width / height when both are above 0.
std::optional<double> mediaAspectRatio(const NuvraChatMessage &message);
QString inlineImagePreviewURL(const QString &media, const QString &thumbnail);
// The thumbnail when it is a second, different address.
QString imageFallbackURL(const QString &preview, const QString &thumbnail);
// "download_url", else "media_url" (stored addresses, not resolved ones).
QString openableMediaURL(const NuvraChatMessage &message);

// The picture of an image or video bubble: 240 px wide (less when the row
// offers less), its ratio clamped to 0.75 .. 4/3, at most 320 px high.
QSizeF pictureSize(const NuvraChatMessage &message, double maxWidth);
// A sticker inside a 72..180 px box at its ratio clamped to 0.65 .. 1.35.
QSizeF stickerSize(const NuvraChatMessage &message, double maxWidth);

// The tiles of an image burst of n messages (oldest first) in a grid W wide.
struct BurstGrid {
    QSizeF size;
    QList<QRectF> tiles; // at most four
    int overflow = 0;    // "+N" on the fourth tile
};
BurstGrid burstGrid(int count, double maxWidth);

// The media duration: an integer as is, another number rounded, else 0.
int mediaSeconds(const NuvraChatMessage &message);
// The video badge: m:ss or h:mm:ss; none below one second.
std::optional<QString> formatDuration(int seconds);
// The audio label: m:ss, from an hour h:mm:ss; negative reads as 0.
QString formatAudioTime(std::chrono::milliseconds duration);
// The video player's time: mm:ss, from an hour h:mm:ss.
QString formatPlayerTime(std::chrono::milliseconds duration);

// The audio bubble's preferred width: 160 px up to 20 s, growing to 220 px at 60 s.
double audioBubbleWidth(int seconds);
// Bars of the ten-bar waveform drawn as played.
int waveformFilledBars(double progress);
// Played fraction of position over duration (whole ms), 0 without a duration.
double playbackProgress(std::chrono::milliseconds position, std::optional<std::chrono::milliseconds> duration);

// The video player's seek buttons stay inside 0 .. duration.
std::chrono::milliseconds seekTarget(std::chrono::milliseconds position, std::chrono::milliseconds delta,
                                     std::chrono::milliseconds duration);
std::chrono::milliseconds fractionToDuration(double fraction, std::chrono::milliseconds total);
// "0.5x", "1x", "1.25x".
QString speedLabel(double speed);
const QList<double> &playbackSpeeds();

// PDF: a "mime_type" of application/pdf, or a label ending in ".pdf".
bool isPdfMessage(const NuvraChatMessage &message);
// "report.pdf (Page 2/7)" once the page count is known.
QString pdfTitle(const QString &title, int page, std::optional<int> pageCount);
// "Bad state: HTTP 404: Not Found"; "null" without a reason phrase.
QString pdfHttpError(int status, const QString &reason);

enum class MediaKind { image, video };

// One item of the media viewer.
struct GalleryMedia {
    NuvraChatMessage message;
    MediaKind kind = MediaKind::image;
    QString previewURL;
    QString downloadURL;
    QString title;
    QString caption;
    QDateTime timestamp;
    QString mimeType;

    bool operator==(const GalleryMedia &) const = default;
};

GalleryMedia galleryMediaFromMessage(const NuvraChatMessage &message, const QString &fallbackTitle, MediaKind kind,
                                     const QString &previewURLOverride = {}, const QString &downloadURLOverride = {});
// A video item for a "video" message, an image item otherwise.
GalleryMedia galleryItemFromMessage(const NuvraChatMessage &message);
// The items of the given messages whose ids are not in `items` yet.
QList<GalleryMedia> freshGalleryItems(const QList<GalleryMedia> &items, const QList<NuvraChatMessage> &messages);
// The window around a seed: older items, the seed, newer items; none when
// both lists are empty.
struct GalleryWindow {
    int index = 0;
    QList<GalleryMedia> items;
};
std::optional<GalleryWindow> galleryWindowForSeed(const GalleryMedia &seed, const QList<NuvraChatMessage> &older,
                                                  const QList<NuvraChatMessage> &newer);
// The file name a shared or saved item gets: its title when it has an
// extension, else the title (or "image"/"video") and ".jpg"/".mp4".
QString shareFileName(const GalleryMedia &item);
QString shareMimeType(const GalleryMedia &item);

// Where a zoomed image's horizontal edges are, for the swipe back.
struct HorizontalBoundary {
    bool canPan = false;
    bool atLeftEdge = true;
    bool atRightEdge = true;
    bool operator==(const HorizontalBoundary &) const = default;
};
HorizontalBoundary horizontalBoundary(std::optional<double> viewportWidth, double scale, double translateX);
// Whether the viewer lets a swipe back start in that direction.
bool canStartMediaBackGesture(bool zoomed, const std::optional<HorizontalBoundary> &boundary, bool towardsRight);

} // namespace nuvra_chat::media
