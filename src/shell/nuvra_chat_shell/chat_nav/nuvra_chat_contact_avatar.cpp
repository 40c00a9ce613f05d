/*
 * Draws contact avatars: first the initials or group icon, then the picture over them once it is
 * in the image loader's cache. paint finds the address of a face, turns an avatar reference into a
 * loadable address through the resolver, and starts a load if the image is not cached. Resolving
 * and loading both finish later and call the repaint callback, so the next paint picks up the
 * result. The maps that track resolutions, loads and failures keep repeated paints from starting
 * the same work again.
 */
#include "nuvra_chat_contact_avatar.h"

#include "core/nuvra_chat_async.h"
#include "core/nuvra_chat_strings.h"
#include "data/controller/nuvra_chat_avatar_resolver.h"
#include "data/controller/nuvra_chat_data_controller.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav_model.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QUrl>

namespace nuvra_chat
{

namespace
{

constexpr char32_t kGroupsSymbol = 0xF233;

QPainterPath avatarShape(const QRectF &rect, bool isGroup)
{
    QPainterPath path;
    const double size = rect.width();
    if (isGroup)
        path.addRoundedRect(rect, 0.3 * size, 0.3 * size);
    else
        path.addEllipse(rect);
    return path;
}

QSize devicePixels(const QRectF &rect)
{
    const double ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // Images are requested in device pixels to stay sharp on scaled screens: 36 px at a ratio of
    // 1.5 asks for 54. The side is at least 1.
    const int side = qMax(1, qRound(rect.width() * ratio));
    return {side, side};
}

} // namespace

AvatarReferenceResolver avatarReferenceResolverFor(NuvraChatDataController &controller)
{
    // The resolver can outlive the controller; the guarded pointer becomes null then, and both
    // functions do nothing.
    const QPointer<NuvraChatDataController> data(&controller);
    return {
        .resolve = [data](QString reference) -> QCoro::Task<QString> {
            if (!data)
                co_return QString();
            auto resolve = data->resolveAvatarURL(std::move(reference));
            co_return co_await std::move(resolve);
        },
        .invalidate =
            [data](const QString &jid) {
                if (data)
                    data->invalidateAvatarURL(jid);
            },
    };
}

bool isLoadableAvatarAddress(const QString &address)
{
    const QUrl url(trimWs(address));
    // An empty address is invalid, and one without a scheme fails the test below, so neither
    // reaches the loader.
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("file") ||
           scheme == QLatin1String("data");
}

ContactAvatarPainter::ContactAvatarPainter(std::function<QString(const QString &)> urlForJid,
                                           std::function<void()> repaint)
    : m_urlForJid(std::move(urlForJid)), m_repaint(std::move(repaint))
{
}

void ContactAvatarPainter::setUrlForJid(std::function<QString(const QString &)> urlForJid)
{
    m_urlForJid = std::move(urlForJid);
}

void ContactAvatarPainter::setReferenceResolver(AvatarReferenceResolver resolver)
{
    m_resolver = std::move(resolver);
    // Answers of the old resolver no longer count. A resolution still running finds its entry
    // gone, or replaced by one of another generation, and drops its result.
    m_resolutions.clear();
}

void ContactAvatarPainter::clear()
{
    // Gives up the tickets of loads in progress. Resolved references and recorded failures stay.
    m_pending.clear();
}

std::optional<QString> ContactAvatarPainter::loadableAddress(const QString &address)
{
    if (!isNuvraChatBrowserAvatarReference(address))
        return address;
    if (!m_resolver.resolve)
        return std::nullopt;
    if (const auto it = m_resolutions.find(address); it != m_resolutions.end()) {
        // Still resolving: the caller keeps the initials, and no second request starts. A finished
        // but failed resolution returns an empty address, which paint rejects, so it is not
        // repeated on each paint.
        if (!it->second.done)
            return std::nullopt;
        return it->second.address;
    }
    const quint64 generation = ++m_resolutionGeneration;
    // The entry has to exist before the task starts, since the task looks it up by reference and
    // generation to store its answer.
    m_resolutions.emplace(address, Resolution{QString(), false, generation});
    detach(
        [](ContactAvatarPainter *self, std::weak_ptr<int> life, QString reference,
           quint64 generation) -> QCoro::Task<> {
            // The task takes everything as parameters, which are kept in the coroutine's own
            // frame, and has no captures that could vanish while it is suspended.
            QString resolved;
            try {
                auto resolve = self->m_resolver.resolve(reference);
                resolved = trimWs(co_await std::move(resolve));
            } catch (const std::exception &) {
                // A failed resolution shows the initials.
            }
            // The painter may have been destroyed during the wait; self must not be touched before
            // this check.
            if (life.expired())
                co_return;
            // Looked up anew, because the map can have changed while the task was suspended.
            const auto it = self->m_resolutions.find(reference);
            // A reference resolved anew meanwhile keeps the newer answer.
            if (it == self->m_resolutions.end() || it->second.generation != generation)
                co_return;
            it->second.address = resolved;
            it->second.done = true;
            if (self->m_repaint)
                self->m_repaint();
        }(this, m_life, address, generation),
        QStringLiteral("avatar reference"));
    return std::nullopt;
}

void ContactAvatarPainter::loadFailed(const QString &address)
{
    // Counted under the address the face led to, not the resolved one, so a reference that
    // resolves to a new address each time still reaches its limit. The first failure allows
    // another try; the second puts the address in m_failed, and paint stops asking.
    int &errors = m_errors[address];
    if (++errors > 1) {
        m_failed.insert(address);
        return;
    }
    // Once more on the next paint (the finished load is asked for again): a
    // reference is resolved anew first, since its address may have expired.
    if (isNuvraChatBrowserAvatarReference(address)) {
        const QString jid = nuvraChatBrowserAvatarReferenceJID(address);
        if (!jid.isEmpty() && m_resolver.invalidate)
            m_resolver.invalidate(jid);
        // With the entry gone, the next paint starts a fresh resolution.
        m_resolutions.erase(address);
    }
}

QString ContactAvatarPainter::addressFor(const ContactAvatarFace &face) const
{
    const QString own = trimWs(face.avatarURL);
    // The face's own address wins; the lookup by jid is used only when it is blank.
    if (!own.isEmpty())
        return own;
    if (m_urlForJid && !isBlank(face.jid))
        return trimWs(m_urlForJid(face.jid));
    return {};
}

void ContactAvatarPainter::paintFallback(QPainter &painter, const QRectF &rect, const ContactAvatarFace &face)
{
    const AppTheme &theme = appTheme();
    const QColor primary = theme.colors.primary;
    const double size = rect.width();
    // The inset is half of the 0.7 px outline, so the line is not drawn beyond the rect.
    const QPainterPath shape = avatarShape(rect.adjusted(0.35, 0.35, -0.35, -0.35), face.isGroup);
    QColor tint = primary;
    tint.setAlphaF(theme.brightness == Brightness::Dark ? 0.22 : 0.12);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The tint is translucent; the surface below it keeps a selected row's pill from showing
    // through.
    painter.fillPath(shape, theme.colors.surface);
    painter.fillPath(shape, tint);
    painter.setPen(QPen(primary, 0.7));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape);
    if (face.isGroup) {
        paintIcon(painter, rect, kGroupsSymbol, primary, qRound(0.58 * size));
    } else {
        const QString text = avatarFallbackText(face.initials, face.title);
        if (!text.isEmpty()) {
            // The 36 px avatar of a chat row gets the larger label style.
            TextStyle style = size >= 34 ? theme.text.labelMedium : theme.text.labelSmall;
            style = style.withWeight(QFont::Bold);
            painter.setFont(style.font);
            painter.setPen(primary);
            painter.drawText(rect, Qt::AlignCenter, text);
        }
    }
    painter.restore();
}

void ContactAvatarPainter::paint(QPainter &painter, const QRectF &rect, const ContactAvatarFace &face)
{
    // Painted every time, so something shows while the picture loads and when it cannot be had.
    paintFallback(painter, rect, face);
    const QString address = addressFor(face);
    if (address.isEmpty() || m_failed.contains(address))
        return;
    const std::optional<QString> loaded = loadableAddress(address);
    if (!loaded || !isLoadableAvatarAddress(*loaded))
        return;
    const QUrl url(*loaded);
    const QSize target = devicePixels(rect);
    if (const std::optional<QImage> image = ImageLoader::shared().cached(url, target)) {
        painter.save();
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setClipPath(avatarShape(rect, face.isGroup));
        // Cover the square: crop the longer side around the middle.
        const QSizeF source = image->size();
        const double side = qMin(source.width(), source.height());
        // A 300 by 200 picture is cropped to the 200 px square that starts at x 50, y 0.
        const QRectF crop((source.width() - side) / 2, (source.height() - side) / 2, side, side);
        painter.drawImage(rect, *image, crop);
        painter.restore();
        return;
    }
    // The pixel width is part of the key, so a move to a screen with another ratio loads its own
    // size without waiting for the old one.
    const QString key = *loaded + QLatin1Char('@') + QString::number(target.width());
    if (const auto it = m_pending.find(key); it != m_pending.end()) {
        // Still loading; or loaded once and since dropped from the loader's
        // memory, then it is asked for again.
        if (!*it->second.done)
            return;
        m_pending.erase(it);
    }
    // Shared by the callback and the pending entry, which is only created after the load has been
    // started.
    auto done = std::make_shared<bool>(false);
    // The ticket belongs to this painter: when the painter goes, the
    // callback never runs.
    ImageTicket ticket = ImageLoader::shared().load(url, target, [this, done, address](const ImageResult &result) {
        *done = true;
        if (!result.ok())
            loadFailed(address);
        // On success the next paint finds the image in the cache; after a first failure it starts
        // the second try.
        if (m_repaint)
            m_repaint();
    });
    // Holding the ticket here ties the load to the painter, and the entry stops later paints from
    // starting it twice.
    m_pending.emplace(key, Pending{std::move(ticket), std::move(done)});
}

} // namespace nuvra_chat
