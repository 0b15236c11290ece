// Memory that third-party libraries keep for the life of the process, not
// ours to free: fontconfig's configuration, loaded once GTK draws a widget.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
