#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"
#include "theme/nuvra_chat_theme_controller.h"
#include "utils/nuvra_chat_image_loader.h"

#include <QApplication>
#include <QNetworkAccessManager>

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

// This test makes and destroys its own application, so it has a main of its own.
int main(int argc, char **argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}

namespace
{

// The app-wide services that own threads (a network manager runs its HTTP on
// one) must be gone while the application can still deliver events: as
// children of the application they died after it had let go of itself, and
// their thread could run into a half-destroyed application.
TEST(AppTeardown, AppWideServicesGoWhileTheApplicationStillStands)
{
    int argc = 1;
    char name[] = "test_app_teardown";
    char *argv[] = {name, nullptr};
    std::vector<std::string> goneWhileAppStood;
    std::vector<std::string> goneAfter;
    {
        auto app = std::make_unique<QApplication>(argc, argv);
        const auto watch = [&](QObject *service, const std::string &what) {
            QObject::connect(service, &QObject::destroyed, [&goneWhileAppStood, &goneAfter, what] {
                (QCoreApplication::instance() ? goneWhileAppStood : goneAfter).push_back(what);
            });
        };
        watch(&nuvra_chat::media_files::network(), "file downloads");
        watch(&nuvra_chat::ImageLoader::shared(), "picture loader");
        watch(&nuvra_chat::ThemeController::instance(), "theme");
        app.reset();
    }
    EXPECT_THAT(goneWhileAppStood, testing::UnorderedElementsAre("file downloads", "picture loader", "theme"));
    EXPECT_THAT(goneAfter, testing::IsEmpty());
}

} // namespace
