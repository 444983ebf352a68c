// A library that another test library depends on; it lives in a directory of its own so that
// only a load that searches that directory finds it.
extern "C" __declspec(dllexport) int probe_dep_value(void) {
    return 42;
}
