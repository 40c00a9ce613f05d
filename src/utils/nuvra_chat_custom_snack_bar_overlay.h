#pragma once

#include "utils/nuvra_chat_snack_bars.h"

#include <QElapsedTimer>
#include <QList>
#include <QPointF>
#include <QWidget>

#include <optional>

class QVariantAnimation;

namespace nuvra_chat
{

// Shows the application's notice over one pane: create it with the pane as
// its parent and it covers the pane's top edge and stays above the pane's
// other children. Every presenter shows the same notice; a vertical drag or
// fling on the bar hides it for all of them.
class CustomSnackBarOverlay : public QWidget
{
    Q_OBJECT
public:
    enum class DismissDirection { Up, Down };

    static constexpr int animationMs = 200;
    static constexpr double dragDismissDistance = 28;
    static constexpr double flingDismissSpeed = 500;

    explicit CustomSnackBarOverlay(QWidget *pane);
    ~CustomSnackBarOverlay() override;

    // The notice drawn; none once nothing is shown and its exit has ended.
    const std::optional<SnackBarData> &currentNotice() const { return m_current; }
    // The bar's rectangle at rest, in this widget's coordinates.
    QRectF barRect() const;
    // Where the bar is drawn now, sliding in or out.
    QRectF visibleBarRect() const;
    // 0 hidden .. 1 fully shown.
    double presence() const { return m_progress; }
    // The side the bar slides from and to: -1 above (it comes in from there
    // and leaves that way), +1 below (where a swipe down sends it). Kept
    // after the exit has ended, until the next notice.
    int slideSide() const { return m_slideFrom > 0 ? 1 : -1; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void onNotifierChanged();
    void relayout();
    void setProgress(double value);
    void dismissByGesture(DismissDirection direction);
    double releaseVelocity(qint64 releaseTime) const;

    std::optional<SnackBarData> m_current;
    QVariantAnimation *m_controller = nullptr;
    double m_progress = 0;
    double m_slideFrom = -1; // in bar heights
    // The bottom of a connection strip shown in the pane, which the bar
    // stays below; 0 without one.
    int m_topInset = 0;
    // Where the bar was drawn last: the next step repaints it too.
    QRect m_drawnBar;
    double m_dragOffset = 0;
    DismissDirection m_lastDismissDirection = DismissDirection::Up;
    std::optional<double> m_dragLastY;
    struct Sample {
        qint64 time;
        double y;
    };
    QList<Sample> m_samples;
};

} // namespace nuvra_chat
