// The WAV wrapper, read back by a second reader (Python's wave module).
#include "runtime/voice/nuvra_chat_wav.h"
#include "support/nuvra_chat_test_support.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

// A namespace of its own keeps this file's using-directives out of the
// other sources of its unity batch.
namespace test_wav
{
using namespace nuvra_chat;

namespace
{

// Byte i is i * 7 + 3 modulo 256: 3, 10, 17 and so on. As 7 is odd the pattern repeats after 256
// bytes and not sooner, so a dropped or shifted byte shows up in the comparison.
QByteArray ramp(qsizetype bytes)
{
    QByteArray pcm(bytes, Qt::Uninitialized);
    for (qsizetype i = 0; i < bytes; ++i)
        pcm[i] = char(i * 7 + 3);
    return pcm;
}

// Reads little-endian whatever the host's byte order. The offset is not checked against the size,
// so callers make sure of the length first.
quint32 u32At(const QByteArray &bytes, int offset)
{
    return qFromLittleEndian<quint32>(bytes.constData() + offset);
}

quint16 u16At(const QByteArray &bytes, int offset)
{
    return qFromLittleEndian<quint16>(bytes.constData() + offset);
}

} // namespace

TEST(Wav, HeaderDescribes16kMono16BitWithTheGivenLength)
{
    // The lengths cover no audio, half a sample, one sample, and one second (16000 samples of 2
    // bytes) with its neighbour one byte short. Odd lengths are expected unpadded: 1 byte of PCM
    // gives a file of 45.
    for (const qsizetype length : {0, 1, 2, 31999, 32000, 100000}) {
        SCOPED_TRACE(length);
        const QByteArray pcm = ramp(length);
        const QByteArray wav = nuvraChatWavFromPcm16(pcm);
        // Has to be fatal, since the fixed offsets below would read past the end of a shorter
        // result.
        ASSERT_EQ(wav.size(), 44 + length);
        EXPECT_EQ(wav.left(4), QByteArray("RIFF"));
        // The RIFF size leaves out its own 8 leading bytes, so the 44-byte header adds 36: 32000
        // bytes of PCM give 32036.
        EXPECT_EQ(u32At(wav, 4), quint32(length + 36));
        EXPECT_EQ(wav.mid(8, 8), QByteArray("WAVEfmt "));
        EXPECT_EQ(u32At(wav, 16), 16u);
        EXPECT_EQ(u16At(wav, 20), 1u);
        EXPECT_EQ(u16At(wav, 22), 1u);
        EXPECT_EQ(u32At(wav, 24), 16000u);
        // Bytes per second: 16000 samples times 1 channel times 2 bytes. The block size after it
        // is the 2 bytes of one mono frame.
        EXPECT_EQ(u32At(wav, 28), 32000u);
        EXPECT_EQ(u16At(wav, 32), 2u);
        EXPECT_EQ(u16At(wav, 34), 16u);
        EXPECT_EQ(wav.mid(36, 4), QByteArray("data"));
        EXPECT_EQ(u32At(wav, 40), quint32(length));
        EXPECT_EQ(wav.mid(44), pcm);
    }
}

TEST(Wav, ASecondReaderReadsTheFileBack)
{
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (python.isEmpty())
        GTEST_SKIP() << "python3 is not installed";
    QTemporaryDir dir;
    for (const qsizetype length : {0, 2, 32000, 100000}) {
        SCOPED_TRACE(length);
        const QByteArray pcm = ramp(length);
        const QString path = dir.filePath(QStringLiteral("clip-%1.wav").arg(length));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(nuvraChatWavFromPcm16(pcm));
        // Closing flushes the buffered bytes to disk before another process opens the file.
        file.close();

        QProcess reader;
        // The script flushes its text line before writing to the underlying byte buffer; otherwise
        // the samples could come out ahead of the line.
        reader.start(python, {QStringLiteral("-c"),
                              QStringLiteral("import sys, wave\n"
                                             "w = wave.open(sys.argv[1], 'rb')\n"
                                             "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), "
                                             "w.getnframes(), w.getcomptype())\n"
                                             "sys.stdout.flush()\n"
                                             "sys.stdout.buffer.write(w.readframes(w.getnframes()))\n"),
                              path});
        // python3 may be a launcher script that finds the interpreter first:
        // seconds of work before the reader's own, more on a busy machine.
        ASSERT_TRUE(reader.waitForFinished(nuvra_chat::testing::defaultWaitMs));
        ASSERT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().constData();
        const QByteArray output = reader.readAllStandardOutput();
        // Splitting at the first newline is enough even though the samples contain that byte too
        // (ramp's second byte is 10), because the text line comes first. For 32000 bytes it reads
        // "1 2 16000 16000 NONE".
        const qsizetype lineEnd = output.indexOf('\n');
        EXPECT_EQ(output.left(lineEnd), QStringLiteral("1 2 16000 %1 NONE").arg(length / 2).toUtf8());
        EXPECT_EQ(output.mid(lineEnd + 1), pcm);
    }
}

} // namespace test_wav
