#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QKeyEvent;

namespace nuvra_chat
{

// Keys typed while a window's content is built anew. From the old content's
// going until a control of the new one takes the keyboard, no field is there
// for them: Qt hands them to the window, which drops them. The holder keeps
// every key typed in the window meanwhile and hands them, in their order, to
// the first control of the new content that takes the keyboard; should none
// take it in time, to the control the fallback names (none: they go).
class NuvraChatKeyHolder : public QObject
{
    Q_OBJECT
public:
    explicit NuvraChatKeyHolder(std::chrono::milliseconds deadline = std::chrono::seconds(30),
                                QObject *parent = nullptr);
    ~NuvraChatKeyHolder() override;

    // Holds the keys typed in `window` (a top-level window) from now on.
    // Held keys of an earlier content stay held.
    void hold(QWidget *window);
    // The new content is there: the first of its controls to take the
    // keyboard gets the held keys. `fallback` is asked at the deadline.
    void handTo(QWidget *content, std::function<QWidget *()> fallback);
    bool isHolding() const { return m_holding; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool inWindow(QObject *object) const;
    // Hands the held keys to `target` (once the event that found it is done)
    // and stops holding.
    void releaseTo(QWidget *target);
    void release();

    QPointer<QWidget> m_window;
    QPointer<QWidget> m_content;
    QPointer<QWidget> m_target;
    std::function<QWidget *()> m_fallback;
    std::vector<std::unique_ptr<QKeyEvent>> m_keys;
    QTimer m_deadline;
    bool m_holding = false;
    bool m_releasing = false;
};

} // namespace nuvra_chat
