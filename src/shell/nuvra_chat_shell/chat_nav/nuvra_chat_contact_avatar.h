#pragma once

#include "utils/nuvra_chat_image_loader.h"

#include <QImage>
#include <QRectF>
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <unordered_map>

class QPainter;

namespace nuvra_chat
{

// One avatar to draw: a person's circle or a group's rounded square.
struct ContactAvatarFace {
    QString title;
    QString initials;
    QString avatarURL;
    QString jid;
    bool isGroup = false;
};

// Draws contact avatars: the initials (or a group symbol) on a tinted disc,
// and the contact's picture over it once it has loaded. Pictures load
// through the app's one image loader and never block painting: a picture
// not yet in memory is asked for and the view repaints when it arrives; a
// failed picture leaves the initials for good.
class ContactAvatarPainter
{
public:
    // urlForJid: the avatar address of a WhatsApp id when it has none
    // (may be empty). repaint: called when a picture has arrived.
    ContactAvatarPainter(std::function<QString(const QString &)> urlForJid, std::function<void()> repaint);

    void paint(QPainter &painter, const QRectF &rect, const ContactAvatarFace &face);
    // The fallback alone (also for rows that never load pictures).
    static void paintFallback(QPainter &painter, const QRectF &rect, const ContactAvatarFace &face);
    // The address a face loads: its own, else the one of its jid.
    QString addressFor(const ContactAvatarFace &face) const;

    void setUrlForJid(std::function<QString(const QString &)> urlForJid);
    // Drops pending loads (a view that goes away keeps none alive).
    void clear();

private:
    std::function<QString(const QString &)> m_urlForJid;
    std::function<void()> m_repaint;
    struct Pending {
        ImageTicket ticket;
        std::shared_ptr<bool> done;
    };
    std::unordered_map<QString, Pending> m_pending;
    QSet<QString> m_failed;
};

// Whether a picture address can be shown: http, https or a local file.
bool isLoadableAvatarAddress(const QString &address);

} // namespace nuvra_chat
