// The chat column with 5,000 chats: the time from handing it the chats to
// its first painted frame, then the paint time of each frame while scrolling
// from the newest chat (at the bottom) to the oldest.

#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_centered_reverse_list.h"
#include "shell/nuvra_chat_shell/chat_nav/nuvra_chat_chat_nav.h"
#include "support/nuvra_chat_bench_support.h"
#include "theme/nuvra_chat_icon_font.h"
#include "theme/nuvra_chat_theme_controller.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

using namespace nuvra_chat;
using nuvra_chat::bench::percentile;

namespace
{

constexpr int kChats = 5000;
constexpr int kFramePixels = 60;
const QString kOwn = QStringLiteral("4915550000000@s.whatsapp.net");

const QStringList kFirstNames = {"Ada",  "Bruno", "Chiara", "Dmitri", "Esme", "Farid", "Greta", "Hugo",
                                 "Ines", "Jonas", "Kaia",   "Lior",   "Mara", "Nils",  "Olive", "Pavel"};
const QStringList kLastNames = {"Quist",  "Lacerda", "Vento",  "Oblak",   "Harrow",  "Nasser",   "Lind", "Marchetti",
                                "Duarte", "Weber",   "Moreno", "Ben-Ami", "Solberg", "Petersen", "Tran", "Novak"};

// A mix as an account has it: people with and without a contact name, a
// group now and then, a few long titles that take two lines, messages from
// today back to last year, some unread.
ChatNavState accountWithChats()
{
    auto chats = std::make_shared<QList<NuvraChatChat>>();
    auto contacts = std::make_shared<NuvraChatContactsByJid>();
    auto unread = std::make_shared<QHash<QString, qint64>>();
    QDateTime time = QDateTime::currentDateTime();
    for (int i = 0; i < kChats; ++i) {
        NuvraChatChat chat;
        const bool group = i % 7 == 3;
        chat.id = chat.jid = group ? QStringLiteral("1203630000%1@g.us").arg(i, 8, 10, QLatin1Char('0'))
                                   : QStringLiteral("49155%1@s.whatsapp.net").arg(i, 7, 10, QLatin1Char('0'));
        chat.isGroup = group;
        if (group) {
            chat.name = i % 21 == 3 ? QStringLiteral("Neighbourhood association of the old town, %1").arg(i)
                                    : QStringLiteral("Group %1").arg(i);
        } else if (i % 5 != 0) {
            NuvraChatContact contact;
            contact.id = contact.jid = chat.jid;
            contact.fullName = kFirstNames.at(i % kFirstNames.size()) + QLatin1Char(' ') +
                               kLastNames.at((i / kFirstNames.size()) % kLastNames.size());
            contacts->insert(contact.jid, contact);
        }
        chat.lastMessageAt = time;
        time = time.addSecs(-(600 + (i % 13) * 400));
        chats->append(chat);
        if (i % 4 == 1)
            unread->insert(chat.id, i % 150);
    }
    ChatNavState state;
    state.authResolved = true;
    state.isConnected = true;
    state.canPin = true;
    state.chats = chats;
    state.contactsByJID = contacts;
    state.ownJIDs = std::make_shared<const QStringList>(QStringList{kOwn});
    state.unreadCounts = unread;
    state.unreadKey = unreadCountsSignature(*unread);
    state.selectedChatId = chats->first().id;
    state.selectedSourceIDs = {chats->first().id};
    return state;
}

// The CPU time of this thread: on a busy machine a frame's wall time also
// holds the time the thread waited for a core, which says nothing about the
// list.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QFontDatabase::addApplicationFont(QStringLiteral(NUVRA_BENCH_FONT_DIR "/material-symbols-outlined.woff2"));
    loadIconFont();
    ThemeController::instance().setFontFamily(QStringLiteral("DejaVu Sans"));

    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *nav = new ChatNav({}, &window);
    layout->addWidget(nav);
    window.resize(106, 900);
    window.show();
    QApplication::processEvents();
    // A short list is shown before, as at start-up from the first page.
    ChatNavState before = accountWithChats();
    auto firstPage = std::make_shared<QList<NuvraChatChat>>(before.chats->mid(0, 30));
    before.chats = firstPage;
    nav->setState(before);
    window.repaint();

    const ChatNavState state = accountWithChats();
    QElapsedTimer timer;
    timer.start();
    nav->setState(state);
    window.repaint();
    const double firstPaintMs = double(timer.nsecsElapsed()) / 1e6;

    NuvraChatCenteredReverseList *list = nav->list();
    std::vector<double> frames;
    std::vector<double> cpuFrames;
    int guard = 0;
    while (list->offset() < list->maxOffset() && guard++ < 200000) {
        const double cpuStart = threadCpuMs();
        timer.restart();
        list->scrollBy(kFramePixels);
        window.repaint();
        frames.push_back(double(timer.nsecsElapsed()) / 1e6);
        cpuFrames.push_back(threadCpuMs() - cpuStart);
    }

    std::printf("chats: %d, entries: %lld, frames: %zu\n", kChats, qlonglong(nav->view().entries.size()),
                frames.size());
    std::printf("first paint: %.2f ms\n", firstPaintMs);
    std::printf("scroll frame median: %.3f ms (thread CPU %.3f ms)\n", percentile(frames, 0.5),
                percentile(cpuFrames, 0.5));
    std::printf("scroll frame p99: %.3f ms (thread CPU %.3f ms)\n", percentile(frames, 0.99),
                percentile(cpuFrames, 0.99));
    return 0;
}
