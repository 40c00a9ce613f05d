#pragma once

#include "shell/nuvra_chat_shell/kit/nuvra_chat_overlay_host.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <optional>

class QAbstractButton;
class QScrollArea;

namespace nuvra_chat
{

// The one presenter of dialogs and bottom sheets: a title, a description,
// a content view and a row of actions in one body layout, with one width
// rule and one height rule for both forms. Content and actions close it
// with OverlayHost::close(widget, value).
class UnifiedOverlay
{
public:
    struct Options {
        std::optional<QString> title{};
        std::optional<QString> description{};
        // Shown instead of `description` when given; it takes the
        // description's text style.
        QWidget *descriptionWidget = nullptr;
        QWidget *content = nullptr;
        // The content takes all remaining height (and scrolls by itself).
        bool expandContent = false;
        QList<QWidget *> actions{};
        Qt::Alignment actionsAlignment = Qt::AlignHCenter;
        // One of the actions that Enter presses when the focused control
        // has no use for the key.
        QAbstractButton *defaultAction = nullptr;
        bool asDialog = false;
        // The element key of the overlay's box.
        QString key{};
    };

    // Shows the overlay over `from`'s window; the layer completes with the
    // value it is closed with, none when dismissed (barrier, Escape).
    static OverlayLayer *present(QWidget *from, Options options);
    static QCoro::Task<std::optional<QVariant>> show(QWidget *from, Options options);

    // The height limit of both forms for a window height.
    static double maxContentHeight(double windowHeight, double topInset = 0);
    // The width limit of both forms for a window width.
    static double widthLimit(double windowWidth);

    static constexpr double outerInsetX = 25;
    static constexpr double outerInsetY = 72;
    static constexpr double bodyPadding = 25;
    static constexpr double radius = 24;
};

namespace detail
{

// The rounded box in the surface colour that holds an overlay's body.
class OverlayFrame : public QWidget
{
    Q_OBJECT
public:
    OverlayFrame(QWidget *body, bool scrolls, bool hasActions, QWidget *parent = nullptr);

    // The box for a window size, as a dialog or as a sheet.
    QRect placeAsDialog(const QSize &host) const;
    QRect placeAsSheet(const QSize &host) const;
    QWidget *body() const { return m_body; }
    bool expands() const { return !m_scrolls; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QSize boxSize(double maxWidth, double maxHeight, double minWidth) const;

    QWidget *m_body;
    QScrollArea *m_scroll = nullptr;
    bool m_scrolls;
    bool m_hasActions;
};

} // namespace detail

} // namespace nuvra_chat
