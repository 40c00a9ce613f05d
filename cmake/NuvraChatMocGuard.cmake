# Run by the target nuvra_chat_moc_guard (see NuvraChatMoc.cmake): fails the
# build, and marks the configuration stale, when a source of a target that was
# configured without moc (or a header named like it beside it) now needs moc.
#   cmake -DSOURCE_LIST=<file> -DSTALE_MARKER=<file> -DSTAMP=<file> -P NuvraChatMocGuard.cmake
include(${CMAKE_CURRENT_LIST_DIR}/NuvraChatMoc.cmake)

file(STRINGS ${SOURCE_LIST} sources)
nuvra_chat_moc_files(files ${sources})
nuvra_chat_moc_first_user(user ${files})
if(user)
  file(TOUCH ${STALE_MARKER})
  message(FATAL_ERROR
    "${user} now uses moc (Q_OBJECT, Q_GADGET, Q_NAMESPACE, ...), but its target was configured "
    "without moc. Build again: the build configures itself afresh first and turns moc on there.")
endif()
file(TOUCH ${STAMP})
