// The hands of a whole-app scenario: a Qt input plug-in that the real app
// loads only when a scenario asks for it through Qt's own plug-in variables
// (QT_PLUGIN_PATH naming this build folder, and
// QT_QPA_GENERIC_PLUGINS=nuvrascenariodriver:<socket>). It listens on that
// local socket and does what a user does, on widgets found by object name:
// types into a field, clicks a button, and says whether a widget is shown.
// The app itself has no part in it.
//
// One request a line, its words separated by tabs; one answer a line:
//   shown <name>          "yes" when a widget of that name is visible, else "no"
//   enabled <name>        "yes" when it is visible and takes input, else "no"
//   type <name> <text>    keys for the text into a visible, enabled field
//                         (one line or several): "ok" or "no"
//   text <name>           what a visible widget says: a field's text, else its
//                         "text" property, else its accessible name
//   click <name>          a click on a visible, enabled button: "ok" or "no"
//   tap <name>            the left button pressed and let go at the middle of
//                         a visible, enabled widget (a painted row): "ok" or "no"
//   focus <name>          the keyboard to a visible, enabled widget, as a click
//                         into a field gives it: "ok" or "no"
//   focused               the name of the widget that has the keyboard (empty: none)
//   focused-id            the widget a key typed now reaches (the active window's
//                         focus widget, "0" for none), told from any other:
//                         its address (and in a text with links, where its
//                         selection starts) and its name, to see that a key
//                         moved it
//   keys <name> <keys>    a key combination ("Ctrl+Q") pressed on a visible widget,
//                         as the keyboard delivers it (shortcuts first): "ok" or "no"
//   keyboard <text>       keys for the text typed on the keyboard: each goes to
//                         the window that has the keyboard (else the first shown)
//                         and there to whatever takes it: "ok", or "no" without
//                         a window
//   close <name>          closes a visible window as its title bar's close
//                         button does: "ok" or "no"
//   grab <name> <file>    the window that holds a visible widget of that name,
//                         as drawn now, saved as a PNG file: "ok" or "no"
//   names                 the names of every visible widget, tab-separated (for failure reports)
//   window <name>         the window system's id of the window that holds a
//                         visible widget of that name (an X window's number),
//                         empty when none
//   column <prefix>       the names of the visible widgets whose name starts
//                         with the prefix and that show at least in part, from
//                         the top of their window down, tab-separated
//   current <prefix>      the name of the visible widget whose name starts with
//                         the prefix and that carries the keyboard's mark
//                         (its "keyboardCurrent" property), empty when none
//   popup                 the open popup menu's active item's text (empty: no
//                         item active), or "none" without an open menu
// "keys" and "close" act just after their answer is sent: either may end the app.
#include <QAbstractButton>
#include <QApplication>
#include <QGenericPlugin>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>

namespace nuvra_chat_scenario_driver
{

template <typename W> W *shownWidget(const QString &name, bool needsEnabled)
{
    for (QWidget *widget : QApplication::allWidgets()) {
        if (widget->objectName() != name || !widget->isVisible() || (needsEnabled && !widget->isEnabled()))
            continue;
        if (auto *typed = qobject_cast<W *>(widget))
            return typed;
    }
    return nullptr;
}

QByteArray typeInto(const QString &name, const QString &text)
{
    QWidget *field = shownWidget<QLineEdit>(name, true);
    if (!field)
        field = shownWidget<QPlainTextEdit>(name, true);
    if (!field)
        return "no";
    // Key by key, as typing reaches the field (the field reports each as an edit).
    for (const QChar character : text) {
        const int key = character.toUpper().unicode();
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(character));
        QCoreApplication::sendEvent(field, &press);
        QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(character));
        QCoreApplication::sendEvent(field, &release);
    }
    return "ok";
}

QByteArray textOf(const QString &name)
{
    QWidget *widget = shownWidget<QWidget>(name, false);
    if (!widget)
        return "";
    QString said;
    if (auto *line = qobject_cast<QLineEdit *>(widget))
        said = line->text();
    else if (auto *lines = qobject_cast<QPlainTextEdit *>(widget))
        said = lines->toPlainText();
    else if (const QVariant text = widget->property("text"); text.isValid())
        said = text.toString();
    else
        said = widget->accessibleName();
    // One answer is one line.
    return said.simplified().toUtf8();
}

QByteArray clickOn(const QString &name)
{
    QAbstractButton *button = shownWidget<QAbstractButton>(name, true);
    if (!button)
        return "no";
    button->click();
    return "ok";
}

QByteArray tapOn(const QString &name)
{
    QWidget *widget = shownWidget<QWidget>(name, true);
    if (!widget)
        return "no";
    const QPointF middle = QRectF(widget->rect()).center();
    const QPointF global = widget->mapToGlobal(middle);
    QMouseEvent press(QEvent::MouseButtonPress, middle, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, middle, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &release);
    return "ok";
}

QByteArray focusOn(const QString &name)
{
    QWidget *widget = shownWidget<QWidget>(name, true);
    if (!widget)
        return "no";
    widget->activateWindow();
    widget->setFocus(Qt::MouseFocusReason);
    return "ok";
}

QWidget *keyboardWidget()
{
    // The window's own focus widget when no window is active (a platform
    // with no window manager may activate none).
    QWidget *focused = QApplication::focusWidget();
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (!focused && top->isVisible())
            focused = top->focusWidget();
    }
    return focused;
}

QByteArray focusedName()
{
    QWidget *focused = keyboardWidget();
    return focused ? focused->objectName().toUtf8() : QByteArray();
}

QByteArray focusedIdentity()
{
    // Only a widget of the active window: where a key typed now goes.
    QWidget *focused = QApplication::focusWidget();
    QByteArray identity = QByteArray::number(quintptr(focused), 16);
    // A text whose links Tab reaches one by one: which of them.
    if (auto *label = qobject_cast<QLabel *>(focused))
        identity += ':' + QByteArray::number(label->selectionStart());
    return identity + ' ' + (focused ? focused->objectName().toUtf8() : QByteArray());
}

QByteArray pressKeys(const QString &name, const QString &keys)
{
    QPointer<QWidget> widget = shownWidget<QWidget>(name, true);
    const QKeySequence sequence(keys);
    if (!widget || sequence.isEmpty())
        return "no";
    const QKeyCombination combination = sequence[0];
    QTimer::singleShot(0, widget, [widget, combination] {
        QTest::keyClick(widget, combination.key(), combination.keyboardModifiers());
    });
    return "ok";
}

QByteArray typeOnKeyboard(const QString &text)
{
    QWindow *window = QGuiApplication::focusWindow();
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (!window && top->isVisible() && top->windowHandle())
            window = top->windowHandle();
    }
    if (!window)
        return "no";
    // Through the window system, as a key reaches the app: the window hands
    // it to its focus widget, or keeps it when it has none.
    for (const QChar character : text) {
        const auto key = Qt::Key(character.toUpper().unicode());
        QTest::sendKeyEvent(QTest::Press, window, key, QString(character), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, window, key, QString(character), Qt::NoModifier);
    }
    return "ok";
}

QByteArray closeWindow(const QString &name)
{
    QWidget *widget = shownWidget<QWidget>(name, false);
    if (!widget || !widget->isWindow())
        return "no";
    QTimer::singleShot(0, widget, &QWidget::close);
    return "ok";
}

QByteArray grabWindow(const QString &name, const QString &file)
{
    QWidget *widget = shownWidget<QWidget>(name, false);
    if (!widget)
        return "no";
    // What a user sees: layouts still waiting for the event loop are settled.
    for (int pass = 0; pass < 3; ++pass)
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    return widget->window()->grab().save(file, "PNG") ? "ok" : "no";
}

QByteArray windowOf(const QString &name)
{
    QWidget *widget = shownWidget<QWidget>(name, false);
    return widget ? QByteArray::number(quint64(widget->window()->winId())) : QByteArray();
}

// The shown widgets named with the prefix, from the top of their window down.
QList<QWidget *> shownWithPrefix(const QString &prefix)
{
    QList<QWidget *> found;
    for (QWidget *widget : QApplication::allWidgets()) {
        if (widget->isVisible() && widget->objectName().startsWith(prefix) && !widget->visibleRegion().isEmpty())
            found.append(widget);
    }
    std::sort(found.begin(), found.end(), [](QWidget *a, QWidget *b) {
        return a->mapTo(a->window(), QPoint(0, 0)).y() < b->mapTo(b->window(), QPoint(0, 0)).y();
    });
    return found;
}

QByteArray columnOf(const QString &prefix)
{
    QStringList names;
    for (QWidget *widget : shownWithPrefix(prefix))
        names.append(widget->objectName());
    return names.join(QLatin1Char('\t')).toUtf8();
}

QByteArray currentOf(const QString &prefix)
{
    for (QWidget *widget : QApplication::allWidgets()) {
        if (widget->isVisible() && widget->objectName().startsWith(prefix) &&
            widget->property("keyboardCurrent").toBool())
            return widget->objectName().toUtf8();
    }
    return "";
}

QByteArray activePopupItem()
{
    auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
    if (!menu || !menu->isVisible())
        return "none";
    return menu->activeAction() ? menu->activeAction()->text().toUtf8() : QByteArray();
}

QByteArray answer(const QByteArray &line)
{
    const QStringList words = QString::fromUtf8(line).split(QLatin1Char('\t'));
    const QString command = words.value(0);
    if (command == QLatin1String("shown") && words.size() == 2)
        return shownWidget<QWidget>(words[1], false) ? "yes" : "no";
    if (command == QLatin1String("enabled") && words.size() == 2)
        return shownWidget<QWidget>(words[1], true) ? "yes" : "no";
    if (command == QLatin1String("type") && words.size() == 3)
        return typeInto(words[1], words[2]);
    if (command == QLatin1String("text") && words.size() == 2)
        return textOf(words[1]);
    if (command == QLatin1String("click") && words.size() == 2)
        return clickOn(words[1]);
    if (command == QLatin1String("tap") && words.size() == 2)
        return tapOn(words[1]);
    if (command == QLatin1String("focus") && words.size() == 2)
        return focusOn(words[1]);
    if (command == QLatin1String("focused") && words.size() == 1)
        return focusedName();
    if (command == QLatin1String("focused-id") && words.size() == 1)
        return focusedIdentity();
    if (command == QLatin1String("keys") && words.size() == 3)
        return pressKeys(words[1], words[2]);
    if (command == QLatin1String("keyboard") && words.size() == 2)
        return typeOnKeyboard(words[1]);
    if (command == QLatin1String("close") && words.size() == 2)
        return closeWindow(words[1]);
    if (command == QLatin1String("grab") && words.size() == 3)
        return grabWindow(words[1], words[2]);
    if (command == QLatin1String("window") && words.size() == 2)
        return windowOf(words[1]);
    if (command == QLatin1String("column") && words.size() == 2)
        return columnOf(words[1]);
    if (command == QLatin1String("current") && words.size() == 2)
        return currentOf(words[1]);
    if (command == QLatin1String("popup") && words.size() == 1)
        return activePopupItem();
    if (command == QLatin1String("names") && words.size() == 1) {
        QStringList names;
        for (QWidget *widget : QApplication::allWidgets()) {
            if (widget->isVisible() && !widget->objectName().isEmpty())
                names.append(widget->objectName());
        }
        names.sort();
        names.removeDuplicates();
        return names.join(QLatin1Char('\t')).toUtf8();
    }
    return "error: unknown request";
}

class ScenarioDriver : public QObject
{
public:
    explicit ScenarioDriver(const QString &socketPath)
    {
        // Never takes over a socket that is there already (bind refuses it;
        // the access options would replace it): the first process that
        // loads the driver keeps it. The socket lies in the scenario's
        // private folder.
        if (!m_server.listen(socketPath)) {
            qWarning("The scenario driver cannot listen on its socket: %s", qUtf8Printable(m_server.errorString()));
            return;
        }
        connect(&m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QLocalSocket::readyRead, socket, [socket] {
                    while (socket->canReadLine()) {
                        const QByteArray line = socket->readLine().trimmed();
                        socket->write(answer(line) + '\n');
                        socket->flush();
                    }
                });
            }
        });
    }

private:
    QLocalServer m_server;
};

class ScenarioDriverPlugin : public QGenericPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "nuvra_chat_scenario_driver.json")
public:
    // `socketPath` is what follows the plug-in's name in QT_QPA_GENERIC_PLUGINS
    // ("nuvrascenariodriver:<socket>"): where the scenario listens for us.
    QObject *create(const QString &key, const QString &socketPath) override
    {
        if (key.compare(QLatin1String("nuvrascenariodriver"), Qt::CaseInsensitive) != 0 || socketPath.isEmpty())
            return nullptr;
        return new ScenarioDriver(socketPath);
    }
};

} // namespace nuvra_chat_scenario_driver

#include "nuvra_chat_scenario_driver.moc"
