// The floor of a start: a bare Qt Widgets process that stretches a key the
// way the cache's is stretched (PBKDF2-HMAC-SHA512, 256,000 iterations, the
// crypto library's own function) on a second thread while it shows its
// window, and paints a list of 30 rows once the key is there (the app's
// list comes from the encrypted cache, so it cannot be drawn before). It
// prints "frame" after that paint. bench_startup times it beside the app.

#include <QApplication>
#include <QListWidget>
#include <QMetaObject>
#include <QTimer>

#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <thread>

namespace
{

// With NUVRA_CHAT_STARTUP_TRACE_ORIGIN (CLOCK_MONOTONIC nanoseconds of the
// launch), the same trace lines as the app's, for comparison.
void mark(const char *phase, const char *thread = "main")
{
    static const qint64 origin = qEnvironmentVariable("NUVRA_CHAT_STARTUP_TRACE_ORIGIN").toLongLong();
    if (origin <= 0)
        return;
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const qint64 ns = qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    std::fprintf(stderr, "floor start-up: %8.1f ms [%s] %s\n", double(ns - origin) / 1e6, thread, phase);
}

} // namespace

int main(int argc, char **argv)
{
    mark("main");
    QApplication app(argc, argv);
    mark("application object made");
    QListWidget list;

    // Started as early as the app starts its cache opening: right after the
    // application object.
    std::array<unsigned char, 32> key{};
    std::thread stretching([&key, &list] {
        static constexpr std::string_view passphrase = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
        static constexpr std::array<unsigned char, 16> salt = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        mark("stretching the key", "key");
        PKCS5_PBKDF2_HMAC(passphrase.data(), int(passphrase.size()), salt.data(), int(salt.size()), 256000,
                          EVP_sha512(), int(key.size()), key.data());
        mark("key stretched", "key");
        QMetaObject::invokeMethod(
            &list,
            [&list] {
                for (int row = 0; row < 30; ++row)
                    list.addItem(QStringLiteral("Chat %1").arg(row));
                list.repaint();
                mark("frame with the list painted");
                std::printf("frame\n");
                std::fflush(stdout);
                QTimer::singleShot(0, qApp, &QCoreApplication::quit);
            },
            Qt::QueuedConnection);
    });

    list.resize(1280, 800);
    list.show();
    mark("window shown");
    const int status = app.exec();
    stretching.join();
    return status;
}
