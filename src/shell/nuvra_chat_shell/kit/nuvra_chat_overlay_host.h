#pragma once

#include "core/nuvra_chat_async.h"

#include <QColor>
#include <QEasingCurve>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <optional>

class QVariantAnimation;

namespace nuvra_chat
{

class OverlayLayer;

// One per window: shows every dialog, sheet, menu and pushed page as a
// layer of child widgets over the window's content. No nested event loops:
// a layer completes its result when it is closed.
class OverlayHost : public QWidget
{
    Q_OBJECT
public:
    enum class Transition { Fade, SlideUp };

    struct LayerOptions {
        // Part of the layer's objectName, after its stable id.
        QString key{};
        // Painted over the window below; transparent draws nothing but
        // still takes the pointer.
        QColor barrierColor = Qt::transparent;
        // A click on the barrier closes the layer without a value.
        bool barrierDismissible = true;
        bool escapeCloses = true;
        Transition transition = Transition::Fade;
        int enterMs = 150;
        int exitMs = 150;
        QEasingCurve enterCurve = QEasingCurve::OutCubic;
        QEasingCurve exitCurve = QEasingCurve::InCubic;
        // Where the content goes for a host size; the whole host when empty.
        std::function<QRect(const QSize &host, QWidget *content)> placement{};
        // A full page pushed over the window (one a back swipe can close).
        bool page = false;
        // The widget the layer was opened from: closeLayersOpenedFrom() on
        // it or on one of its ancestors closes the layer.
        QWidget *opener = nullptr;
    };

    ~OverlayHost() override;

    // The host of the widget's window, made on first use.
    static OverlayHost *of(QWidget *widget);
    // The layer that holds a widget, if any.
    static OverlayLayer *layerOf(const QWidget *widget);
    // Closes the layer holding `inside` with a value (none: dismissed);
    // false when the widget is in no layer.
    static bool close(const QWidget *inside, std::optional<QVariant> value = std::nullopt);
    // Closes (without a value) every open layer opened from `owner` or from
    // a widget inside it, and the layers opened from those layers. A view
    // that goes while its window stays calls it first: the layers' actions
    // reach services that may go with the view.
    static void closeLayersOpenedFrom(const QWidget *owner);

    // Shows `content` (it becomes the layer's child) on top of every layer.
    OverlayLayer *push(QWidget *content, LayerOptions options);
    // The open layers, bottom first; closing ones are left out.
    QList<OverlayLayer *> layers() const;
    OverlayLayer *topLayer() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    friend class OverlayLayer;
    explicit OverlayHost(QWidget *window);
    void layerClosed(OverlayLayer *layer);
    void layerGone(OverlayLayer *layer);
    void keepFocusInTopLayer(QWidget *now);

    QList<OverlayLayer *> m_layers;
    int m_nextId = 1;
};

// One dialog, sheet, menu or page over the window.
class OverlayLayer : public QWidget
{
    Q_OBJECT
public:
    ~OverlayLayer() override;

    int id() const { return m_id; }
    QWidget *content() const { return m_content; }
    const OverlayHost::LayerOptions &options() const { return m_options; }
    bool isClosing() const { return m_closing; }
    // How far the enter (or exit) transition has come: 0 hidden, 1 shown.
    double presence() const { return m_presence; }
    QRect contentRect() const;
    // Whether `owner` is the opener or one of the opener's ancestors (as
    // they were when the layer opened, while they still exist).
    bool wasOpenedFrom(const QWidget *owner) const;

    // Completes the result and plays the exit; later calls do nothing.
    void close(std::optional<QVariant> value = std::nullopt);
    // The value the layer was closed with; none when dismissed.
    QCoro::Task<std::optional<QVariant>> result() const;
    Completion<std::optional<QVariant>> completion() const { return m_completion; }

    // Places the content again (after its size hints changed).
    void relayout();

signals:
    void closed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    friend class OverlayHost;
    OverlayLayer(int id, QWidget *content, OverlayHost::LayerOptions options, OverlayHost *host);
    void setPresence(double presence);
    void focusFirst();
    QList<QWidget *> focusChain() const;

    int m_id;
    QPointer<QWidget> m_content;
    OverlayHost::LayerOptions m_options;
    QPointer<QWidget> m_focusBefore;
    QList<QPointer<QWidget>> m_openers;
    QVariantAnimation *m_animation = nullptr;
    double m_presence = 0;
    bool m_closing = false;
    bool m_barrierPressed = false;
    Completion<std::optional<QVariant>> m_completion;
};

} // namespace nuvra_chat
