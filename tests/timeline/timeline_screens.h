#pragma once

#include <QDir>
#include <QString>
#include <QWidget>

namespace nuvra_chat::testing
{

// Saves what the widget shows as screens/<name>.png in the build folder, so
// a reviewer can look at each checked state without running the app.
inline QString saveScreen(QWidget *widget, const QString &name)
{
    const QString root = qEnvironmentVariable("NUVRA_CHAT_BUILD_DIR", QDir::currentPath());
    QDir dir(root + QStringLiteral("/screens"));
    dir.mkpath(QStringLiteral("."));
    const QString path = dir.filePath(name + QStringLiteral(".png"));
    widget->grab().save(path);
    return path;
}

} // namespace nuvra_chat::testing
