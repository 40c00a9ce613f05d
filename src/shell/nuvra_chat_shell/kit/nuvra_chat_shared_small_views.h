#pragma once

#include "theme/nuvra_chat_app_theme.h"

#include <QList>
#include <QWidget>

#include <functional>

class QBoxLayout;
class QScrollArea;

namespace nuvra_chat
{

class AppActionButton;

// A box in the surface colour with a 1 px outline-variant border, corner
// radius 14 and 12 px of inner spacing, holding one child.
class CardSurface : public QWidget
{
    Q_OBJECT
public:
    explicit CardSurface(QWidget *child, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// An icon, a title and a message on a card: the failed state of a pane.
class EmptyPaneCard : public CardSurface
{
    Q_OBJECT
public:
    EmptyPaneCard(char32_t icon, const QString &title, const QString &message, QWidget *parent = nullptr);
};

// A large icon over a centred text, in the middle of an empty pane.
class PanePlaceholder : public QWidget
{
    Q_OBJECT
public:
    PanePlaceholder(char32_t icon, const QString &text, QWidget *parent = nullptr);
};

// An icon beside selectable text on a faint rounded box.
class StatusBanner : public QWidget
{
    Q_OBJECT
public:
    StatusBanner(char32_t icon, const QString &text, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// The full-width strip above the messages while the runtime link is down:
// what is wrong, and a Retry at its end when one is offered.
class RuntimeConnectionBanner : public QWidget
{
    Q_OBJECT
public:
    // What it says until told otherwise.
    static const QString text;
    explicit RuntimeConnectionBanner(QWidget *parent = nullptr);

    void setText(const QString &text);
    const QString &shownText() const { return m_text; }
    // What Retry (object name "nuvra_chat-banner-retry-runtime-button") does.
    void setRetryAction(std::function<void()> action);
    // Retry shows at the end while offered; disabled, it ignores taps.
    void setRetryOffered(bool offered, bool enabled);
    AppActionButton *retryButton() const { return m_retry; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // The room the text leaves Retry at the end.
    double retryRoom() const;
    void placeRetry();

    QString m_text;
    std::function<void()> m_retryAction;
    AppActionButton *m_retry = nullptr;
};

// A row that is placed by `alignment` across the whole width when it fits
// and scrolls sideways when it does not, keeping `padding` at both ends.
class AdaptiveCenterRow : public QWidget
{
    Q_OBJECT
public:
    AdaptiveCenterRow(const QList<QWidget *> &children, double spacing, Qt::Alignment alignment, double padding,
                      QWidget *parent = nullptr);

    QScrollArea *scrollArea() const { return m_scroll; }
    bool isEmptyRow() const { return m_empty; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QScrollArea *m_scroll = nullptr;
    bool m_empty = false;
};

// Paints the corners outside a rounded rectangle in a given colour over its
// parent's children, so that a pane with rounded corners clips what it
// holds without jagged edges. It takes no input.
class RoundedCorners : public QWidget
{
    Q_OBJECT
public:
    RoundedCorners(QWidget *pane, double radius, std::function<QColor()> outsideColor);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    double m_radius;
    std::function<QColor()> m_outsideColor;
};

// Keeps a stock widget's font and text colour (and so its children's) on a
// style of the theme across theme changes.
void followTextStyle(QWidget *widget, std::function<TextStyle(const AppTheme &)> style);

} // namespace nuvra_chat
