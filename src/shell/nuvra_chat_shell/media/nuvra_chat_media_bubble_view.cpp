/*
 * Shows a media message other than audio inside a chat bubble: it turns a slot into tiles, finds
 * each tile's addresses, loads the pictures, paints them and opens them on a tap. bind() builds
 * the tiles, resolveTile() hands addresses to applyAddresses(), and startLoad() and loadFinished()
 * move a tile between its states, which paintTile() and tapTile() then read. Addresses and
 * pictures can arrive late, so both callbacks carry the generation they were started in, and
 * unbind() raises that number to make older answers void. A file slot has no tiles: nothing is
 * painted for it here, and its address is looked up only when it is opened.
 */
#include "nuvra_chat_media_bubble_view.h"

#include "core/nuvra_chat_async.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_audio_bubble.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_addresses.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_bubble_layout.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_rules.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_viewer.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_preview.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_video_player.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_row_widget.h"
#include "theme/nuvra_chat_app_theme.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kPictureSymbol = 0xE3F4;
constexpr char32_t kBrokenPictureSymbol = 0xE3AD;

// The picture scaled to fill the box, cut to it (cover), or to fit inside it
// (contain).
QRectF fittedRect(const QSizeF &image, const QRectF &box, bool cover)
{
    // An empty side would make the divisions below meaningless, so the box itself is returned.
    if (image.isEmpty() || box.isEmpty())
        return box;
    // The larger ratio covers and the smaller one contains. A 400x200 image in a 100x100 box has
    // ratios 0.25 and 0.5: cover gives 200x100, 50 over on the left and right, and contain gives
    // 100x50 with 25 free above and below.
    const double scale = cover ? std::max(box.width() / image.width(), box.height() / image.height())
                               : std::min(box.width() / image.width(), box.height() / image.height());
    const QSizeF size = image * scale;
    // Centred on the box, so a covering picture reaches past it on both sides and the caller has
    // to clip.
    return QRectF(box.center().x() - size.width() / 2, box.center().y() - size.height() / 2, size.width(),
                  size.height());
}

// Asked per message because a burst can mix pictures and videos, where the slot's kind says
// nothing about a single tile.
bool isVideo(const NuvraChatMessage &message)
{
    return message.normalizedType() == QLatin1String("video");
}

} // namespace

MediaSlotView *MediaSlotView::create(MediaSlot::Kind kind, QWidget *parent)
{
    if (kind == MediaSlot::Kind::audio)
        return new AudioBubbleView(parent);
    return new MediaBubbleView(parent);
}

MediaBubbleView::MediaBubbleView(QWidget *parent) : MediaSlotView(parent)
{
    setAttribute(Qt::WA_Hover);
}

MediaBubbleView::~MediaBubbleView() = default;

// Has to agree with create(): audio slots get their own view, and every other kind can be bound to
// this one again and again.
bool MediaBubbleView::accepts(MediaSlot::Kind kind) const
{
    return kind != MediaSlot::Kind::audio;
}

// Shows a slot in this view, which may already hold another one. When messages, size, kind and
// side are unchanged, the tiles stay and only their message copies are replaced; otherwise
// everything is dropped and resolved anew.
void MediaBubbleView::bind(const MediaSlot &slot)
{
    // The same messages at the same size keep their pictures and loads.
    const bool same = m_slot && m_slot->kind == slot.kind && m_slot->rect.size() == slot.rect.size() &&
                      m_slot->messages.size() == slot.messages.size() &&
                      std::equal(m_slot->messages.cbegin(), m_slot->messages.cend(), slot.messages.cbegin(),
                                 [](const NuvraChatMessage &a, const NuvraChatMessage &b) {
                                     return media::messageMediaResolutionKey(a) == media::messageMediaResolutionKey(b);
                                 });
    // Only the slot's size was compared above, not its position, so a bubble that merely moved
    // keeps its tiles. The new frame offset is read from m_slot at the next paint.
    const bool sameOwner = m_slot && m_slot->outgoing == slot.outgoing;
    m_slot = slot;
    setObjectName(slot.kind == MediaSlot::Kind::file ? QStringLiteral("nuvra_chat-media-file-target")
                                                     : QStringLiteral("nuvra_chat-media-bubble-view"));
    setCursor(slot.kind == MediaSlot::Kind::burst ? Qt::ArrowCursor : Qt::PointingHandCursor);
    if (same && sameOwner) {
        // An equal resolution key does not mean an equal message, and the overlay and the previews
        // read the tile's copy, so that copy is renewed. Outside a burst the single tile takes
        // message 0.
        for (int i = 0; i < tileCount(); ++i)
            m_tiles[i].message = slot.messages.at(slot.kind == MediaSlot::Kind::burst ? i : 0);
        update();
        return;
    }
    unbind();
    // unbind() has just cleared the slot, and the loads started below read its kind, so it must be
    // set again before them.
    m_slot = slot;
    if (slot.kind == MediaSlot::Kind::file)
        return;
    const auto addTile = [this](const NuvraChatMessage &message, const QRectF &rect) {
        Tile &tile = m_tiles.emplace_back();
        tile.message = message;
        tile.rect = rect;
    };
    if (slot.kind == MediaSlot::Kind::burst) {
        // The shorter list decides: 4 rectangles for 9 messages make 4 tiles, and the messages
        // left over get none.
        for (int i = 0; i < std::min<qsizetype>(slot.tiles.size(), slot.messages.size()); ++i)
            addTile(slot.messages.at(i), slot.tiles.at(i));
    } else {
        // Tile rectangles are in this widget's coordinates, so a single picture starts at 0,0
        // wherever the slot lies in the row.
        addTile(slot.message(), QRectF(QPointF(0, 0), slot.rect.size()));
    }
    // All tiles are added before the first is resolved, so tileCount() is already final when
    // answers are checked against it.
    for (int i = 0; i < tileCount(); ++i)
        resolveTile(i);
    update();
}

void MediaBubbleView::unbind()
{
    // Callbacks still under way compare this number with the one they captured and drop their
    // result, even if the view has since been bound to new tiles with the same indexes.
    ++m_generation;
    m_tiles.clear();
    m_slot.reset();
    m_pressAt.reset();
    if (m_poster)
        m_poster->deleteLater();
    m_poster = nullptr;
}

MediaBubbleView::TileState MediaBubbleView::tileState(int index) const
{
    return index >= 0 && index < tileCount() ? m_tiles.at(index).state : TileState::none;
}

QString MediaBubbleView::tileUrl(int index) const
{
    return index >= 0 && index < tileCount() ? m_tiles.at(index).url : QString();
}

// Addresses can come twice: the return value is applied at once, and the callback may bring better
// ones later. The callback checks that the view still exists, that the binding is the same and
// that the tile still has the key it was asked for.
void MediaBubbleView::resolveTile(int index)
{
    const quint64 generation = m_generation;
    QPointer<MediaBubbleView> self(this);
    const NuvraChatResolvedMediaURLs urls = MediaAddresses::resolve(
        this, m_tiles.at(index).message,
        [self, generation, index](const QString &key, const NuvraChatResolvedMediaURLs &resolved) {
            if (!self || self->m_generation != generation || index >= self->tileCount() ||
                self->m_tiles.at(index).key != key)
                return;
            self->applyAddresses(index, resolved);
        });
    m_tiles[index].key = media::messageMediaResolutionKey(m_tiles.at(index).message);
    applyAddresses(index, urls);
}

void MediaBubbleView::applyAddresses(int index, const NuvraChatResolvedMediaURLs &urls)
{
    // Run for every answer about a tile, so it must cope with repeats: the same preview and
    // fallback leave a running or finished load alone.
    Tile &tile = m_tiles[index];
    tile.urls = urls;
    QString preview;
    QString fallback;
    if (!m_slot)
        return;
    if (m_slot->kind == MediaSlot::Kind::sticker) {
        preview = urls.stickerPreviewURL();
    } else if (m_slot->kind == MediaSlot::Kind::video || isVideo(tile.message)) {
        // A video's poster is its thumbnail; without one its own frame.
        preview = urls.thumbnailURL;
    } else {
        preview = media::inlineImagePreviewURL(urls.mediaURL, urls.thumbnailURL);
        // Only pictures get a fallback. For stickers and videos it stays empty, so their first
        // failed load is final.
        fallback = media::imageFallbackURL(preview, urls.thumbnailURL);
    }
    // A tile in state none goes on even with equal addresses. A new tile needs its first load, and
    // a video without a thumbnail has to reach updatePoster() once its media address is known.
    if (preview == tile.url && tile.fallback == fallback && tile.state != TileState::none)
        return;
    tile.url = preview;
    tile.fallback = fallback;
    tile.onFallback = false;
    // The old picture stays on screen until the new one arrives.
    startLoad(index);
    // Must follow startLoad(), which replaces the state of the previous load; updatePoster()
    // decides by that state.
    if (m_slot->kind == MediaSlot::Kind::video)
        updatePoster();
}

QSize MediaBubbleView::targetSize(const Tile &tile) const
{
    // Pictures are requested in device pixels to stay sharp: a 200x150 tile at ratio 1.5 asks for
    // 300x225.
    const double ratio = devicePixelRatioF();
    return (tile.rect.size() * ratio).toSize();
}

// Loads the main address, or the fallback once onFallback is set. The tile ends up none without an
// address, loaded if the picture is in memory, and otherwise loading until loadFinished() is
// called.
void MediaBubbleView::startLoad(int index)
{
    Tile &tile = m_tiles[index];
    // One tile has one load at a time, so the earlier one is given up before the address is
    // chosen.
    tile.ticket.cancel();
    const QString url = tile.onFallback ? tile.fallback : tile.url;
    if (url.isEmpty()) {
        tile.state = TileState::none;
        update();
        return;
    }
    const QUrl address(url);
    // An image already in memory is painted in this frame, without a wait.
    if (const std::optional<QImage> cached = ImageLoader::shared().cached(address, targetSize(tile))) {
        tile.image = *cached;
        tile.state = TileState::loaded;
        update();
        return;
    }
    tile.state = TileState::loading;
    const quint64 generation = m_generation;
    tile.ticket = ImageLoader::shared().load(address, targetSize(tile),
                                             [this, generation, index, url](const ImageResult &result) {
                                                 if (m_generation == generation && index < tileCount())
                                                     loadFinished(index, url, result);
                                             });
    update();
}

void MediaBubbleView::loadFinished(int index, const QString &url, const ImageResult &result)
{
    Tile &tile = m_tiles[index];
    // The tile may have moved on to another address within the same generation. A result for the
    // main address that comes after the switch to the fallback must not overwrite it.
    if (url != (tile.onFallback ? tile.fallback : tile.url))
        return;
    if (result.ok()) {
        tile.image = result.image;
        tile.state = TileState::loaded;
    } else if (!tile.onFallback && !tile.fallback.isEmpty()) {
        // The flag is set before the retry, so startLoad() picks the fallback and a second failure
        // ends in the failed state instead of looping.
        tile.onFallback = true;
        startLoad(index);
        return;
    } else {
        tile.image = QImage();
        tile.state = TileState::failed;
        // A thumbnail that cannot be loaded counts as missing, so the video's own frame takes its
        // place.
        if (m_slot && m_slot->kind == MediaSlot::Kind::video)
            updatePoster();
    }
    update();
}

// Keeps a poster frame only while a single video has no usable thumbnail and its media address is
// known. In every other case an existing one is removed.
void MediaBubbleView::updatePoster()
{
    if (!m_slot || m_slot->kind != MediaSlot::Kind::video || m_tiles.empty())
        return;
    const Tile &tile = m_tiles.front();
    const bool needsFrame = tile.url.isEmpty() || tile.state == TileState::failed;
    const QString video = tile.urls.mediaURL;
    if (!needsFrame || video.isEmpty()) {
        if (m_poster)
            m_poster->deleteLater();
        m_poster = nullptr;
        return;
    }
    // Repeated calls for the same video keep the frame already made or in progress.
    if (m_poster && m_poster->source() == QUrl(video))
        return;
    if (m_poster)
        m_poster->deleteLater();
    m_poster = new VideoPosterFrame(QUrl(video), this);
    connect(m_poster, &VideoPosterFrame::changed, this, qOverload<>(&QWidget::update));
}

QRectF MediaBubbleView::frameInView() const
{
    if (!m_slot || m_slot->frame.isEmpty())
        return {};
    // Slot rectangle and bubble frame share one coordinate system. With the slot at 4,40 and the
    // frame at 0,0, the frame starts at -4,-40 here, so its rounded corners fall where the bubble
    // has them, even outside this widget.
    return m_slot->frame.translated(-m_slot->rect.topLeft());
}

void MediaBubbleView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    update();
}

void MediaBubbleView::paintTile(QPainter &painter, const Tile &tile) const
{
    const ColorScheme &colors = appTheme().colors;
    const bool sticker = m_slot->kind == MediaSlot::Kind::sticker;
    const bool burst = m_slot->kind == MediaSlot::Kind::burst;
    const QRectF box = tile.rect;
    // Stickers get no backing, so the bubble shows through their transparent parts and beside
    // them.
    if (!sticker)
        painter.fillRect(box, colors.surfaceContainerHighest);
    if (tile.state == TileState::loaded && !tile.image.isNull()) {
        painter.save();
        // Intersecting keeps the bubble outline set in paintEvent(); replacing the clip would let
        // pictures cover the rounded corners.
        painter.setClipRect(box, Qt::IntersectClip);
        painter.drawImage(fittedRect(tile.image.deviceIndependentSize(), box, !sticker), tile.image);
        painter.restore();
    } else if (m_slot->kind == MediaSlot::Kind::video && m_poster && !m_poster->frame().isNull()) {
        const QImage &frame = m_poster->frame();
        painter.save();
        painter.setClipRect(box, Qt::IntersectClip);
        // The frame's raw pixel size is enough, because fittedRect() depends only on the
        // proportions of the image.
        painter.drawImage(fittedRect(frame.size(), box, true), frame);
        painter.restore();
    } else if (burst && tile.state == TileState::none && !isVideo(tile.message)) {
        paintIcon(painter, box, kPictureSymbol, colors.onSurfaceVariant, 24);
    } else if (tile.state == TileState::failed && m_slot->kind != MediaSlot::Kind::video) {
        if (burst)
            paintIcon(painter, box, kBrokenPictureSymbol, colors.onSurfaceVariant, 24);
        else
            paintUnavailable(painter, box, sticker ? QStringLiteral("sticker") : QStringLiteral("image"));
    }
    if (m_slot->kind == MediaSlot::Kind::video || (burst && isVideo(tile.message)))
        paintVideoOverlay(painter, box, tile.message);
}

void MediaBubbleView::paintVideoOverlay(QPainter &painter, const QRectF &box, const NuvraChatMessage &message) const
{
    const ColorScheme &colors = appTheme().colors;
    // The disc is 48 wide from a shorter side of 80 upwards and shrinks below that: a side of 60
    // gives 36.
    const double disc = std::min(48.0, std::min(box.width(), box.height()) * 0.6);
    const QRectF circle(box.center().x() - disc / 2, box.center().y() - disc / 2, disc, disc);
    painter.save();
    painter.setPen(Qt::NoPen);
    QColor shadow = colors.shadow.isValid() ? colors.shadow : QColor(Qt::black);
    shadow.setAlphaF(0.14);
    painter.setBrush(shadow);
    painter.drawEllipse(circle.translated(0, 4).adjusted(-2, -2, 2, 2));
    QColor surface = colors.surface;
    surface.setAlphaF(0.86);
    painter.setBrush(surface);
    painter.drawEllipse(circle);
    painter.restore();
    paintIcon(painter, circle, icons::play, colors.primary, int(disc * 2 / 3));
    const std::optional<QString> duration = media::formatDuration(media::mediaSeconds(message));
    // Without a known length there is no badge, and in a tile narrower than 80 it would crowd the
    // play disc.
    if (!duration || box.width() < 80)
        return;
    QFont font = painter.font();
    font.setPixelSize(11);
    const QFontMetricsF metrics(font);
    // The extra 12 and 4 are padding, 6 at each side and 2 above and below the text.
    const QSizeF size(metrics.horizontalAdvance(*duration) + 12, metrics.height() + 4);
    const QRectF badge(box.right() - 8 - size.width(), box.bottom() - 8 - size.height(), size.width(), size.height());
    painter.save();
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, int(255 * 0.54)));
    painter.drawRoundedRect(badge, 8, 8);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(badge, Qt::AlignCenter, *duration);
    painter.restore();
}

void MediaBubbleView::paintUnavailable(QPainter &painter, const QRectF &box, const QString &kind) const
{
    const ColorScheme &colors = appTheme().colors;
    const QColor color = colors.onSurfaceVariant;
    QFont font = appTheme().text.bodyMedium.font;
    font.setWeight(QFont::DemiBold);
    const QString text = media::mediaUnavailableText(kind);
    const QFontMetricsF metrics(font);
    // Long text is cut so that icon, gap and text stay at least 6 from both edges: the row is at
    // most 28 + width - 40.
    const double textWidth = std::min(box.width() - 40, metrics.horizontalAdvance(text));
    // 28 is the 20 wide icon plus a gap of 8. In a box 300 wide, a text of 120 makes a row of 148
    // that starts at 76, with the text at 104.
    const double rowWidth = 28 + textWidth;
    const QPointF at(box.center().x() - rowWidth / 2, box.center().y() - 10);
    paintIcon(painter, QRectF(at, QSizeF(20, 20)), messageTypeIcon(kind), color, 20);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRectF(at.x() + 28, at.y() - 4, textWidth, 28), Qt::AlignLeft | Qt::AlignVCenter,
                     metrics.elidedText(text, Qt::ElideRight, textWidth));
}

void MediaBubbleView::paintEvent(QPaintEvent *)
{
    if (!m_slot || m_slot->kind == MediaSlot::Kind::file)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF frame = frameInView();
    // The inset of 0.35 is half the 0.7 border, so the stroke drawn along this path ends at the
    // frame's edge.
    const QPainterPath outline = frame.isEmpty()
                                     ? QPainterPath()
                                     : messageBubblePath(frame.adjusted(0.35, 0.35, -0.35, -0.35), m_slot->outgoing);
    if (!frame.isEmpty())
        painter.setClipPath(outline);
    for (const Tile &tile : m_tiles)
        paintTile(painter, tile);
    // The count goes over the fourth tile, whose picture stays visible through the half-black
    // veil.
    if (m_slot->kind == MediaSlot::Kind::burst && m_slot->overflow > 0 && tileCount() >= 4) {
        const QRectF last = m_tiles.at(3).rect;
        painter.fillRect(last, QColor(0, 0, 0, 128));
        QFont font = appTheme().text.headlineSmall.font;
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(last, Qt::AlignCenter, QStringLiteral("+") + QString::number(m_slot->overflow));
    }
    if (!frame.isEmpty() && !m_slot->outgoing) {
        // The border lies over the picture, so the picture never hides it.
        painter.setClipping(false);
        // The clip follows the same path as the stroke and would cut off its outer half, so
        // clipping is switched off first.
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(appTheme().colors.outlineVariant, 0.7));
        painter.drawPath(outline);
    }
}

int MediaBubbleView::tileAt(const QPointF &point) const
{
    for (int i = 0; i < tileCount(); ++i) {
        if (m_tiles.at(i).rect.contains(point))
            return i;
    }
    // Gaps between tiles belong to none of them, so a tap there opens nothing.
    return -1;
}

void MediaBubbleView::mousePressEvent(QMouseEvent *event)
{
    if (!m_slot || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_pressAt = event->position();
    event->accept();
}

void MediaBubbleView::mouseReleaseEvent(QMouseEvent *event)
{
    // The press is taken and cleared before any check, so a rejected release cannot leave it
    // behind for a later one.
    const std::optional<QPointF> pressed = std::exchange(m_pressAt, std::nullopt);
    if (!m_slot || !pressed || event->button() != Qt::LeftButton ||
        QLineF(*pressed, event->position()).length() > media::tapSlop) {
        event->ignore();
        return;
    }
    event->accept();
    if (m_slot->kind == MediaSlot::Kind::file) {
        openFile();
        return;
    }
    // The tile under the release counts; the press only serves to tell a tap from a drag.
    if (const int index = tileAt(event->position()); index >= 0)
        tapTile(index);
}

// Opens the content without a pointer position, so a burst opens its first tile.
void MediaBubbleView::activate()
{
    if (!m_slot)
        return;
    if (m_slot->kind == MediaSlot::Kind::file)
        openFile();
    else if (!m_tiles.empty())
        tapTile(0);
}

void MediaBubbleView::tapTile(int index)
{
    Tile &tile = m_tiles[index];
    // A picture that failed loads again on a tap instead of opening.
    if (tile.state == TileState::failed && m_slot->kind != MediaSlot::Kind::video) {
        tile.onFallback = false;
        startLoad(index);
        return;
    }
    NuvraChatDataController *controller = MediaAddresses::controllerOf(this);
    const NuvraChatResolvedMediaURLs &urls = tile.urls;
    if (m_slot->kind == MediaSlot::Kind::sticker) {
        openStickerPreview(this, tile.message, urls.openableURL(), urls.stickerPreviewURL());
        return;
    }
    if (m_slot->kind == MediaSlot::Kind::video || isVideo(tile.message)) {
        if (urls.mediaURL.isEmpty())
            return;
        openVideoPreview(this, controller, tile.message, urls.downloadURL, urls.mediaURL);
        return;
    }
    if (tile.url.isEmpty())
        return;
    openImagePreview(this, controller, tile.message, urls.downloadURL,
                     media::inlineImagePreviewURL(urls.mediaURL, urls.thumbnailURL));
}

void MediaBubbleView::openFile()
{
    const NuvraChatMessage &message = m_slot->message();
    // The empty callback means only an address available right now is used; without one the tap
    // does nothing.
    const NuvraChatResolvedMediaURLs urls = MediaAddresses::resolve(this, message, {});
    const QString url = urls.openableURL();
    if (url.isEmpty())
        return;
    if (media::isPdfMessage(message)) {
        openPdfPreview(this, message, url, m_slot->apiToken);
        return;
    }
    const QString label = detail::mediaPreviewLabel(message, QStringLiteral("Document"));
    detach(
        [](QUrl address, QString name) -> QCoro::Task<> {
            bool opened = false;
            std::exception_ptr failure;
            try {
                auto task = media_files::openExternally(address, name);
                // Opening can fail in two ways: false leaves failure null, an exception fills it.
                // Both lead to the same warning, worded from that value.
                opened = co_await std::move(task);
            } catch (const std::exception &) {
                failure = std::current_exception();
            }
            // Nothing opened: the user hears why (no program, no room, ...).
            if (!opened)
                AppSnackBars::showWarning(media_files::openFailureText(failure));
        }(QUrl(url), label),
        QStringLiteral("open document"));
}

} // namespace nuvra_chat
