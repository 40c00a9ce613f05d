#pragma once

#include "theme/nuvra_chat_app_theme.h"

#include <QRect>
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

// How many pixels of the part of the picture are clearly coloured (their
// red, green and blue differ by more than a theme's tinted greys do): a
// colour emoji has many, a black outline none.
int colouredPixels(const QImage &image, const QRect &part);

// How many pixels turned towards a colour from one picture to another of
// the same place: a focus ring in that colour turns dozens, a caret or a
// moved shadow a few.
int pixelsTurnedTowards(const QImage &after, const QImage &before, const QColor &colour);
// The same for the theme's primary colour, the colour of every focus ring.
int pixelsTurnedPrimary(const QImage &focused, const QImage &unfocused);

} // namespace nuvra_chat::testing
