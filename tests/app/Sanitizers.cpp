// Leaks that the address sanitizer reports in the system's font configuration, which
// Qt loads once per process and never frees, are not the program's.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
