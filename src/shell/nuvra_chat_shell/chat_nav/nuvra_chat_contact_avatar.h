#pragma once

#include "utils/nuvra_chat_image_loader.h"

#include <QCoro/QCoroTask>
#include <QHash>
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

class NuvraChatDataController;

// One avatar to draw: a person's circle or a group's rounded square.
struct ContactAvatarFace {
    QString title;
    QString initials;
    QString avatarURL;
    QString jid;
    bool isGroup = false;
};

// Turns an avatar reference that only a web-page runtime understands into
// an address that loads, and forgets a contact's resolved address when it
// failed to load (it may have expired).
struct AvatarReferenceResolver {
    std::function<QCoro::Task<QString>(QString reference)> resolve;
    std::function<void(const QString &jid)> invalidate;
};

// Draws contact avatars: the initials (or a group symbol) on a tinted disc,
// and the contact's picture over it once it has loaded. Pictures load
// through the app's one image loader and never block painting: a picture
// not yet in memory is asked for and the view repaints when it arrives. A
// picture that fails is tried once more (a reference resolved anew); after
// a second failure the initials stay for good.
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
    // Without one, references are never shown.
    void setReferenceResolver(AvatarReferenceResolver resolver);
    // Drops pending loads (a view that goes away keeps none alive).
    void clear();

private:
    std::function<QString(const QString &)> m_urlForJid;
    std::function<void()> m_repaint;
    struct Pending {
        ImageTicket ticket;
        std::shared_ptr<bool> done;
    };
    struct Resolution {
        QString address;
        bool done = false;
        quint64 generation = 0;
    };
    // The address to load for `address` (a reference resolved), or nothing yet.
    std::optional<QString> loadableAddress(const QString &address);
    void loadFailed(const QString &address);

    AvatarReferenceResolver m_resolver;
    std::unordered_map<QString, Pending> m_pending;
    std::unordered_map<QString, Resolution> m_resolutions;
    quint64 m_resolutionGeneration = 0;
    QHash<QString, int> m_errors;
    QSet<QString> m_failed;
    // Resolutions finishing after the painter has gone leave it alone.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
};

// The data controller's resolution of avatar references; it must outlive
// the painters it is handed to (a guarded pointer: afterwards references
// resolve to nothing).
AvatarReferenceResolver avatarReferenceResolverFor(NuvraChatDataController &controller);

// Whether a picture address can be shown: http, https, data or a local file.
bool isLoadableAvatarAddress(const QString &address);

} // namespace nuvra_chat
