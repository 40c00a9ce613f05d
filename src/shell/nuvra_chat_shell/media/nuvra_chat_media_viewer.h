#pragma once

#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"
#include "shell/nuvra_chat_shell/kit/nuvra_chat_swipe_back_gesture.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_media_rules.h"
#include "shell/nuvra_chat_shell/media/nuvra_chat_zoomable_image.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <optional>

class QAbstractAnimation;
class QAbstractButton;
class QParallelAnimationGroup;

namespace nuvra_chat
{

class NuvraChatDataController;
class MediaViewerPage;

// Opens the full-screen media viewer over the window of `from` on `item`;
// with a controller and `loadGallery` it pages through the conversation's
// other images and videos. Answers the page (it closes itself).
MediaViewerPage *openMediaViewer(QWidget *from, const media::GalleryMedia &item, NuvraChatDataController *controller,
                                 bool loadGallery = true);
// The openers of the bubbles: an image, a video, a sticker (shown alone).
MediaViewerPage *openImagePreview(QWidget *from, NuvraChatDataController *controller, const NuvraChatMessage &message,
                                  const QString &downloadURL, const QString &previewURL);
MediaViewerPage *openVideoPreview(QWidget *from, NuvraChatDataController *controller, const NuvraChatMessage &message,
                                  const QString &downloadURL, const QString &mediaURL);
MediaViewerPage *openStickerPreview(QWidget *from, const NuvraChatMessage &message, const QString &downloadURL,
                                    const QString &previewURL);

// The viewer page: one item at a time on a black page, paged with a
// vertical drag, the arrow keys or the previous and next buttons; a caption
// pill and an action bar (hidden at first) over it.
class MediaViewerPage : public QWidget
{
    Q_OBJECT
public:
    static constexpr int pageSize = 40;

    MediaViewerPage(media::GalleryMedia seed, NuvraChatDataController *controller, bool loadGallery,
                    QWidget *parent = nullptr);
    ~MediaViewerPage() override;

    // The layer the page lives in; closing the page closes it.
    void setLayer(OverlayLayer *layer) { m_layer = layer; }

    const QList<media::GalleryMedia> &items() const { return m_items; }
    int index() const { return m_index; }
    const media::GalleryMedia &current() const { return m_items.at(m_index); }
    int generation() const { return m_generation; }
    bool chromeVisible() const { return m_chromeVisible; }
    // 0 hidden, 1 shown; between while it fades.
    double chromeOpacity() const;
    bool isZoomed() const { return m_zoomed; }
    bool reachedOldest() const { return m_reachedOldest; }
    bool isLoadingGallery() const { return m_loadingOlder || m_loadingNewer || m_loadingWindow; }
    QWidget *currentPage() const { return m_page; }
    QWidget *actionBar() const { return m_actionBar; }

    void goNext();
    void goPrev();
    void goTo(int index);
    void toggleChrome();
    void setChromeVisible(bool visible);
    // Whether a back swipe in this direction may start now.
    bool canStartBackGesture(NuvraChatSwipeBackDirection direction) const;
    QCoro::Task<bool> close(bool haptic = true);
    // Closes with the haptic, without waiting.
    void closeSoon();
    void showSecondaryMenu(const QPoint &globalPosition);
    QCoro::Task<> download();
    QCoro::Task<> copyImage();

signals:
    void pageChanged(int index);
    void galleryChanged();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // direction: 1 slides the new page up from below, -1 down from above,
    // 0 swaps at once.
    void buildPage(int direction);
    void showPage(int index, bool slide);
    void finishSlide();
    void updateChrome();
    void layoutChrome();
    void maybeExtendGallery(int index);
    QCoro::Task<> loadGallery();
    QCoro::Task<> loadOlder();
    QCoro::Task<> loadNewer();
    QCoro::Task<QString> resolveDownloadURL(media::GalleryMedia item);
    QCoro::Task<QString> resolvePreviewURL(media::GalleryMedia item);

    QPointer<NuvraChatDataController> m_controller;
    QPointer<OverlayLayer> m_layer;
    QList<media::GalleryMedia> m_items;
    int m_index = 0;
    // Counts the pages built; a page's reports carry the count it was built with.
    quint64 m_pageSerial = 0;
    int m_generation = 0;
    bool m_loadingWindow = false;
    bool m_loadingOlder = false;
    bool m_loadingNewer = false;
    bool m_reachedOldest = false;
    bool m_chromeVisible = false;
    bool m_zoomed = false;
    std::optional<media::HorizontalBoundary> m_boundary;
    QPointer<QWidget> m_page;
    QPointer<QWidget> m_leavingPage;
    QPointer<QAbstractAnimation> m_slide;
    QParallelAnimationGroup *m_chromeFade = nullptr;
    QWidget *m_captionPill = nullptr;
    QWidget *m_actionBar = nullptr;
    QAbstractButton *m_previous = nullptr;
    QWidget *m_counter = nullptr;
    QAbstractButton *m_next = nullptr;
    QAbstractButton *m_copy = nullptr;
    QAbstractButton *m_download = nullptr;
    QAbstractButton *m_back = nullptr;
    std::optional<QPointF> m_dragFrom;
};

} // namespace nuvra_chat
