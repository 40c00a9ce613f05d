#pragma once

// The plumbing shared by this library's VFSes, each a thin layer over
// another VFS: every call that is not about a file's bytes goes to the
// layer below.

#include "nuvra_chat_cipher_sqlite.h"

#include <cstddef>
#include <new>

namespace nuvra_chat::cipher::detail
{

using VfsOpen = int (*)(sqlite3_vfs *, const char *, sqlite3_file *, int, int *);

// The bytes a layer's own file record takes ahead of the file of the layer
// below, kept 16-aligned.
constexpr std::size_t shimHeaderSize(std::size_t recordSize)
{
    return (recordSize + 15) & ~std::size_t{15};
}

// Makes a layer's own file record (a Record with a `real` member) at the
// start of pFile and opens base's file after it. On failure nothing is left
// open and pFile has no methods.
template <typename Record>
int openLayerFile(sqlite3_vfs *base, const char *name, sqlite3_file *pFile, int flags, int *outFlags, Record *&record)
{
    auto *file = new (pFile) Record;
    file->real = reinterpret_cast<sqlite3_file *>(reinterpret_cast<char *>(pFile) + shimHeaderSize(sizeof(Record)));
    file->real->pMethods = nullptr;
    if (const int rc = base->xOpen(base, name, file->real, flags, outFlags); rc != SQLITE_OK) {
        if (file->real->pMethods)
            file->real->pMethods->xClose(file->real);
        file->~Record();
        pFile->pMethods = nullptr;
        return rc;
    }
    record = file;
    return SQLITE_OK;
}

// Fills vfs as the layer named name over base: its files are headerSize
// bytes of the layer's own followed by base's file, and open opens them.
void makeShimVfs(sqlite3_vfs &vfs, sqlite3_vfs *base, const char *name, std::size_t headerSize, VfsOpen open);

// A layer above another records how to reach the file below one of its
// own, so that a lower layer can find its record of the database file from
// the one SQLite holds.
void registerFileLayer(const sqlite3_io_methods *methods, sqlite3_file *(*below)(sqlite3_file *));
// The file below file in a registered layer; null for any other file.
sqlite3_file *layerFileBelow(sqlite3_file *file);

// The WAL-batching VFS of this copy of the library, registered on first
// use; null when SQLite refused it.
sqlite3_vfs *walBatchingVfs();

} // namespace nuvra_chat::cipher::detail
