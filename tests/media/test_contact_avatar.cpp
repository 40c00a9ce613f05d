// Contact avatar pictures: one retry after a failed load, references that
// only a web-page runtime understands resolved (and resolved anew after a
// failure), addresses that cannot be pictures never asked for.

#include "nuvra_chat_fake_sidecar_server.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_contact_avatar.h"
#include "support/nuvra_chat_test_support.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

using namespace nuvra_chat;
using nuvra_chat::fake_sidecar::FakeReply;
using nuvra_chat::fake_sidecar::FakeSidecarServer;
using nuvra_chat::testing::waitUntil;

namespace
{

// Used both to fill the served PNG and to check the painted pixel. PNG keeps colours exactly, so
// the check can ask for equality with no tolerance.
const QColor pictureColor(220, 20, 30);

QByteArray redPng()
{
    QImage image(QSize(64, 64), QImage::Format_RGB32);
    image.fill(pictureColor);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Built during static initialisation, which runs top to bottom within a source file. It calls
// redPng(), which reads pictureColor, so it has to stay below that constant.
const FakeReply picture{200, "image/png", redPng(), false, {}};
const FakeReply broken{500, "text/plain", "no", false, {}};

class ContactAvatarTest : public ::testing::Test
{
protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs without a
    // listening server.
    void SetUp() override { ASSERT_TRUE(server.listen()); }

    QString address(const QString &id) const
    {
        // The token matches the one the fixture's server is constructed with. Replies and request
        // counts are looked up by path alone, so the query plays no part in them.
        return server.baseUrl() + QStringLiteral("/media/") + id + QStringLiteral("?token=tok3n");
    }
    int requestsFor(const QString &id) const { return int(server.requestsTo(QStringLiteral("/media/") + id).size()); }

    // Paints the face and says whether the picture covers the middle.
    bool showsPicture(ContactAvatarPainter &painter, const ContactAvatarFace &face)
    {
        // A white canvas can't be mistaken for the picture. Until the picture has loaded the
        // middle pixel has some other colour and the result is false. Painting is also what sets a
        // load going, so a call that returns false still moves the test on.
        QImage canvas(QSize(40, 40), QImage::Format_ARGB32_Premultiplied);
        canvas.fill(Qt::white);
        QPainter p(&canvas);
        painter.paint(p, QRectF(0, 0, 40, 40), face);
        p.end();
        return canvas.pixelColor(20, 20) == pictureColor;
    }

    FakeSidecarServer server{QStringLiteral("tok3n")};
    // Counts the painter's repaint callbacks and is not reset within a test, so waits compare it
    // with running totals. GoogleTest builds a new fixture for each test, which brings it back to
    // 0.
    int repaints = 0;
};

// Everything but the address is fixed. The contact id is the same one that the reference test's
// address carries and that its invalidate callback is expected to receive.
ContactAvatarFace faceWith(const QString &address)
{
    return {QStringLiteral("Anna Berg"), QStringLiteral("AB"), address, QStringLiteral("anna@s.whatsapp.net"), false};
}

} // namespace

TEST_F(ContactAvatarTest, APictureThatFailsIsTriedOnceMore)
{
    ContactAvatarPainter avatars(nullptr, [this] { ++repaints; });
    const ContactAvatarFace once = faceWith(address(QStringLiteral("once")));
    server.setReply("GET", QStringLiteral("/media/once"), broken);
    // The first paint starts request 1, whose 500 brings repaint 1. The reply is swapped before
    // the second paint, which starts request 2; its success brings repaint 2, and the third paint
    // draws from what was loaded.
    EXPECT_FALSE(showsPicture(avatars, once));
    ASSERT_TRUE(waitUntil([&] { return repaints == 1; }));
    server.setReply("GET", QStringLiteral("/media/once"), picture);
    EXPECT_FALSE(showsPicture(avatars, once));
    ASSERT_TRUE(waitUntil([&] { return repaints == 2; }));
    EXPECT_TRUE(showsPicture(avatars, once));
    EXPECT_EQ(requestsFor(QStringLiteral("once")), 2);

    // A second failure leaves the initials for good.
    const ContactAvatarFace never = faceWith(address(QStringLiteral("never")));
    server.setReply("GET", QStringLiteral("/media/never"), broken);
    // The counter stands at 2 from the first contact, so the two attempts wait for 3 and 4. Both
    // conditions are needed: the server sees a request before the painter has heard of its
    // failure.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        EXPECT_FALSE(showsPicture(avatars, never));
        ASSERT_TRUE(
            waitUntil([&] { return requestsFor(QStringLiteral("never")) == attempt && repaints == 2 + attempt; }));
    }
    // The server would now answer with the picture, so a third request would show up both in the
    // count and, once loaded, on the canvas.
    server.setReply("GET", QStringLiteral("/media/never"), picture);
    for (int paint = 0; paint < 3; ++paint)
        EXPECT_FALSE(showsPicture(avatars, never));
    QCoreApplication::processEvents();
    EXPECT_EQ(requestsFor(QStringLiteral("never")), 2);
}

TEST_F(ContactAvatarTest, AReferenceIsResolvedAndResolvedAnewAfterAFailure)
{
    const QString reference = QStringLiteral("nuvra-chat-browser-avatar://avatar?jid=anna@s.whatsapp.net");
    ContactAvatarPainter withoutResolver(nullptr, [this] { ++repaints; });
    // This painter shares the repaint counter with the next one. The first wait below expects a
    // count of 1, so an unresolvable reference must not cause a repaint here.
    EXPECT_FALSE(showsPicture(withoutResolver, faceWith(reference)));

    QStringList resolved;
    QStringList invalidated;
    QString objectAddress = address(QStringLiteral("expired"));
    server.setReply("GET", QStringLiteral("/media/expired"), broken);
    server.setReply("GET", QStringLiteral("/media/fresh"), picture);
    ContactAvatarPainter avatars(nullptr, [this] { ++repaints; });
    // The callbacks capture locals by reference, and those are declared before the painter so that
    // they outlive it. The coroutine takes its argument by value, which keeps the string in the
    // coroutine's own frame.
    avatars.setReferenceResolver({
        .resolve = [&](QString asked) -> QCoro::Task<QString> {
            resolved << asked;
            co_return objectAddress;
        },
        .invalidate = [&](const QString &jid) { invalidated << jid; },
    });

    const ContactAvatarFace face = faceWith(reference);
    // Each paint moves the face one step on: resolve (repaint 1), load the expired address and
    // fail (2), resolve again (3), load the fresh address (4). The fifth paint shows the picture.
    // Invalidation has to come with the failure, or the second resolve could hand back the same
    // dead address.
    EXPECT_FALSE(showsPicture(avatars, face));
    ASSERT_TRUE(waitUntil([&] { return repaints == 1; })) << "resolved";
    EXPECT_EQ(resolved, QStringList{reference});
    EXPECT_FALSE(showsPicture(avatars, face));
    ASSERT_TRUE(waitUntil([&] { return repaints == 2; })) << "the expired address failed";
    EXPECT_EQ(invalidated, QStringList{QStringLiteral("anna@s.whatsapp.net")});

    // The resolver reads this variable when it is called, so changing it here is what makes the
    // second resolve return another address.
    objectAddress = address(QStringLiteral("fresh"));
    EXPECT_FALSE(showsPicture(avatars, face));
    ASSERT_TRUE(waitUntil([&] { return repaints == 3; })) << "resolved anew";
    EXPECT_EQ(resolved.size(), 2);
    EXPECT_FALSE(showsPicture(avatars, face));
    ASSERT_TRUE(waitUntil([&] { return repaints == 4; })) << "the fresh address loaded";
    EXPECT_TRUE(showsPicture(avatars, face));
}

TEST(ContactAvatarAddresses, OnlyPictureAddressesAreLoaded)
{
    struct Case {
        const char *address;
        bool loadable;
    };
    // These addresses are judged, not fetched, so the hosts and files need not exist.
    const Case cases[] = {
        {"https://pics.example/a.png", true},
        {"http://127.0.0.1:1/media/a", true},
        {"file:///tmp/a.png", true},
        {"data:image/png;base64,AAAA", true},
        {"ftp://pics.example/a.png", false},
        {"just some text", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(isLoadableAvatarAddress(QString::fromUtf8(c.address)), c.loadable) << c.address;
}
