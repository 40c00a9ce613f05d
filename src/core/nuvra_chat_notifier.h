#pragma once

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace nuvra_chat {

// An observable model: emits changed() after every change.
class ChangeNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    void notifyListeners() { emit changed(); }

signals:
    void changed();
};

// Re-reads a selected value whenever any of several notifiers changes and
// calls back only when the value differs from the last one it saw (V needs
// operator==). The first value is read at construction and not reported.
template <typename V>
class Selector {
public:
    Selector(const QList<ChangeNotifier *> &sources, std::function<V()> select,
             std::function<void(const V &)> onChanged)
        : m_state(std::make_shared<State>())
    {
        m_state->select = std::move(select);
        m_state->onChanged = std::move(onChanged);
        m_state->value = m_state->select();
        listen(sources);
    }
    ~Selector() { disconnectAll(); }
    Selector(const Selector &) = delete;
    Selector &operator=(const Selector &) = delete;

    const V &value() const { return m_state->value; }

    // Listens to other sources from now on (the old ones no longer call
    // back) and re-reads the value without reporting it: whoever replaced
    // the sources shows the new value itself.
    void rebind(const QList<ChangeNotifier *> &sources)
    {
        disconnectAll();
        listen(sources);
        m_state->value = m_state->select();
    }

private:
    void listen(const QList<ChangeNotifier *> &sources)
    {
        std::weak_ptr<State> weak = m_state;
        for (ChangeNotifier *source : sources) {
            m_connections.append(QObject::connect(source, &ChangeNotifier::changed, source, [weak] {
                if (auto state = weak.lock())
                    state->recheck();
            }));
        }
    }
    void disconnectAll()
    {
        for (const auto &c : m_connections)
            QObject::disconnect(c);
        m_connections.clear();
    }

    struct State {
        std::function<V()> select;
        std::function<void(const V &)> onChanged;
        V value;
        void recheck()
        {
            V next = select();
            if (next == value)
                return;
            value = std::move(next);
            if (onChanged)
                onChanged(value);
        }
    };
    std::shared_ptr<State> m_state;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace nuvra_chat
