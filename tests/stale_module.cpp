/*
 * stale_module: a module of arrayor made for another version of the sink
 * interface (sinks/sink.h), as an older build installed it would be, for
 * the test that arrayor refuses it in one line.
 */
extern "C" int ArrayorSinkInterface() { return 0; }
extern "C" void *ArrayorMakeSink(const char *, bool) { return nullptr; }
