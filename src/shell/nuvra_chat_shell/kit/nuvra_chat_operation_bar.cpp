/*
 * Lays out a fixed-height bar around one row of controls, with a bottom inset worked out from a
 * safe-area value, plus a thin vertical divider, both painted in theme colours.
 */
#include "nuvra_chat_operation_bar.h"

#include "theme/nuvra_chat_theme_controller.h"

#include <QPainter>
#include <QVBoxLayout>

#include <cmath>

namespace nuvra_chat
{

OperationBar::OperationBar(QWidget *child, double rowHeight, QWidget *parent)
    : QWidget(parent), m_child(child), m_rowHeight(rowHeight)
{
    auto *layout = new QVBoxLayout(this);
    const int bottom = static_cast<int>(std::round(actionButtonsBottomInset()));
    layout->setContentsMargins(0, 6, 0, bottom);
    layout->setSpacing(0);
    if (child) {
        child->setParent(this);
        child->setFixedHeight(static_cast<int>(std::round(rowHeight)));
        layout->addWidget(child);
    }
    // Fixed even without a child, so an empty bar takes up the same height.
    setFixedHeight(static_cast<int>(std::round(effectiveHeight(rowHeight))));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
}

double OperationBar::actionButtonsBottomInset(double b)
{
    // Examples: 4 gives the minimum 6, 20 gives 15, 41 gives 47, 56 gives 24 and 60 gives 66.
    if (b > 40)
        return (b >= 55.5 && b <= 56) ? 24 : b + 6;
    return std::max(0.75 * b, 6.0);
}

double OperationBar::effectiveHeight(double rowHeight, double bottomSafeInset)
{
    // The 6 is the layout's top margin in the constructor; change both together.
    return rowHeight + 6 + actionButtonsBottomInset(bottomSafeInset);
}

void OperationBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), appTheme().barColor);
}

OperationDivider::OperationDivider(QWidget *parent) : QWidget(parent)
{
    // 4 px, a 1.5 px rule, 4 px.
    setFixedSize(10, 20);
    connect(&ThemeController::instance(), &ThemeController::changed, this, qOverload<>(&QWidget::update));
}

void OperationDivider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Centred: (10 - 1.5) / 2 = 4.25. Antialiasing lets the rule cover three quarters of two
    // neighbouring pixel columns.
    painter.fillRect(QRectF(4.25, 0, 1.5, 20), appTheme().colors.outline);
}

} // namespace nuvra_chat
