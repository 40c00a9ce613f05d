// A conversation of 20,000 messages of mixed kinds: the time from selecting
// it to the first painted frame, then the paint time of each frame while
// scrolling through 2,000 messages towards older ones. Then one message of
// 65,536 characters of chat marks that never pair, the way a hostile sender
// would write it: its first frame and a frame after a width change.

#include "shell/nuvra_chat_shell/timeline/nuvra_chat_message_timeline_list.h"
#include "support/nuvra_chat_bench_support.h"
#include "theme/nuvra_chat_icon_font.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace nuvra_chat;
using nuvra_chat::bench::percentile;

namespace
{

constexpr int kMessages = 20000;
constexpr int kScrolledRows = 2000;
constexpr int kFramePixels = 48;

const QString kChat = QStringLiteral("120363000000000777@g.us");
const QString kOwn = QStringLiteral("4915550000000@s.whatsapp.net");

QString senderOf(int i)
{
    return i % 7 == 0 ? kOwn : QStringLiteral("4915550100%1@s.whatsapp.net").arg(i % 5);
}

NuvraChatMessage message(int i, const QDateTime &time)
{
    NuvraChatMessage m;
    m.id = QStringLiteral("m%1").arg(i);
    m.chatId = kChat;
    m.senderJid = senderOf(i);
    m.direction = m.senderJid == kOwn ? QStringLiteral("outgoing") : QStringLiteral("incoming");
    m.senderDisplayName = m.senderJid == kOwn ? QString() : QStringLiteral("Person %1").arg(i % 5);
    m.timestamp = time;
    m.type = QStringLiteral("text");
    switch (i % 20) {
    case 3:
        m.text = QStringLiteral("A longer message with *bold*, ~struck~ and ```mono``` parts, a link to "
                                "https://example.org/page/%1 and a mention of @49155501003 so that it wraps over "
                                "several lines in the bubble.\nA second paragraph follows here.")
                     .arg(i);
        break;
    case 5:
        m.type = QStringLiteral("image");
        m.mediaJson = QStringLiteral("{\"kind\":\"image\",\"caption\":\"\"}");
        break;
    case 8:
        m.text = QStringLiteral("Sure, replying to that");
        m.replyToMessageId = QStringLiteral("m%1").arg(i + 3);
        m.replyToSenderJid = senderOf(i + 3);
        m.replyToText = QStringLiteral("The quoted message that this one answers, cut when it is long enough");
        break;
    case 11:
        m.type = QStringLiteral("location");
        m.mediaJson = QStringLiteral("{\"location_latitude\":47.3,\"location_longitude\":11.4,"
                                     "\"location_name\":\"Meeting point\",\"location_address\":\"Main street 1\"}");
        break;
    case 13:
        m.type = QStringLiteral("deleted");
        break;
    case 17:
        m.type = QStringLiteral("document");
        m.mediaJson = QStringLiteral("{\"file_name\":\"report-%1.pdf\"}").arg(i);
        break;
    default:
        m.text = QStringLiteral("Message %1, short and sweet").arg(i);
    }
    return m;
}

NuvraChatMessagesPtr conversation(int count)
{
    auto list = std::make_shared<NuvraChatMessageList>();
    list->reserve(count + count / 10);
    QDateTime time = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < count; ++i) {
        // Every tenth message gets a reaction, listed among the messages as the sidecar sends them.
        if (i % 10 == 4) {
            NuvraChatMessage reaction;
            reaction.id = QStringLiteral("r%1").arg(i);
            reaction.chatId = kChat;
            reaction.senderJid = senderOf(i + 1);
            reaction.type = QStringLiteral("reaction");
            reaction.timestamp = time;
            reaction.mediaJson =
                QStringLiteral("{\"reaction_target_message_id\":\"m%1\",\"reaction_emoji\":\"+\"}").arg(i);
            list->append(reaction);
        }
        list->append(message(i, time));
        time = time.addSecs(-97);
    }
    return list;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The app loads its symbol font at start; without it every symbol would
    // send the font system looking for a fallback.
    loadIconFont();

    QWidget window;
    window.setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *timeline = new MessageTimelineList(MessageTimelineServices{}, &window);
    layout->addWidget(timeline);
    window.resize(720, 900);
    window.show();
    QApplication::processEvents();

    const auto contacts = std::make_shared<const NuvraChatContactsByJid>();
    // Another, short conversation is open before: the app has drawn text
    // already when the user selects a chat.
    timeline->setScope(ChatMessagesScope(conversation(40), contacts, {kOwn}, QString(), QStringLiteral("Me")));
    window.repaint();
    const NuvraChatMessagesPtr messages = conversation(kMessages);

    QElapsedTimer timer;
    timer.start();
    timeline->setScope(ChatMessagesScope(messages, contacts, {kOwn}, QString(), QStringLiteral("Me")));
    window.repaint();
    const double firstFrameMs = double(timer.nsecsElapsed()) / 1e6;

    // Scroll towards older messages until 2,000 rows have passed the viewport.
    NuvraChatVirtualList *list = timeline->list();
    std::vector<double> frames;
    const auto rowAtTop = [&] {
        const QList<int> live = list->liveRows();
        for (int row : live) {
            const QRect r = list->rowGeometry(row);
            if (r.top() <= 0 && r.bottom() >= 0)
                return row;
        }
        return 0;
    };
    const int startRow = rowAtTop();
    while (rowAtTop() - startRow < kScrolledRows) {
        timer.restart();
        list->scrollBy(kFramePixels);
        window.repaint();
        frames.push_back(double(timer.nsecsElapsed()) / 1e6);
    }

    const qlonglong rows = qlonglong(timeline->rowEntries().size());

    auto hostile = std::make_shared<NuvraChatMessageList>();
    NuvraChatMessage marks = message(0, QDateTime::currentDateTimeUtc());
    marks.text.clear();
    while (marks.text.size() < 65536)
        marks.text += QStringLiteral("`x` *a ");
    hostile->append(marks);
    timer.restart();
    timeline->setScope(ChatMessagesScope(hostile, contacts, {kOwn}, QString(), QStringLiteral("Me")));
    window.repaint();
    const double hostileFirstMs = double(timer.nsecsElapsed()) / 1e6;
    timer.restart();
    window.resize(640, 900);
    QApplication::processEvents();
    window.repaint();
    const double hostileResizeMs = double(timer.nsecsElapsed()) / 1e6;

    std::printf("long message of marks: first frame %.1f ms, after a width change %.1f ms\n", hostileFirstMs,
                hostileResizeMs);
    std::printf("rows: %lld, frames: %zu\n", rows, frames.size());
    std::printf("first frame: %.2f ms\n", firstFrameMs);
    std::printf("scroll frame median: %.3f ms\n", percentile(frames, 0.5));
    std::printf("scroll frame p99: %.3f ms\n", percentile(frames, 0.99));
    return 0;
}
