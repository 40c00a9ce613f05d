#pragma once

#include "utils/nuvra_chat_image_loader.h"

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

class QPainter;

namespace nuvra_chat
{

class NuvraChatDataController;

// The picture layer of a contact avatar: resolves an avatar address or a
// browser avatar reference through the data controller, offers only
// complete pictures, and after a load error resolves and loads once more
// (the controller forgets the address it handed out for that contact).
// Views lay it over their initials and repaint on changed().
class ResolvedContactAvatarImage : public QObject
{
    Q_OBJECT
public:
    explicit ResolvedContactAvatarImage(QObject *parent = nullptr);

    // New inputs; another reference or controller resets the retry.
    void setInputs(const QString &avatarRef, NuvraChatDataController *controller, double size);

    // The complete picture, or a null image (the initials show).
    const QImage &image() const { return m_image; }
    int errorRetries() const { return m_errorRetries; }
    // The address shown now ("" while a reference waits for its resolution).
    const QString &value() const { return m_value; }
    // Draws the picture clipped to a circle when there is one.
    void paint(QPainter &painter, const QRectF &rect) const;

    // Whether an address may be shown as an avatar picture.
    static bool isShowableAddress(const QString &value);

signals:
    void changed();

private:
    void syncFuture();
    void show(const QString &value);
    void handleImageError();

    QString m_avatarRef;
    QString m_inputRef;
    QPointer<NuvraChatDataController> m_controller;
    double m_size = 0;
    QString m_value;
    QImage m_image;
    int m_errorRetries = 0;
    quint64 m_generation = 0;
    ImageTicket m_ticket;
};

} // namespace nuvra_chat
