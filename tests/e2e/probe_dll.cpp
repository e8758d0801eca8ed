// probe_dll.cpp -- small DLLs of the wrong shape, for the DLL table check
//
// Built twice by the cross build: once with one export too many and once
// with the compiler's runtime linked as DLLs. check_dll_tables.sh must refuse
// both, which shows that it can fail on what it guards against.

#include <stdint.h>

#include <string>

extern "C" __declspec(dllexport) intptr_t ca(void* gi, int budgetMs)
{
    // A std::string pulls in the C++ runtime, as a DLL when linked dynamically.
    std::string text(budgetMs > 0 ? size_t(budgetMs) : 1u, 'x');
    return gi ? intptr_t(text.size()) : 0;
}

extern "C" __declspec(dllexport) intptr_t cb(void* gi, int type, int length, void* data, int retries)
{
    return gi && data ? type + length + retries : 0;
}

#ifdef GV_PROBE_EXTRA_EXPORT
extern "C" __declspec(dllexport) int gv_probeExtra(void)
{
    return 1;
}
#endif
