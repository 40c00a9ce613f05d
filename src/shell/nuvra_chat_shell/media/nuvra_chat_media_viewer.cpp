/*
 * Shows one picture or video at a time on a black page and steps through a chat's media by button,
 * key or vertical drag. The openers turn a message into a single gallery item and push a page
 * holding just that. With a controller, coroutines then load the media around it and grow the list
 * that the shown index points into. Turning goes through one path that changes the index, builds
 * the new page widget, slides it in and refreshes the chrome, and nearing either end asks for
 * more. The page widgets report zoom, boundary, taps and closing through callbacks. The list may
 * grow while a page stays up, so index and list have to change together.
 */
#include "nuvra_chat_media_viewer.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_exceptions.h"
#include "core/nuvra_chat_log.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_interactive_swipe_back.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_video_player.h"
#include "shell/nuvra_chat_shell/nuvra_chat_message_context.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_custom_snack_bar_overlay.h"
#include "utils/nuvra_chat_snack_bars.h"

#include <QAbstractButton>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kUp = 0xE5D8;
constexpr char32_t kDown = 0xE5DB;
constexpr char32_t kFileCopy = 0xE173;
constexpr char32_t kDownload = 0xF090;
constexpr char32_t kBack = 0xE5C4;
constexpr int kPageSlideMs = 220;
constexpr int kChromeFadeMs = 200;
// The vertical distance a drag must cover before eventFilter() turns the page: 79 does nothing, 80
// turns it.
constexpr double kPageDrag = 80;

// A 44 px round control of the action bar.
class MediaActionChip : public QAbstractButton
{
public:
    // The key becomes the object name, by which the chip can be found. The tooltip doubles as the
    // accessible name, since the chip paints a symbol and has no text; updateChrome() keeps both
    // in step when it renames the download chip.
    MediaActionChip(char32_t symbol, const QString &tooltip, const QString &key, QWidget *parent)
        : QAbstractButton(parent), m_symbol(symbol)
    {
        setObjectName(key);
        setToolTip(tooltip);
        setAccessibleName(tooltip);
        setFixedSize(44, 44);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const bool enabled = isEnabled();
        painter.setPen(Qt::NoPen);
        // A disabled chip stays visible but paler: the disc's alpha falls from 137 (255 * 0.54,
        // cut to an int) to 71 (255 * 0.28), and the symbol fades with it.
        painter.setBrush(QColor(0, 0, 0, int(255 * (enabled ? 0.54 : 0.28))));
        painter.drawEllipse(QRectF(rect()));
        QColor symbol = Qt::white;
        symbol.setAlphaF(enabled ? 1 : 0.38);
        paintIcon(painter, QRectF(rect()), m_symbol, symbol, 20);
    }

private:
    char32_t m_symbol;
};

// The "3/12" pill between previous and next.
class MediaCounterChip : public QWidget
{
public:
    explicit MediaCounterChip(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("nuvra_chat-media-viewer-counter"));
        setFixedHeight(44);
    }
    // Sizes the chip to its text with 14 px on each side. The font set up here must stay the same
    // as in paintEvent(), or the measured width no longer fits what is drawn.
    void setText(const QString &text)
    {
        m_text = text;
        QFont font = appTheme().text.labelLarge.font;
        font.setPixelSize(13);
        font.setWeight(QFont::Medium);
        setFixedWidth(int(QFontMetricsF(font).horizontalAdvance(text)) + 28);
        update();
    }
    QString text() const { return m_text; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, int(255 * 0.54)));
        // The radius is half the fixed height of 44, which makes the ends full half circles.
        painter.drawRoundedRect(QRectF(rect()), 22, 22);
        QFont font = appTheme().text.labelLarge.font;
        font.setPixelSize(13);
        font.setWeight(QFont::Medium);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(rect(), Qt::AlignCenter, m_text);
    }

private:
    QString m_text;
};

// The message text and its full time over the top of the page.
class MediaCaptionPill : public QWidget
{
public:
    explicit MediaCaptionPill(QWidget *parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("nuvra_chat-media-viewer-caption"));
        // The pill lies over the page, so clicks and drags have to pass through it to reach the
        // picture or video below.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setItem(const media::GalleryMedia &item)
    {
        m_caption = item.caption;
        m_time = detail::formatFullTimestamp(item.timestamp);
        relayout();
    }
    QString caption() const { return m_caption; }
    QString timeText() const { return m_time; }
    // Sizes the pill to its content within the parent's width, so it has to run again after a
    // resize or a new item. In a parent 400 wide the limit is 368, of which 340 is left for text
    // after 14 px on each side. A wide window stops at 460, and a very narrow one still gets 120.
    // With neither caption nor time it shrinks to nothing.
    void relayout()
    {
        if (m_caption.isEmpty() && m_time.isEmpty()) {
            resize(0, 0);
            return;
        }
        const double maxWidth = std::min(460.0, std::max(120.0, double(parentWidget()->width()) - 32));
        const QSizeF text = captionSize(maxWidth - 28);
        const double timeHeight = m_time.isEmpty() ? 0 : QFontMetricsF(timeFont()).height();
        // The 4 px gap counts only when there is a caption above the time; either one alone gets
        // just the padding of 10 px above and below.
        const double gap = !m_caption.isEmpty() && !m_time.isEmpty() ? 4 : 0;
        const double width = std::min(maxWidth, std::max(text.width(), timeWidth()) + 28);
        resize(int(std::ceil(width)), int(std::ceil(text.height() + gap + timeHeight + 20)));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (m_caption.isEmpty() && m_time.isEmpty())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, int(255 * 0.54)));
        painter.drawRoundedRect(QRectF(rect()), 18, 18);
        const QRectF inner = QRectF(rect()).adjusted(14, 10, -14, -10);
        painter.setPen(Qt::white);
        painter.setFont(captionFont());
        const QSizeF text = captionSize(inner.width());
        if (!m_caption.isEmpty())
            painter.drawText(QRectF(inner.left(), inner.top(), inner.width(), text.height()),
                             Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap, elidedCaption(inner.width()));
        if (!m_time.isEmpty()) {
            painter.setFont(timeFont());
            painter.setPen(QColor(255, 255, 255, int(255 * 0.7)));
            // The time is placed from the bottom edge up, so it keeps its place however many lines
            // the caption takes.
            painter.drawText(QRectF(inner.left(), inner.bottom() - QFontMetricsF(timeFont()).height(), inner.width(),
                                    QFontMetricsF(timeFont()).height()),
                             Qt::AlignCenter, m_time);
        }
    }

private:
    static QFont captionFont()
    {
        QFont font = appTheme().text.bodyMedium.font;
        font.setPixelSize(13);
        return font;
    }
    static QFont timeFont()
    {
        QFont font = appTheme().text.bodySmall.font;
        font.setPixelSize(12);
        return font;
    }
    // Breaks the caption into lines by hand, because elidedText() shortens a single line only.
    // Each line takes as many characters as fit, then goes back to the last space. If "one two t"
    // is what fits of "one two three", the space at 7 makes the line "one two" and leaves "three"
    // for the next.
    QString elidedCaption(double width) const
    {
        // Three lines at most, the last one cut with an ellipsis.
        const QFontMetricsF metrics(captionFont());
        QString out;
        QString rest = m_caption;
        for (int line = 0; line < 3 && !rest.isEmpty(); ++line) {
            // The third line gets all the remaining text. elidedText() leaves it alone if it fits
            // and ends it with an ellipsis if not.
            if (line == 2)
                return out + metrics.elidedText(rest, Qt::ElideRight, width);
            int take = int(rest.size());
            // Stops at one character even if that is wider than the line, so each round uses up
            // some text.
            while (take > 1 && metrics.horizontalAdvance(rest.left(take)) > width)
                --take;
            if (take < rest.size()) {
                const int space = int(rest.left(take).lastIndexOf(u' '));
                // A word longer than the line has no space to go back to and is broken where the
                // width ends.
                if (space > 0)
                    take = space + 1;
            }
            out += rest.left(take).trimmed() + u'\n';
            rest = rest.mid(take).trimmed();
        }
        return out.trimmed();
    }
    QSizeF captionSize(double width) const
    {
        if (m_caption.isEmpty())
            return {};
        const QFontMetricsF metrics(captionFont());
        // The height of 1000 is only room to measure in; the result is held to the given width and
        // to three lines.
        const QRectF bounds =
            metrics.boundingRect(QRectF(0, 0, width, 1000), Qt::TextWordWrap | Qt::AlignHCenter, elidedCaption(width));
        return QSizeF(std::min(width, bounds.width()), std::min(bounds.height(), 3 * metrics.lineSpacing()));
    }
    double timeWidth() const { return QFontMetricsF(timeFont()).horizontalAdvance(m_time); }

    QString m_caption;
    QString m_time;
};

// Moves a time by whole seconds, later for a positive count and earlier for a negative one. The
// loaders use it to make their range overlap the item they start from: 12:00:05 becomes 12:00:06
// with 1 and 12:00:04 with -1.
QDateTime widened(const QDateTime &time, int seconds)
{
    return time.addSecs(seconds);
}

// What a preview opener shows: the address handed in, else the message's
// media, else (for pictures) its thumbnail; "" when it has none.
QString previewAddress(const NuvraChatMessage &message, const QString &given, bool thumbnailWillDo)
{
    QString address = given.trimmed();
    if (address.isEmpty())
        address = media::mediaURL(message);
    if (address.isEmpty() && thumbnailWillDo)
        address = media::thumbnailURL(message);
    return address;
}

} // namespace

MediaViewerPage *openMediaViewer(QWidget *from, const media::GalleryMedia &item, NuvraChatDataController *controller,
                                 bool loadGallery)
{
    auto *page = new MediaViewerPage(item, controller, loadGallery);
    // The page needs its layer to close itself: until this is set, close() answers false. The
    // focus taken next is what brings the arrow keys and Escape to keyPressEvent().
    page->setLayer(pushMediaPage(from, page));
    page->setFocus(Qt::OtherFocusReason);
    return page;
}

// Answers null, and opens nothing, when neither the given address nor the message yields one to
// show. Callers must check before using the page.
MediaViewerPage *openImagePreview(QWidget *from, NuvraChatDataController *controller, const NuvraChatMessage &message,
                                  const QString &downloadURL, const QString &previewURL)
{
    const QString preview = previewAddress(message, previewURL, true);
    if (preview.isEmpty())
        return nullptr;
    return openMediaViewer(
        from,
        media::galleryMediaFromMessage(message, QStringLiteral("Image"), media::MediaKind::image, preview, downloadURL),
        controller);
}

MediaViewerPage *openVideoPreview(QWidget *from, NuvraChatDataController *controller, const NuvraChatMessage &message,
                                  const QString &downloadURL, const QString &mediaURL)
{
    // A thumbnail is no substitute here, as it could not be played: a video without a media
    // address opens no viewer.
    const QString preview = previewAddress(message, mediaURL, false);
    if (preview.isEmpty())
        return nullptr;
    return openMediaViewer(
        from,
        media::galleryMediaFromMessage(message, QStringLiteral("Video"), media::MediaKind::video, preview, downloadURL),
        controller);
}

MediaViewerPage *openStickerPreview(QWidget *from, const NuvraChatMessage &message, const QString &downloadURL,
                                    const QString &previewURL)
{
    const QString preview = previewAddress(message, previewURL, true);
    if (preview.isEmpty())
        return nullptr;
    // A sticker opens alone: without a controller no gallery is loaded, so the counter and the
    // arrows stay hidden. Downloading then relies on the item's own addresses, with the preview
    // address standing in for a missing download address.
    return openMediaViewer(from,
                           media::galleryMediaFromMessage(message, QStringLiteral("Sticker"), media::MediaKind::image,
                                                          preview, downloadURL),
                           nullptr, false);
}

MediaViewerPage::MediaViewerPage(media::GalleryMedia seed, NuvraChatDataController *controller, bool loadGallery,
                                 QWidget *parent)
    : QWidget(parent), m_controller(controller)
{
    setObjectName(QStringLiteral("nuvra_chat-media-viewer"));
    setFocusPolicy(Qt::StrongFocus);
    // The seed goes in before anything reads current(). Until loadGallery() is through it is the
    // only item, so there is nothing to turn to.
    m_items.append(std::move(seed));

    m_captionPill = new MediaCaptionPill(this);
    m_actionBar = new QWidget(this);
    m_actionBar->setObjectName(QStringLiteral("nuvra_chat-media-viewer-actions"));
    auto *row = new QHBoxLayout(m_actionBar);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    m_previous = new MediaActionChip(kUp, QStringLiteral("Previous media"),
                                     QStringLiteral("nuvra_chat-media-viewer-previous"), m_actionBar);
    m_counter = new MediaCounterChip(m_actionBar);
    m_next = new MediaActionChip(kDown, QStringLiteral("Next media"), QStringLiteral("nuvra_chat-media-viewer-next"),
                                 m_actionBar);
    m_copy = new MediaActionChip(kFileCopy, QStringLiteral("Copy"), QStringLiteral("nuvra_chat-media-viewer-copy"),
                                 m_actionBar);
    m_download = new MediaActionChip(kDownload, QStringLiteral("Download"),
                                     QStringLiteral("nuvra_chat-media-viewer-download"), m_actionBar);
    m_back =
        new MediaActionChip(kBack, QStringLiteral("Back"), QStringLiteral("nuvra_chat-media-viewer-back"), m_actionBar);
    for (QWidget *control :
         {static_cast<QWidget *>(m_previous), m_counter, static_cast<QWidget *>(m_next), static_cast<QWidget *>(m_copy),
          static_cast<QWidget *>(m_download), static_cast<QWidget *>(m_back)})
        row->addWidget(control);
    connect(m_previous, &QAbstractButton::clicked, this, &MediaViewerPage::goPrev);
    connect(m_next, &QAbstractButton::clicked, this, &MediaViewerPage::goNext);
    connect(m_copy, &QAbstractButton::clicked, this, [this] { detach(copyImage(), QStringLiteral("viewer copy")); });
    connect(m_download, &QAbstractButton::clicked, this,
            [this] { detach(download(), QStringLiteral("viewer share")); });
    connect(m_back, &QAbstractButton::clicked, this, &MediaViewerPage::closeSoon);
    // The viewer's notices show on the viewer.
    new CustomSnackBarOverlay(this);

    // The chrome starts hidden and fades in and out as one.
    for (QWidget *part : {m_captionPill, m_actionBar}) {
        // setChromeVisible() animates this effect and chromeOpacity() casts to it, so both parts
        // must keep a graphics effect of this type for as long as the page lives.
        auto *fade = new QGraphicsOpacityEffect(part);
        fade->setOpacity(0.0);
        part->setGraphicsEffect(fade);
        part->hide();
    }
    m_actionBar->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    // The chrome widgets must exist by now: the new page is lowered beneath them, and its
    // callbacks may change them.
    buildPage(0);
    updateChrome();
    // The parameter hides the method of the same name, hence the explicit this->. Without a
    // controller there is nobody to ask, and loadGallery() itself does not check for one before
    // its first call.
    if (loadGallery && m_controller)
        detach(this->loadGallery(), QStringLiteral("viewer gallery"));
}

MediaViewerPage::~MediaViewerPage()
{
    // Its pages go after this body (a video page with its player and
    // decoder threads); the memory they freed is handed back then.
    media_files::releaseFreedMemorySoon();
}

// Replaces the shown page widget with one for current(). The direction is 1 to slide in the next
// item, -1 for the previous one and 0 to swap at once. Callers set m_index first, and clear the
// zoom and boundary state, which belong to the page going out.
void MediaViewerPage::buildPage(int direction)
{
    // A slide still running is brought to its end first, so there are never more than two pages at
    // once and the one leaving now starts from its resting place.
    finishSlide();
    QPointer<QWidget> leaving = m_page;
    const media::GalleryMedia &item = current();
    const int index = m_index;
    // Reports are matched to the page that made them, not to its index: a
    // gallery that loads (or grows at the front) moves the shown item's
    // index while its page stays, and a page still sliding out must not
    // speak for the one shown.
    const quint64 serial = ++m_pageSerial;
    // The callbacks hold a QPointer rather than this, so one that fires after the viewer is
    // destroyed does nothing.
    QPointer<MediaViewerPage> self(this);
    MediaPageCallbacks callbacks;
    callbacks.onContextMenu = [self](const QPoint &at) {
        if (self)
            self->showSecondaryMenu(at);
    };
    callbacks.onToggleChrome = [self] {
        if (self)
            self->toggleChrome();
    };
    callbacks.onClose = [self] {
        if (self)
            self->closeSoon();
    };
    callbacks.onZoomChanged = [self, serial](bool zoomed) {
        // A repeated report of the same state is ignored. Zooming out also clears the boundary,
        // which described the edges of the enlarged picture.
        if (!self || self->m_pageSerial != serial || self->m_zoomed == zoomed)
            return;
        self->m_zoomed = zoomed;
        if (!zoomed)
            self->m_boundary.reset();
    };
    callbacks.onBoundaryChanged = [self, serial](media::HorizontalBoundary boundary) {
        if (self && self->m_pageSerial == serial)
            self->m_boundary = boundary;
    };
    callbacks.onChromeVisibilityChanged = [self](bool visible) {
        if (self)
            self->setChromeVisible(visible);
    };
    QWidget *page = nullptr;
    if (item.kind == media::MediaKind::video)
        page = new VideoMediaPage(item, m_controller, callbacks, this);
    else
        page = new ZoomableImage(item, m_controller, callbacks, this);
    // The key holds the index as it was when the page was built, such as "image-abc-3". It is not
    // renewed when older items move the shown one further back in the list.
    page->setProperty("pageKey",
                      (item.kind == media::MediaKind::video ? QStringLiteral("video-") : QStringLiteral("image-")) +
                          item.message.id + u'-' + QString::number(index));
    page->installEventFilter(this);
    page->setGeometry(rect());
    page->show();
    // The new page goes beneath its siblings, or it would cover the caption and the action bar.
    page->lower();
    m_page = page;
    if (!leaving)
        return;
    if (direction == 0 || !isVisible()) {
        // Deleted later, not now: a turn can start in eventFilter() while an event for this very
        // page is still being delivered.
        leaving->deleteLater();
        return;
    }
    // The next item comes up from below, the previous one down from above,
    // pushing the shown one out.
    const int travel = height() * (direction > 0 ? 1 : -1);
    auto *slide = new QParallelAnimationGroup(this);
    auto *in = new QPropertyAnimation(page, "pos", slide);
    in->setStartValue(QPoint(0, travel));
    in->setEndValue(QPoint(0, 0));
    auto *out = new QPropertyAnimation(leaving.data(), "pos", slide);
    out->setStartValue(QPoint(0, 0));
    out->setEndValue(QPoint(0, -travel));
    for (QPropertyAnimation *animation : {in, out}) {
        animation->setDuration(kPageSlideMs);
        animation->setEasingCurve(QEasingCurve::OutCubic);
    }
    // Puts the new page outside the view before the animation starts, so it cannot show in its
    // final place first.
    page->move(0, travel);
    // Remembered so that finishSlide() can remove the old page if another turn cuts this slide
    // short.
    m_leavingPage = leaving;
    m_slide = slide;
    connect(slide, &QAbstractAnimation::finished, this, [this, leaving] {
        if (leaving)
            leaving->deleteLater();
        if (m_page)
            m_page->move(0, 0);
    });
    slide->start(QAbstractAnimation::DeleteWhenStopped);
}

void MediaViewerPage::finishSlide()
{
    if (m_slide) {
        // Stopping an animation midway does not emit finished(), so the cleanup connected to it in
        // buildPage() does not run. The lines below do it instead: the old page goes and the shown
        // one moves to its resting place.
        m_slide->stop();
        delete m_slide;
    }
    if (m_leavingPage)
        m_leavingPage->deleteLater();
    if (m_page)
        m_page->move(0, 0);
}

void MediaViewerPage::goTo(int index)
{
    // A jump swaps the pages without a slide.
    showPage(index, false);
}

void MediaViewerPage::showPage(int index, bool slide)
{
    // An index out of range or already shown is ignored, with no signal and no rebuild.
    if (index < 0 || index >= m_items.size() || index == m_index)
        return;
    const int direction = slide ? (index > m_index ? 1 : -1) : 0;
    m_index = index;
    m_zoomed = false;
    m_boundary.reset();
    buildPage(direction);
    updateChrome();
    emit pageChanged(index);
    // Comes last, since a load started here works on the list and index that this turn has just
    // settled.
    maybeExtendGallery(index);
}

void MediaViewerPage::goNext()
{
    // The last item is the end: turning does not wrap to the first. updateChrome() disables the
    // button at the same point, but keys and drags rely on this check.
    if (m_index < m_items.size() - 1)
        showPage(m_index + 1, true);
}

void MediaViewerPage::goPrev()
{
    if (m_index > 0)
        showPage(m_index - 1, true);
}

void MediaViewerPage::toggleChrome()
{
    setChromeVisible(!m_chromeVisible);
}

void MediaViewerPage::setChromeVisible(bool visible)
{
    if (visible == m_chromeVisible)
        return;
    m_chromeVisible = visible;
    // Hidden chrome takes no input from the start of its fade.
    m_actionBar->setAttribute(Qt::WA_TransparentForMouseEvents, !visible);
    // The parts are shown before they fade in and hidden only after they have faded out, by the
    // handler of finished() below.
    if (visible) {
        m_captionPill->show();
        m_actionBar->show();
        m_captionPill->raise();
        m_actionBar->raise();
    }
    if (!m_chromeFade) {
        m_chromeFade = new QParallelAnimationGroup(this);
        for (QWidget *part : {m_captionPill, m_actionBar}) {
            auto *animation = new QPropertyAnimation(part->graphicsEffect(), "opacity", m_chromeFade);
            animation->setDuration(kChromeFadeMs);
        }
        // One handler serves both directions, since it reads the wanted state when the fade ends.
        // A fade stopped midway does not reach it, so reversing a fade-out cannot hide the chrome.
        connect(m_chromeFade, &QAbstractAnimation::finished, this, [this] {
            m_captionPill->setVisible(m_chromeVisible);
            m_actionBar->setVisible(m_chromeVisible);
        });
    }
    m_chromeFade->stop();
    for (int i = 0; i < m_chromeFade->animationCount(); ++i) {
        auto *animation = static_cast<QPropertyAnimation *>(m_chromeFade->animationAt(i));
        // Starts from the present opacity so a reversal does not jump: chrome that is at 0.4 while
        // fading in goes from 0.4 down to 0.
        animation->setStartValue(animation->targetObject()->property("opacity"));
        animation->setEndValue(visible ? 1.0 : 0.0);
    }
    m_chromeFade->start();
}

double MediaViewerPage::chromeOpacity() const
{
    // The caption and the bar fade in the same group to the same values, so the bar's opacity
    // speaks for both.
    return static_cast<QGraphicsOpacityEffect *>(m_actionBar->graphicsEffect())->opacity();
}

// Brings the chrome in line with the index and the list; it must be called after either changes.
// Controls hidden here drop out of the row and the caption gets a new size, which is why the
// layout comes last.
void MediaViewerPage::updateChrome()
{
    const media::GalleryMedia &item = current();
    const int count = int(m_items.size());
    // A single item has nothing to turn to, so the arrows and the counter go. The counter is
    // one-based: index 2 of 12 reads "3/12".
    m_previous->setVisible(count > 1);
    m_counter->setVisible(count > 1);
    m_next->setVisible(count > 1);
    m_previous->setEnabled(m_index > 0);
    m_next->setEnabled(m_index < count - 1);
    static_cast<MediaCounterChip *>(m_counter)->setText(QString::number(m_index + 1) + u'/' + QString::number(count));
    const bool video = item.kind == media::MediaKind::video;
    // The copy action puts a picture on the clipboard, so a video does not offer it.
    m_copy->setVisible(!video);
    const QString downloadTip = video ? QStringLiteral("Download video") : QStringLiteral("Download");
    m_download->setToolTip(downloadTip);
    m_download->setAccessibleName(downloadTip);
    static_cast<MediaCaptionPill *>(m_captionPill)->setItem(item);
    layoutChrome();
}

void MediaViewerPage::layoutChrome()
{
    static_cast<MediaCaptionPill *>(m_captionPill)->relayout();
    m_captionPill->move((width() - m_captionPill->width()) / 2, 16);
    m_actionBar->adjustSize();
    // Leaves at least 8 px on each side. A bar that wants 260 in a width of 400 sits at x 70; in a
    // width of 200 it is held to 184 and sits at 8.
    const int barWidth = std::min(m_actionBar->sizeHint().width(), std::max(0, width() - 16));
    m_actionBar->setGeometry((width() - barWidth) / 2, height() - 16 - 44, barWidth, 44);
    m_captionPill->raise();
    m_actionBar->raise();
}

bool MediaViewerPage::canStartBackGesture(NuvraChatSwipeBackDirection direction) const
{
    return media::canStartMediaBackGesture(m_zoomed, m_boundary, direction == NuvraChatSwipeBackDirection::Right);
}

QCoro::Task<bool> MediaViewerPage::close(bool haptic)
{
    QPointer<MediaViewerPage> self(this);
    if (haptic)
        NuvraChatBackHaptics::success();
    // Answers false when there is no layer yet or it is closing already, so a second request
    // during the closing does nothing.
    if (!self || !m_layer || m_layer->isClosing())
        co_return false;
    m_layer->close();
    co_return true;
}

void MediaViewerPage::closeSoon()
{
    closePageSoon(this, QStringLiteral("viewer close"));
}

// Asks for more within three items of an end: of ten items, 0 to 2 ask for older ones and 7 to 9
// for newer. In a short list one turn may ask for both. Newer media have no end mark like
// m_reachedOldest, because more can still arrive in the chat.
void MediaViewerPage::maybeExtendGallery(int index)
{
    if (m_items.size() <= 1)
        return;
    if (index <= 2 && !m_reachedOldest)
        detach(loadOlder(), QStringLiteral("viewer older page"));
    if (index >= m_items.size() - 3)
        detach(loadNewer(), QStringLiteral("viewer newer page"));
}

// Replaces the lone seed with the media around it, fetched in two queries that overlap at the
// seed's time. The page may be destroyed during each wait, so its members are touched afterwards
// only once the QPointer has been checked.
QCoro::Task<> MediaViewerPage::loadGallery()
{
    QPointer<MediaViewerPage> self(this);
    QPointer<NuvraChatDataController> controller = m_controller;
    const media::GalleryMedia seed = current();
    m_loadingWindow = true;
    // One second of slack on both sides: the cache keeps whole seconds, and
    // media sent in the seed's second belong in the window.
    auto olderTask = controller->loadChatMediaMessages(std::nullopt, widened(seed.timestamp, 1));
    const QList<NuvraChatMessage> older = co_await std::move(olderTask);
    if (!self || !controller) {
        co_return;
    }
    auto newerTask = controller->loadChatMediaMessages(widened(seed.timestamp, -1), std::nullopt);
    const QList<NuvraChatMessage> newer = co_await std::move(newerTask);
    if (!self)
        co_return;
    m_loadingWindow = false;
    const std::optional<media::GalleryWindow> window = media::galleryWindowForSeed(seed, older, newer);
    // With no window, or nothing but one item in it, the seed stays as it is. The signal is still
    // sent, so listeners learn that the loading is over.
    if (!window || window->items.size() <= 1) {
        emit galleryChanged();
        co_return;
    }
    // List and index change together, and the page widget is not rebuilt: a video that plays goes
    // on playing while only the chrome is refreshed.
    m_items = window->items;
    m_index = window->index;
    ++m_generation;
    updateChrome();
    emit galleryChanged();
}

QCoro::Task<> MediaViewerPage::loadOlder()
{
    // Each turn near the front asks again, so a load under way must keep out a second one, which
    // would bring the same items twice.
    if (!m_controller || m_loadingOlder)
        co_return;
    QPointer<MediaViewerPage> self(this);
    m_loadingOlder = true;
    auto task = m_controller->loadChatMediaMessages(std::nullopt, widened(m_items.front().timestamp, 1));
    const QList<NuvraChatMessage> messages = co_await std::move(task);
    if (!self)
        co_return;
    m_loadingOlder = false;
    // A page that is not full means nothing older is left. If the last page happens to be exactly
    // full, one more query finds that out.
    if (messages.size() < pageSize)
        m_reachedOldest = true;
    const QList<media::GalleryMedia> fresh = media::freshGalleryItems(m_items, messages);
    if (fresh.isEmpty())
        co_return;
    m_items = fresh + m_items;
    // Items put in front push the shown one back, and the index follows it: index 1 with 30 new
    // items becomes 31, still the same picture.
    m_index += int(fresh.size());
    ++m_generation;
    updateChrome();
    emit galleryChanged();
}

QCoro::Task<> MediaViewerPage::loadNewer()
{
    if (!m_controller || m_loadingNewer)
        co_return;
    QPointer<MediaViewerPage> self(this);
    m_loadingNewer = true;
    auto task = m_controller->loadChatMediaMessages(widened(m_items.back().timestamp, -1), std::nullopt);
    const QList<NuvraChatMessage> messages = co_await std::move(task);
    if (!self)
        co_return;
    m_loadingNewer = false;
    const QList<media::GalleryMedia> fresh = media::freshGalleryItems(m_items, messages);
    if (fresh.isEmpty())
        co_return;
    // Appended items leave the earlier indexes as they were, so the shown index needs no change
    // here.
    m_items += fresh;
    updateChrome();
    emit galleryChanged();
}

// The item is taken by value, so the coroutine keeps its own copy while it waits. After the wait
// it uses only locals and may finish even if the page has gone.
QCoro::Task<QString> MediaViewerPage::resolveDownloadURL(media::GalleryMedia item)
{
    if (!item.downloadURL.isEmpty())
        co_return item.downloadURL;
    if (!m_controller)
        co_return item.previewURL;
    auto task = m_controller->resolveMediaURLs(item.message);
    const NuvraChatResolvedMediaURLs urls = co_await std::move(task);
    co_return urls.downloadURL.isEmpty() ? urls.mediaURL : urls.downloadURL;
}

QCoro::Task<QString> MediaViewerPage::resolvePreviewURL(media::GalleryMedia item)
{
    if (!item.previewURL.isEmpty())
        co_return item.previewURL;
    if (!m_controller)
        co_return QString();
    auto task = m_controller->resolveMediaURLs(item.message);
    const NuvraChatResolvedMediaURLs urls = co_await std::move(task);
    // For a video the media address comes first and the download address fills in, the reverse of
    // the order in resolveDownloadURL().
    if (item.kind == media::MediaKind::video)
        co_return urls.mediaURL.isEmpty() ? urls.downloadURL : urls.mediaURL;
    co_return urls.imagePreviewURL();
}

QCoro::Task<> MediaViewerPage::download()
{
    QPointer<MediaViewerPage> self(this);
    // A copy of the item, because the user may turn the page during the waits; what was asked for
    // is what gets shared.
    const media::GalleryMedia item = current();
    try {
        auto resolve = resolveDownloadURL(item);
        const QString address = co_await std::move(resolve);
        // Without an address it ends quietly, with no notice.
        if (!self || address.isEmpty())
            co_return;
        auto fetch = media_files::fetchBytes(QUrl(address));
        const QByteArray bytes = co_await std::move(fetch);
        if (!self)
            co_return;
        media_files::SharedFile file{bytes, media::shareMimeType(item), media::shareFileName(item)};
        // The share works on this page, so a viewer closed during the fetch ends the action here.
        // Failures show only while the page lives, with any address in the error text redacted.
        auto share = media_files::share(this, std::move(file));
        co_await std::move(share);
    } catch (const std::exception &error) {
        if (self)
            AppSnackBars::showError(QStringLiteral("Could not share media: ") +
                                    redactUrl(QString::fromUtf8(error.what())));
    }
}

QCoro::Task<> MediaViewerPage::copyImage()
{
    QPointer<MediaViewerPage> self(this);
    const media::GalleryMedia item = current();
    try {
        auto resolve = resolvePreviewURL(item);
        const QString address = co_await std::move(resolve);
        if (!self || address.isEmpty())
            co_return;
        AppSnackBars::showInfo(QStringLiteral("Copying image..."));
        auto fetch = media_files::fetchBytes(QUrl(address));
        const QByteArray bytes = co_await std::move(fetch);
        // The clipboard needs only the bytes, so the copy is made even if the viewer was closed
        // meanwhile; just the notice depends on the page.
        media_files::copyImageToClipboard(bytes);
        if (self)
            AppSnackBars::showSuccess(QStringLiteral("Image copied"));
    } catch (const std::exception &error) {
        if (self)
            AppSnackBars::showError(QStringLiteral("Could not copy image: ") +
                                    redactUrl(QString::fromUtf8(error.what())));
    }
}

void MediaViewerPage::showSecondaryMenu(const QPoint &globalPosition)
{
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("nuvra_chat-media-viewer-menu"));
    // popup() returns at once, so the menu has to outlive this method and deletes itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<MediaViewerPage> self(this);
    if (current().kind == media::MediaKind::image) {
        menu->addAction(QStringLiteral("Copy image"), this,
                        [this] { detach(copyImage(), QStringLiteral("viewer copy")); });
        menu->addAction(QStringLiteral("Share / save"), this,
                        [this] { detach(download(), QStringLiteral("viewer share")); });
    } else {
        menu->addAction(QStringLiteral("Share / save video"), this,
                        [this] { detach(download(), QStringLiteral("viewer share")); });
    }
    menu->popup(globalPosition);
}

void MediaViewerPage::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
}

void MediaViewerPage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The page is in no layout, so it has to be fitted to the viewer by hand.
    if (m_page)
        m_page->setGeometry(rect());
    layoutChrome();
}

void MediaViewerPage::keyPressEvent(QKeyEvent *event)
{
    // A held key repeats quickly and would race through the gallery, so one press turns one page.
    // Repeats of other keys are swallowed as well.
    if (event->isAutoRepeat()) {
        event->accept();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Up:
    case Qt::Key_Left:
        goPrev();
        return;
    case Qt::Key_Down:
    case Qt::Key_Right:
        goNext();
        return;
    case Qt::Key_Escape:
        closeSoon();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

bool MediaViewerPage::eventFilter(QObject *watched, QEvent *event)
{
    // A vertical drag on the page turns it, unless the picture is zoomed
    // (then the drag pans it).
    if (watched == m_page) {
        // The press is only noted and still reaches the page, which needs it for its own clicks
        // and panning.
        if (event->type() == QEvent::MouseButtonPress) {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            if (mouse->button() == Qt::LeftButton)
                m_dragFrom = mouse->globalPosition();
        } else if (event->type() == QEvent::MouseButtonRelease && m_dragFrom) {
            const auto *mouse = static_cast<QMouseEvent *>(event);
            const QPointF delta = mouse->globalPosition() - *m_dragFrom;
            m_dragFrom.reset();
            // The drag must also be more vertical than sideways. A move by (30, -100) goes to the
            // next item; (30, -70) is too short, and (120, -100) is mostly sideways.
            if (!m_zoomed && std::abs(delta.y()) >= kPageDrag && std::abs(delta.y()) > std::abs(delta.x())) {
                if (delta.y() < 0)
                    goNext();
                else
                    goPrev();
                // The release is kept from the page once it counted as a turn, also at either end
                // of the gallery where no other item follows.
                return true;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace nuvra_chat
