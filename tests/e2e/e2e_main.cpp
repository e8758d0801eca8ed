// e2e_main.cpp -- entry of gvcl_e2e.exe, the end-to-end tests of the real DLL
//
// Runs under Wine (scripts/wine-run.sh) or on Windows. Options besides
// GoogleTest's own:
//   --dll=PATH   module to copy for each scenario, a Windows path such as
//                Z:\tmp\gvcl.dll (default: gvcl.dll beside this program)
// Setting GV_E2E_ECHO in the environment echoes every console line the
// module prints.

#include <windows.h>

#include <stdio.h>
#include <string.h>

#include <gtest/gtest.h>

#include "test_game.h"

namespace {

// A fault the module fails to contain must end the run with a message, not
// open Wine's crash dialog and wait for a click that never comes.
LONG WINAPI reportUnhandled(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD* r = info ? info->ExceptionRecord : nullptr;
    fprintf(stderr, "gvcl_e2e: unhandled exception 0x%08lX at %p: the module did not contain it\n",
            r ? (unsigned long)r->ExceptionCode : 0ul, r ? r->ExceptionAddress : nullptr);
    fflush(stderr);
    fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

int main(int argc, char** argv)
{
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(&reportUnhandled);
    setvbuf(stdout, nullptr, _IONBF, 0);

    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (strncmp(argv[i], "--dll=", 6) == 0) {
            ModuleInstance::setSourcePath(argv[i] + 6);
        } else {
            fprintf(stderr, "gvcl_e2e: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (!fileExists(ModuleInstance::sourcePath())) {
        fprintf(stderr, "gvcl_e2e: module %s not found\n", ModuleInstance::sourcePath().c_str());
        return 2;
    }

    int result = RUN_ALL_TESTS();
    // A filter that selects nothing would pass silently and hide a whole group.
    if (result == 0 && ::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
        fprintf(stderr, "gvcl_e2e: no test matches the filter\n");
        return 1;
    }
    return result;
}
