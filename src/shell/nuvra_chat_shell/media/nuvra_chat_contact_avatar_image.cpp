/*
 * Input flows from setInputs through syncFuture, which asks the controller for an address, to
 * show, which decodes a data address on the spot or hands other kinds to the shared image loader.
 * Work that ends later carries the generation it started with and is dropped once syncFuture has
 * raised m_generation. Both ways of loading report failure to handleImageError, which allows one
 * more round for the same inputs. The old picture stays in place while a new one loads.
 */
#include "nuvra_chat_contact_avatar_image.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "data/controller/nuvra_chat_avatar_resolver.h"
#include "data/controller/nuvra_chat_data_controller.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QUrl>

namespace nuvra_chat
{

ResolvedContactAvatarImage::ResolvedContactAvatarImage(QObject *parent) : QObject(parent) {}

bool ResolvedContactAvatarImage::isShowableAddress(const QString &value)
{
    const QString text = trimWs(value);
    if (text.isEmpty())
        return false;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid())
        return false;
    static const QStringList schemes = {QStringLiteral("http"), QStringLiteral("https"), QStringLiteral("blob"),
                                        QStringLiteral("file"), QStringLiteral("data")};
    return schemes.contains(url.scheme().toLower());
}

void ResolvedContactAvatarImage::setInputs(const QString &avatarRef, NuvraChatDataController *controller, double size)
{
    // Generation 0 means nothing was synced yet, so a first call with an empty reference and no
    // controller still goes through, although both equal the defaults. A new size alone only
    // changes what the next load asks for.
    const bool changedInputs = avatarRef != m_inputRef || controller != m_controller.data() || m_generation == 0;
    m_size = size;
    if (!changedInputs)
        return;
    m_inputRef = avatarRef;
    m_controller = controller;
    m_errorRetries = 0;
    syncFuture();
}

void ResolvedContactAvatarImage::syncFuture()
{
    const quint64 generation = ++m_generation;
    m_avatarRef = trimWs(m_inputRef);
    if (!m_controller) {
        show(m_avatarRef);
        return;
    }
    // A plain address shows at once; a reference waits for its resolution.
    if (m_value.isEmpty() && !isNuvraChatBrowserAvatarReference(m_avatarRef))
        show(m_avatarRef);
    QPointer<ResolvedContactAvatarImage> self(this);
    // The lambda captures nothing, since captures would die with the temporary closure while the
    // coroutine is suspended; parameters live in the coroutine's own frame.
    detach(
        [](QPointer<ResolvedContactAvatarImage> self, QPointer<NuvraChatDataController> controller, QString ref,
           quint64 generation) -> QCoro::Task<> {
            QString value;
            try {
                auto task = controller->resolveAvatarURL(ref);
                value = co_await std::move(task);
            } catch (const std::exception &) {
                // An exception counts as no address: show then drops the picture, without using up
                // the retry.
                value.clear();
            }
            if (self && self->m_generation == generation)
                self->show(value);
        }(self, m_controller, m_avatarRef, generation),
        QStringLiteral("avatar address"));
}

void ResolvedContactAvatarImage::show(const QString &value)
{
    const QString trimmed = trimWs(value);
    m_value = trimmed;
    // Cancelled before the address is checked, so that an empty or refused address also ends the
    // load before it.
    m_ticket.cancel();
    if (!isShowableAddress(trimmed)) {
        if (!m_image.isNull()) {
            m_image = QImage();
            emit changed();
        }
        return;
    }
    const QUrl url(trimmed);
    if (url.scheme() == QLatin1String("data")) {
        const QString payload = trimmed.section(u',', 1);
        m_image = QImage::fromData(QByteArray::fromBase64(payload.toLatin1()));
        if (m_image.isNull())
            handleImageError();
        else
            emit changed();
        return;
    }
    const double ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // Whole device pixels, rounded up: a size of 30 at ratio 1.25 gives 37.5, so 38. The lower
    // bound keeps a size of 0 from asking for an empty picture.
    const int side = std::max(1, int(std::ceil(m_size * ratio)));
    const quint64 generation = m_generation;
    m_ticket = ImageLoader::shared().load(url, QSize(side, side), [this, generation](const ImageResult &result) {
        if (generation != m_generation)
            return;
        if (!result.ok()) {
            handleImageError();
            return;
        }
        m_image = result.image;
        emit changed();
    });
}

void ResolvedContactAvatarImage::handleImageError()
{
    m_image = QImage();
    if (m_errorRetries >= 1) {
        emit changed();
        return;
    }
    // Goes back to 0 only when setInputs sees changed inputs, not after a good load.
    m_errorRetries = 1;
    const QString jid = nuvraChatBrowserAvatarReferenceJID(m_inputRef);
    if (!jid.isEmpty() && m_controller)
        m_controller->invalidateAvatarURL(jid);
    // Later, not inside the failure report of the load that just ended.
    QTimer::singleShot(0, this, [this] {
        m_value.clear();
        syncFuture();
        emit changed();
    });
}

void ResolvedContactAvatarImage::paint(QPainter &painter, const QRectF &rect) const
{
    if (m_image.isNull())
        return;
    painter.save();
    QPainterPath circle;
    circle.addEllipse(rect);
    painter.setClipPath(circle, Qt::IntersectClip);
    const QSizeF image = m_image.deviceIndependentSize();
    // The larger ratio makes the picture cover the circle: 200x100 in a 40x40 rect scales by 0.4
    // to 80x40, and 20 are cut off at each side.
    const double scale = std::max(rect.width() / image.width(), rect.height() / image.height());
    const QSizeF shown = image * scale;
    painter.drawImage(QRectF(rect.center().x() - shown.width() / 2, rect.center().y() - shown.height() / 2,
                             shown.width(), shown.height()),
                      m_image);
    painter.restore();
}

} // namespace nuvra_chat
