// Linked into every test program of a ThreadSanitizer build.
//
// The HTTP library the test fixtures serve and call with comes from the system, built without
// the sanitizer: the tool sees its memory calls (memcmp, operator new) but not all of the
// synchronisation between its own threads, and reports the library's hand-offs as races. Its
// interceptor calls are ignored; our code, including the handlers it runs, is still checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
