// Leaks that the address sanitizer reports in the system's font configuration, which
// Qt loads once per process and never frees, are not the program's.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}

// Qt is not built for the thread sanitizer, and its own locks (futexes) are invisible to
// it: only the memory calls Qt makes (memmove, realloc, free) are seen, so a post to the
// window's thread and the event loop taking it race on Qt's queue of posted events in the
// sanitizer's eyes. Those calls made from inside Qt are not checked; everything of ours,
// the work handed over through the queue included, still is.
extern "C" const char* __tsan_default_suppressions();
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n";
}
