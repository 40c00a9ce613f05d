/*
 * Collects key events through an application-wide event filter and replays them later to one
 * widget. hold() starts the collecting and the deadline, handTo() names the content to watch, and
 * a focus event inside it or the deadline leads to releaseTo(), which queues release(). m_holding
 * is true while the filter is installed; m_releasing marks the gap between choosing the target and
 * the replay.
 */
#include "nuvra_chat_key_holder.h"

#include <QApplication>
#include <QKeyEvent>

namespace nuvra_chat
{

NuvraChatKeyHolder::NuvraChatKeyHolder(std::chrono::milliseconds deadline, QObject *parent) : QObject(parent)
{
    m_deadline.setSingleShot(true);
    m_deadline.setInterval(deadline);
    // The deadline counts from hold(), not from handTo(): if it passes before a fallback is set,
    // the target is null and the held keys are dropped.
    connect(&m_deadline, &QTimer::timeout, this, [this] { releaseTo(m_fallback ? m_fallback() : nullptr); });
}

NuvraChatKeyHolder::~NuvraChatKeyHolder()
{
    if (m_holding)
        qApp->removeEventFilter(this);
}

void NuvraChatKeyHolder::hold(QWidget *window)
{
    if (!window)
        return;
    m_window = window;
    m_content = nullptr;
    m_target = nullptr;
    m_fallback = {};
    m_releasing = false;
    if (!std::exchange(m_holding, true))
        qApp->installEventFilter(this);
    m_deadline.start();
}

void NuvraChatKeyHolder::handTo(QWidget *content, std::function<QWidget *()> fallback)
{
    if (!m_holding)
        return;
    m_content = content;
    m_fallback = std::move(fallback);
    // The keyboard may have landed in it already.
    QWidget *focused = m_window ? m_window->focusWidget() : nullptr;
    if (content && focused && focused != content && content->isAncestorOf(focused))
        releaseTo(focused);
}

// An application filter also sees events of objects that are no widgets, such as the native
// window; those give false here and pass on.
bool NuvraChatKeyHolder::inWindow(QObject *object) const
{
    const QWidget *widget = object->isWidgetType() ? static_cast<QWidget *>(object) : nullptr;
    return widget && m_window && widget->window() == m_window;
}

bool NuvraChatKeyHolder::eventFilter(QObject *watched, QEvent *event)
{
    if (!m_holding)
        return false;
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        if (!inWindow(watched))
            return false;
        // The control has the keyboard: what was held goes to it first, and
        // this key after it.
        if (m_releasing) {
            release();
            return false;
        }
        const auto *key = static_cast<QKeyEvent *>(event);
        // Copied because Qt's event does not outlive its delivery; returning true then keeps the
        // original from the widget.
        m_keys.push_back(std::make_unique<QKeyEvent>(key->type(), key->key(), key->modifiers(), key->nativeScanCode(),
                                                     key->nativeVirtualKey(), key->nativeModifiers(), key->text(),
                                                     key->isAutoRepeat(), key->count()));
        return true;
    }
    case QEvent::FocusIn: {
        auto *widget = watched->isWidgetType() ? static_cast<QWidget *>(watched) : nullptr;
        if (widget && m_content && widget != m_content && m_content->isAncestorOf(widget) && inWindow(widget))
            releaseTo(widget);
        return false;
    }
    default:
        return false;
    }
}

void NuvraChatKeyHolder::releaseTo(QWidget *target)
{
    if (!m_holding || m_releasing)
        return;
    // From here on, another focus change cannot replace the target.
    m_releasing = true;
    m_target = target;
    m_deadline.stop();
    // Once the control has taken the keyboard.
    QTimer::singleShot(0, this, &NuvraChatKeyHolder::release);
}

void NuvraChatKeyHolder::release()
{
    if (!m_holding)
        return;
    // Holding ends before the replay, or the filter would catch the resent keys again.
    m_holding = false;
    m_releasing = false;
    qApp->removeEventFilter(this);
    const std::vector<std::unique_ptr<QKeyEvent>> keys = std::move(m_keys);
    m_keys.clear();
    // A resent key may delete the target: the guarded pointer then turns null and the remaining
    // keys are dropped.
    const QPointer<QWidget> target = m_target;
    m_target = nullptr;
    m_content = nullptr;
    m_fallback = {};
    for (const std::unique_ptr<QKeyEvent> &key : keys) {
        if (!target)
            break;
        QCoreApplication::sendEvent(target, key.get());
    }
}

} // namespace nuvra_chat
