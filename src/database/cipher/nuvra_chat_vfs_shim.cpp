/*
 * Builds a VFS that forwards its calls to another one, and keeps a list that leads from a layer's
 * file to the file underneath. makeShimVfs stores the lower VFS in pAppData, where the forwarding
 * functions find it again; opening files is left to the function the caller supplies. Separately,
 * registerFileLayer pairs a method table with a function, and layerFileBelow picks the pair by the
 * file's pMethods.
 */
#include "nuvra_chat_vfs_shim.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace nuvra_chat::cipher::detail
{

namespace
{

// The lower VFS must receive its own pointer as first argument, not the shim's: it may keep its
// own state in pAppData, which in the shim holds something else.
sqlite3_vfs *layerBelow(sqlite3_vfs *vfs)
{
    return static_cast<sqlite3_vfs *>(vfs->pAppData);
}

int shimDelete(sqlite3_vfs *vfs, const char *name, int syncDir)
{
    return layerBelow(vfs)->xDelete(layerBelow(vfs), name, syncDir);
}

int shimAccess(sqlite3_vfs *vfs, const char *name, int flags, int *result)
{
    return layerBelow(vfs)->xAccess(layerBelow(vfs), name, flags, result);
}

int shimFullPathname(sqlite3_vfs *vfs, const char *name, int size, char *out)
{
    return layerBelow(vfs)->xFullPathname(layerBelow(vfs), name, size, out);
}

void *shimDlOpen(sqlite3_vfs *vfs, const char *path)
{
    return layerBelow(vfs)->xDlOpen(layerBelow(vfs), path);
}

void shimDlError(sqlite3_vfs *vfs, int size, char *message)
{
    layerBelow(vfs)->xDlError(layerBelow(vfs), size, message);
}

void (*shimDlSym(sqlite3_vfs *vfs, void *handle, const char *symbol))(void)
{
    return layerBelow(vfs)->xDlSym(layerBelow(vfs), handle, symbol);
}

void shimDlClose(sqlite3_vfs *vfs, void *handle)
{
    layerBelow(vfs)->xDlClose(layerBelow(vfs), handle);
}

int shimRandomness(sqlite3_vfs *vfs, int size, char *out)
{
    return layerBelow(vfs)->xRandomness(layerBelow(vfs), size, out);
}

int shimSleep(sqlite3_vfs *vfs, int microseconds)
{
    return layerBelow(vfs)->xSleep(layerBelow(vfs), microseconds);
}

int shimCurrentTime(sqlite3_vfs *vfs, double *now)
{
    return layerBelow(vfs)->xCurrentTime(layerBelow(vfs), now);
}

int shimGetLastError(sqlite3_vfs *vfs, int size, char *out)
{
    // The shim's own pointer is set in every case, so a base that leaves this one null has to be
    // caught here.
    return layerBelow(vfs)->xGetLastError ? layerBelow(vfs)->xGetLastError(layerBelow(vfs), size, out) : 0;
}

int shimCurrentTimeInt64(sqlite3_vfs *vfs, sqlite3_int64 *now)
{
    return layerBelow(vfs)->xCurrentTimeInt64(layerBelow(vfs), now);
}

int shimSetSystemCall(sqlite3_vfs *vfs, const char *name, sqlite3_syscall_ptr call)
{
    return layerBelow(vfs)->xSetSystemCall(layerBelow(vfs), name, call);
}

sqlite3_syscall_ptr shimGetSystemCall(sqlite3_vfs *vfs, const char *name)
{
    return layerBelow(vfs)->xGetSystemCall(layerBelow(vfs), name);
}

const char *shimNextSystemCall(sqlite3_vfs *vfs, const char *name)
{
    return layerBelow(vfs)->xNextSystemCall(layerBelow(vfs), name);
}

} // namespace

namespace
{

struct FileLayer {
    const sqlite3_io_methods *methods = nullptr;
    sqlite3_file *(*below)(sqlite3_file *) = nullptr;
};

std::mutex g_layersMutex;
std::vector<FileLayer> g_layers;

} // namespace

void registerFileLayer(const sqlite3_io_methods *methods, sqlite3_file *(*below)(sqlite3_file *))
{
    const std::lock_guard lock(g_layersMutex);
    g_layers.push_back({methods, below});
}

// Goes down one layer per call. The lock is held while below runs and std::mutex is not recursive,
// so below must not call back into this list.
sqlite3_file *layerFileBelow(sqlite3_file *file)
{
    const std::lock_guard lock(g_layersMutex);
    for (const FileLayer &layer : g_layers) {
        if (file->pMethods == layer.methods)
            return layer.below(file);
    }
    return nullptr;
}

void makeShimVfs(sqlite3_vfs &vfs, sqlite3_vfs *base, const char *name, std::size_t headerSize, VfsOpen open)
{
    // This also clears pNext, SQLite's link to the next VFS, so vfs must not be registered yet.
    vfs = sqlite3_vfs{};
    vfs.iVersion = std::min(base->iVersion, 3);
    // SQLite allocates szOsFile bytes for a file, so headerSize must cover the layer's largest
    // record: one of 40 bytes takes 48, and base's file follows.
    vfs.szOsFile = static_cast<int>(headerSize) + base->szOsFile;
    vfs.mxPathname = base->mxPathname;
    // Only the pointer is kept, so name must live as long as the VFS.
    vfs.zName = name;
    vfs.pAppData = base;
    vfs.xOpen = open;
    vfs.xDelete = shimDelete;
    vfs.xAccess = shimAccess;
    vfs.xFullPathname = shimFullPathname;
    vfs.xDlOpen = shimDlOpen;
    vfs.xDlError = shimDlError;
    vfs.xDlSym = shimDlSym;
    vfs.xDlClose = shimDlClose;
    vfs.xRandomness = shimRandomness;
    vfs.xSleep = shimSleep;
    vfs.xCurrentTime = shimCurrentTime;
    vfs.xGetLastError = shimGetLastError;
    // An older base's struct may end before these fields, so its version decides whether they are
    // forwarded.
    vfs.xCurrentTimeInt64 = base->iVersion >= 2 ? shimCurrentTimeInt64 : nullptr;
    vfs.xSetSystemCall = base->iVersion >= 3 ? shimSetSystemCall : nullptr;
    vfs.xGetSystemCall = base->iVersion >= 3 ? shimGetSystemCall : nullptr;
    vfs.xNextSystemCall = base->iVersion >= 3 ? shimNextSystemCall : nullptr;
}

} // namespace nuvra_chat::cipher::detail
