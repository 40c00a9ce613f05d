#pragma once

#include "theme/nuvra_chat_app_theme.h"

#include <QString>

class QImage;
class QWidget;

namespace nuvra_chat::testing
{

// Puts the application on the theme screen tests compare against: the
// default seed, DejaVu Sans (stable metrics) and the given brightness.
void useTestTheme(Brightness brightness = Brightness::Light);

// Saves the widget as it is drawn now to screens/<name>.png in the build
// folder and returns the file's path.
QString saveScreen(QWidget *widget, const QString &name);
// The same for a picture the test painted itself.
QString saveScreen(const QImage &picture, const QString &name);

} // namespace nuvra_chat::testing
