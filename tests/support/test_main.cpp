#include <QApplication>

#include <gmock/gmock.h>

// Every test runs with a QApplication (offscreen platform, set by ctest) so
// that widgets, event loops and queued deliveries work as in the app.
int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
