// A library whose import of trel_probe_dep.dll the loader must resolve from its own directory.
extern "C" __declspec(dllimport) int probe_dep_value(void);

extern "C" __declspec(dllexport) int probe_needs_value(void) {
    return probe_dep_value() + 1;
}
