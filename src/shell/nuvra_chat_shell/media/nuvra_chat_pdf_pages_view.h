#pragma once

#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_render_protocol.h"

#include <QAbstractScrollArea>
#include <QHash>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QSizeF>

#include <list>

namespace nuvra_chat
{

class PdfRenderer;

// Where the pages of a document lie: one column, each page centred, 8 px
// of margin around and between them. At zoom 1 the widest page fills the
// viewport's width; every page has the widest page's scale.
//
// Worked out in floating point, so that no page size overflows: a page
// wider or taller than kPdfLargestPageSide at that scale is too large to
// draw and lies there as a box that says so (pdfPageTooLargeText()): at
// least kPdfTooLargeBoxMinimum, so that the sentence fits, at most
// kPdfTooLargePageSide a side and no wider than the column of the others.
// A page that would be too large at the scale another page is read at (a
// strip a million points wide beside a letter page) sets no scale: the
// widest of the others fills the width. A document whose column would pass
// kPdfLargestDocumentSide (scroll positions are ints) is laid out at the
// smaller scale that fits.
struct PdfPagesLayout {
    QList<QRect> pages;
    // Per page: too large to draw at this scale.
    QList<bool> tooLarge;
    QSize documentSize;
    double pixelsPerPoint = 1;
    bool operator==(const PdfPagesLayout &) const = default;
};
constexpr int kPdfLargestPageSide = 1 << 16;
constexpr int kPdfTooLargePageSide = 1 << 13;
constexpr QSize kPdfTooLargeBoxMinimum(320, 160);
constexpr int kPdfLargestDocumentSide = 1 << 30;
PdfPagesLayout layoutPdfPages(const QList<QSizeF> &pagePoints, int viewportWidth, double zoom);
QString pdfPageTooLargeText();
// The parts of a page of `pageSize` device pixels that the helper draws one
// at a time (squares of kPdfTileSide, smaller at the right and bottom
// edges) and that meet `area`, in the page's device pixels.
constexpr int kPdfTileSide = 1024;
QList<QRect> pdfTilesMeeting(QSize pageSize, const QRect &area);
// The page that the line at 40 % of the viewport's height crosses (the
// page being read), or the last one above it; -1 without pages.
int pdfPageAtReadingLine(const PdfPagesLayout &layout, const QRect &viewport);

// The pages of a document opened by a PdfRenderer, drawn as the renderer
// delivers them: the parts in view first, then those a viewport above and
// below. Pictures are kept up to 32 MiB (more only while those in view and
// drawn ahead take more). A page that could not be drawn shows why, in place of its paper;
// the others go on. A bar shows exactly while its range scrolls: the pages
// are laid out to the area's width less a vertical bar's where they need one
// at the whole width (not to the viewport's, which the bar changes), and the
// area hears of each new range.
class PdfPagesView : public QAbstractScrollArea
{
    Q_OBJECT
public:
    PdfPagesView(PdfRenderer *renderer, QList<QSizeF> pagePoints, QWidget *parent = nullptr);
    ~PdfPagesView() override;

    int pageCount() const { return int(m_pagePoints.size()); }
    // The zoom over the fitted width (1: the widest page fills the width).
    void setZoom(double zoom);
    double zoom() const { return m_zoom; }
    // The top of the view in the document, in points: a zoom that keeps
    // the reading place keeps it.
    double documentTop() const;
    // The page being read, from 0.
    int currentPage() const { return m_currentPage; }
    // Where a page lies in the document, in pixels.
    QRect pageRect(int page) const { return m_layout.pages.value(page); }
    // Scrolls so that the page's top is at the viewport's top.
    void showPage(int page);

    enum class PageState { waiting, shown, failed };
    // Shown: every part of the page in view is drawn.
    PageState pageState(int page) const;
    // Why the page is not shown (too large at this zoom, or not drawn);
    // empty for a page that is.
    QString pageFailure(int page) const;

signals:
    void currentPageChanged(int page);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct TileKey {
        int page = 0;
        QSize pageSize;
        QPoint at;
        bool operator==(const TileKey &) const = default;
    };
    friend size_t qHash(const TileKey &key, size_t seed) noexcept
    {
        return qHashMulti(seed, key.page, key.pageSize.width(), key.pageSize.height(), key.at.x(), key.at.y());
    }
    struct Tile {
        QImage image;
        std::list<TileKey>::iterator recent;
    };
    // A part of a page as the renderer draws it, and where it lies in the
    // document.
    struct PagePart {
        pdf_render::RenderRequest request;
        QRectF inDocument;
    };
    static TileKey keyOf(const pdf_render::RenderRequest &request);

    void relayout();
    void updateCurrentPage();
    void requestNext();
    void onRendered(const pdf_render::RenderRequest &request, const QImage &image);
    void onRenderFailed(const pdf_render::RenderRequest &request, const QString &reason);
    QRect visibleArea() const;
    QSize pagePixels(int page) const;
    // The parts of the pages not failed that meet an area of the document.
    QList<PagePart> partsMeeting(const QRect &area) const;
    QList<pdf_render::RenderRequest> wantedParts() const;
    const QImage *cached(const TileKey &key) const;
    QList<TileKey> visibleTiles() const;
    void keep(const TileKey &key, const QImage &image);
    void paintFailure(QPainter &painter, const QRect &page, const QString &reason) const;

    QPointer<PdfRenderer> m_renderer;
    QList<QSizeF> m_pagePoints;
    PdfPagesLayout m_layout;
    double m_zoom = 1;
    int m_currentPage = 0;
    QHash<int, QString> m_failures;
    // The pictures, most recently drawn or delivered last.
    mutable QHash<TileKey, Tile> m_tiles;
    mutable std::list<TileKey> m_recent;
    qint64 m_tileBytes = 0;
    bool m_requestPosted = false;
};

} // namespace nuvra_chat
