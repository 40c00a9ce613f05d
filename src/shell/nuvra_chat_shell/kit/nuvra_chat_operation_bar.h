#pragma once

#include <QWidget>

namespace nuvra_chat
{

// The bar in the app-bar colour that carries a row of controls at the bottom
// of the main window (44 px row) and of full pages (56 px row): a 6 px gap,
// the row, and the bottom gap below.
class OperationBar : public QWidget
{
    Q_OBJECT
public:
    OperationBar(QWidget *child, double rowHeight, QWidget *parent = nullptr);

    // The gap to keep below controls at the bottom edge, from the window's
    // bottom safe-area inset (none on the desktop).
    static double actionButtonsBottomInset(double bottomSafeInset = 0);
    // The whole height of a bar with this row height.
    static double effectiveHeight(double rowHeight, double bottomSafeInset = 0);

    QWidget *child() const { return m_child; }
    double rowHeight() const { return m_rowHeight; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *m_child;
    double m_rowHeight;
};

// The thin rule between groups of controls in an operation bar.
class OperationDivider : public QWidget
{
    Q_OBJECT
public:
    explicit OperationDivider(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace nuvra_chat
