#pragma once
// The fatal-error report and the standard-error handle.
//
// SetCrashOutput installs handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and
// SIGABRT (run on an alternate signal stack, so a stack overflow of the
// installing thread can still be reported) and a std::terminate handler.
// Each writes a short report with a backtrace to the registered descriptor,
// then lets the default action end the process.

#include "base/error.h"

namespace platform {

// True when descriptor 2 is open and is not /dev/null.
bool StderrUsable();

// Makes a private duplicate of `fd` the destination of the fatal-error
// report for the rest of the process's life and installs the handlers.
// The caller may close `fd` afterwards.
base::Status SetCrashOutput(int fd);

// Makes `fd` the process's descriptor 2, so every later writer to standard
// error (the program's own and linked libraries') reaches it.
base::Status ReplaceStderr(int fd);

}  // namespace platform
