// Memory that third-party libraries keep for the life of the process, not
// ours to free: fontconfig's configuration, loaded once GTK draws a widget;
// GDBus buffers still in flight when a libsecret blocking call returns.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libsecret-1.so\n"; }
