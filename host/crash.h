// Crash handler: on a fatal fault (bad memory access, stack overflow, illegal
// instruction, arithmetic fault, abort) prints one crash line naming the
// faulting module and offset, writes a crash report file beside the bindings
// file, and lets the process die by the signal so its exit status shows it.
#pragma once

#include <string>

namespace velt::host {

// Makes standard output unbuffered and installs the handler for the process,
// giving the calling thread its signal stack. Call first thing in main.
bool install_crash_handler(std::string& error);

// Gives the calling thread its signal stack, so that a fault there (a stack
// overflow included) is reported. Every thread that runs guest or profiler
// code calls this once when it starts.
bool crash_handler_attach_thread(std::string& error);

// The crash report goes into the folder of this file (the bindings file):
// the text up to its last '/' or '\\'; a path without either puts the report
// in the current directory, as does never calling this. The report is named
// crash-<seconds since 1970>.txt.
void set_crash_report_beside(const std::string& bindings_path);

// The path whose folder takes the crash reports: the default bindings file's
// once the window's bindings exist; until then empty (the current folder).
std::string crash_report_anchor();

// When the environment variable VELT_CRASH_TEST is present (any value),
// writes to address 0, so that the crash handler can be tried.
void crash_test_if_requested();

}  // namespace velt::host
