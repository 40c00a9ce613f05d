// The app library is the sum of its areas (see src/CMakeLists.txt); this
// translation unit only gives the shared library a source of its own.
namespace nuvra_chat {
const char *appLibraryName() { return "nuvra_chat_app"; }
} // namespace nuvra_chat
