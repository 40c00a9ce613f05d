#pragma once

#include "shell/nuvra_chat_shell/media/nuvra_chat_media_files.h"

#include <QtGlobal>

#include <array>

namespace nuvra_chat
{

// A file for a download's bytes while they are used (a video that plays, a
// voice note, a document before it shows), so that they need not stay in
// memory. It lies in media_files::spoolFolder(), on disk (a memory-backed
// folder would hold the whole file in memory all the same), readable by the
// user alone and made unlinked: nothing of it shows in the folder, and it
// is gone with its descriptor whatever ends the process.
//
// What it holds is encrypted (AES-256 in counter mode) with a key made for
// this file alone and kept only in memory, so nothing a chat's media shows
// rests readable on the disk, not even in blocks the file leaves behind.
// Counter mode lets any slice be read back, at any offset and on any
// thread, without reading what lies before it.
class MediaSpool
{
public:
    // Throws NuvraChatError when no file can be made.
    MediaSpool();
    // Closing frees the file's blocks and pages, which takes the kernel a
    // while for hundreds of megabytes: let the last holder go off the GUI
    // thread.
    ~MediaSpool();
    MediaSpool(const MediaSpool &) = delete;
    MediaSpool &operator=(const MediaSpool &) = delete;

    // Encrypts the bytes in place and writes them at the offset; answers 0,
    // or the errno of a write that failed.
    int write(qint64 offset, char *bytes, qint64 size);
    // Reads and decrypts up to `size` bytes at the offset; answers how many,
    // or -1.
    qint64 read(qint64 offset, char *into, qint64 size) const;
    // The room of its disk (media_files::diskSpace).
    media_files::DiskSpace diskSpace() const;
    // The descriptor, for tests and benchmarks that look at the file.
    int descriptor() const { return m_fd; }

private:
    int m_fd = -1;
    std::array<unsigned char, 32> m_key{};
    std::array<unsigned char, 8> m_nonce{};
};

} // namespace nuvra_chat
