/*
 * Tests how PortalAppearance carries the desktop's colour scheme and accent colour over to the
 * ThemeController. FakePortal plays the settings portal on the session bus through a connection of
 * its own, and the watcher under test reads from it and listens for its SettingChanged signal. The
 * fake has to be on the bus before startAndSettle() runs, since the first values are read then.
 * The theme controller is one shared instance, so SetUp puts it back to light and the default
 * seed, and tests that loop over cases call SetUp themselves.
 */
#include "support/nuvra_chat_test_support.h"
#include "theme/nuvra_chat_portal_appearance.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

using namespace nuvra_chat;
using nuvra_chat::testing::waitUntil;

namespace
{

const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString path = QStringLiteral("/org/freedesktop/portal/desktop");
const QString interface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");

struct Rgb {
    double r, g, b;
};

// Writes the colour as a D-Bus structure of three doubles. The reading operator below must take
// the fields in the same order, and qDBusRegisterMetaType needs both of them.
QDBusArgument &operator<<(QDBusArgument &arg, const Rgb &rgb)
{
    arg.beginStructure();
    arg << rgb.r << rgb.g << rgb.b;
    arg.endStructure();
    return arg;
}

const QDBusArgument &operator>>(const QDBusArgument &arg, Rgb &rgb)
{
    arg.beginStructure();
    arg >> rgb.r >> rgb.g >> rgb.b;
    arg.endStructure();
    return arg;
}

} // namespace

// Has to stand at global scope because it specialises a Qt template, which is why the unnamed
// namespace is closed and opened again around it.
Q_DECLARE_METATYPE(Rgb)

namespace
{

// The desktop portal's settings object, on a connection of its own so that
// the code under test calls it over the bus like any other peer.
class FakePortal : public QDBusVirtualObject
{
public:
    // ReadOne answers both read methods. ReadOnly knows just Read and refuses ReadOne as an
    // unknown method, so a caller has to fall back.
    enum class Api { ReadOne, ReadOnly };

    // The object is registered before the service name, so whoever sees the name finds the object
    // already there. Only one FakePortal can live at a time: Qt looks connections up by name, and
    // a second one would share this connection.
    FakePortal(Api api, uint colorScheme, std::optional<Rgb> accent)
        : m_api(api), m_colorScheme(colorScheme), m_accent(accent),
          m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("fake-portal")))
    {
        qDBusRegisterMetaType<Rgb>();
        m_bus.registerVirtualObject(path, this);
        m_bus.registerService(service);
    }
    ~FakePortal() override
    {
        m_bus.unregisterService(service);
        m_bus.unregisterObject(path);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
    }

    QString introspect(const QString &) const override { return {}; }

    // Returns true even for the error cases, because a reply has been sent by then; false would
    // tell Qt that the message was not handled.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        const QString method = message.member();
        const bool known = method == QLatin1String("Read") || method == QLatin1String("ReadOne");
        if (message.interface() != interface || !known ||
            (method == QLatin1String("ReadOne") && m_api == Api::ReadOnly)) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                                     QStringLiteral("No such method")));
            return true;
        }
        // The key is the second argument, after the namespace, which is not looked at. With too
        // few arguments value(1) gives an empty variant, no key matches and the caller gets
        // NotFound.
        const QString key = message.arguments().value(1).toString();
        const std::optional<QVariant> value = valueOf(key);
        if (!value) {
            connection.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                                     QStringLiteral("Requested setting not found")));
            return true;
        }
        // Read wraps the value in a second variant.
        const QVariant once = QVariant::fromValue(QDBusVariant(*value));
        // For a colour scheme of 1, ReadOne sends a variant holding 1, while Read sends a variant
        // holding a variant holding 1. The code under test has to unwrap both forms.
        const QVariant reply = method == QLatin1String("Read") ? QVariant::fromValue(QDBusVariant(once)) : once;
        connection.send(message.createReply(reply));
        return true;
    }

    // Only sends the signal: the stored members stay as they were, so a later read would still
    // give the old value. It goes out on the connection that registered the portal's service name.
    void change(const QString &key, const QVariant &value)
    {
        QDBusMessage signal = QDBusMessage::createSignal(path, interface, QStringLiteral("SettingChanged"));
        signal << appearance << key << QVariant::fromValue(QDBusVariant(value));
        m_bus.send(signal);
    }

private:
    std::optional<QVariant> valueOf(const QString &key) const
    {
        if (key == QLatin1String("color-scheme"))
            return QVariant::fromValue(m_colorScheme);
        if (key == QLatin1String("accent-color") && m_accent)
            return QVariant::fromValue(*m_accent);
        // An accent that was not given ends here too, so the caller sees it as a missing setting
        // and not as a colour.
        return std::nullopt;
    }

    Api m_api;
    uint m_colorScheme;
    std::optional<Rgb> m_accent;
    QDBusConnection m_bus;
};

class PortalAppearanceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qDBusRegisterMetaType<Rgb>();
        theme().setBrightness(Brightness::Light);
        theme().setSeed(QColor::fromRgba(defaultSeedColor));
    }
    static ThemeController &theme() { return ThemeController::instance(); }

    void startAndSettle()
    {
        watcher = std::make_unique<PortalAppearance>(theme(), QDBusConnection::sessionBus());
        // The spy is connected before start(), so settled cannot be missed however early it comes.
        // A failed ASSERT ends only this helper, not the test that called it.
        QSignalSpy settled(watcher.get(), &PortalAppearance::settled);
        watcher->start();
        ASSERT_TRUE(waitUntil([&] { return settled.count() == 1; }));
    }

    std::unique_ptr<PortalAppearance> watcher;
};

} // namespace

// Builds no FakePortal and so needs a session bus where nothing else answers under the portal's
// name; a real portal would bring in the desktop's own settings.
TEST_F(PortalAppearanceTest, WithoutAPortalTheAppIsLightWithTheDefaultSeed)
{
    startAndSettle();
    EXPECT_EQ(theme().brightness(), Brightness::Light);
    EXPECT_EQ(theme().seed(), QColor::fromRgba(defaultSeedColor));
}

TEST_F(PortalAppearanceTest, ReadsDarkAndTheAccentWithEitherReadMethod)
{
    for (const FakePortal::Api api : {FakePortal::Api::ReadOne, FakePortal::Api::ReadOnly}) {
        // Undoes the dark theme and the seed of the first pass, so the second pass has to read
        // them again through Read.
        SetUp();
        FakePortal portal(api, 1, Rgb{0.2, 0.4, 0.6});
        startAndSettle();
        EXPECT_EQ(theme().brightness(), Brightness::Dark);
        // Each channel is scaled by 255: 0.2 gives 51, 0.4 gives 102 and 0.6 gives 153.
        EXPECT_EQ(theme().seed(), QColor(51, 102, 153));
        EXPECT_EQ(theme().theme().brightness, Brightness::Dark);
    }
}

TEST_F(PortalAppearanceTest, UnusableValuesKeepLightAndTheDefaultSeed)
{
    struct Case {
        const char *name;
        uint scheme;
        std::optional<Rgb> accent;
    };
    // Schemes 0, 2 and 7 must all end in light. Without an accent the seed from SetUp simply
    // stays. The other two start from a green seed, so the default can only be there afterwards if
    // the unusable accent put it back.
    const Case cases[] = {
        {"no preference, no accent", 0, std::nullopt},
        {"light, accent out of range means unset", 2, Rgb{1.5, 0.2, 0.2}},
        {"unknown scheme, black accent", 7, Rgb{0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // An accent that the portal sends but that is unusable replaces
        // whatever seed was there.
        if (c.accent)
            theme().setSeed(QColor(10, 200, 10));
        FakePortal portal(FakePortal::Api::ReadOne, c.scheme, c.accent);
        startAndSettle();
        EXPECT_EQ(theme().brightness(), Brightness::Light);
        EXPECT_EQ(theme().seed(), QColor::fromRgba(defaultSeedColor));
    }
}

TEST_F(PortalAppearanceTest, AChangeWhileRunningReThemesTheApp)
{
    FakePortal portal(FakePortal::Api::ReadOne, 2, Rgb{0.2, 0.4, 0.6});
    startAndSettle();
    ASSERT_EQ(theme().brightness(), Brightness::Light);
    // Created after the start has settled, so changes from the first read are not counted.
    QSignalSpy changed(&theme(), &ThemeController::changed);
    // The value is made as uint because the scheme travels as an unsigned number; a plain 1 would
    // go out as a signed one.
    portal.change(QStringLiteral("color-scheme"), QVariant::fromValue(uint(1)));
    ASSERT_TRUE(waitUntil([&] { return theme().brightness() == Brightness::Dark; }));
    portal.change(QStringLiteral("accent-color"), QVariant::fromValue(Rgb{0.8, 0.2, 0.2}));
    ASSERT_TRUE(waitUntil([&] { return theme().seed() == QColor(204, 51, 51); }));
    // At least two, one for each signal; a single update may well emit changed more than once.
    EXPECT_GE(changed.count(), 2);
    // Another namespace's key of the same name changes nothing.
    QDBusMessage other = QDBusMessage::createSignal(path, interface, QStringLiteral("SettingChanged"));
    other << QStringLiteral("org.example.other") << QStringLiteral("color-scheme")
          << QVariant::fromValue(QDBusVariant(QVariant::fromValue(uint(2))));
    QDBusConnection::sessionBus().send(other);
    // When no change is expected there is no condition to wait for, so events run for a fixed time
    // before the check.
    nuvra_chat::testing::drainEvents(200);
    EXPECT_EQ(theme().brightness(), Brightness::Dark);
}
