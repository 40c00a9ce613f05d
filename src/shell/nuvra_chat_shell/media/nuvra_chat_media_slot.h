#pragma once

#include "model/nuvra_chat_chat_records.h"

#include <QList>
#include <QRectF>

namespace nuvra_chat
{

// The live part of a media bubble: the place in a laid-out row where a media
// view draws pictures, posters or the audio controls and takes their taps.
// The row's own painting (frame, caption, reply preview) stays beneath it.
struct MediaSlot {
    enum class Kind { image, video, sticker, burst, audio, file };

    Kind kind = Kind::image;
    // Where the view sits, in the owner's coordinates.
    QRectF rect;
    // The bubble frame the view clips its picture to and draws the incoming
    // border over (empty: no frame, as for stickers).
    QRectF frame;
    bool outgoing = false;
    // The message (for a burst: its messages, oldest first).
    QList<NuvraChatMessage> messages;
    // Tiles of a burst in the view's coordinates, and the "+N" count.
    QList<QRectF> tiles;
    int overflow = 0;
    // Taps inside this rectangle of the view belong to the row (a reply
    // preview under an audio bubble's tap area).
    QRectF passThrough;
    // The runtime's token, for a document the app downloads itself.
    QString apiToken;

    const NuvraChatMessage &message() const { return messages.front(); }
    void translate(const QPointF &offset)
    {
        rect.translate(offset);
        frame.translate(offset);
    }
};

} // namespace nuvra_chat
