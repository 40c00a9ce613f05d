// A conversation of 500 image messages whose pictures come from the fake
// sidecar on loopback: the paint time of each frame while scrolling through
// all of them (pictures download and decode meanwhile, off the GUI thread),
// and the image loader's memory after the scroll.

#include "data/controller/nuvra_chat_avatar_resolver.h"
#include "nuvra_chat_fake_sidecar_media.h"
#include "nuvra_chat_fake_sidecar_server.h"
#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_list.h"
#include "support/nuvra_chat_bench_support.h"
#include "utils/nuvra_chat_image_loader.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace nuvra_chat;
using nuvra_chat::bench::percentile;

namespace
{

constexpr int kMessages = 500;
constexpr int kFramePixels = 48;
const QString kChat = QStringLiteral("491555019999@s.whatsapp.net");
const QString kOwn = QStringLiteral("4915550000000@s.whatsapp.net");

} // namespace

int main(int argc, char **argv)
{
    // The platform plugin is chosen while QApplication is constructed, so this has to come first;
    // a platform set by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // A fresh disk cache: every picture is downloaded and decoded once.
    QTemporaryDir cacheHome;
    qputenv("XDG_CACHE_HOME", cacheHome.path().toUtf8());
    QApplication app(argc, argv);
    QFontDatabase::addApplicationFont(QStringLiteral(NUVRA_BENCH_FONT_DIR "/material-symbols-outlined.woff2"));

    fake_sidecar::FakeSidecarServer server(QStringLiteral("tok"));
    if (!server.listen()) {
        std::fprintf(stderr, "the fake sidecar could not listen\n");
        return 1;
    }
    // Takes the server's base address and token, so it is built only once listen() has succeeded.
    const NuvraChatAvatarResolver addresses(QUrl(server.baseUrl()), server.token());

    auto messages = std::make_shared<QList<NuvraChatMessage>>();
    QDateTime time = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < kMessages; ++i) {
        const QString id = QStringLiteral("img%1").arg(i);
        // Every third picture is upright (600 by 800), the others are 1024 by 768. The same two
        // numbers go into the picture and into the message's JSON, so the declared size matches
        // the file.
        const int width = i % 3 == 0 ? 600 : 1024;
        const int height = i % 3 == 0 ? 800 : 768;
        // Stored under the message's id, the id mediaURLForMessage gets below; the two must stay
        // equal.
        server.data().media.insert(
            id, fake_sidecar::FakeMedia{fake_sidecar::generatePicture(width, height, (i * 37) % 360, i),
                                        "image/png",
                                        QStringLiteral("IMG.png"),
                                        {},
                                        {}});
        NuvraChatMessage m;
        m.id = id;
        m.chatId = kChat;
        m.senderJid = i % 4 == 0 ? kOwn : kChat;
        m.direction = i % 4 == 0 ? QStringLiteral("outgoing") : QStringLiteral("incoming");
        m.timestamp = time;
        m.type = QStringLiteral("image");
        m.text = i % 5 == 0 ? QStringLiteral("Picture %1").arg(i) : QString();
        // The address is filled in last: arg() replaces markers in the text built so far, so a
        // percent escape in an address inserted earlier could be taken for one.
        m.mediaJson = QStringLiteral(R"({"kind":"image","width":%1,"height":%2,"media_url":"%3"})")
                          .arg(width)
                          .arg(height)
                          .arg(addresses.mediaURLForMessage(id));
        messages->append(m);
        // Index 0 is the newest message and each next one is 61 s older; the last, 499, lies
        // 30,439 s (about 8.5 hours) back.
        time = time.addSecs(-61);
    }

    QWidget window;
    window.setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *timeline = new MessageTimelineList(MessageTimelineServices{}, &window);
    layout->addWidget(timeline);
    window.resize(720, 900);
    window.show();
    QApplication::processEvents();
    timeline->setScope(ChatMessagesScope(messages, std::make_shared<const NuvraChatContactsByJid>(), {kOwn}, QString(),
                                         QStringLiteral("Me")));
    // repaint() paints at once, so the first full paint falls outside the measured frames.
    window.repaint();

    NuvraChatVirtualList *list = timeline->list();
    std::vector<double> frames;
    QElapsedTimer timer;
    QElapsedTimer total;
    total.start();
    // The row that covers y = 0, or -1 if none does. QRect's bottom is top + height - 1, so a
    // 100-pixel row at -100 ends at -1 and no longer counts, while its neighbour at 0 does.
    const auto topRow = [&] {
        for (int row : list->liveRows()) {
            const QRect r = list->rowGeometry(row);
            if (r.top() <= 0 && r.bottom() >= 0)
                return row;
        }
        return -1;
    };
    // Counts frames in a row that left the top row unchanged. Twenty steps of 48 pixels are 960
    // pixels, so a row taller than that would end the loop before the oldest message.
    int stuck = 0;
    // Differs from topRow's -1, so the first frame is not counted as stuck.
    int lastTop = -2;
    // Towards older messages until the oldest row is at the top.
    while (stuck < 20) {
        // Downloads and decodes finish between frames, as they would while
        // the user scrolls.
        QApplication::processEvents(QEventLoop::AllEvents, 4);
        // Restarted after the event processing, so a frame's figure holds only the scroll step and
        // the repaint; the total holds both.
        timer.restart();
        list->scrollBy(kFramePixels);
        window.repaint();
        frames.push_back(double(timer.nsecsElapsed()) / 1e6);
        const int top = topRow();
        stuck = top == lastTop ? stuck + 1 : 0;
        lastTop = top;
    }
    const double scrollSeconds = double(total.nsecsElapsed()) / 1e9;
    QApplication::processEvents();

    // A count above zero means some pictures were still loading, so the memory printed below does
    // not yet include them all.
    std::printf("messages: %d, frames: %zu, scroll time: %.1f s, pending loads: %d\n", kMessages, frames.size(),
                scrollSeconds, ImageLoader::shared().pendingLoads());
    std::printf("paint median: %.3f ms\n", percentile(frames, 0.5));
    std::printf("loader memory after scroll: %.1f MB\n", double(ImageLoader::shared().memoryBytes()) / 1048576.0);
    std::printf("paint p99: %.3f ms\n", percentile(frames, 0.99));
    return 0;
}
