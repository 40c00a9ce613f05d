/*
 * Stacks layers of child widgets over a window and runs each one from its entry to its deletion.
 * push() builds a layer, shows it and gives it the focus. A layer's close() completes its result,
 * lets the host hand the focus back, and only then plays the exit, after which the host drops the
 * layer and it deletes itself. A layer therefore stays in m_layers while it animates out, and code
 * that needs the open ones goes through layers() or topLayer(). An event filter on the window
 * keeps the host at the window's size and on top of its other children.
 */
#include "nuvra_chat_overlay_host.h"

#include "shell/nuvra_chat_shell/kit/nuvra_chat_app_action_button.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace nuvra_chat
{

OverlayHost::OverlayHost(QWidget *window) : QWidget(window)
{
    setObjectName(QStringLiteral("nuvra_chat-overlay-host"));
    setGeometry(window->rect());
    hide();
    window->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) { keepFocusInTopLayer(now); });
}

OverlayHost::~OverlayHost()
{
    // The layers are destroyed after this part of the host is gone: they
    // must not call back into it, and neither may focus changes meanwhile.
    disconnect(qApp, nullptr, this, nullptr);
    for (OverlayLayer *layer : findChildren<OverlayLayer *>(QString(), Qt::FindDirectChildrenOnly))
        disconnect(layer, nullptr, this, nullptr);
    m_layers.clear();
}

// The host is parented to the top-level window itself, so looking at direct children is enough to
// find it, and the window deletes it.
OverlayHost *OverlayHost::of(QWidget *widget)
{
    if (!widget)
        return nullptr;
    QWidget *window = widget->window();
    if (auto *host = window->findChild<OverlayHost *>(QString(), Qt::FindDirectChildrenOnly))
        return host;
    return new OverlayHost(window);
}

OverlayLayer *OverlayHost::layerOf(const QWidget *widget)
{
    // The walk starts at the widget itself, so a layer passed in counts as its own holder.
    for (const QWidget *w = widget; w; w = w->parentWidget()) {
        if (auto *layer = qobject_cast<OverlayLayer *>(const_cast<QWidget *>(w)))
            return layer;
    }
    return nullptr;
}

bool OverlayHost::close(const QWidget *inside, std::optional<QVariant> value)
{
    OverlayLayer *layer = layerOf(inside);
    if (!layer)
        return false;
    layer->close(std::move(value));
    return true;
}

void OverlayHost::closeLayersOpenedFrom(const QWidget *owner)
{
    if (!owner)
        return;
    // Looked up directly instead of through of(), which would create a host just to find nothing
    // to close.
    auto *host = owner->window()->findChild<OverlayHost *>(QString(), Qt::FindDirectChildrenOnly);
    if (!host)
        return;
    // Bottom first: a layer opened from a layer being closed comes later.
    QList<const QWidget *> closing{owner};
    // layers() returns a copy, so a layer that leaves m_layers while it closes does not upset the
    // loop. For a view P with layer A opened from P and menu B opened from a button in A: A
    // matches P and joins the list, then B matches because A is among its openers.
    for (OverlayLayer *layer : host->layers()) {
        const bool fromClosing = std::any_of(closing.cbegin(), closing.cend(),
                                             [layer](const QWidget *w) { return layer->wasOpenedFrom(w); });
        if (!fromClosing)
            continue;
        closing.append(layer);
        layer->close(std::nullopt);
    }
}

OverlayLayer *OverlayHost::push(QWidget *content, LayerOptions options)
{
    auto *layer = new OverlayLayer(m_nextId++, content, std::move(options), this);
    m_layers.append(layer);
    // layerClosed() turns this on once nothing is open, so a host in use again must clear it to
    // receive the mouse.
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
    setGeometry(parentWidget()->rect());
    show();
    raise();
    layer->setGeometry(rect());
    layer->show();
    layer->raise();
    // The constructor already placed the content once, against the size the layer had before
    // setGeometry(). Only this second pass uses the real host size.
    layer->relayout();
    layer->focusFirst();
    // Catches layers deleted without close(). After a normal exit it makes layerGone() run twice,
    // which is harmless because the pointer is only compared with the list.
    connect(layer, &QObject::destroyed, this, [this, layer] { layerGone(layer); });
    return layer;
}

QList<OverlayLayer *> OverlayHost::layers() const
{
    QList<OverlayLayer *> open;
    for (OverlayLayer *layer : m_layers) {
        if (!layer->isClosing())
            open.append(layer);
    }
    return open;
}

OverlayLayer *OverlayHost::topLayer() const
{
    const QList<OverlayLayer *> open = layers();
    return open.isEmpty() ? nullptr : open.last();
}

// Called from OverlayLayer::close() once the layer is marked as closing, so topLayer() already
// names the layer left beneath. If the focus is in another widget, for example in a menu above a
// closing dialog, it is left alone.
void OverlayHost::layerClosed(OverlayLayer *layer)
{
    // Layers on their way out let the pointer through to what is below.
    if (!topLayer())
        setAttribute(Qt::WA_TransparentForMouseEvents, true);
    QWidget *focus = window()->focusWidget();
    const bool focusWasInside = !focus || focus == layer || layer->isAncestorOf(focus);
    if (!focusWasInside)
        return;
    OverlayLayer *top = topLayer();
    QWidget *before = layer->m_focusBefore;
    // Handed back as from a popup: the control shows its ring again when a
    // key closed the layer.
    if (before && before->isVisible() && (!top || top == before || top->isAncestorOf(before)))
        before->setFocus(Qt::PopupFocusReason);
    else if (top)
        top->focusFirst();
}

void OverlayHost::layerGone(OverlayLayer *layer)
{
    // Closing layers count here too, so the host stays visible until the last exit animation has
    // ended.
    m_layers.removeOne(layer);
    if (m_layers.isEmpty())
        hide();
}

void OverlayHost::keepFocusInTopLayer(QWidget *now)
{
    OverlayLayer *top = topLayer();
    // Popups and other top-level windows have a window() of their own and may keep the focus.
    if (!top || !now || now->window() != window())
        return;
    if (now == top || top->isAncestorOf(now))
        return;
    // Focus that lands below the top layer (a mnemonic, a programmatic
    // setFocus) goes back into it.
    QTimer::singleShot(0, top, [top] {
        // Checked again because this runs on a later pass of the event loop, when the layer may be
        // closing or the focus may already be back inside. With the layer as context, the call is
        // dropped if the layer is deleted first.
        QWidget *focus = top->window()->focusWidget();
        if (!top->isClosing() && focus != top && !top->isAncestorOf(focus))
            top->focusFirst();
    });
}

bool OverlayHost::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget()) {
        if (event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            // Goes over closing layers as well, so that an exit under way follows the new size.
            for (OverlayLayer *layer : std::as_const(m_layers)) {
                layer->setGeometry(rect());
                layer->relayout();
            }
        } else if (event->type() == QEvent::ChildAdded && isVisible()) {
            // Widgets added to the window later would stack above the host.
            QTimer::singleShot(0, this, [this] { raise(); });
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The focus owner is recorded in the initializer list, because push() moves the focus into the
// layer right after construction.
OverlayLayer::OverlayLayer(int id, QWidget *content, OverlayHost::LayerOptions options, OverlayHost *host)
    : QWidget(host), m_id(id), m_content(content), m_options(std::move(options)),
      m_focusBefore(host->window()->focusWidget()), m_defaultAction(m_options.defaultAction)
{
    QString name = QStringLiteral("nuvra_chat-overlay-layer-%1").arg(id);
    if (!m_options.key.isEmpty())
        name += QLatin1Char('-') + m_options.key;
    setObjectName(name);
    setFocusPolicy(Qt::StrongFocus);
    // Keeps the opener and all its ancestors up to the window. Being guarded pointers, they turn
    // null when a widget is deleted, so a later comparison cannot hit a dangling address.
    for (QWidget *w = m_options.opener; w; w = w->parentWidget())
        m_openers.append(w);
    if (m_content) {
        // setParent() hides a widget, hence the explicit show().
        m_content->setParent(this);
        m_content->show();
    }
    m_animation = new QVariantAnimation(this);
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setPresence(value.toDouble()); });
    // The same animation plays both ways and also finishes after the entry. Only the end of an
    // exit may tear the layer down.
    connect(m_animation, &QAbstractAnimation::finished, this, [this] {
        if (!m_closing)
            return;
        hide();
        if (auto *host = qobject_cast<OverlayHost *>(parentWidget()))
            host->layerGone(this);
        deleteLater();
    });
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(m_options.enterMs);
    m_animation->setEasingCurve(m_options.enterCurve);
    setPresence(0);
    m_animation->start();
}

// The resting place, without the slide offset. With no content it is empty, so a press anywhere
// counts as being on the barrier.
QRect OverlayLayer::contentRect() const
{
    if (!m_content)
        return {};
    return m_options.placement ? m_options.placement(size(), m_content) : rect();
}

bool OverlayLayer::wasOpenedFrom(const QWidget *owner) const
{
    // A null owner is refused first, as it would match any opener that has been deleted meanwhile.
    return owner && std::any_of(m_openers.cbegin(), m_openers.cend(),
                                [owner](const QPointer<QWidget> &w) { return w.data() == owner; });
}

void OverlayLayer::relayout()
{
    // Applying the current presence again keeps a running slide or fade at the point it has
    // reached.
    setPresence(m_presence);
}

void OverlayLayer::setPresence(double presence)
{
    m_presence = presence;
    if (m_content) {
        QRect target = contentRect();
        // The content starts just below the bottom edge. In a layer 800 px high with a resting top
        // of 600, presence 0.25 shifts it by 0.75 * 200 = 150 px, to 750.
        if (m_options.transition == OverlayHost::Transition::SlideUp)
            target.translate(0, static_cast<int>(std::round((1.0 - presence) * (height() - target.top()))));
        m_content->setGeometry(target);
        // The effect exists only while the fade is partial and goes at full presence. Setting it
        // replaces any other graphics effect the content carried.
        if (m_options.transition == OverlayHost::Transition::Fade && presence < 1.0) {
            auto *effect = qobject_cast<QGraphicsOpacityEffect *>(m_content->graphicsEffect());
            if (!effect) {
                effect = new QGraphicsOpacityEffect(m_content);
                m_content->setGraphicsEffect(effect);
            }
            effect->setOpacity(presence);
        } else if (qobject_cast<QGraphicsOpacityEffect *>(m_content->graphicsEffect())) {
            m_content->setGraphicsEffect(nullptr);
        }
    }
    update();
}

void OverlayLayer::close(std::optional<QVariant> value)
{
    if (m_closing)
        return;
    // Set before anything else, so that a close() triggered by the completion, the host or the
    // signal returns at once, and so that topLayer() skips this layer.
    m_closing = true;
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    m_completion.complete(std::move(value));
    if (auto *host = qobject_cast<OverlayHost *>(parentWidget()))
        host->layerClosed(this);
    emit closed();
    m_animation->stop();
    m_animation->setStartValue(m_presence);
    m_animation->setEndValue(0.0);
    // Scaled by how far the layer had come in: with exitMs 150 and a presence of 0.4 the exit
    // takes 60 ms. The easing runs over that shorter time.
    m_animation->setDuration(static_cast<int>(std::round(m_options.exitMs * m_presence)));
    m_animation->setEasingCurve(m_options.exitCurve);
    m_animation->start();
}

OverlayLayer::~OverlayLayer()
{
    // A layer that goes without closing (its window goes, the app quits) is
    // dismissed: whoever awaits its result gets none, instead of waiting for
    // ever with every frame of its coroutines kept in memory.
    m_completion.complete(std::nullopt);
}

QCoro::Task<std::optional<QVariant>> OverlayLayer::result() const
{
    // Copied into the coroutine's own frame, since the layer may be deleted while a caller is
    // still waiting here.
    const Completion<std::optional<QVariant>> completion = m_completion;
    co_return co_await completion.wait();
}

void OverlayLayer::paintEvent(QPaintEvent *)
{
    if (m_options.barrierColor.alpha() == 0)
        return;
    QColor barrier = m_options.barrierColor;
    // The barrier fades along with the content: an alpha of 0.5 at presence 0.5 paints 0.25. The
    // clamp covers easing curves that overshoot.
    barrier.setAlphaF(static_cast<float>(barrier.alphaF() * std::clamp(m_presence, 0.0, 1.0)));
    QPainter painter(this);
    painter.fillRect(rect(), barrier);
}

void OverlayLayer::mousePressEvent(QMouseEvent *event)
{
    // Everything outside the content is barrier: it takes the press so that
    // nothing below reacts to it.
    m_barrierPressed = !contentRect().contains(event->position().toPoint());
    event->accept();
}

void OverlayLayer::mouseReleaseEvent(QMouseEvent *event)
{
    const bool onBarrier = !contentRect().contains(event->position().toPoint());
    // Press and release must both fall outside the content, so a drag that starts in the dialog
    // and ends on the barrier does not dismiss it.
    if (m_barrierPressed && onBarrier && m_options.barrierDismissible && event->button() == Qt::LeftButton)
        close(std::nullopt);
    m_barrierPressed = false;
    event->accept();
}

void OverlayLayer::wheelEvent(QWheelEvent *event)
{
    event->accept();
}

void OverlayLayer::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier && m_options.escapeCloses) {
        close(std::nullopt);
        return;
    }
    // Enter reaches the layer when the focused control had no use for it
    // (a time field, a list): it answers the dialog as its OK would.
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    // Enter on the numeric keypad carries KeypadModifier, which is masked out so that both Enter
    // keys act alike.
    if (enter && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && m_defaultAction &&
        m_defaultAction->isVisible() && m_defaultAction->isEnabled()) {
        m_defaultAction->click();
        return;
    }
    // Keys without a use here stop at the layer instead of travelling on to the window's own
    // handlers.
    event->accept();
}

QList<QWidget *> OverlayLayer::focusChain() const
{
    QList<QWidget *> chain;
    // Qt's focus chain is a ring through the whole window, so the walk ends on returning to the
    // layer. Visibility is judged relative to the layer, and widgets that take focus only by click
    // are left out.
    for (QWidget *w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
        if (isAncestorOf(w) && w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            chain.append(w);
    }
    return chain;
}

void OverlayLayer::focusFirst()
{
    // The focus a layer hands out never rests on a destructive action, where
    // Enter would set it off unasked; without another control the layer
    // itself holds it (Tab still reaches every control).
    for (QWidget *candidate : focusChain()) {
        const auto *action = qobject_cast<const AppActionButton *>(candidate);
        if (action && action->options().destructive)
            continue;
        candidate->setFocus(Qt::TabFocusReason);
        return;
    }
    setFocus(Qt::OtherFocusReason);
}

bool OverlayLayer::focusNextPrevChild(bool next)
{
    // Tab and Shift+Tab go round the layer's own controls only.
    const QList<QWidget *> chain = focusChain();
    if (chain.isEmpty()) {
        setFocus(Qt::OtherFocusReason);
        return true;
    }
    const int current = chain.indexOf(window()->focusWidget());
    int target = 0;
    // An index of -1 means the layer itself or something outside its controls has the focus, so
    // the round starts at one end. Otherwise the size is added to keep the sum from going
    // negative: with three controls, Shift+Tab from 0 gives (0 - 1 + 3) % 3 = 2.
    if (current < 0)
        target = next ? 0 : static_cast<int>(chain.size()) - 1;
    else
        target = (current + (next ? 1 : -1) + static_cast<int>(chain.size())) % static_cast<int>(chain.size());
    chain.at(target)->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

} // namespace nuvra_chat
