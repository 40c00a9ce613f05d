#include "nuvra_chat_pdf_pages_view.h"

#include "shell/nuvra_chat_shell/media/nuvra_chat_pdf_renderer.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QScroller>
#include <QSet>
#include <QSignalBlocker>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

namespace
{

using pdf_render::RenderRequest;

constexpr int kPdfPageMargin = 8;
constexpr int kPdfPageSpacing = 8;
constexpr int kPdfScrollStep = 20;
// What the drawn parts may take, within the app's growth budget for media
// (a fast scroll through thousands of pages fills it); more only while what
// is in view and drawn ahead of it takes more.
constexpr qint64 kPdfTileCacheBytes = 32LL * 1024 * 1024;
constexpr char32_t kPdfPageFailedSymbol = 0xF8B6;

// The first page whose bottom reaches below `y` (pages lie top to bottom).
int firstPdfPageReaching(const PdfPagesLayout &layout, int y)
{
    const auto it = std::lower_bound(layout.pages.cbegin(), layout.pages.cend(), y,
                                     [](const QRect &page, int at) { return page.bottom() < at; });
    return int(it - layout.pages.cbegin());
}

// The device pixels of `area`, a part of a page, counted from the page's corner.
QRect pdfPagePartInPixels(const QRect &area, const QPoint &pageCorner, double ratio)
{
    const QRectF local = QRectF(area.translated(-pageCorner));
    const int left = int(std::floor(local.left() * ratio));
    const int top = int(std::floor(local.top() * ratio));
    const int right = int(std::ceil((local.left() + local.width()) * ratio));
    const int bottom = int(std::ceil((local.top() + local.height()) * ratio));
    return QRect(left, top, right - left, bottom - top);
}

} // namespace

namespace
{

bool pdfPageFitsAt(const QSizeF &page, double scale)
{
    return page.width() * scale <= kPdfLargestPageSide && page.height() * scale <= kPdfLargestPageSide;
}

// The pages at `scale`, each side clamped; answers the column's height.
qint64 placePdfPages(PdfPagesLayout &layout, const QList<QSizeF> &pagePoints, double scale, int viewportWidth,
                     double tallestPage)
{
    layout.pixelsPerPoint = scale;
    layout.pages.clear();
    layout.tooLarge.clear();
    layout.pages.reserve(pagePoints.size());
    layout.tooLarge.reserve(pagePoints.size());
    const auto side = [](double pixels, double largest) { return int(std::clamp(std::round(pixels), 1.0, largest)); };
    // The boxes of pages too large to draw are as wide as the column of the
    // others at most: a box wider than the view would push them out of it.
    double column = 0;
    for (const QSizeF &page : pagePoints) {
        if (pdfPageFitsAt(page, scale))
            column = std::max(column, page.width() * scale);
    }
    const double boxWidest =
        column > 0 ? std::clamp<double>(std::round(column), kPdfTooLargeBoxMinimum.width(), kPdfTooLargePageSide)
                   : double(kPdfTooLargePageSide);
    const double boxTallest = std::min<double>(kPdfTooLargePageSide, tallestPage);
    const auto boxSide = [](double pixels, double least, double largest) {
        return int(std::clamp(std::round(pixels), std::min(least, largest), largest));
    };
    int widestPixels = 0;
    for (const QSizeF &page : pagePoints) {
        const double width = page.width() * scale;
        const double height = page.height() * scale;
        const bool tooLarge = !pdfPageFitsAt(page, scale);
        const QSize size = tooLarge ? QSize(boxSide(width, kPdfTooLargeBoxMinimum.width(), boxWidest),
                                            boxSide(height, kPdfTooLargeBoxMinimum.height(), boxTallest))
                                    : QSize(side(width, kPdfLargestPageSide),
                                            side(height, std::min<double>(kPdfLargestPageSide, tallestPage)));
        widestPixels = std::max(widestPixels, size.width());
        layout.pages.append(QRect(QPoint(0, 0), size));
        layout.tooLarge.append(tooLarge || size.height() < side(height, kPdfLargestPageSide));
    }
    const int documentWidth = widestPixels + 2 * kPdfPageMargin;
    qint64 y = kPdfPageMargin;
    for (QRect &page : layout.pages) {
        // Beyond the largest document nothing is placed: the caller lays
        // out again at a smaller scale.
        page.moveTo((std::max(documentWidth, viewportWidth) - page.width()) / 2,
                    int(std::min<qint64>(y, kPdfLargestDocumentSide)));
        y += page.height() + kPdfPageSpacing;
    }
    const qint64 height = y - kPdfPageSpacing + kPdfPageMargin;
    layout.documentSize = QSize(documentWidth, int(std::min<qint64>(height, kPdfLargestDocumentSide)));
    return height;
}

// The scale at which the widest page fills `width`, leaving out the pages
// that would be too large to draw at the scale another page is read at: a
// strip a million points wide would shrink a letter page beside it to a dot
// at any zoom, and it could not be drawn at the letter page's scale anyway.
double fittedPdfScale(const QList<QSizeF> &pagePoints, double width)
{
    // The largest scale at which a page fills the width and can be drawn.
    double readable = 0;
    for (const QSizeF &page : pagePoints) {
        if (page.width() > 0 && pdfPageFitsAt(page, width / page.width()))
            readable = std::max(readable, width / page.width());
    }
    double widest = 0;
    for (const QSizeF &page : pagePoints) {
        if (readable == 0 || pdfPageFitsAt(page, readable))
            widest = std::max(widest, page.width());
    }
    // None of them can be drawn: the widest sets the scale, as for any page.
    if (widest <= 0) {
        for (const QSizeF &page : pagePoints)
            widest = std::max(widest, page.width());
    }
    return widest > 0 ? width / widest : 1;
}

} // namespace

PdfPagesLayout layoutPdfPages(const QList<QSizeF> &pagePoints, int viewportWidth, double zoom)
{
    PdfPagesLayout layout;
    if (pagePoints.isEmpty())
        return layout;
    const double available = std::max(1, viewportWidth - 2 * kPdfPageMargin);
    double scale = fittedPdfScale(pagePoints, available * zoom);
    // A column too long for the scroll positions is laid out smaller; the
    // boxes of pages too large to draw shrink not with it, so the next tries
    // shrink the rest further.
    for (int attempt = 0; attempt < 4; ++attempt) {
        const qint64 height = placePdfPages(layout, pagePoints, scale, viewportWidth, kPdfLargestPageSide);
        if (height <= kPdfLargestDocumentSide)
            return layout;
        scale *= double(kPdfLargestDocumentSide) / double(height) * 0.99;
    }
    // Still too long (a great many boxes): each page gets an equal share of
    // the column at most, and one cut to it says it is too large.
    const double perPage = double(kPdfLargestDocumentSide - 2 * kPdfPageMargin) / double(pagePoints.size());
    placePdfPages(layout, pagePoints, scale, viewportWidth, std::max(1.0, std::floor(perPage) - kPdfPageSpacing));
    return layout;
}

QString pdfPageTooLargeText()
{
    return QStringLiteral("This page is too large to show");
}

QList<QRect> pdfTilesMeeting(QSize pageSize, const QRect &area)
{
    const QRect page(QPoint(0, 0), pageSize);
    const QRect wanted = area.intersected(page);
    QList<QRect> tiles;
    if (wanted.isEmpty())
        return tiles;
    for (int row = wanted.top() / kPdfTileSide; row <= wanted.bottom() / kPdfTileSide; ++row) {
        for (int column = wanted.left() / kPdfTileSide; column <= wanted.right() / kPdfTileSide; ++column)
            tiles.append(
                QRect(column * kPdfTileSide, row * kPdfTileSide, kPdfTileSide, kPdfTileSide).intersected(page));
    }
    return tiles;
}

int pdfPageAtReadingLine(const PdfPagesLayout &layout, const QRect &viewport)
{
    if (layout.pages.isEmpty())
        return -1;
    const int line = viewport.top() + int(viewport.height() * 0.4);
    const auto it = std::upper_bound(layout.pages.cbegin(), layout.pages.cend(), line,
                                     [](int at, const QRect &page) { return at < page.top(); });
    return std::max(0, int(it - layout.pages.cbegin()) - 1);
}

PdfPagesView::PdfPagesView(PdfRenderer *renderer, QList<QSizeF> pagePoints, QWidget *parent)
    : QAbstractScrollArea(parent), m_renderer(renderer), m_pagePoints(std::move(pagePoints))
{
    setFrameShape(QFrame::NoFrame);
    verticalScrollBar()->setSingleStep(kPdfScrollStep);
    horizontalScrollBar()->setSingleStep(kPdfScrollStep);
    QScroller::grabGesture(viewport(), QScroller::TouchGesture);
    connect(renderer, &PdfRenderer::rendered, this, &PdfPagesView::onRendered);
    connect(renderer, &PdfRenderer::renderFailed, this, &PdfPagesView::onRenderFailed);
    relayout();
}

PdfPagesView::~PdfPagesView()
{
    if (m_renderer)
        m_renderer->disconnect(this);
}

void PdfPagesView::setZoom(double zoom)
{
    if (zoom == m_zoom)
        return;
    m_zoom = zoom;
    relayout();
}

void PdfPagesView::showPage(int page)
{
    if (page >= 0 && page < m_layout.pages.size())
        verticalScrollBar()->setValue(m_layout.pages.at(page).top() - kPdfPageMargin);
}

void PdfPagesView::relayout()
{
    // The reading place stays where it was in the document.
    const auto fraction = [](const QScrollBar *bar) {
        return bar->maximum() > 0 ? double(bar->value()) / bar->maximum() : 0.0;
    };
    const double down = fraction(verticalScrollBar());
    const double across = fraction(horizontalScrollBar());
    // The pages fill the area's width less a vertical bar's where they need
    // one at the whole width: laid out to the viewport's width, pages that
    // need a bar only at the wider width would take it and drop it for ever.
    const QSize whole = maximumViewportSize();
    m_layout = layoutPdfPages(m_pagePoints, whole.width(), m_zoom);
    if (m_layout.documentSize.height() > whole.height())
        m_layout = layoutPdfPages(m_pagePoints, whole.width() - verticalScrollBar()->sizeHint().width(), m_zoom);
    const QSize viewSize = viewport()->size();
    {
        // The bars move in steps here that are no move of the reader's.
        const QSignalBlocker vertical(verticalScrollBar());
        const QSignalBlocker horizontal(horizontalScrollBar());
        verticalScrollBar()->setRange(0, std::max(0, m_layout.documentSize.height() - viewSize.height()));
        verticalScrollBar()->setPageStep(viewSize.height());
        horizontalScrollBar()->setRange(0, std::max(0, m_layout.documentSize.width() - viewSize.width()));
        horizontalScrollBar()->setPageStep(viewSize.width());
        verticalScrollBar()->setValue(int(std::lround(down * verticalScrollBar()->maximum())));
        horizontalScrollBar()->setValue(int(std::lround(across * horizontalScrollBar()->maximum())));
    }
    // The area shows a bar while its range has room to scroll and hides it
    // otherwise, on the news of a new range that the blockers kept from it.
    for (QScrollBar *bar : {verticalScrollBar(), horizontalScrollBar()})
        emit bar->rangeChanged(bar->minimum(), bar->maximum());
    viewport()->update();
    updateCurrentPage();
    requestNext();
}

double PdfPagesView::documentTop() const
{
    return verticalScrollBar()->value() / m_layout.pixelsPerPoint;
}

void PdfPagesView::updateCurrentPage()
{
    const int page = std::max(0, pdfPageAtReadingLine(m_layout, visibleArea()));
    if (page == m_currentPage)
        return;
    m_currentPage = page;
    emit currentPageChanged(page);
}

QRect PdfPagesView::visibleArea() const
{
    return QRect(QPoint(horizontalScrollBar()->value(), verticalScrollBar()->value()), viewport()->size());
}

QSize PdfPagesView::pagePixels(int page) const
{
    const double ratio = viewport()->devicePixelRatioF();
    const QSize size = m_layout.pages.at(page).size();
    return QSize(std::max(1, int(std::lround(size.width() * ratio))),
                 std::max(1, int(std::lround(size.height() * ratio))));
}

QList<PdfPagesView::PagePart> PdfPagesView::partsMeeting(const QRect &area) const
{
    const double ratio = viewport()->devicePixelRatioF();
    QList<PagePart> parts;
    for (int page = firstPdfPageReaching(m_layout, area.top()); page < m_layout.pages.size(); ++page) {
        const QRect rect = m_layout.pages.at(page);
        if (rect.top() > area.bottom())
            break;
        if (!pageFailure(page).isEmpty())
            continue;
        const QSize pixels = pagePixels(page);
        const QRect wanted = pdfPagePartInPixels(rect.intersected(area), rect.topLeft(), ratio);
        for (const QRect &tile : pdfTilesMeeting(pixels, wanted)) {
            parts.append(
                {RenderRequest{quint32(page), pixels, tile},
                 QRectF(QPointF(rect.topLeft()) + QPointF(tile.topLeft()) / ratio, QSizeF(tile.size()) / ratio)});
        }
    }
    return parts;
}

PdfPagesView::TileKey PdfPagesView::keyOf(const RenderRequest &request)
{
    return TileKey{int(request.page), request.pageSize, request.clip.topLeft()};
}

QList<RenderRequest> PdfPagesView::wantedParts() const
{
    const QRect view = visibleArea();
    // A viewport above and below is drawn ahead of the reader: what is in
    // view first, then from the middle of the view outwards.
    QList<PagePart> parts = partsMeeting(view.adjusted(0, -view.height(), 0, view.height()));
    const QPointF centre = QRectF(view).center();
    const auto distance = [&centre](const PagePart &part) {
        const QPointF offset = part.inDocument.center() - centre;
        return std::hypot(offset.x(), offset.y());
    };
    std::stable_sort(parts.begin(), parts.end(), [&](const PagePart &a, const PagePart &b) {
        const bool aInView = a.inDocument.intersects(QRectF(view));
        const bool bInView = b.inDocument.intersects(QRectF(view));
        if (aInView != bInView)
            return aInView;
        return distance(a) < distance(b);
    });
    QList<RenderRequest> requests;
    requests.reserve(parts.size());
    for (const PagePart &part : std::as_const(parts))
        requests.append(part.request);
    return requests;
}

QList<PdfPagesView::TileKey> PdfPagesView::visibleTiles() const
{
    QList<TileKey> keys;
    for (const PagePart &part : partsMeeting(visibleArea()))
        keys.append(keyOf(part.request));
    return keys;
}

void PdfPagesView::requestNext()
{
    // Hidden, the view has no size yet to draw at.
    if (!m_renderer || m_renderer->busy() || !viewport()->isVisible())
        return;
    for (const RenderRequest &request : wantedParts()) {
        if (!m_tiles.contains(keyOf(request))) {
            m_renderer->render(request);
            return;
        }
    }
}

void PdfPagesView::onRendered(const RenderRequest &request, const QImage &image)
{
    keep(keyOf(request), image);
    viewport()->update();
    requestNext();
}

void PdfPagesView::onRenderFailed(const RenderRequest &request, const QString &reason)
{
    m_failures.insert(int(request.page), reason);
    viewport()->update();
    requestNext();
}

const QImage *PdfPagesView::cached(const TileKey &key) const
{
    const auto it = m_tiles.find(key);
    if (it == m_tiles.end())
        return nullptr;
    m_recent.splice(m_recent.end(), m_recent, it->recent);
    return &it->image;
}

void PdfPagesView::keep(const TileKey &key, const QImage &image)
{
    if (m_tiles.contains(key))
        return;
    m_recent.push_back(key);
    m_tiles.insert(key, Tile{image, std::prev(m_recent.end())});
    m_tileBytes += image.sizeInBytes();
    // The oldest go first, but never what is in view or drawn ahead of it:
    // a view that wants more than the budget would otherwise draw the same
    // parts for ever.
    QSet<TileKey> keep;
    for (const RenderRequest &request : wantedParts())
        keep.insert(keyOf(request));
    for (auto it = m_recent.begin(); m_tileBytes > kPdfTileCacheBytes && it != m_recent.end();) {
        if (keep.contains(*it) || *it == key) {
            ++it;
            continue;
        }
        const auto tile = m_tiles.find(*it);
        m_tileBytes -= tile->image.sizeInBytes();
        m_tiles.erase(tile);
        it = m_recent.erase(it);
    }
}

QString PdfPagesView::pageFailure(int page) const
{
    if (m_layout.tooLarge.value(page))
        return pdfPageTooLargeText();
    return m_failures.value(page);
}

PdfPagesView::PageState PdfPagesView::pageState(int page) const
{
    if (!pageFailure(page).isEmpty())
        return PageState::failed;
    bool inView = false;
    for (const TileKey &key : visibleTiles()) {
        if (key.page != page)
            continue;
        inView = true;
        if (!m_tiles.contains(key))
            return PageState::waiting;
    }
    return inView ? PageState::shown : PageState::waiting;
}

void PdfPagesView::paintEvent(QPaintEvent *event)
{
    const AppTheme &theme = appTheme();
    QPainter painter(viewport());
    painter.fillRect(event->rect(), theme.colors.surfaceContainerLow);
    const QRect view = visibleArea();
    painter.translate(-view.topLeft());
    for (int page = firstPdfPageReaching(m_layout, view.top()); page < m_layout.pages.size(); ++page) {
        const QRect rect = m_layout.pages.at(page);
        if (rect.top() > view.bottom())
            break;
        // Paper until the page is drawn (the picture is transparent where
        // the page has nothing).
        if (const QString failure = pageFailure(page); !failure.isEmpty())
            paintFailure(painter, rect.intersected(view), failure);
        else
            painter.fillRect(rect, Qt::white);
    }
    bool missing = false;
    for (const PagePart &part : partsMeeting(view)) {
        if (const QImage *image = cached(keyOf(part.request)))
            painter.drawImage(part.inDocument, *image);
        else
            missing = true;
    }
    // Whatever showed a part not drawn yet (a new screen's pixel ratio)
    // asks for it, once the painting is over.
    if (missing && m_renderer && !m_renderer->busy() && !std::exchange(m_requestPosted, true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_requestPosted = false;
                requestNext();
            },
            Qt::QueuedConnection);
    }
}

void PdfPagesView::paintFailure(QPainter &painter, const QRect &area, const QString &reason) const
{
    const AppTheme &theme = appTheme();
    painter.fillRect(area, theme.colors.surfaceContainerHigh);
    painter.setPen(theme.colors.outlineVariant);
    painter.drawRect(QRectF(area).adjusted(0.5, 0.5, -0.5, -0.5));
    const QRect inner = area.adjusted(24, 24, -24, -24);
    if (inner.isEmpty())
        return;
    painter.setFont(theme.text.bodyMedium.font);
    QTextOption option(Qt::AlignHCenter);
    option.setWrapMode(QTextOption::WordWrap);
    const QRectF textBounds = painter.boundingRect(QRectF(inner), reason, option);
    const double symbolHeight = 32;
    const double height = symbolHeight + 12 + textBounds.height();
    const double top = inner.top() + std::max(0.0, (inner.height() - height) / 2);
    paintIcon(painter, QRectF(inner.left(), top, inner.width(), symbolHeight), kPdfPageFailedSymbol, theme.colors.error,
              32);
    painter.setPen(theme.colors.onSurface);
    painter.drawText(QRectF(inner.left(), top + symbolHeight + 12, inner.width(), textBounds.height()), reason, option);
}

void PdfPagesView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    relayout();
}

void PdfPagesView::scrollContentsBy(int, int)
{
    viewport()->update();
    updateCurrentPage();
    requestNext();
}

} // namespace nuvra_chat
